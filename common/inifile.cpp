#include "inifile.h"

#include <QFile>
#include <QHostAddress>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "home.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

namespace {

const QString kIniName = QStringLiteral("kestrins.ini");

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The lines of `content`, each without its line end.
std::vector<QByteArray> SplitLines(const QByteArray& content) {
    std::vector<QByteArray> lines;
    qsizetype from = content.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (from < content.size()) {
        qsizetype end = from;
        while (end < content.size() && content[end] != '\r' && content[end] != '\n') ++end;
        lines.push_back(content.mid(from, end - from));
        if (end < content.size() && content[end] == '\r' && end + 1 < content.size() &&
            content[end + 1] == '\n')
            ++end;
        from = end + 1;
    }
    return lines;
}

bool IsComment(const QByteArray& line) {
    qsizetype i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    return i == line.size() || line[i] == '#' || line[i] == ';';
}

bool ContainsKey(const QStringList& keys, const QString& key) {
    return keys.contains(key, Qt::CaseInsensitive);
}

// A whole number written as the settings write it ("8070", " 8070.0 "), or nullopt.
std::optional<double> WholeNumber(const QString& text) {
    bool ok = false;
    const double n = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(n) || n != std::floor(n)) return std::nullopt;
    return n;
}

QString Invalid(const QString& key) {
    return QStringLiteral("Invalid %1 in %2").arg(key, kIniName);
}

}  // namespace

const IniEntry* IniContent::Find(const QString& key) const {
    const QString wanted = key.trimmed();
    for (const IniEntry& entry : entries)
        if (entry.key.compare(wanted, Qt::CaseInsensitive) == 0) return &entry;
    return nullptr;
}

IniContent ParseIni(const QByteArray& content, const QStringList& knownKeys) {
    IniContent result;
    int number = 0;
    for (const QByteArray& line : SplitLines(content)) {
        ++number;
        if (IsComment(line)) continue;
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) {
            // The line itself is not repeated: it may be a password typed without its key.
            result.warnings.push_back({number, QStringLiteral("line without \"=\", ignored")});
            continue;
        }
        const QString key = QString::fromUtf8(line.left(eq)).trimmed();
        if (key.isEmpty()) {
            result.warnings.push_back({number, QStringLiteral("line without a key, ignored")});
            continue;
        }
        if (!knownKeys.isEmpty() && !ContainsKey(knownKeys, key)) {
            result.warnings.push_back({number, QStringLiteral("unknown key \"%1\"").arg(key)});
            continue;
        }
        if (const IniEntry* first = result.Find(key)) {
            result.warnings.push_back(
                {number, QStringLiteral("key \"%1\" given again, ignored: line %2 is used")
                             .arg(key)
                             .arg(first->line)});
            continue;
        }
        result.entries.push_back({key, QString::fromUtf8(line.mid(eq + 1)).trimmed(), number});
    }
    return result;
}

QString ReadIniValueFrom(const QByteArray& content, const QString& key,
                         const QString& defaultValue) {
    const IniContent parsed = ParseIni(content);
    const IniEntry* entry = parsed.Find(key);
    return entry ? entry->value : defaultValue;
}

std::optional<QString> ReadIniValue(const QString& fileName, const QString& key,
                                    const QString& defaultValue) {
    QFile file(HomePath(fileName.trimmed()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return ReadIniValueFrom(content, key, defaultValue);
}

const std::vector<IniKey>& KestrinsIniKeys() {
    static const std::vector<IniKey> keys = {
        {"AlertMonitorPort", "8070"},
        {"AlertServerPort", "8071"},
        {"COMPort", "1"},
        {"Handshake", "RTS"},
        {"AckFromAnySender", "0"},
        {"AckCodes", "random"},
        {"AckCodeDigits", "4"},
        {"CountryCode", ""},
        {"MaxParts", "10"},
        {"DataStore", ""},
        {"DataStorePassword", "", true},
        {"SimPin", "", true},
        {"SmsCentre", ""},
        {"DeliveryReports", "1"},
        {"StatusPort", "8072"},
        {"StatusAddress", "127.0.0.1"},
        {"StatusHostNames", ""},
        {"ClaimSeconds", "120"},
        {"MaxConnectionsPerClient", "3"},
        {"ApiPort", "8073"},
        {"ApiAddress", ""},
        {"ApiCertificate", ""},
        {"ApiPrivateKey", ""},
        {"FallbackEmail", "0"},
        {"FallbackAfterMinutes", "2"},
        {"SmtpUrl", ""},
        {"SmtpFrom", ""},
        {"SmtpUser", ""},
        {"SmtpPassword", "", true},
        {"SmtpStartTls", ""},
        {"CallRingSeconds", "45"},
        {"CallAnswerSeconds", "10"},
        {"CallTones", "0"},
        {"CallModems", ""},
    };
    return keys;
}

KestrinsIni::KestrinsIni(const QString& path, const QByteArray& content) : m_path(path) {
    QStringList known;
    for (const IniKey& key : KestrinsIniKeys()) known << QLatin1String(key.name);
    m_content = ParseIni(content, known);
}

QString KestrinsIni::Value(const QString& key) const {
    if (const IniEntry* entry = m_content.Find(key)) return entry->value;
    for (const IniKey& known : KestrinsIniKeys())
        if (key.compare(QLatin1String(known.name), Qt::CaseInsensitive) == 0)
            return QLatin1String(known.defaultValue);
    return {};
}

bool KestrinsIni::IsSet(const QString& key) const {
    return m_content.Find(key) != nullptr;
}

QStringList KestrinsIni::Warnings() const {
    QStringList texts;
    for (const IniWarning& w : m_content.warnings)
        texts << QStringLiteral("%1:%2: %3").arg(m_path).arg(w.line).arg(w.text);
    return texts;
}

KestrinsIni ReadKestrinsIni() {
    const QString path = ConfigFilePath();
    QFile file(path);
    if (!file.exists()) throw ServiceError(53, QStringLiteral("File not found: ") + path);
    if (!file.open(QIODevice::ReadOnly))
        throw ServiceError(75, QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ServiceError(75, QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return KestrinsIni(path, content);
}

QStringList SettingValues(const QString& value) {
    QStringList values = value.split(QLatin1Char(','));
    for (QString& item : values) item = item.trimmed();
    return values;
}

QString SettingValueFor(const QString& value, qsizetype modem) {
    const QStringList values = SettingValues(value);
    return values.size() == 1 ? values.first() : values.value(modem);
}

QString SettingListMismatch(const QString& key, const QString& value, qsizetype modems) {
    const qsizetype given = SettingValues(value).size();
    if (given == 1 || given == modems) return {};
    return QStringLiteral(
               "%1 lists %2 values for the %3 modems of COMPort: give one value for "
               "all of them or one for each")
        .arg(key)
        .arg(given)
        .arg(modems);
}

QString CallModemsMismatch(const QString& callModems, const QString& comPort) {
    if (callModems.trimmed().isEmpty()) return {};
    const QStringList devices = SettingValues(comPort);
    for (const QString& device : SettingValues(callModems))
        if (!devices.contains(device))
            return QStringLiteral("CallModems names %1, which is not a modem of COMPort (%2)")
                .arg(device, comPort.trimmed());
    return {};
}

bool CallsAllowedOn(const QString& callModems, const QString& device) {
    return callModems.trimmed().isEmpty() || SettingValues(callModems).contains(device.trimmed());
}

bool SequentialAckCodes(const QString& value) {
    return value.trimmed().compare(QLatin1String("sequence"), Qt::CaseInsensitive) == 0;
}

int HandshakeMode(const QString& value) {
    static const char* const kModes[] = {"NONE", "XONXOFF", "RTS", "RTSXONXOFF"};
    for (int i = 0; i < 4; ++i)
        if (value.trimmed().compare(QLatin1String(kModes[i]), Qt::CaseInsensitive) == 0) return i;
    return -1;
}

std::optional<SmtpStartTls> SmtpStartTlsFrom(const QString& value) {
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("required")) return SmtpStartTls::Required;
    if (v == QLatin1String("try")) return SmtpStartTls::Try;
    if (v == QLatin1String("off")) return SmtpStartTls::Off;
    return std::nullopt;
}

SmtpStartTls EffectiveSmtpStartTls(const QString& url, const QString& value) {
    if (const auto given = SmtpStartTlsFrom(value)) return *given;
    const QString host = QUrl(url.trimmed()).host();
    const QHostAddress address(host);
    const bool loopback = host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
                          (!address.isNull() && address.isLoopback());
    return loopback ? SmtpStartTls::Try : SmtpStartTls::Required;
}

QString SmtpStartTlsName(SmtpStartTls mode) {
    switch (mode) {
        case SmtpStartTls::Required:
            return QStringLiteral("required");
        case SmtpStartTls::Try:
            return QStringLiteral("try");
        case SmtpStartTls::Off:
            break;
    }
    return QStringLiteral("off");
}

std::optional<QString> SmtpSettingsProblem(const QString& url, const QString& from) {
    if (url.trimmed().isEmpty() || !from.trimmed().isEmpty()) return std::nullopt;
    return QStringLiteral(
               "SmtpUrl is set but SmtpFrom is not: give the address the e-mails "
               "come from in %1")
        .arg(kIniName);
}

std::optional<QString> InvalidSettingMessage(const QString& key, const QString& value) {
    const auto is = [&key](const char* name) {
        return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    if (is("AlertMonitorPort") || is("AlertServerPort")) {
        bool numeric = false;
        value.trimmed().toDouble(&numeric);
        if (!numeric) return Invalid(key);
        const auto port = WholeNumber(value);
        if (!port || *port < 1 || *port > 65535)
            return Invalid(key) +
                   QStringLiteral(": %1 is not a port number (1 to 65535)").arg(value.trimmed());
        return {};
    }
    if (is("StatusPort") || is("ApiPort")) {
        // 0 turns the status endpoint (the events API) off.
        const auto port = WholeNumber(value);
        if (!port || *port < 0 || *port > 65535)
            return Invalid(key) +
                   QStringLiteral(": %1 is not a port number (0 to 65535)").arg(value.trimmed());
        return {};
    }
    if (is("StatusAddress") || is("ApiAddress")) {
        // ApiAddress may be empty: every address, IPv4 and IPv6.
        if (is("ApiAddress") && value.trimmed().isEmpty()) return std::nullopt;
        if (QHostAddress().setAddress(value.trimmed())) return std::nullopt;
        return Invalid(key) + QStringLiteral(": %1 is not an IP address").arg(value.trimmed());
    }
    if (is("StatusHostNames")) {
        // Names a client may put in its Host header (ASCII letters, digits, '-' and '.'),
        // separated by commas; empty: none besides localhost and the endpoint's addresses.
        if (value.trimmed().isEmpty()) return {};
        for (const QString& name : SettingValues(value)) {
            const bool plain =
                !name.isEmpty() && std::all_of(name.begin(), name.end(), [](QChar c) {
                    return (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('-') ||
                           c == QLatin1Char('.');
                });
            if (!plain)
                return Invalid(key) + QStringLiteral(": \"%1\" is not a host name").arg(name);
        }
        return {};
    }
    if (is("CallModems") && value.trimmed().isEmpty()) return std::nullopt;  // every modem
    if (is("COMPort") || is("CallModems")) {
        // A number n names /dev/ttyS(n-1); an absolute device path is taken as it stands. A
        // comma-separated list names one modem each.
        QStringList devices = SettingValues(value);
        for (const QString& device : std::as_const(devices)) {
            if (device.startsWith(QLatin1Char('/'))) continue;
            const auto n = WholeNumber(device);
            if (!n || *n < 1 || *n >= 1e9)
                return devices.size() > 1
                           ? Invalid(key) + QStringLiteral(": %1 is not a device").arg(device)
                           : Invalid(key);
        }
        if (devices.removeDuplicates() > 0)
            return Invalid(key) + QStringLiteral(": a device is listed twice");
        return {};
    }
    if (is("Handshake")) {
        for (const QString& mode : SettingValues(value))
            if (HandshakeMode(mode) < 0)
                return Invalid(key) +
                       QStringLiteral("\r\nValid Values: None, XonXoff, RTS, RTSXonXoff");
        return {};
    }
    if (is("CountryCode")) {
        for (const QChar c : value)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return Invalid(key);
        return {};
    }
    if (is("SimPin")) {
        // One PIN for every modem, or one per modem (an empty one for a SIM without a PIN).
        for (const QString& pin : SettingValues(value)) {
            bool digits = pin.size() >= 4 && pin.size() <= 8;
            for (const QChar c : pin)
                digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
            if (!pin.isEmpty() && !digits) return Invalid(key) + QStringLiteral(": 4 to 8 digits");
        }
        return {};
    }
    if (is("SmsCentre")) {
        const QString number = value.trimmed();
        bool ok = true;
        for (qsizetype i = 0; i < number.size(); ++i)
            ok = ok && (number[i].isDigit() || (i == 0 && number[i] == QLatin1Char('+')));
        if (ok) return std::nullopt;
        return Invalid(key);
    }
    if (is("DeliveryReports")) {
        const QString v = value.trimmed();
        if (v == QLatin1String("0") || v == QLatin1String("1")) return std::nullopt;
        return Invalid(key);
    }
    if (is("CallRingSeconds") || is("CallAnswerSeconds")) {
        // How long a call rings before it is hung up; how long an answered call is held.
        const bool ring = is("CallRingSeconds");
        const qint64 least = ring ? 10 : 1, most = ring ? 120 : 60;
        const auto n = WholeNumber(value);
        if (n && *n >= least && *n <= most) return std::nullopt;
        return Invalid(key) + QStringLiteral(": %1 to %2 seconds").arg(least).arg(most);
    }
    if (is("CallTones")) {
        const QString v = value.trimmed();
        if (v == QLatin1String("0") || v == QLatin1String("1")) return std::nullopt;
        return Invalid(key) + QStringLiteral(": 0 or 1");
    }
    if (is("ClaimSeconds")) {
        // How long a message one server has taken is kept from the others (10 s to a day).
        const auto n = WholeNumber(value);
        if (n && *n >= 10 && *n <= 86400) return std::nullopt;
        return Invalid(key) + QStringLiteral(": 10 to 86400 seconds");
    }
    if (is("MaxConnectionsPerClient")) {
        // Of the listener's ten connection slots.
        const auto n = WholeNumber(value);
        if (n && *n >= 1 && *n <= 10) return std::nullopt;
        return Invalid(key) + QStringLiteral(": 1 to 10 connections");
    }
    if (is("AckCodes")) {
        if (SequentialAckCodes(value) ||
            value.trimmed().compare(QLatin1String("random"), Qt::CaseInsensitive) == 0)
            return std::nullopt;
        return Invalid(key) + QStringLiteral(": random or sequence");
    }
    if (is("AckCodeDigits")) {
        const auto n = WholeNumber(value);
        if (n && *n >= kMinAckCodeDigits && *n <= kMaxAckCodeDigits) return std::nullopt;
        return Invalid(key) +
               QStringLiteral(": %1 to %2 digits").arg(kMinAckCodeDigits).arg(kMaxAckCodeDigits);
    }
    if (is("FallbackEmail")) {
        const QString v = value.trimmed();
        if (v == QLatin1String("0") || v == QLatin1String("1")) return std::nullopt;
        return Invalid(key) + QStringLiteral(": 0 or 1");
    }
    if (is("FallbackAfterMinutes")) {
        const auto n = WholeNumber(value);
        if (n && *n >= 0 && *n <= 1440) return std::nullopt;
        return Invalid(key) + QStringLiteral(": 0 to 1440 minutes");
    }
    if (is("SmtpUrl")) {
        // Empty: no e-mail. Otherwise smtp:// or smtps://, a host and an optional port, and
        // nothing else: the user and the password have settings of their own, which are
        // never shown.
        const QString text = value.trimmed();
        if (text.isEmpty()) return {};
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() ||
            (scheme != QLatin1String("smtp") && scheme != QLatin1String("smtps")) ||
            url.host().isEmpty())
            return Invalid(key) + QStringLiteral(": smtp://HOST[:PORT] or smtps://HOST[:PORT]");
        if (!url.userInfo().isEmpty())
            return Invalid(key) +
                   QStringLiteral(": give the user and the password in SmtpUser and SmtpPassword");
        if (url.port() == 0 || (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
            url.hasQuery() || url.hasFragment())
            return Invalid(key) + QStringLiteral(": smtp://HOST[:PORT] or smtps://HOST[:PORT]");
        return {};
    }
    if (is("SmtpFrom")) {
        if (value.trimmed().isEmpty() || IsMailAddress(value.trimmed())) return {};
        return Invalid(key) + QStringLiteral(": %1 is not an e-mail address").arg(value.trimmed());
    }
    if (is("SmtpUser")) {
        // Goes to the relay's AUTH as it stands: a control character could end the command.
        for (const QChar c : value)
            if (c.category() == QChar::Other_Control)
                return Invalid(key) + QStringLiteral(": a control character");
        return {};
    }
    if (is("SmtpStartTls")) {
        if (value.trimmed().isEmpty() || SmtpStartTlsFrom(value)) return {};
        return Invalid(key) + QStringLiteral(": required, try or off");
    }
    if (is("MaxParts")) {
        bool ok = false;
        const int n = value.toInt(&ok);
        if (ok && n >= 1 && n <= 255) return std::nullopt;
        return Invalid(key);
    }
    return {};
}

}  // namespace kestrins
