// The AT command set of the simulated modem, answered as a modem in verbose mode does.
#include "modem_commands.h"

#include <QRegularExpression>
#include <QStringList>

namespace kestrins {

namespace {

// Error numbers of TS 27.007 (+CME).
constexpr int kCmeNotAllowed = 3;
constexpr int kCmePukRequired = 12;
constexpr int kCmeIncorrectPassword = 16;
constexpr int kCmeInvalidParameters = 50;

constexpr int kPinAttempts = 3;  // wrong entries before the SIM asks for the PUK

QByteArray Information(const QString& line) {
    return ResponseLine(line) + kOkResult;
}

// The commands that need a SIM that is ready: the SMS ones (TS 27.005).
bool IsSmsCommand(const QString& name) {
    static const QStringList names = {"+CSMS", "+CNMI", "+CMGF", "+CSCA", "+CMGS", "+CNMA", "+CMGL",
                                      "+CMGR", "+CMGD", "+CMGW", "+CPMS", "+CSMP", "+CMMS"};
    return names.contains(name);
}

// "1234" or 1234 in an argument list: the value without its quotes.
QString Unquoted(const QString& argument) {
    QString value = argument.trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    return value;
}

// A whole number in [low, high] or -1.
int NumberIn(const QString& text, int low, int high) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value >= low && value <= high ? value : -1;
}

}  // namespace

const QByteArray kOkResult = ResponseLine(QStringLiteral("OK"));
const QByteArray kErrorResult = ResponseLine(QStringLiteral("ERROR"));

bool IsPin(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{4,8}$"));
    return digits.match(text).hasMatch();
}

QString CommandName(const QString& command) {
    const QString upper = command.trimmed().toUpper();
    if (upper.size() < 3 || upper[2].isLetterOrNumber() || upper[2] == QLatin1Char('&'))
        return upper.section(QLatin1Char(' '), 0, 0);
    qsizetype cut = 3;
    while (cut < upper.size() && upper[cut].isLetterOrNumber()) ++cut;
    return upper.left(cut);
}

bool IsSignal(int rssi) {
    return (rssi >= 0 && rssi <= 31) || rssi == kNoSignal;
}

QByteArray ResponseLine(const QString& text) {
    return "\r\n" + text.toLatin1() + "\r\n";
}

QByteArray CmsError(int code) {
    return ResponseLine(QStringLiteral("+CMS ERROR: %1").arg(code));
}

QByteArray ModemCommands::CmeError(int code) const {
    return m_cmee == 0 ? kErrorResult : ResponseLine(QStringLiteral("+CME ERROR: %1").arg(code));
}

void ModemCommands::RequirePin(const QString& pin) {
    m_pin = pin;
    m_wrongPins = 0;
    m_sim = pin.isEmpty() ? SimState::Ready : SimState::PinRequired;
}

void ModemCommands::BlockSim() {
    m_sim = SimState::PukRequired;
}

QByteArray ModemCommands::SetRegistration(int stat) {
    const int before = VisibleRegistration();
    m_registration = stat;
    if (m_cregMode == 0 || VisibleRegistration() == before) return {};
    return ResponseLine(QStringLiteral("+CREG: %1").arg(VisibleRegistration()));
}

int ModemCommands::VisibleRegistration() const {
    return m_sim == SimState::Ready ? m_registration : int(kNotRegistered);
}

bool ModemCommands::CanSend() const {
    const int stat = VisibleRegistration();
    return (stat == kRegisteredHome || stat == kRoaming) && m_rssi != kNoSignal;
}

bool ModemCommands::RoutesStatusReports() const {
    return m_indication.split(QLatin1Char(',')).value(3).trimmed() == QLatin1String("1");
}

int ModemCommands::NextReference() {
    m_reference = (m_reference + 1) % 256;
    return m_reference;
}

CommandAnswer ModemCommands::Answer(const QString& command) {
    const QString c = command.mid(2).toUpper();
    if (c.isEmpty()) return {kOkResult};
    if (c.startsWith(QLatin1Char('+'))) {
        // "+NAME", "+NAME?" or "+NAME=<arguments>".
        qsizetype cut = 1;
        while (cut < c.size() && c[cut].isLetterOrNumber()) ++cut;
        const QString name = c.left(cut);
        const QString form = c.mid(cut);
        if (name == QLatin1String("+CMMS") && !cmms) return {kErrorResult};
        if (IsSmsCommand(name) && m_sim != SimState::Ready)
            return {CmsError(m_sim == SimState::PinRequired ? kCmsPinRequired : kCmsPukRequired)};
        if (name == QLatin1String("+CMGS") && form.startsWith(QLatin1Char('='))) {
            cmgsArgument = command.mid(cut + 3).trimmed();
            cmgsArgument.remove(QLatin1Char('"'));
            return {{}, true};
        }
        return {Extended(name, form)};
    }
    if (c == QLatin1String("&W") || c == QLatin1String("&F") || c == QLatin1String("Z"))
        return {kOkResult};
    // Basic commands such as E0V1S0=0: only the echo matters here.
    for (qsizetype i = 0; i < c.size(); ++i) {
        if (c[i] == QLatin1Char('E') && i + 1 < c.size() && c[i + 1].isDigit())
            echo = c[i + 1] != QLatin1Char('0');
        if (!c[i].isLetterOrNumber() && c[i] != QLatin1Char('=') && c[i] != QLatin1Char('&'))
            return {kErrorResult};
    }
    return {kOkResult};
}

// The answer to an extended command other than AT+CMGS: `name` such as "+CPIN", `form` empty,
// "?" or "=<arguments>".
QByteArray ModemCommands::Extended(const QString& name, const QString& form) {
    const bool query = form == QLatin1String("?");
    const bool set = form.startsWith(QLatin1Char('=')) && form != QLatin1String("=?");
    const QString arguments = set ? form.mid(1) : QString();
    if (name == QLatin1String("+CPIN")) {
        if (query) {
            static const char* const states[] = {"READY", "SIM PIN", "SIM PUK"};
            return Information(QStringLiteral("+CPIN: ") +
                               QLatin1String(states[static_cast<int>(m_sim)]));
        }
        if (set) return EnterPin(arguments);
    } else if (name == QLatin1String("+CREG")) {
        if (query) {
            return Information(
                QStringLiteral("+CREG: %1,%2").arg(m_cregMode).arg(VisibleRegistration()));
        }
        if (set) {
            const int mode = NumberIn(arguments, 0, 2);
            if (mode < 0) return CmeError(kCmeInvalidParameters);
            m_cregMode = mode;
            return kOkResult;
        }
    } else if (name == QLatin1String("+CSQ") && form.isEmpty()) {
        return Information(QStringLiteral("+CSQ: %1,99").arg(m_rssi));
    } else if (name == QLatin1String("+CMEE")) {
        if (query) return Information(QStringLiteral("+CMEE: %1").arg(m_cmee));
        if (set) {
            const int mode = NumberIn(arguments, 0, 2);
            if (mode < 0) return kErrorResult;
            m_cmee = mode;
            return kOkResult;
        }
    } else if (name == QLatin1String("+CSMS")) {
        if (query) return Information(QStringLiteral("+CSMS: %1,1,1,1").arg(m_service));
        if (set) {
            m_service = arguments.toInt();
            return Information(QStringLiteral("+CSMS: 1,1,1"));
        }
    } else if (name == QLatin1String("+CNMI")) {
        if (query) return Information(QStringLiteral("+CNMI: ") + m_indication);
        if (set) {
            m_indication = arguments;
            return kOkResult;
        }
    } else if (name == QLatin1String("+CSCA")) {
        if (query) {
            return Information(
                QStringLiteral("+CSCA: \"%1\",%2").arg(m_serviceCentre).arg(m_serviceCentreType));
        }
        if (set) {
            const QStringList parts = arguments.split(QLatin1Char(','));
            const QString number = Unquoted(parts[0]);
            const int type = parts.size() > 1                      ? NumberIn(parts[1], 0, 255)
                             : number.startsWith(QLatin1Char('+')) ? 145
                                                                   : 129;
            if (number.isEmpty() || type < 0) return CmsError(kCmsInvalidPdu);
            m_serviceCentre = number;
            m_serviceCentreType = type;
            return kOkResult;
        }
    } else if (name == QLatin1String("+CGMI") && form.isEmpty()) {
        return Information(siemens ? QStringLiteral("SIEMENS")
                                   : QStringLiteral("KESTRINS MODEM SIMULATOR"));
    } else if (name == QLatin1String("+CGMM") && form.isEmpty()) {
        return Information(QStringLiteral("MODEMSIM"));
    } else if (name == QLatin1String("+CMGF")) {
        if (query) return Information(QStringLiteral("+CMGF: %1").arg(textMode ? 1 : 0));
        if (arguments == QLatin1String("0") || arguments == QLatin1String("1")) {
            textMode = arguments == QLatin1String("1");
            return kOkResult;
        }
    } else if (name == QLatin1String("+CNMA") && form.isEmpty()) {
        return kOkResult;
    } else if (name == QLatin1String("+CMMS")) {
        // More messages to send: 0 off, 1 keep the radio link until a time-out, 2 keep it.
        // The simulator has no radio link; it keeps and reports the setting.
        if (query) return Information(QStringLiteral("+CMMS: %1").arg(m_moreMessages));
        if (form == QLatin1String("=?")) return Information(QStringLiteral("+CMMS: (0-2)"));
        const int mode = set ? NumberIn(arguments, 0, 2) : -1;
        if (mode < 0) return kErrorResult;
        m_moreMessages = mode;
        return kOkResult;
    }
    return kErrorResult;
}

// AT+CPIN=<pin>: the SIM becomes ready with the right PIN; the third wrong one blocks it.
QByteArray ModemCommands::EnterPin(const QString& arguments) {
    if (m_sim == SimState::PukRequired) return CmeError(kCmePukRequired);
    if (m_sim == SimState::Ready) return CmeError(kCmeNotAllowed);
    if (Unquoted(arguments.split(QLatin1Char(',')).value(0)) == m_pin) {
        m_sim = SimState::Ready;
        m_wrongPins = 0;
        return kOkResult;
    }
    if (++m_wrongPins >= kPinAttempts) m_sim = SimState::PukRequired;
    return CmeError(kCmeIncorrectPassword);
}

}  // namespace kestrins
