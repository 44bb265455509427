// The control lines of a person or a test: what the simulated modem does next.
#include <QRegularExpression>
#include <QStringList>
#include <cstdio>
#include <functional>

#include "simulator.h"

namespace kestrins {

struct ModemSimulator::ControlVerb {
    const char* verb;
    const char* arguments;  // as help and complaints show them
    const char* help;
    bool (ModemSimulator::*run)(const QString& arguments);  // null for "quit"
};

const ModemSimulator::ControlVerb ModemSimulator::kControls[] = {
    {"reply", "<text>", "deliver an SMS from --number", &ModemSimulator::ControlReply},
    {"deliver", "<number> <text>", "deliver an SMS from any number",
     &ModemSimulator::ControlDeliver},
    {"deliver-pdu", "<hex>", "deliver a raw SMS-DELIVER PDU", &ModemSimulator::ControlDeliverPdu},
    {"pin", "<pin>|off", "the SIM asks for this PIN from now on / needs none",
     &ModemSimulator::ControlPin},
    {"puk", "", "the SIM asks for its PUK, as after three wrong PINs", &ModemSimulator::ControlPuk},
    {"creg", "<stat>", "registration: 1 home, 5 roaming, 2 searching, 3 denied, 0 none",
     &ModemSimulator::ControlCreg},
    {"csq", "<rssi>", "signal: 0 to 31, or 99 for none", &ModemSimulator::ControlCsq},
    {"cms", "<n> [<number>] | off [<number>]",
     "+CMS ERROR: <n> for the next send, or for every send to <number>",
     &ModemSimulator::ControlCms},
    {"report", "delivered|failed|trying|<status> [<number>]",
     "the status of the next report, or of every report for <number>",
     &ModemSimulator::ControlReport},
    {"reports", "on|off", "send status reports when a message asks for one, or never",
     &ModemSimulator::ControlReports},
    {"report-delay", "<ms>", "time from a send to its status report (default 1000)",
     &ModemSimulator::ControlReportDelay},
    {"noise", "[<text>]", "write bytes without a line end (\\xHH allowed)",
     &ModemSimulator::ControlNoise},
    {"entry", "", "enter message entry, as a modem left behind after its prompt",
     &ModemSimulator::ControlEntry},
    {"silent", "on|off", "stop / resume answering", &ModemSimulator::ControlSilent},
    {"error", "on|off", "answer ERROR to every command", &ModemSimulator::ControlError},
    {"textmode", "on|off", "report +CMGF: 1 / 0", &ModemSimulator::ControlTextMode},
    {"slow", "<ms>", "wait before each answer", &ModemSimulator::ControlSlow},
    {"cnmi", "<mode>,<mt>,<bm>,<ds>,<bfr>",
     "the new-message routing, as a modem that lost its setting (0,0,0,0,0 stores silently)",
     &ModemSimulator::ControlCnmi},
    {"cmms", "on|off", "answer AT+CMMS as a modem that knows it / ERROR to it",
     &ModemSimulator::ControlCmms},
    {"raw", "<text>", "write text to the line (\\r \\n \\t \\xHH allowed)",
     &ModemSimulator::ControlRaw},
    {"call", "answer|busy|noanswer|reject|off [<number>]",
     "the outcome of the next call, or of every call to <number>; \"call off\" clears them all",
     &ModemSimulator::ControlCall},
    {"call-dial", "<ms>", "time from ATD until the phone rings or is busy (default 500)",
     &ModemSimulator::ControlCallDial},
    {"call-ring", "<ms>", "time a call rings until it is answered (default 1500)",
     &ModemSimulator::ControlCallRing},
    {"call-timeout", "<ms>", "time an unanswered call rings until NO ANSWER (default 90000)",
     &ModemSimulator::ControlCallTimeout},
    {"call-ok-at-once", "on|off",
     "ATD answers OK at once (default) / only once the call is answered or ends",
     &ModemSimulator::ControlCallOkAtOnce},
    {"hangup", "", "close the line, as a modem that vanished", &ModemSimulator::ControlHangup},
    {"reopen", "", "open a new line (and point --link at it), as a replugged modem",
     &ModemSimulator::ControlReopen},
    {"stats", "[reset]", "print the commands received: \"STATS <name> <count> ...\" / count anew",
     &ModemSimulator::ControlStats},
    {"quit", "", "end the simulator", nullptr},
};

namespace {

// Five bytes of what a line picks up, none of them a line end.
const QByteArray kNoise = QByteArray::fromHex("7E23FF00E5");

// "\r", "\n", "\t", "\\" and "\xHH" in control text.
QByteArray Unescape(const QString& text) {
    const QByteArray in = text.toLatin1();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out.append(in[i]);
            continue;
        }
        const char c = in[++i];
        if (c == 'r') {
            out.append('\r');
        } else if (c == 'n') {
            out.append('\n');
        } else if (c == 't') {
            out.append('\t');
        } else if (c == 'x' && i + 2 < in.size()) {
            bool ok = false;
            const int v = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(v));
                i += 2;
            } else {
                out.append("\\x");
            }
        } else {
            out.append(c);
        }
    }
    return out;
}

bool OnOff(const QString& word, bool& value) {
    if (word != QLatin1String("on") && word != QLatin1String("off")) return false;
    value = word == QLatin1String("on");
    return true;
}

// A whole number in [low, high], written in decimal or as 0xHH.
std::optional<int> NumberIn(const QString& text, int low, int high) {
    bool ok = false;
    const int value =
        text.startsWith(QLatin1String("0x")) ? text.mid(2).toInt(&ok, 16) : text.toInt(&ok, 10);
    if (!ok || value < low || value > high) return std::nullopt;
    return value;
}

// Milliseconds, up to kMaxDelayMs; `ms` unchanged when `text` is not such a number.
bool ReadDelay(const QString& text, int& ms) {
    const auto value = NumberIn(text, 0, kMaxDelayMs);
    if (value) ms = *value;
    return value.has_value();
}

const struct {
    const char* name;
    int status;
} kStatusNames[] = {
    {"delivered", kStatusDelivered},
    {"failed", kStatusFailed},
    {"trying", kStatusTrying},
};

std::optional<int> StatusValue(const QString& word) {
    for (const auto& named : kStatusNames)
        if (word == QLatin1String(named.name)) return named.status;
    return NumberIn(word, 0, 255);
}

QStringList Words(const QString& text) {
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// "<value> [<number>]": the value for the next send, or for every send to the number.
bool AddRule(OutcomeRules& rules, const QStringList& words,
             const std::function<std::optional<int>(const QString&)>& read) {
    if (words.isEmpty() || words.size() > 2) return false;
    const std::optional<int> value = read(words[0]);
    if (!value) return false;
    rules.Add(*value, words.value(1));
    return true;
}

}  // namespace

QString StatusName(int status) {
    for (const auto& named : kStatusNames)
        if (status == named.status) return QLatin1String(named.name);
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(status, 2, 16, QLatin1Char('0')).toUpper();
}

QString ModemSimulator::ControlHelp() {
    constexpr int kColumn = 28;  // where the descriptions start
    QStringList lines;
    for (const ControlVerb& c : kControls) {
        const QString usage = QStringLiteral("%1 %2")
                                  .arg(QLatin1String(c.verb), QLatin1String(c.arguments))
                                  .trimmed();
        // A long usage gets a line of its own.
        const QString lead = usage.size() < kColumn ? usage.leftJustified(kColumn)
                                                    : usage + QLatin1Char('\n') +
                                                          QString(kColumn + 2, QLatin1Char(' '));
        lines << QStringLiteral("  ") + lead + QLatin1Char(' ') + QLatin1String(c.help);
    }
    return lines.join(QLatin1Char('\n'));
}

bool ModemSimulator::Control(const QString& rawLine) {
    const QString line = rawLine.trimmed();
    if (line.isEmpty()) return true;
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? line : line.left(space);
    const QString rest = space < 0 ? QString() : line.mid(space + 1);
    for (const ControlVerb& c : kControls) {
        if (verb != QLatin1String(c.verb)) continue;
        if (!c.run) {
            emit QuitRequested();
            return false;
        }
        if ((this->*c.run)(rest)) {
            Detail(QStringLiteral("CTL ") + line);
        } else {
            std::fprintf(stderr, "kestrins-modemsim: usage: %s %s\n", c.verb, c.arguments);
        }
        return true;
    }
    std::fprintf(stderr, "kestrins-modemsim: unknown control line: %s\n", qPrintable(line));
    return true;
}

bool ModemSimulator::ControlReply(const QString& text) {
    Deliver(m_options.number, text);
    return true;
}

bool ModemSimulator::ControlDeliver(const QString& args) {
    const qsizetype cut = args.indexOf(QLatin1Char(' '));
    if (cut <= 0) return false;
    Deliver(args.left(cut), args.mid(cut + 1));
    return true;
}

bool ModemSimulator::ControlDeliverPdu(const QString& hex) {
    DeliverPdu(hex.trimmed().toUpper());
    return true;
}

bool ModemSimulator::ControlPin(const QString& args) {
    if (args == QLatin1String("off")) {
        m_modem.RequirePin({});
        return true;
    }
    if (!IsPin(args)) return false;
    m_modem.RequirePin(args);
    return true;
}

bool ModemSimulator::ControlPuk(const QString& args) {
    if (!args.isEmpty()) return false;
    m_modem.BlockSim();
    return true;
}

bool ModemSimulator::ControlCreg(const QString& args) {
    const auto stat = NumberIn(args, kNotRegistered, kRoaming);
    if (!stat) return false;
    Unsolicited(m_modem.SetRegistration(*stat));
    FollowCall();  // a call without network ends
    return true;
}

bool ModemSimulator::ControlCsq(const QString& args) {
    const auto rssi = NumberIn(args, 0, kNoSignal);
    if (!rssi || !IsSignal(*rssi)) return false;
    m_modem.SetSignal(*rssi);
    return true;
}

// "cms <n>" for the next send (each line one more), "cms <n> <number>" for every send to the
// number, "cms off" and "cms off <number>" to clear.
bool ModemSimulator::ControlCms(const QString& args) {
    const QStringList words = Words(args);
    if (words.value(0) == QLatin1String("off") && words.size() <= 2) {
        if (words.size() == 1) {
            m_failures.Clear();
        } else {
            m_failures.ClearFor(words[1]);
        }
        return true;
    }
    return AddRule(m_failures, words, [](const QString& w) { return NumberIn(w, 0, 511); });
}

bool ModemSimulator::ControlReport(const QString& args) {
    return AddRule(m_reportStatuses, Words(args), StatusValue);
}

bool ModemSimulator::ControlReports(const QString& args) {
    return OnOff(args, m_reportsOn);
}

bool ModemSimulator::ControlReportDelay(const QString& args) {
    return ReadDelay(args, m_options.reportDelayMs);
}

// Bytes that arrive without a line end while the line is idle, as noise on a serial line.
bool ModemSimulator::ControlNoise(const QString& args) {
    const QByteArray bytes = args.isEmpty() ? kNoise : Unescape(args);
    if (bytes.contains('\r') || bytes.contains('\n')) return false;
    WriteNow(bytes);
    return true;
}

// Message entry without a prompt: the modem as a host that stopped after the prompt left it.
bool ModemSimulator::ControlEntry(const QString& args) {
    if (!args.isEmpty()) return false;
    m_enteringMessage = true;
    m_input.clear();
    m_swallowed.clear();
    return true;
}

bool ModemSimulator::ControlSilent(const QString& args) {
    return OnOff(args, m_options.silent);
}

bool ModemSimulator::ControlError(const QString& args) {
    return OnOff(args, m_options.error);
}

bool ModemSimulator::ControlTextMode(const QString& args) {
    return OnOff(args, m_modem.textMode);
}

bool ModemSimulator::ControlCmms(const QString& args) {
    return OnOff(args, m_modem.cmms);
}

bool ModemSimulator::ControlCnmi(const QString& args) {
    static const QRegularExpression setting(QStringLiteral("^[0-3](,[0-3]){1,4}$"));
    if (!setting.match(args.trimmed()).hasMatch()) return false;
    m_modem.SetIndication(args.trimmed());
    return true;
}

bool ModemSimulator::ControlSlow(const QString& args) {
    return ReadDelay(args, m_options.slowMs);
}

bool ModemSimulator::ControlRaw(const QString& text) {
    WriteNow(Unescape(text));
    return true;
}

bool ModemSimulator::ControlHangup(const QString&) {
    Hangup();
    // A link left behind would name a pseudo-terminal number that the system hands to the
    // next program asking for one.
    RemoveLink();
    return true;
}

// Plugged in again, the modem starts afresh: its power-on settings and stored profile, and a
// SIM that asks for its PIN again. Its message store is on the SIM and stays.
bool ModemSimulator::ControlReopen(const QString&) {
    Hangup();
    m_modem.PowerOn();
    OpenLine();  // a failure is told on stderr
    return true;
}

// "call <outcome>" for the next call (each line one more), "call <outcome> <number>" for
// every call to the number; "call off <number>": the modem refuses calls to it, "call off"
// clears every rule (calls are answered again).
bool ModemSimulator::ControlCall(const QString& args) {
    const QStringList words = Words(args);
    if (words == QStringList{QStringLiteral("off")}) {
        m_modem.callOutcomes.Clear();
        return true;
    }
    static const std::pair<const char*, CallOutcome> outcomes[] = {
        {"answer", CallOutcome::Answer},
        {"busy", CallOutcome::Busy},
        {"noanswer", CallOutcome::NoAnswer},
        {"reject", CallOutcome::Reject},
        {"off", CallOutcome::Refuse}};
    return AddRule(m_modem.callOutcomes, words, [](const QString& word) -> std::optional<int> {
        for (const auto& [name, outcome] : outcomes)
            if (word == QLatin1String(name)) return static_cast<int>(outcome);
        return std::nullopt;
    });
}

bool ModemSimulator::ControlCallDial(const QString& args) {
    return ReadDelay(args, m_modem.callTiming.dialMs);
}

bool ModemSimulator::ControlCallRing(const QString& args) {
    return ReadDelay(args, m_modem.callTiming.ringMs);
}

bool ModemSimulator::ControlCallTimeout(const QString& args) {
    return ReadDelay(args, m_modem.callTiming.timeoutMs);
}

bool ModemSimulator::ControlCallOkAtOnce(const QString& args) {
    return OnOff(args, m_modem.callTiming.okAtOnce);
}

// The commands counted so far, by name, on one line that --quiet does not hide; "stats reset"
// starts the count again.
bool ModemSimulator::ControlStats(const QString& args) {
    if (args == QLatin1String("reset")) {
        m_counts.clear();
        return true;
    }
    if (!args.isEmpty()) return false;
    QString line = QStringLiteral("STATS");
    for (const auto& [name, count] : m_counts)
        line += QStringLiteral(" %1 %2").arg(name).arg(count);
    Event(line);
    return true;
}

}  // namespace kestrins
