// The configuration reader reads a file a person edits: any bytes give entries and warnings,
// never a crash. The first line of the input names the key to look for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "inifile.h"

namespace {

bool SpansALine(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrins;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = bytes.indexOf('\n');
    const QString key =
        newline < 0 ? QStringLiteral("COMPort") : QString::fromLatin1(bytes.left(newline));
    const QByteArray content = newline < 0 ? bytes : bytes.mid(newline + 1);

    // A value found in the file is part of one line: it never spans a line end.
    const QString fallback = QStringLiteral("<default>");
    const QString value = ReadIniValueFrom(content, key, fallback);
    if (value != fallback && SpansALine(value)) std::abort();

    // Every entry and warning names a line of the file, in the order of the file, and a key
    // is never taken twice.
    const IniContent parsed = ParseIni(content, {key});
    const qsizetype lines = content.count('\n') + content.count('\r') + 1;
    int previous = 0;
    for (const IniEntry& entry : parsed.entries) {
        if (entry.line <= previous || entry.line > lines) std::abort();
        if (SpansALine(entry.key) || SpansALine(entry.value) || entry.key.isEmpty()) std::abort();
        if (parsed.Find(entry.key) != &entry) std::abort();
        previous = entry.line;
    }
    for (const IniWarning& warning : parsed.warnings)
        if (warning.line < 1 || warning.line > lines) std::abort();

    // kestrins.ini's own keys and their rules take any value.
    const KestrinsIni ini(QStringLiteral("/home/kestrins.ini"), content);
    for (const IniKey& known : KestrinsIniKeys())
        (void)InvalidSettingMessage(QLatin1String(known.name),
                                    ini.Value(QLatin1String(known.name)));
    return 0;
}
