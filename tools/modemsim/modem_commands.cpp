// The AT command set of the simulated modem, answered as a modem in verbose mode does.
#include "modem_commands.h"

#include <QRegularExpression>
#include <QStringList>

#include "pdu.h"

namespace kestrins {

namespace {

// Error numbers of TS 27.007 (+CME).
constexpr int kCmeNotAllowed = 3;
constexpr int kCmePukRequired = 12;
// Answers each wrong PIN, including the one that blocks the SIM; kCmePukRequired comes only from
// the next attempt on.
constexpr int kCmeIncorrectPassword = 16;
constexpr int kCmeInvalidParameters = 50;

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
    // For "at+cmgs=23" the third character is "+", so the scan starts at 3, stops at "=" (7) and
    // returns "AT+CMGS". "ATE0" and "AT&F" take the early return and keep everything up to the
    // first space.
    const QString upper = command.trimmed().toUpper();
    // The size test must come first, since a bare "AT" has no upper[2].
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
    // Compares what the host sees, not what is stored. With the SIM locked, a change from 1 to 5
    // reads 0 before and after, so nothing is reported, but AT+CREG? shows 5 once the PIN is
    // accepted.
    const int before = VisibleRegistration();
    m_registration = stat;
    if (m_cregMode == 0 || VisibleRegistration() == before) return {};
    return ResponseLine(QStringLiteral("+CREG: %1").arg(VisibleRegistration()));
}

int ModemCommands::VisibleRegistration() const {
    return m_sim == SimState::Ready ? m_registration : int(kNotRegistered);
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

CommandAnswer ModemCommands::Answer(const QString& command) {
    // Drops the first two characters unchecked, so the caller must pass a line that starts with
    // "AT". Arguments handed to Extended are upper case too, which is why a lower-case "sm" works
    // in AT+CPMS.
    const QString c = command.mid(2).toUpper();
    if (c.isEmpty()) return {kOkResult};
    if (c.startsWith(QLatin1Char('+'))) {
        // "+NAME", "+NAME?" or "+NAME=<arguments>".
        qsizetype cut = 1;
        while (cut < c.size() && c[cut].isLetterOrNumber()) ++cut;
        // For "AT+CREG=1", `name` is "+CREG" and `form` is "=1".
        const QString name = c.left(cut);
        const QString form = c.mid(cut);
        // Comes before the SIM test, so a modem without the command answers plain ERROR even when
        // the SIM is locked.
        if (name == QLatin1String("+CMMS") && !cmms) return {kErrorResult};
        if (IsSmsCommand(name) && m_sim != SimState::Ready)
            return {CmsError(m_sim == SimState::PinRequired ? kCmsPinRequired : kCmsPukRequired)};
        // Needs a second step: the caller shows the prompt and collects the message, and finds the
        // argument in cmgsArgument.
        if (name == QLatin1String("+CMGS") && form.startsWith(QLatin1Char('='))) {
            // Cut from the original line, where "AT" and "=" add three characters to `cut`. In
            // "AT+CMGS=23", cut is 5 and mid(8) gives "23".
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
        // "E0V1S0=0" turns the echo off at its first character, and the rest only has to pass the
        // character test below. An E without a digit changes nothing.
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
    // "=?" counts as neither query nor set, so a branch that knows only those two falls through to
    // the ERROR at the end.
    const bool set = form.startsWith(QLatin1Char('=')) && form != QLatin1String("=?");
    const QString arguments = set ? form.mid(1) : QString();
    if (name == QLatin1String("+CPIN")) {
        if (query) {
            // Indexed by SimState, so the order must follow that enum.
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
            // Modes 1 and 2 act alike: SetRegistration only asks whether the mode is 0.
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
            // Plain ERROR whatever the current mode, where AT+CREG goes through CmeError.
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
            // Kept as typed and split only when a message or report has to be routed. After "2,1",
            // new messages are stored and announced, and status reports are not passed on.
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
            // split() returns at least one part even for empty text, so parts[0] exists.
            const QString number = Unquoted(parts[0]);
            // A type that is given must be 0 to 255. Without one, a leading "+" selects 145 and
            // any other number 129.
            const int type = parts.size() > 1                      ? NumberIn(parts[1], 0, 255)
                             : number.startsWith(QLatin1Char('+')) ? 145
                                                                   : 129;
            // Both values are checked before either is stored, so a refused command leaves the old
            // number and type in place.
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
        // `arguments` is empty for every form but "=<arguments>", so those end in ERROR. Text mode
        // makes List and Read refuse.
        if (arguments == QLatin1String("0") || arguments == QLatin1String("1")) {
            textMode = arguments == QLatin1String("1");
            return kOkResult;
        }
    } else if (name == QLatin1String("+CNMA") && form.isEmpty()) {
        return kOkResult;
    } else if (name == QLatin1String("+CPMS")) {
        // The store commands get the whole form, because each of them tells the bare, "?" and "=?"
        // forms apart in its own way.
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
        // A bare AT+CMMS also becomes -1 and is answered with ERROR.
        const int mode = set ? NumberIn(arguments, 0, 2) : -1;
        if (mode < 0) return kErrorResult;
        m_moreMessages = mode;
        return kOkResult;
    }
    // Reached by unknown names and by known ones in a form their branch does not answer.
    return kErrorResult;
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
