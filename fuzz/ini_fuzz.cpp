// The configuration reader reads a file a person edits: any bytes give a value or the
// default, never a crash. The first line of the input names the key to look for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrins;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = bytes.indexOf('\n');
    const QString key =
        newline < 0 ? QStringLiteral("COMPort") : QString::fromLatin1(bytes.left(newline));
    const QByteArray content = newline < 0 ? bytes : bytes.mid(newline + 1);

    const QString fallback = QStringLiteral("<default>");
    const QString value = ReadIniValueFrom(content, key, fallback);
    // A value found in the file is part of one line: it never spans a line end.
    if (value != fallback && value.contains(QLatin1Char('\r'))) std::abort();
    for (const char* known : {"AlertMonitorPort", "AlertServerPort", "COMPort", "Handshake"})
        (void)ReadIniValueFrom(content, QLatin1String(known), fallback);
    return 0;
}
