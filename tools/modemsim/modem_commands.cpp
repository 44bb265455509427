// The AT command set of the simulated modem, answered as a modem in verbose mode does.
#include "modem_commands.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include "pdu.h"

namespace kestrins {

namespace {

// Error numbers of TS 27.007 (+CME).
constexpr int kCmeNotAllowed = 3;
constexpr int kCmePinRequired = 11;
constexpr int kCmePukRequired = 12;
constexpr int kCmeIncorrectPassword = 16;
constexpr int kCmeNoNetwork = 30;
constexpr int kCmeInvalidParameters = 50;

// What the modem tells about itself (the IMEI is a valid one, of the kind manuals show; the
// IMSI is of the test network 001-01).
const char* const kModel = "MODEMSIM";
const char* const kFirmware = "MODEMSIM 1.0";
const char* const kImei = "490154203237518";
const char* const kImsi = "001010123456789";
// The location a registered modem gives with AT+CREG=2: area code and cell.
const char* const kLocation = "\"1A2B\",\"3C4D\"";

// +CLCC call states (TS 27.007).
constexpr int kCallActive = 0;
constexpr int kCallDialing = 2;
constexpr int kCallAlerting = 3;

constexpr int kPinAttempts = 3;  // wrong entries before the SIM asks for the PUK

// Joins one information line and the final result: "+CSQ: 20,99" goes out as "\r\n+CSQ:
// 20,99\r\n\r\nOK\r\n".
QByteArray Information(const QString& line) {
    return ResponseLine(line) + kOkResult;
}

// The commands that need a SIM that is ready: the SMS ones (TS 27.005).
bool IsSmsCommand(const QString& name) {
    // Compared exactly and in upper case, which works because Answer raises the command to upper
    // case first. A new SMS command has to be added here to be refused while the SIM is locked.
    static const QStringList names = {"+CSMS", "+CNMI", "+CMGF", "+CSCA", "+CMGS", "+CNMA", "+CMGL",
                                      "+CMGR", "+CMGD", "+CMGW", "+CPMS", "+CSMP", "+CMMS"};
    return names.contains(name);
}

// "1234" or 1234 in an argument list: the value without its quotes.
QString Unquoted(const QString& argument) {
    QString value = argument.trimmed();
    // The size test keeps a lone quote from counting as both the opening and the closing one. Only
    // one pair is removed.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    return value;
}

// A whole number in [low, high] or -1.
int NumberIn(const QString& text, int low, int high) {
    // Empty text and text with anything but a number in it leave `ok` false. The callers use a
    // `low` of 0 or 1, so -1 cannot be mistaken for a value.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value >= low && value <= high ? value : -1;
}

// The commands of a command line after its "AT", cut at the semicolons outside quotes
// ("+CMEE=1;+CREG=2"); the semicolon that ends a dial string stays with it, since it makes the
// call a voice call.
QStringList CommandsOfLine(const QString& body) {
    QStringList commands;
    QString current;
    bool quoted = false;
    for (const QChar c : body) {
        if (c == QLatin1Char('"')) quoted = !quoted;
        if (c != QLatin1Char(';') || quoted) {
            current += c;
            continue;
        }
        if (current.startsWith(QLatin1Char('D'), Qt::CaseInsensitive)) current += c;
        commands << std::exchange(current, {});
    }
    if (!current.isEmpty()) commands << current;
    return commands;
}

bool Registered(int stat) {
    return stat == kRegisteredHome || stat == kRoaming;
}

qint64 NowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

// Built at start-up by a function call, so static objects in other source files cannot rely on
// these two during their own initialisation.
const QByteArray kOkResult = ResponseLine(QStringLiteral("OK"));
const QByteArray kErrorResult = ResponseLine(QStringLiteral("ERROR"));

bool IsPin(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{4,8}$"));
    return digits.match(text).hasMatch();
}

QString CommandName(const QString& command) {
    const QString upper = command.trimmed().toUpper();
    if (upper.startsWith(QLatin1String("ATD"))) return QStringLiteral("ATD");  // any number
    if (upper.size() < 3 || upper[2].isLetterOrNumber() || upper[2] == QLatin1Char('&'))
        return upper.section(QLatin1Char(' '), 0, 0);
    qsizetype cut = 3;
    while (cut < upper.size() && upper[cut].isLetterOrNumber()) ++cut;
    return upper.left(cut);
}

bool IsSignal(int rssi) {
    return (rssi >= 0 && rssi <= 31) || rssi == kNoSignal;
}

// Text is sent as Latin-1, so characters outside that set do not survive.
QByteArray ResponseLine(const QString& text) {
    return "\r\n" + text.toLatin1() + "\r\n";
}

// Always carries the number; unlike CmeError, it does not depend on AT+CMEE.
QByteArray CmsError(int code) {
    return ResponseLine(QStringLiteral("+CMS ERROR: %1").arg(code));
}

QByteArray ModemCommands::CmeError(int code) const {
    // Modes 1 and 2 both give the numeric form; there is no text form.
    return m_cmee == 0 ? kErrorResult : ResponseLine(QStringLiteral("+CME ERROR: %1").arg(code));
}

void ModemCommands::RequirePin(const QString& pin) {
    m_pin = pin;
    m_wrongPins = 0;
    m_sim = pin.isEmpty() ? SimState::Ready : SimState::PinRequired;
}

void ModemCommands::BlockSim() {
    // EnterPin refuses even the right PIN in this state. Only RequirePin leads out of it.
    m_sim = SimState::PukRequired;
}

QByteArray ModemCommands::SetRegistration(int stat) {
    const int before = VisibleRegistration();
    m_registration = stat;
    return RegistrationChanged(before);
}

// The unsolicited results of a registration the host sees change from `before`: +CREG and
// +CGREG as asked for, and the end of a call without network.
QByteArray ModemCommands::RegistrationChanged(int before) {
    const int stat = VisibleRegistration();
    if (stat == before) return {};
    QByteArray unsolicited;
    for (const auto& [name, mode] :
         {std::pair{"+CREG", m_cregMode}, std::pair{"+CGREG", m_cgregMode}}) {
        if (mode == 0) continue;
        unsolicited += ResponseLine(QStringLiteral("%1: %2%3")
                                        .arg(QLatin1String(name))
                                        .arg(stat)
                                        .arg(mode == 2 && Registered(stat)
                                                 ? QStringLiteral(",") + QLatin1String(kLocation)
                                                 : QString()));
    }
    if (m_call && !Registered(stat)) {
        EndCall(m_call->stat == kCallActive ? QStringLiteral("answered")
                                            : QStringLiteral("failed"));
        unsolicited += ResponseLine(QStringLiteral("NO CARRIER"));
    }
    return unsolicited;
}

int ModemCommands::VisibleRegistration() const {
    return m_sim == SimState::Ready && m_functionality == 1 ? m_registration : int(kNotRegistered);
}

bool ModemCommands::CanSend() const {
    // A locked SIM shows as not registered and so fails here without a test of its own. An rssi of
    // 0 still counts as signal.
    const int stat = VisibleRegistration();
    return (stat == kRegisteredHome || stat == kRoaming) && m_rssi != kNoSignal;
}

int TpduLength(const QString& pdu) {
    // The first octet says how many service-centre octets follow it. A PDU of 28 octets starting
    // with 07 gives 28 - 1 - 7 = 20. Text that is not hex gives 0.
    const auto octets = FromHex(pdu);
    if (!octets || octets->isEmpty()) return 0;
    // Read as unsigned, because a plain char of 0x80 or more could turn negative and lengthen the
    // result.
    return int(octets->size()) - 1 - static_cast<unsigned char>(octets->at(0));
}

Routing ModemCommands::NewMessageRouting() const {
    // Field 1, counted from 0: "2,2,0,0,0" gives "2" and so Push. value() returns an empty string
    // for a missing field, which ends as Store.
    const QString mt = m_indication.split(QLatin1Char(',')).value(1).trimmed();
    if (mt == QLatin1String("2") || mt == QLatin1String("3")) return Routing::Push;
    return mt == QLatin1String("1") ? Routing::StoreAndIndicate : Routing::Store;
}

int ModemCommands::Store(const QString& pdu) {
    // Takes the lowest free index, so numbers are reused after a delete: with 1, 2 and 4 taken,
    // the next message gets 3.
    for (int index = 1; index <= kStoreSize; ++index) {
        if (m_store.count(index)) continue;
        m_store[index] = {0, pdu};
        return index;
    }
    return -1;
}

bool ModemCommands::RoutesStatusReports() const {
    // Field 3, counted from 0: true for "2,2,0,1,0", false for the default "2,2,0,0,0" and for a
    // setting too short to have the field.
    return m_indication.split(QLatin1Char(',')).value(3).trimmed() == QLatin1String("1");
}

int ModemCommands::NextReference() {
    // Steps before returning, so the first reference is 1; after 255 comes 0.
    m_reference = (m_reference + 1) % 256;
    return m_reference;
}

// A command line answers each of its commands in turn, with one final result: OK after the
// last, or the first that is not OK (an error, or the final result a call still owes).
CommandAnswer ModemCommands::Answer(const QString& command) {
    QByteArray text;
    for (const QString& one : CommandsOfLine(command.mid(2))) {
        const CommandAnswer answer = AnswerOne(one.toUpper(), one);
        if (answer.prompt) return answer;
        if (!answer.text.endsWith(kOkResult)) {
            text += answer.text;
            return {text + std::exchange(m_unsolicited, {})};
        }
        text += answer.text.chopped(kOkResult.size());
    }
    return {text + kOkResult + std::exchange(m_unsolicited, {})};
}

CommandAnswer ModemCommands::AnswerOne(const QString& c, const QString& raw) {
    if (!c.startsWith(QLatin1Char('+'))) return {Basic(c)};
    // "+NAME", "+NAME?" or "+NAME=<arguments>".
    qsizetype cut = 1;
    while (cut < c.size() && c[cut].isLetterOrNumber()) ++cut;
    const QString name = c.left(cut);
    const QString form = c.mid(cut);
    if (name == QLatin1String("+CMMS") && !cmms) return {kErrorResult};
    if (IsSmsCommand(name) && m_sim != SimState::Ready)
        return {CmsError(m_sim == SimState::PinRequired ? kCmsPinRequired : kCmsPukRequired)};
    if (name == QLatin1String("+CMGS") && form.startsWith(QLatin1Char('='))) {
        cmgsArgument = raw.mid(cut + 1).trimmed();
        cmgsArgument.remove(QLatin1Char('"'));
        return {{}, true};
    }
    return {Extended(name, form)};
}

// Basic commands: a dial string, hang-up, identification, the profile, and settings such as
// E0V1S0=0 of which only the echo matters here.
QByteArray ModemCommands::Basic(const QString& c) {
    if (c.startsWith(QLatin1Char('D'))) return Dial(c.mid(1));
    if (c == QLatin1String("H") || c == QLatin1String("H0")) return HangUp();
    if (c == QLatin1String("I") || c == QLatin1String("I0")) return Identification();
    if (c == QLatin1String("&W")) {
        StoreProfile();
        return kOkResult;
    }
    if (c == QLatin1String("Z") || c == QLatin1String("Z0") || c == QLatin1String("&F")) {
        LoadSettings(c == QLatin1String("&F") ? Profile::Factory() : m_profile);
        return kOkResult;
    }
    for (qsizetype i = 0; i < c.size(); ++i) {
        if (c[i] == QLatin1Char('E') && i + 1 < c.size() && c[i + 1].isDigit())
            echo = c[i + 1] != QLatin1Char('0');
        if (!c[i].isLetterOrNumber() && c[i] != QLatin1Char('=') && c[i] != QLatin1Char('&'))
            return kErrorResult;
    }
    return kOkResult;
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
        return RegistrationAnswer(name, m_cregMode, form);
    } else if (name == QLatin1String("+CGREG")) {
        return RegistrationAnswer(name, m_cgregMode, form);
    } else if (name == QLatin1String("+CSQ") && form.isEmpty()) {
        return Information(
            QStringLiteral("+CSQ: %1,99").arg(m_functionality == 1 ? m_rssi : kNoSignal));
    } else if (name == QLatin1String("+CFUN")) {
        return Functionality(form);
    } else if (name == QLatin1String("+CSCS")) {
        return Charset(form);
    } else if ((name == QLatin1String("+CGSN") || name == QLatin1String("+GSN")) &&
               form.isEmpty()) {
        return Information(QLatin1String(kImei));
    } else if ((name == QLatin1String("+CGMR") || name == QLatin1String("+GMR")) &&
               form.isEmpty()) {
        return Information(QLatin1String(kFirmware));
    } else if (name == QLatin1String("+CIMI") && form.isEmpty()) {
        if (m_sim != SimState::Ready)
            return CmeError(m_sim == SimState::PinRequired ? kCmePinRequired : kCmePukRequired);
        return Information(QLatin1String(kImsi));
    } else if (name == QLatin1String("+CLCC") && (form.isEmpty() || form == QLatin1String("=?"))) {
        return form.isEmpty() ? CurrentCalls() : kOkResult;
    } else if (name == QLatin1String("+CHUP") && form.isEmpty()) {
        return HangUp();
    } else if (name == QLatin1String("+VTS")) {
        return Tones(form);
    } else if (name == QLatin1String("+CMEE")) {
        if (query) return Information(QStringLiteral("+CMEE: %1").arg(m_cmee));
        if (form == QLatin1String("=?")) return Information(QStringLiteral("+CMEE: (0-2)"));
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
    } else if ((name == QLatin1String("+CGMI") || name == QLatin1String("+GMI")) &&
               form.isEmpty()) {
        return Information(Manufacturer());
    } else if ((name == QLatin1String("+CGMM") || name == QLatin1String("+GMM")) &&
               form.isEmpty()) {
        return Information(QLatin1String(kModel));
    } else if (name == QLatin1String("+CMGF")) {
        if (query) return Information(QStringLiteral("+CMGF: %1").arg(textMode ? 1 : 0));
        if (arguments == QLatin1String("0") || arguments == QLatin1String("1")) {
            textMode = arguments == QLatin1String("1");
            return kOkResult;
        }
    } else if (name == QLatin1String("+CNMA") && form.isEmpty()) {
        return kOkResult;
    } else if (name == QLatin1String("+CPMS")) {
        return Storage(form);
    } else if (name == QLatin1String("+CMGL")) {
        return List(form);
    } else if (name == QLatin1String("+CMGR")) {
        return Read(form);
    } else if (name == QLatin1String("+CMGD")) {
        return Delete(form);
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

QString ModemCommands::Manufacturer() const {
    return siemens ? QStringLiteral("SIEMENS") : QStringLiteral("KESTRINS MODEM SIMULATOR");
}

// ATI: maker, model, firmware and IMEI, one per line, and the capabilities.
QByteArray ModemCommands::Identification() const {
    const QStringList lines = {
        QStringLiteral("Manufacturer: ") + Manufacturer(),
        QStringLiteral("Model: ") + QLatin1String(kModel),
        QStringLiteral("Revision: ") + QLatin1String(kFirmware),
        QStringLiteral("IMEI: ") + QLatin1String(kImei),
        QStringLiteral("+GCAP: +CGSM"),
    };
    return ResponseLine(lines.join(QStringLiteral("\r\n"))) + kOkResult;
}

// AT+CREG and AT+CGREG: "<mode>,<stat>" (with the location in mode 2 while registered), the
// modes, or a new mode for the unsolicited results.
QByteArray ModemCommands::RegistrationAnswer(const QString& name, int& mode, const QString& form) {
    if (form == QLatin1String("?")) {
        const int stat = VisibleRegistration();
        return Information(QStringLiteral("%1: %2,%3%4")
                               .arg(name)
                               .arg(mode)
                               .arg(stat)
                               .arg(mode == 2 && Registered(stat)
                                        ? QStringLiteral(",") + QLatin1String(kLocation)
                                        : QString()));
    }
    if (form == QLatin1String("=?")) return Information(name + QStringLiteral(": (0-2)"));
    if (!form.startsWith(QLatin1Char('='))) return kErrorResult;
    const int wanted = NumberIn(form.mid(1), 0, 2);
    if (wanted < 0) return CmeError(kCmeInvalidParameters);
    mode = wanted;
    return kOkResult;
}

// AT+CFUN=<fun>[,<rst>]: 1 the radio on, 0 or 4 off (not registered until it is on again);
// <rst> 1 restarts the modem first, back to its power-on settings.
QByteArray ModemCommands::Functionality(const QString& form) {
    if (form == QLatin1String("?"))
        return Information(QStringLiteral("+CFUN: %1").arg(m_functionality));
    if (form == QLatin1String("=?")) return Information(QStringLiteral("+CFUN: (0,1,4),(0-1)"));
    if (!form.startsWith(QLatin1Char('='))) return kErrorResult;
    const QStringList arguments = form.mid(1).split(QLatin1Char(','));
    const int fun = NumberIn(arguments[0], 0, 4);
    const int reset = arguments.size() > 1 ? NumberIn(arguments[1], 0, 1) : 0;
    if ((fun != 0 && fun != 1 && fun != 4) || reset < 0 || arguments.size() > 2)
        return CmeError(kCmeInvalidParameters);
    const int before = VisibleRegistration();
    if (reset == 1) LoadSettings(m_profile);
    m_functionality = fun;
    m_unsolicited += RegistrationChanged(before);
    return kOkResult;
}

// AT+CSCS: the character set of texts in text mode ("IRA" at power-on). PDU mode does not
// depend on it: the setting is kept and answered back.
QByteArray ModemCommands::Charset(const QString& form) {
    static const QStringList sets = {QStringLiteral("IRA"), QStringLiteral("GSM"),
                                     QStringLiteral("UCS2")};
    if (form == QLatin1String("?"))
        return Information(QStringLiteral("+CSCS: \"%1\"").arg(m_charset));
    if (form == QLatin1String("=?"))
        return Information(QStringLiteral("+CSCS: (\"IRA\",\"GSM\",\"UCS2\")"));
    if (!form.startsWith(QLatin1Char('='))) return kErrorResult;
    const QString wanted = Unquoted(form.mid(1));
    if (!sets.contains(wanted)) return CmeError(kCmeInvalidParameters);
    m_charset = wanted;
    return kOkResult;
}

// ATD<number>; places a voice call: refused without a SIM that is ready or without network,
// or when the next outcome is "refuse"; ATD without the semicolon asks for a data call, which
// this modem does not make. The call's steps follow as StepCall takes them.
QByteArray ModemCommands::Dial(const QString& dialString) {
    if (m_call) return CmeError(kCmeNotAllowed);
    const bool voice = dialString.endsWith(QLatin1Char(';'));
    QString number;
    for (const QChar c : dialString.left(dialString.size() - (voice ? 1 : 0))) {
        if (c.isDigit() || c == QLatin1Char('*') || c == QLatin1Char('#') ||
            (c == QLatin1Char('+') && number.isEmpty())) {
            number += c;
        } else if (!QStringLiteral("TPW,!@ IG").contains(c)) {
            return kErrorResult;  // a modifier this modem does not know, or memory dialling
        }
    }
    if (number.isEmpty() || number == QLatin1String("+")) return kErrorResult;
    const auto failed = [&](const QByteArray& answer) {
        m_endedCalls.push_back({number, QStringLiteral("failed"), 0, {}});
        return answer;
    };
    if (!voice) return failed(ResponseLine(QStringLiteral("NO CARRIER")));
    if (m_sim != SimState::Ready)
        return failed(CmeError(m_sim == SimState::PinRequired ? kCmePinRequired : kCmePukRequired));
    if (!CanSend()) return failed(CmeError(kCmeNoNetwork));
    const auto outcome = static_cast<CallOutcome>(
        callOutcomes.Take(number).value_or(static_cast<int>(CallOutcome::Answer)));
    if (outcome == CallOutcome::Refuse) return failed(CmeError(kCmeNotAllowed));
    m_call = Call{number, outcome, kCallDialing, NowMs(), {}, !callTiming.okAtOnce};
    ++m_callStep;
    return callTiming.okAtOnce ? kOkResult : QByteArray();
}

// AT+CLCC: the call in progress, outgoing, voice, not a conference; nothing without one.
QByteArray ModemCommands::CurrentCalls() const {
    if (!m_call) return kOkResult;
    return Information(QStringLiteral("+CLCC: 1,0,%1,0,0,\"%2\",%3")
                           .arg(m_call->stat)
                           .arg(m_call->number)
                           .arg(m_call->number.startsWith(QLatin1Char('+')) ? 145 : 129));
}

// AT+VTS=<tone>, AT+VTS="<tones>": DTMF digits, played only into a call that was answered.
QByteArray ModemCommands::Tones(const QString& form) {
    if (form == QLatin1String("=?")) return Information(QStringLiteral("+VTS: (0-9,#,*,A-D)"));
    if (!form.startsWith(QLatin1Char('='))) return kErrorResult;
    static const QRegularExpression tones(QStringLiteral("^[0-9*#A-D]+$"));
    // A duration after the tone (",<duration>") is accepted and not kept.
    const QString played = Unquoted(form.mid(1).section(QLatin1Char(','), 0, 0));
    if (!tones.match(played).hasMatch()) return CmeError(kCmeInvalidParameters);
    if (!m_call || m_call->stat != kCallActive) return CmeError(kCmeNotAllowed);
    m_call->tones += played;
    return kOkResult;
}

// AT+CHUP and ATH: the call ends, whatever its state (OK without one too).
QByteArray ModemCommands::HangUp() {
    if (m_call) {
        EndCall(m_call->stat == kCallActive ? QStringLiteral("answered")
                                            : QStringLiteral("noanswer"));
    }
    return kOkResult;
}

void ModemCommands::EndCall(const QString& outcome) {
    m_endedCalls.push_back(
        {m_call->number, outcome, int((NowMs() - m_call->startedMs) / 1000), m_call->tones});
    m_call.reset();
    ++m_callStep;
}

int ModemCommands::NextCallStepMs() const {
    if (!m_call) return -1;
    if (m_call->stat == kCallDialing) return callTiming.dialMs;
    if (m_call->stat != kCallAlerting) return -1;
    switch (m_call->outcome) {
        case CallOutcome::Answer:
            return callTiming.ringMs;
        case CallOutcome::Reject:
            return callTiming.rejectMs;
        default:
            return callTiming.timeoutMs;
    }
}

// Dialing: the phone rings, or is busy. Ringing: it is answered (the final OK that ATD owes,
// or nothing), rejected, or the network gives up.
QByteArray ModemCommands::StepCall() {
    if (!m_call) return {};
    ++m_callStep;
    Call& call = *m_call;
    if (call.stat == kCallDialing) {
        if (call.outcome != CallOutcome::Busy) {
            call.stat = kCallAlerting;
            return {};
        }
        EndCall(QStringLiteral("busy"));
        return ResponseLine(QStringLiteral("BUSY"));
    }
    if (call.stat != kCallAlerting) return {};
    if (call.outcome == CallOutcome::Answer) {
        call.stat = kCallActive;
        return std::exchange(call.finalOwed, false) ? kOkResult : QByteArray();
    }
    if (call.outcome == CallOutcome::Reject) {
        EndCall(QStringLiteral("rejected"));
        return ResponseLine(QStringLiteral("NO CARRIER"));
    }
    EndCall(QStringLiteral("noanswer"));
    return ResponseLine(QStringLiteral("NO ANSWER"));
}

bool ModemCommands::CallFinalOwed() const {
    return m_call && m_call->finalOwed;
}

QByteArray ModemCommands::AbortCall() {
    if (!m_call) return {};
    EndCall(QStringLiteral("noanswer"));
    return ResponseLine(QStringLiteral("NO CARRIER"));
}

void ModemCommands::DropCall() {
    if (m_call)
        EndCall(m_call->stat == kCallActive ? QStringLiteral("answered")
                                            : QStringLiteral("failed"));
}

ModemCommands::Profile ModemCommands::Profile::Factory() {
    // No SMS phase 2+ services chosen yet; new messages stored and announced as +CMTI, as
    // many USB modems have them out of the box; PDU mode.
    return {0, QStringLiteral("2,1,0,0,0"), false};
}

void ModemCommands::LoadSettings(const Profile& profile) {
    echo = true;
    m_cmee = 0;
    m_cregMode = 0;
    m_cgregMode = 0;
    m_moreMessages = 0;
    m_charset = QStringLiteral("IRA");
    for (QString& name : m_storageNames) name = QStringLiteral("SM");
    m_service = profile.service;
    m_indication = profile.indication;
    textMode = profile.textMode;
}

void ModemCommands::PowerOn() {
    DropCall();
    LoadSettings(m_profile);
    m_functionality = 1;
    m_unsolicited.clear();
    // The SIM asks for its PIN after every power-on; a blocked one stays blocked.
    if (!m_pin.isEmpty() && m_sim == SimState::Ready) m_sim = SimState::PinRequired;
}

void ModemCommands::FactoryProfile() {
    m_profile = Profile::Factory();
    LoadSettings(m_profile);
}

void ModemCommands::StoreProfile() {
    m_profile = {m_service, m_indication, textMode};
}

// AT+CPMS?: each storage's name, use and size; AT+CPMS=<mem1>[,<mem2>[,<mem3>]]: the names
// ("SM", "ME" or "MT", all the same store here) and the use and size of each.
QByteArray ModemCommands::Storage(const QString& form) {
    const QString used = QStringLiteral("%1,%2").arg(m_store.size()).arg(kStoreSize);
    if (form == QLatin1String("?")) {
        // The four-argument arg() fills every %4 at once, so the use and size follow each name:
        // with two messages stored, "SM",2,30 three times.
        return Information(QStringLiteral("+CPMS: \"%1\",%4,\"%2\",%4,\"%3\",%4")
                               .arg(m_storageNames[0], m_storageNames[1], m_storageNames[2], used));
    }
    if (form == QLatin1String("=?"))
        return Information(
            QStringLiteral("+CPMS: (\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\"),"
                           "(\"SM\",\"ME\",\"MT\")"));
    if (!form.startsWith(QLatin1Char('='))) return kErrorResult;
    const QStringList names = form.mid(1).split(QLatin1Char(','));
    // Also guards the loop below, which writes one entry of m_storageNames per name, and there are
    // three.
    if (names.size() > 3) return CmsError(kCmsNotAllowed);
    // Checks every name before storing any, so one bad name leaves all three as they were. An
    // empty name is refused too.
    for (const QString& name : names) {
        const QString memory = Unquoted(name);
        if (memory != QLatin1String("SM") && memory != QLatin1String("ME") &&
            memory != QLatin1String("MT"))
            return CmsError(kCmsNotAllowed);
    }
    // Names left out keep their value: "ME" alone changes only the first.
    for (qsizetype i = 0; i < names.size(); ++i) m_storageNames[i] = Unquoted(names[i]);
    return Information(QStringLiteral("+CPMS: %1,%1,%1").arg(used));
}

// AT+CMGL[=<stat>] in PDU mode: "+CMGL: <index>,<stat>,,<length>" and the PDU for every
// message of that status (4: all); the unread ones count as read from then on.
QByteArray ModemCommands::List(const QString& form) {
    if (textMode) return CmsError(kCmsNotAllowed);
    // A bare AT+CMGL lists the unread messages.
    int wanted = 0;
    if (form.startsWith(QLatin1Char('=')) && form != QLatin1String("=?")) {
        // 2 and 3 are accepted but match nothing, since stored messages have status 0 or 1; the
        // answer is then just OK.
        wanted = NumberIn(form.mid(1), 0, 4);
        if (wanted < 0) return CmsError(kCmsNotAllowed);
    } else if (!form.isEmpty()) {
        return form == QLatin1String("=?") ? Information(QStringLiteral("+CMGL: (0-4)"))
                                           : kErrorResult;
    }
    QByteArray answer;
    // The map is ordered, so messages come out by rising index. The reference lets the loop mark
    // them as read in the store.
    for (auto& [index, stored] : m_store) {
        if (wanted != 4 && stored.stat != wanted) continue;
        // Each ResponseLine both starts and ends with a line break. Chopping the last two bytes
        // leaves a single break between header, PDU and the next header, with no blank lines.
        answer += ResponseLine(QStringLiteral("+CMGL: %1,%2,,%3")
                                   .arg(index)
                                   .arg(stored.stat)
                                   .arg(TpduLength(stored.pdu)))
                      .chopped(2) +
                  ResponseLine(stored.pdu).chopped(2);
        // Set after the line is built, so this listing still shows 0 and the next one shows 1.
        stored.stat = 1;
    }
    // An empty line without its last break is one "\r\n", which ends the last PDU line chopped
    // above.
    return answer.isEmpty() ? kOkResult : answer + ResponseLine({}).chopped(2) + kOkResult;
}

// AT+CMGR=<index>: "+CMGR: <stat>,,<length>" and the PDU; the message counts as read.
QByteArray ModemCommands::Read(const QString& form) {
    if (textMode) return CmsError(kCmsNotAllowed);
    // A missing or bad index gives -1. Store only uses 1 to kStoreSize, so the lookup finds
    // nothing and the same error covers bad and empty places.
    const int index = form.startsWith(QLatin1Char('=')) ? NumberIn(form.mid(1), 1, kStoreSize) : -1;
    const auto found = m_store.find(index);
    if (found == m_store.end()) return CmsError(kCmsInvalidIndex);
    // Only the header is chopped here; the PDU keeps its closing line break before OK. The answer
    // is built first, so it shows the status from before this read.
    const QByteArray answer = ResponseLine(QStringLiteral("+CMGR: %1,,%2")
                                               .arg(found->second.stat)
                                               .arg(TpduLength(found->second.pdu)))
                                  .chopped(2) +
                              ResponseLine(found->second.pdu) + kOkResult;
    found->second.stat = 1;
    return answer;
}

// AT+CMGD=<index>[,<delflag>]: the message goes (an empty place is no error); <delflag> 1 to
// 4 deletes every read message instead (this store holds received messages only).
QByteArray ModemCommands::Delete(const QString& form) {
    if (!form.startsWith(QLatin1Char('=')) || form == QLatin1String("=?")) return kErrorResult;
    const QStringList arguments = form.mid(1).split(QLatin1Char(','));
    const int flag = arguments.size() > 1 ? NumberIn(arguments[1], 0, 4) : 0;
    if (flag < 0) return CmsError(kCmsNotAllowed);
    // Only without a flag does the index count. With a flag of 1 to 4 it is not even checked.
    if (flag == 0) {
        const int index = NumberIn(arguments[0], 1, kStoreSize);
        if (index < 0) return CmsError(kCmsInvalidIndex);
        m_store.erase(index);
        return kOkResult;
    }
    // Flags 1 to 3 delete the messages already read, 4 the unread ones as well. erase() returns
    // the next element, because the erased iterator can no longer be advanced.
    for (auto it = m_store.begin(); it != m_store.end();)
        it = flag == 4 || it->second.stat == 1 ? m_store.erase(it) : std::next(it);
    return kOkResult;
}

// AT+CPIN=<pin>: the SIM becomes ready with the right PIN; the third wrong one blocks it.
QByteArray ModemCommands::EnterPin(const QString& arguments) {
    // These tests come before the comparison, so a blocked SIM does not accept the right PIN and a
    // ready one counts no wrong entries.
    if (m_sim == SimState::PukRequired) return CmeError(kCmePukRequired);
    if (m_sim == SimState::Ready) return CmeError(kCmeNotAllowed);
    // Only the first field is compared, without its quotes; anything after a comma is ignored.
    if (Unquoted(arguments.split(QLatin1Char(',')).value(0)) == m_pin) {
        m_sim = SimState::Ready;
        m_wrongPins = 0;
        return kOkResult;
    }
    // The third wrong entry makes the count 3 and blocks the SIM, but is itself still answered as
    // an incorrect password. A right PIN before that resets the count.
    if (++m_wrongPins >= kPinAttempts) m_sim = SimState::PukRequired;
    return CmeError(kCmeIncorrectPassword);
}

}  // namespace kestrins
