// The modem simulator on its own line, as the server's serial port sees it: the answers of a
// SIM with a PIN, of the network, of sends refused or reported on, of message entry, of the
// sequences other modem software sends, and of calls, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "modemsim_process.h"
#include "pdu.h"

namespace kestrins::test {
namespace {

using kestrins::testing::ModemSimProcess;

// A step of a conversation: a control line for the simulator; bytes for its line and
// everything the modem answers up to its final result (nothing read when no answer is
// given); a command sent until it gets the answer; or an answer awaited without a command.
struct Step {
    QString control;
    QByteArray command;
    QByteArray answer;
    bool poll = false;
};

Step Ctl(const char* line) {
    return {QString::fromLatin1(line), {}, {}};
}

Step Cmd(const QByteArray& command, const QByteArray& answer) {
    return {{}, command, answer};
}

Step Poll(const QByteArray& command, const QByteArray& answer) {
    return {{}, command, answer, true};
}

Step Await(const QByteArray& answer) {
    return {{}, {}, answer};
}

QByteArray Ok() {
    return "\r\nOK\r\n";
}

QByteArray Final(const QByteArray& line) {
    return "\r\n" + line + "\r\n";
}

QByteArray Info(const QByteArray& line) {
    return Final(line) + Ok();
}

const QString kFirst = QStringLiteral("+447700900123");
const QString kSecond = QStringLiteral("+447700900456");

class ModemSimLine : public ::testing::Test {
  protected:
    void TearDown() override {
        if (m_fd >= 0) ::close(m_fd);
        m_sim.Stop();
    }

    void Start(const QStringList& options = {}) {
        const QString link = m_dir.filePath(QStringLiteral("modem"));
        ASSERT_TRUE(m_sim.Start(link, options));
        m_fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(m_fd, 0);
    }

    // A control line, once the simulator has carried it out.
    bool Control(const QString& line) {
        const int from = m_sim.LineCount();
        m_sim.Control(line);
        return m_sim.WaitForLine(QStringLiteral("CTL ") + line, 5000, from) >= 0;
    }

    // What the line holds once `done` says it is complete, or after `timeoutMs`.
    QByteArray Read(const std::function<bool(const QByteArray&)>& done, int timeoutMs) {
        QByteArray received;
        kestrins::testing::PumpUntil(
            [&] {
                char buffer[4096];
                for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;)
                    received.append(buffer, n);
                return done(received);
            },
            timeoutMs);
        return received;
    }

    void Write(const QByteArray& bytes) {
        EXPECT_EQ(::write(m_fd, bytes.constData(), size_t(bytes.size())), bytes.size());
    }

    // `bytes` on the line and the answer up to its final result (or the prompt).
    QByteArray Exchange(const QByteArray& bytes, const QByteArray& expected = {}) {
        Write(bytes);
        return ReadFinal(expected);
    }
    // The answer up to its final result; with `expected`, up to that answer (unsolicited
    // results may follow a final one), or a final result that does not begin it.
    QByteArray ReadFinal(const QByteArray& expected = {}) {
        static const QRegularExpression end(QStringLiteral(
            "(\r\n(OK|ERROR|BUSY|NO CARRIER|NO ANSWER|\\+CM[ES] ERROR: \\d+)\r\n|\r\n> )$"));
        return Read(
            [&](const QByteArray& r) {
                if (!expected.isEmpty() && (r == expected || expected.startsWith(r)))
                    return r == expected;
                return end.match(QString::fromLatin1(r)).hasMatch();
            },
            10000);
    }

    void Converse(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            if (!step.control.isEmpty()) {
                ASSERT_TRUE(Control(step.control)) << step.control.toStdString();
            } else if (step.poll) {
                QByteArray answer;
                kestrins::testing::PumpUntil(
                    [&] { return (answer = Exchange(step.command)) == step.answer; }, 10000);
                EXPECT_EQ(answer, step.answer) << step.command.toStdString();
            } else if (step.command.isEmpty()) {
                EXPECT_EQ(ReadFinal(step.answer), step.answer);
            } else if (step.answer.isEmpty()) {
                Write(step.command);
            } else {
                EXPECT_EQ(Exchange(step.command, step.answer), step.answer)
                    << step.command.toStdString();
            }
        }
    }

    // `received` with the time stamp of every message from `sender` in it put back to the
    // fixed one of a PDU built without a time, once checked to be the local time, with its
    // zone, of a second from `since` until now.
    static QByteArray WithoutTimeStamps(QByteArray received, const QString& sender,
                                        const QDateTime& since) {
        const QString fixed = BuildTextDeliverPdu(sender, QString());
        const QByteArray head = fixed.left(fixed.size() - 16).toLatin1();  // stamp, UDL 00
        const QByteArray fixedStamp = fixed.mid(fixed.size() - 16, 14).toLatin1();
        const QDateTime until = QDateTime::currentDateTime().addSecs(1);
        for (qsizetype at = received.indexOf(head); at >= 0;
             at = received.indexOf(head, at + head.size())) {
            const QString stamp = QString::fromLatin1(received.mid(at + head.size(), 14));
            bool current = false;
            for (QDateTime t = since.addSecs(-1); t <= until && !current; t = t.addSecs(1))
                current = TimeStampField(t) == stamp;
            EXPECT_TRUE(current) << stamp.toStdString();
            received.replace(at + head.size(), 14, fixedStamp);
        }
        return received;
    }

    // The simulator's CALL lines from line `from` on, once `count` have come.
    QStringList CallLines(int count, int from = 0) {
        const QRegularExpression call(QStringLiteral("^CALL "));
        kestrins::testing::PumpUntil(
            [&] { return m_sim.Lines().mid(from).filter(call).size() >= count; }, 10000);
        return m_sim.Lines().mid(from).filter(call);
    }

    // An SMS-SUBMIT of `text` to `number` (one PDU or several), asking for a status report
    // when `report` is set.
    static SubmitMessage Submit(const QString& number, const QString& text, bool report) {
        const StoredText stored = EncodeStoredText(text);
        return BuildSubmit(stored.msgtype, number, stored.content, 7, report);
    }

    // Sends every part of `message`; the final answer of each.
    QList<QByteArray> Send(const SubmitMessage& message) {
        QList<QByteArray> answers;
        for (const SubmitPdu& part : message.parts) {
            const QByteArray prompt = Exchange(part.CmgsCommand().toLatin1());
            EXPECT_EQ(prompt, "\r\n> ");
            answers << Exchange(part.PduCommand().toLatin1());
        }
        return answers;
    }

    // What the line holds once `count` +CDS notifications came, or after `timeoutMs`.
    QByteArray ReadReports(int count, int timeoutMs) {
        return Read(
            [&](const QByteArray& r) { return r.count("+CDS:") >= count && r.endsWith("\r\n"); },
            timeoutMs);
    }

    // The status reports in `received`, each checked against the length its +CDS gives.
    static std::vector<StatusReport> Reports(const QByteArray& received) {
        static const QRegularExpression cds(
            QStringLiteral("\r\n\\+CDS: (\\d+)\r\n([0-9A-F]+)\r\n"));
        std::vector<StatusReport> reports;
        for (auto it = cds.globalMatch(QString::fromLatin1(received)); it.hasNext();) {
            const auto match = it.next();
            const StatusReportResult decoded = DecodeStatusReportPdu(match.captured(2));
            EXPECT_TRUE(decoded.report) << decoded.error.toStdString();
            if (!decoded.report) continue;
            EXPECT_EQ(match.captured(1).toInt(), match.captured(2).size() / 2 - 1);
            reports.push_back(*decoded.report);
        }
        return reports;
    }

    QTemporaryDir m_dir;
    ModemSimProcess m_sim;
    int m_fd = -1;
};

struct Conversation {
    const char* name;
    QStringList options;
    std::vector<Step> steps;
    // The CALL lines the simulator shows, in turn, as patterns.
    QStringList calls = {};
};

class ModemSimConversation : public ModemSimLine,
                             public ::testing::WithParamInterface<Conversation> {};

TEST_P(ModemSimConversation, AnswersAsAModemInVerboseMode) {
    Start(GetParam().options);
    Converse(GetParam().steps);
    const QStringList& patterns = GetParam().calls;
    const QStringList shown = CallLines(int(patterns.size()));
    ASSERT_EQ(shown.size(), patterns.size()) << shown.join('\n').toStdString();
    for (qsizetype i = 0; i < shown.size(); ++i) {
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^%1$").arg(patterns[i])).match(shown[i]).hasMatch())
            << shown[i].toStdString() << " is not " << patterns[i].toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modem, ModemSimConversation,
    ::testing::Values(
        Conversation{"PinEnteredAfterAWrongOne",
                     {"--pin", "1234"},
                     {
                         // The ESC of an initialisation is no part of the next command.
                         Cmd("\x1B"
                             "ATE0V1S0=0\r",
                             "ATE0V1S0=0\r" + Ok()),
                         // Errors as numbers, which the modem gives only when asked.
                         Cmd("AT+CPIN=\"4321\"\r", Final("ERROR")),
                         Cmd("AT+CMEE=1\r", Ok()),
                         Cmd("AT+CPIN?\r", Info("+CPIN: SIM PIN")),
                         Cmd("AT+CSMS?\r", Final("+CMS ERROR: 311")),
                         Cmd("AT+CMMS=2\r", Final("+CMS ERROR: 311")),
                         Cmd("AT+CREG?\r", Info("+CREG: 0,0")),
                         Cmd("AT+CPIN=\"1234\"\r", Ok()),
                         Cmd("AT+CPIN?\r", Info("+CPIN: READY")),
                         Cmd("AT+CREG?\r", Info("+CREG: 0,1")),
                         Cmd("AT+CSMS?\r", Info("+CSMS: 1,1,1,1")),
                     }},
        Conversation{"ThirdWrongPinAsksForThePuk",
                     {"--pin", "1234"},
                     {
                         Cmd("ATE0;+CMEE=1\r", "ATE0;+CMEE=1\r" + Ok()),
                         Cmd("AT+CPIN=\"0000\"\r", Final("+CME ERROR: 16")),
                         Cmd("AT+CPIN=\"0000\"\r", Final("+CME ERROR: 16")),
                         Cmd("AT+CPIN?\r", Info("+CPIN: SIM PIN")),
                         Cmd("AT+CPIN=\"0000\"\r", Final("+CME ERROR: 16")),
                         Cmd("AT+CPIN?\r", Info("+CPIN: SIM PUK")),
                         Cmd("AT+CPIN=\"1234\"\r", Final("+CME ERROR: 12")),
                         Cmd("AT+CMGS=20\r", Final("+CMS ERROR: 316")),
                         // Unlocked elsewhere.
                         Ctl("pin off"),
                         Cmd("AT+CPIN?\r", Info("+CPIN: READY")),
                         Ctl("puk"),
                         Cmd("AT+CPIN?\r", Info("+CPIN: SIM PUK")),
                     }},
        Conversation{"NetworkAndSignalFollowTheControlLines",
                     {"--creg", "2", "--csq", "99"},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         Cmd("AT+CREG?\r", Info("+CREG: 0,2")),
                         Cmd("AT+CSQ\r", Info("+CSQ: 99,99")),
                         Ctl("creg 5"),
                         Ctl("csq 7"),
                         Cmd("AT+CREG?\r", Info("+CREG: 0,5")),
                         Cmd("AT+CSQ\r", Info("+CSQ: 7,99")),
                         // Asked for, changes come unsolicited.
                         Cmd("AT+CREG=1\r", Ok()),
                         Ctl("creg 3"),
                         Cmd("AT+CREG?\r", Final("+CREG: 3") + Info("+CREG: 1,3")),
                         Ctl("creg 0"),
                         Cmd("AT+CREG?\r", Final("+CREG: 0") + Info("+CREG: 1,0")),
                     }},
        Conversation{"SettingsAreKeptAndAnsweredBack",
                     {},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         Cmd("AT+CNMI=2,2,0,1,0\r", Ok()),
                         Cmd("AT+CNMI?\r", Info("+CNMI: 2,2,0,1,0")),
                         Cmd("AT+CSCA=\"+447785016005\",145\r", Ok()),
                         Cmd("AT+CSCA?\r", Info("+CSCA: \"+447785016005\",145")),
                         Cmd("AT+CNMA\r", Ok()),
                         Cmd("AT+CMEE=2\r", Ok()),
                         Cmd("AT+CPIN=\"1234\"\r", Final("+CME ERROR: 3")),
                     }},
        Conversation{"MoreMessagesSettingUntilTheModemDoesNotKnowIt",
                     {},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         Cmd("AT+CMMS?\r", Info("+CMMS: 0")),
                         Cmd("AT+CMMS=?\r", Info("+CMMS: (0-2)")),
                         Cmd("AT+CMMS=2\r", Ok()),
                         Cmd("AT+CMMS?\r", Info("+CMMS: 2")),
                         Cmd("AT+CMMS=3\r", Final("ERROR")),
                         Cmd("AT+CMMS=\r", Final("ERROR")),
                         Cmd("AT+CMMS?\r", Info("+CMMS: 2")),
                         Cmd("AT+CMMS=0\r", Ok()),
                         Cmd("AT+CMMS?\r", Info("+CMMS: 0")),
                         // A modem without the command: every form of it is an error.
                         Ctl("cmms off"),
                         Cmd("AT+CMMS=2\r", Final("ERROR")),
                         Cmd("AT+CMMS?\r", Final("ERROR")),
                         Cmd("AT+CMMS=?\r", Final("ERROR")),
                         Cmd("AT+CSQ\r", Info("+CSQ: 20,99")),
                         Ctl("cmms on"),
                         Cmd("AT+CMMS=1\r", Ok()),
                         Cmd("AT+CMMS?\r", Info("+CMMS: 1")),
                     }},
        Conversation{"MessageEntrySwallowsCommandsUntilEscape",
                     {},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         Cmd("AT+CMGS=20\r", "\r\n> "),
                         // Were the command answered, its answer would come before the OK.
                         Cmd("AT+CPIN?\r\x1B", Ok()),
                         Cmd("AT+CPIN?\r", Info("+CPIN: READY")),
                         // A modem left in message entry by a host that went away.
                         Ctl("entry"),
                         Cmd("ATE0V1S0=0\rAT\r\x1B", Ok()),
                         Cmd("AT\r", Ok()),
                     }},
        Conversation{"NoiseAndErrorsAsTheyComeOnTheLine",
                     {},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         Ctl("noise"),
                         Cmd("AT\r", QByteArray::fromHex("7E23FF00E5") + Ok()),
                         Ctl("noise \\x01AT"),
                         Cmd("AT\r",
                             "\x01"
                             "AT" +
                                 Ok()),
                         Ctl("error on"),
                         Cmd("AT\r", Final("ERROR")),
                         Ctl("error off"),
                         Cmd("AT\r", Ok()),
                     }},
        // What other modem software sends when it starts on a modem out of its box: echo
        // and bare errors at power-on, compound lines, identification, the radio, the
        // character set, registration with location, and the message store.
        Conversation{
            "StartUpOfOtherModemSoftware",
            {"--factory"},
            {
                Cmd("AT\r", "AT\r" + Ok()),
                Cmd("ATE0\r", "ATE0\r" + Ok()),
                Cmd("AT+CMEE?;+CSMS?;+CNMI?;+CSCS?;+CMMS?\r",
                    Final("+CMEE: 0") + Final("+CSMS: 0,1,1,1") + Final("+CNMI: 2,1,0,0,0") +
                        Final("+CSCS: \"IRA\"") + Info("+CMMS: 0")),
                Cmd("AT+CFUN=1\r", Ok()),
                Cmd("AT+CFUN?\r", Info("+CFUN: 1")),
                Cmd("AT+CMEE=1;+CREG=2\r", Ok()),
                Cmd("AT+CREG?;+CGREG?\r",
                    Final("+CREG: 2,1,\"1A2B\",\"3C4D\"") + Info("+CGREG: 0,1")),
                Cmd("AT+CGMI;+CGMM;+CGMR;+CGSN;+CIMI\r",
                    Final("KESTRINS MODEM SIMULATOR") + Final("MODEMSIM") + Final("MODEMSIM 1.0") +
                        Final("490154203237518") + Info("001010123456789")),
                Cmd("ATI\r", Info("Manufacturer: KESTRINS MODEM SIMULATOR\r\nModel: MODEMSIM\r\n"
                                  "Revision: MODEMSIM 1.0\r\nIMEI: 490154203237518\r\n"
                                  "+GCAP: +CGSM")),
                Cmd("AT+CSCS=?\r", Info("+CSCS: (\"IRA\",\"GSM\",\"UCS2\")")),
                Cmd("AT+CSCS=\"GSM\"\r", Ok()),
                Cmd("AT+CSCS?\r", Info("+CSCS: \"GSM\"")),
                // The first error ends the line: what follows it is not carried out.
                Cmd("AT+CSCS=\"UCS2\";+CSCS=\"EBCDIC\";+CMMS=2\r", Final("+CME ERROR: 50")),
                Cmd("AT+CSCS?;+CMMS?\r", Final("+CSCS: \"UCS2\"") + Info("+CMMS: 0")),
                Cmd("AT+CGREG=1\r", Ok()),
                Cmd("AT+CMGF=0;+CNMI=2,1,0,0,0\r", Ok()),
                Cmd("AT+CPMS=?\r",
                    Info("+CPMS: (\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\","
                         "\"MT\")")),
                Cmd("AT+CPMS=\"SM\",\"SM\",\"SM\"\r", Info("+CPMS: 0,30,0,30,0,30")),
                Cmd("AT+CPMS?\r", Info("+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30")),
                Cmd("AT+CMGL=4\r", Ok()),
                // The network lost and back comes unsolicited, with the location.
                Ctl("creg 2"),
                Cmd("AT\r", Final("+CREG: 2") + Final("+CGREG: 2") + Ok()),
                Ctl("creg 1"),
                Cmd("AT\r", Final("+CREG: 1,\"1A2B\",\"3C4D\"") + Final("+CGREG: 1") + Ok()),
            }},
        Conversation{"RadioOffUntilFunctionalityIsBack",
                     {},
                     {
                         Cmd("ATE0;+CREG=1\r", "ATE0;+CREG=1\r" + Ok()),
                         Cmd("AT+CFUN=0\r", Ok() + Final("+CREG: 0")),
                         Cmd("AT+CFUN?;+CREG?;+CSQ\r",
                             Final("+CFUN: 0") + Final("+CREG: 1,0") + Info("+CSQ: 99,99")),
                         Cmd("AT+CFUN=4\r", Ok()),
                         Cmd("AT+CFUN=3\r", Final("ERROR")),
                         Cmd("AT+CMEE=1\r", Ok()),
                         Cmd("ATD+447700900123;\r", Final("+CME ERROR: 30")),
                         Cmd("AT+CFUN=1\r", Ok() + Final("+CREG: 1")),
                         Cmd("AT+CFUN=?\r", Info("+CFUN: (0,1,4),(0-1)")),
                         Cmd("AT+CSQ\r", Info("+CSQ: 20,99")),
                         // A restart: the power-on settings (no unsolicited +CREG any more).
                         Cmd("AT+CFUN=1,1\r", Ok()),
                         Cmd("AT+CREG?\r", "AT+CREG?\r" + Info("+CREG: 0,1")),
                     },
                     {"CALL \\+447700900123 failed 0"}},
        // Calls: ATD answers OK at once and the call's state is polled with AT+CLCC, or ATD
        // gives the call's final result; each outcome of the called phone; DTMF only while
        // the call is up; the CALL line of each call.
        Conversation{"CallDialingUntilHungUp",
                     {},
                     {
                         Cmd("ATE0;+CMEE=1\r", "ATE0;+CMEE=1\r" + Ok()),
                         Cmd("AT+CLCC\r", Ok()),
                         Ctl("call-dial 600000"),
                         Cmd("ATD+447700900123;\r", Ok()),
                         Cmd("AT+CLCC\r", Info("+CLCC: 1,0,2,0,0,\"+447700900123\",145")),
                         Cmd("AT+VTS=1\r", Final("+CME ERROR: 3")),
                         Cmd("ATD+447700900456;\r", Final("+CME ERROR: 3")),
                         Cmd("ATH\r", Ok()),
                         Cmd("AT+CLCC\r", Ok()),
                         Cmd("AT+CHUP\r", Ok()),
                     },
                     {"CALL \\+447700900123 noanswer \\d+"}},
        Conversation{"CallAnsweredAfterTheRingWithTones",
                     {},
                     {
                         Cmd("ATE0;+CMEE=1\r", "ATE0;+CMEE=1\r" + Ok()),
                         Cmd("ATDT0123456789;\r", Ok()),
                         Poll("AT+CLCC\r", Info("+CLCC: 1,0,0,0,0,\"0123456789\",129")),
                         Cmd("AT+VTS=1;+VTS=\"23#\"\r", Ok()),
                         Cmd("AT+VTS=\"12X\"\r", Final("+CME ERROR: 50")),
                         Cmd("AT+CHUP\r", Ok()),
                         Cmd("AT+CLCC\r", Ok()),
                         Cmd("AT+VTS=4\r", Final("+CME ERROR: 3")),
                     },
                     {"CALL 0123456789 tones 123#", "CALL 0123456789 answered \\d+"}},
        Conversation{"CallOutcomesWithOkAtOnce",
                     {},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         Ctl("call busy"),
                         Cmd("ATD+447700900123;\r", Ok()),
                         Await(Final("BUSY")),
                         Cmd("AT+CLCC\r", Ok()),
                         Ctl("call reject"),
                         Cmd("ATD+447700900123;\r", Ok()),
                         Poll("AT+CLCC\r", Info("+CLCC: 1,0,3,0,0,\"+447700900123\",145")),
                         Await(Final("NO CARRIER")),
                         // Rings until the caller hangs up, or the network gives up.
                         Ctl("call noanswer"),
                         Cmd("ATD+447700900123;\r", Ok()),
                         Poll("AT+CLCC\r", Info("+CLCC: 1,0,3,0,0,\"+447700900123\",145")),
                         Cmd("AT+CHUP\r", Ok()),
                         Ctl("call-timeout 100"),
                         Ctl("call noanswer"),
                         Cmd("ATD+447700900123;\r", Ok()),
                         Await(Final("NO ANSWER")),
                     },
                     {"CALL \\+447700900123 busy \\d+", "CALL \\+447700900123 rejected \\d+",
                      "CALL \\+447700900123 noanswer \\d+", "CALL \\+447700900123 noanswer \\d+"}},
        Conversation{"CallOutcomesAsFinalResultsOfAtd",
                     {},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         Ctl("call-ok-at-once off"),
                         Cmd("ATD+447700900123;\r", Ok()),
                         Cmd("AT+CLCC\r", Info("+CLCC: 1,0,0,0,0,\"+447700900123\",145")),
                         Cmd("AT+VTS=\"4711\"\r", Ok()),
                         Cmd("ATH\r", Ok()),
                         Ctl("call busy"),
                         Cmd("ATD+447700900123;\r", Final("BUSY")),
                         Ctl("call reject"),
                         Cmd("ATD+447700900123;\r", Final("NO CARRIER")),
                         Ctl("call-timeout 100"),
                         Ctl("call noanswer"),
                         Cmd("ATD+447700900123;\r", Final("NO ANSWER")),
                         // A character while ATD waits aborts the call; its line is dropped.
                         Ctl("call-timeout 600000"),
                         Ctl("call noanswer"),
                         Cmd("ATD+447700900123;\r", {}),
                         Cmd("AT+CHUP\r", Final("NO CARRIER")),
                         Cmd("AT\r", Ok()),
                     },
                     {"CALL \\+447700900123 tones 4711", "CALL \\+447700900123 answered \\d+",
                      "CALL \\+447700900123 busy \\d+", "CALL \\+447700900123 rejected \\d+",
                      "CALL \\+447700900123 noanswer \\d+", "CALL \\+447700900123 noanswer \\d+"}},
        Conversation{"CallsRefusedByRuleOrModemAndDroppedWithTheNetwork",
                     {},
                     {
                         Cmd("ATE0\r", "ATE0\r" + Ok()),
                         // A data call, a dial string the modem does not know.
                         Cmd("ATD+447700900123\r", Final("NO CARRIER")),
                         Cmd("ATD>1;\r", Final("ERROR")),
                         // A rule for a number; the rule for the next call goes first.
                         Ctl("call off +447700900456"),
                         Ctl("call busy"),
                         Cmd("ATD+447700900456;\r", Ok()),
                         Await(Final("BUSY")),
                         Cmd("ATD+447700900456;\r", Final("ERROR")),
                         Ctl("call off"),
                         Cmd("ATD+447700900456;\r", Ok()),
                         Cmd("ATH\r", Ok()),
                         // Without network no call; a call up ends when the network goes.
                         Ctl("creg 2"),
                         Cmd("AT+CMEE=1;D+447700900123;\r", Final("+CME ERROR: 30")),
                         Ctl("creg 1"),
                         Cmd("ATD+447700900123;\r", Ok()),
                         Poll("AT+CLCC\r", Info("+CLCC: 1,0,0,0,0,\"+447700900123\",145")),
                         Ctl("creg 3"),
                         Await(Final("NO CARRIER")),
                         Cmd("AT+CLCC\r", Ok()),
                     },
                     {"CALL \\+447700900123 failed 0", "CALL \\+447700900456 busy \\d+",
                      "CALL \\+447700900456 failed 0", "CALL \\+447700900456 noanswer \\d+",
                      "CALL \\+447700900123 failed 0", "CALL \\+447700900123 answered \\d+"}}),
    [](const ::testing::TestParamInfo<Conversation>& info) { return info.param.name; });

TEST_F(ModemSimLine, MessageTextSwallowedAndCancelledIsShownAndNeverSent) {
    Start();
    Converse({Cmd("ATE0\r", "ATE0\r" + Ok()), Cmd("AT+CMGS=20\r", "\r\n> "),
              Cmd("AT+CPIN?\r\x1B", Ok())});
    EXPECT_GE(m_sim.WaitForLine(QStringLiteral("SWALLOWED AT+CPIN?"), 3000), 0);
    EXPECT_GE(m_sim.WaitForLine(QStringLiteral("ESC message entry left, nothing sent"), 3000), 0);
    EXPECT_EQ(m_sim.Commands(), (QStringList{"ATE0", "AT+CMGS=20"}));
}

TEST_F(ModemSimLine, SendsAreRefusedForTheNextSendAndForANumberAndWithoutNetwork) {
    Start();
    ASSERT_TRUE(Control(QStringLiteral("cms 331")));
    ASSERT_TRUE(Control(QStringLiteral("cms 331")));
    ASSERT_TRUE(Control(QStringLiteral("cms 28 ") + kSecond));
    const SubmitMessage first = Submit(kFirst, QStringLiteral("Pump 4"), false);
    const SubmitMessage second = Submit(kSecond, QStringLiteral("Pump 5"), false);
    Exchange("ATE0\r");
    // The two next sends, whatever their number; then the number's own rule.
    EXPECT_EQ(Send(second), QList<QByteArray>{Final("+CMS ERROR: 331")});
    EXPECT_EQ(Send(first), QList<QByteArray>{Final("+CMS ERROR: 331")});
    EXPECT_EQ(Send(first), QList<QByteArray>{Info("+CMGS: 1")});
    EXPECT_EQ(Send(second), QList<QByteArray>{Final("+CMS ERROR: 28")});
    EXPECT_EQ(Send(second), QList<QByteArray>{Final("+CMS ERROR: 28")});
    ASSERT_TRUE(Control(QStringLiteral("cms off ") + kSecond));
    EXPECT_EQ(Send(second), QList<QByteArray>{Info("+CMGS: 2")});
    // Without network, or without signal, nothing goes out.
    for (const char* fault : {"creg 2", "csq 99"}) {
        ASSERT_TRUE(Control(QString::fromLatin1(fault)));
        EXPECT_EQ(Send(first), QList<QByteArray>{Final("+CMS ERROR: 331")}) << fault;
        ASSERT_TRUE(Control(QStringLiteral("creg 1")));
        ASSERT_TRUE(Control(QStringLiteral("csq 20")));
    }
    EXPECT_EQ(Send(first), QList<QByteArray>{Info("+CMGS: 3")});
    // The simulator's lines come by another way than its answers: wait for the last one.
    const QRegularExpression sent(QStringLiteral("^SMS "));
    kestrins::testing::PumpUntil([&] { return m_sim.Lines().filter(sent).size() == 3; }, 3000);
    EXPECT_EQ(m_sim.Lines().filter(sent),
              (QStringList{"SMS +447700900123 Pump 4", "SMS +447700900456 Pump 5",
                           "SMS +447700900123 Pump 4"}));
    EXPECT_EQ(m_sim.Lines().filter(QStringLiteral("REFUSED")).size(), 6);
}

TEST_F(ModemSimLine, PduThatDoesNotMatchItsLengthIsRefused) {
    Start();
    Exchange("ATE0\r");
    const SubmitPdu part = Submit(kFirst, QStringLiteral("Pump 4"), false).parts[0];
    EXPECT_EQ(Exchange(QStringLiteral("AT+CMGS=%1\r").arg(part.tpduLength + 1).toLatin1()),
              "\r\n> ");
    EXPECT_EQ(Exchange(part.PduCommand().toLatin1()), Final("+CMS ERROR: 304"));
    EXPECT_EQ(Exchange(QByteArray("AT+CMGS=5\r")), "\r\n> ");
    EXPECT_EQ(Exchange(QByteArray("0011zz\x1A")), Final("+CMS ERROR: 304"));
}

TEST_F(ModemSimLine, StatusReportsComeWhenAskedForWithTheirReferenceAndStatus) {
    Start({"--report-delay", "100"});
    Exchange("ATE0\r");
    // No report unless the message asks for one and the host routes them to itself.
    EXPECT_EQ(Send(Submit(kFirst, QStringLiteral("one"), true)),
              QList<QByteArray>{Info("+CMGS: 1")});
    Exchange("AT+CNMI=2,2,0,1,0\r");
    EXPECT_EQ(Send(Submit(kFirst, QStringLiteral("two"), false)),
              QList<QByteArray>{Info("+CMGS: 2")});
    Send(Submit(kFirst, QStringLiteral("three"), true));
    std::vector<StatusReport> reports = Reports(ReadReports(1, 5000));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].messageReference, 3);
    EXPECT_EQ(reports[0].recipient, kFirst);
    EXPECT_EQ(reports[0].status, 0x00);
    EXPECT_FALSE(reports[0].dischargeTime.isEmpty());
    EXPECT_GE(m_sim.WaitForLine(QStringLiteral("CDS 3 +447700900123 delivered"), 3000), 0);

    // Failed for a number, a status of the next report, then delivered again; every part of
    // a concatenated message gets its own report.
    ASSERT_TRUE(Control(QStringLiteral("report failed ") + kSecond));
    ASSERT_TRUE(Control(QStringLiteral("report 0x22")));
    Send(Submit(kFirst, QStringLiteral("four"), true));
    Send(Submit(kSecond, QStringLiteral("five"), true));
    Send(Submit(kFirst, QString(200, QLatin1Char('x')), true));
    reports = Reports(ReadReports(4, 5000));
    ASSERT_EQ(reports.size(), 4u);
    const std::vector<std::tuple<int, QString, int>> expected = {
        {4, kFirst, 0x22}, {5, kSecond, 0x46}, {6, kFirst, 0x00}, {7, kFirst, 0x00}};
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(std::tuple(reports[i].messageReference, reports[i].recipient, reports[i].status),
                  expected[i])
            << i;
    }

    // Reports off: the next send is answered and nothing follows it (the next exchange would
    // show it). A report due while a message is entered is held until entry ends.
    ASSERT_TRUE(Control(QStringLiteral("reports off")));
    Send(Submit(kFirst, QStringLiteral("eight"), true));
    ASSERT_TRUE(Control(QStringLiteral("reports on")));
    ASSERT_TRUE(Control(QStringLiteral("report-delay 1000")));
    EXPECT_EQ(Send(Submit(kFirst, QStringLiteral("nine"), true)),
              QList<QByteArray>{Info("+CMGS: 9")});
    ASSERT_TRUE(Control(QStringLiteral("entry")));
    ASSERT_GE(m_sim.WaitForLine(QStringLiteral("CDS 9 +447700900123 delivered"), 3000), 0);
    EXPECT_EQ(Read([](const QByteArray& r) { return !r.isEmpty(); }, 300), QByteArray());
    ASSERT_EQ(::write(m_fd, "\x1B", 1), 1);
    const QByteArray afterEscape = ReadReports(1, 3000);
    EXPECT_TRUE(afterEscape.startsWith(Ok())) << afterEscape.toStdString();
    reports = Reports(afterEscape);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].messageReference, 9);
}

// What arrived on the line, by name, as the control line "stats" tells it even with --quiet:
// a concatenated send between its AT+CMMS commands, queries and settings of one command
// under one name, and a message entry left with ESC.
TEST_F(ModemSimLine, ReceivedMessagesAreStoredWhenTheRoutingSaysAndReadAndDeletedFromTheStore) {
    Start();
    const QString first = BuildTextDeliverPdu(kFirst, QStringLiteral("4711"));
    const QString second = BuildTextDeliverPdu(kFirst, QStringLiteral("4712"));
    // The length a modem gives: the octets after the service centre's address.
    const auto length = [](const QString& pdu) {
        return pdu.size() / 2 - 1 - pdu.left(2).toInt(nullptr, 16);
    };
    const auto listed = [&](int index, int stat, const QString& pdu) {
        return Final(QStringLiteral("+CMGL: %1,%2,,%3")
                         .arg(index)
                         .arg(stat)
                         .arg(length(pdu))
                         .toLatin1())
                   .chopped(2) +
               Final(pdu.toLatin1()).chopped(2);
    };
    Exchange("ATE0\r");
    const QDateTime since = QDateTime::currentDateTime();
    const auto exchange = [&](const QByteArray& command) {
        return WithoutTimeStamps(Exchange(command), kFirst, since);
    };
    // Stored and announced, then stored without a word.
    EXPECT_EQ(Exchange("AT+CNMI=2,1,0,0,0\r"), Ok());
    ASSERT_TRUE(Control(QStringLiteral("reply 4711")));
    EXPECT_EQ(Read([](const QByteArray& r) { return r.endsWith("\r\n"); }, 3000),
              Final("+CMTI: \"SM\",1"));
    ASSERT_TRUE(Control(QStringLiteral("cnmi 0,0,0,0,0")));
    ASSERT_TRUE(Control(QStringLiteral("reply 4712")));
    EXPECT_GE(m_sim.WaitForLine(QStringLiteral("STORED 2"), 3000), 0);
    EXPECT_EQ(Exchange("AT+CPMS?\r"), Info("+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30"));
    EXPECT_EQ(Exchange("AT+CPMS=\"ME\",\"SM\"\r"), Info("+CPMS: 2,30,2,30,2,30"));
    EXPECT_EQ(Exchange("AT+CPMS=\"XX\"\r"), Final("+CMS ERROR: 302"));
    // Listed unread once, then read; read and deleted by place.
    EXPECT_EQ(exchange("AT+CMGL=0\r"), listed(1, 0, first) + listed(2, 0, second) + "\r\n" + Ok());
    EXPECT_EQ(Exchange("AT+CMGL=0\r"), Ok());
    EXPECT_EQ(exchange("AT+CMGL=4\r"), listed(1, 1, first) + listed(2, 1, second) + "\r\n" + Ok());
    EXPECT_EQ(exchange("AT+CMGR=2\r"),
              Final(QStringLiteral("+CMGR: 1,,%1").arg(length(second)).toLatin1()).chopped(2) +
                  Final(second.toLatin1()) + Ok());
    EXPECT_EQ(Exchange("AT+CMGD=1\r"), Ok());
    EXPECT_EQ(Exchange("AT+CMGR=1\r"), Final("+CMS ERROR: 321"));
    EXPECT_EQ(Exchange("AT+CMGD=31\r"), Final("+CMS ERROR: 321"));
    EXPECT_EQ(Exchange("AT+CMGD=1,4\r"), Ok());
    EXPECT_EQ(Exchange("AT+CPMS?\r"), Info("+CPMS: \"ME\",0,30,\"SM\",0,30,\"SM\",0,30"));
    // Pushed again once the routing says so.
    EXPECT_EQ(Exchange("AT+CNMI=2,2,0,0,0\r"), Ok());
    ASSERT_TRUE(Control(QStringLiteral("reply 4713")));
    EXPECT_TRUE(Read([](const QByteArray& r) { return r.count("\r\n") >= 3; }, 3000)
                    .startsWith("\r\n+CMT: ,"));
}

// How other modem software receives: the modem out of its box stores a message and
// announces it, and the message is read, with the time it came, and deleted.
TEST_F(ModemSimLine, AMessageStoredAndAnnouncedIsReadWithTheTimeItCameAndDeleted) {
    Start({"--factory"});
    Exchange("ATE0\r");
    const QDateTime since = QDateTime::currentDateTime();
    ASSERT_TRUE(Control(QStringLiteral("deliver ") + kSecond + QStringLiteral(" Pump 4 stopped")));
    EXPECT_EQ(Read([](const QByteArray& r) { return r.endsWith("\r\n"); }, 3000),
              Final("+CMTI: \"SM\",1"));
    const QString pdu = BuildTextDeliverPdu(kSecond, QStringLiteral("Pump 4 stopped"));
    EXPECT_EQ(
        WithoutTimeStamps(Exchange("AT+CPMS?;+CMGR=1\r"), kSecond, since),
        Final("+CPMS: \"SM\",1,30,\"SM\",1,30,\"SM\",1,30") +
            Final(QStringLiteral("+CMGR: 0,,%1").arg(pdu.size() / 2 - 8).toLatin1()).chopped(2) +
            Final(pdu.toLatin1()) + Ok());
    EXPECT_EQ(Exchange("AT+CMGD=1\r"), Ok());
    EXPECT_EQ(Exchange("AT+CMGL=4;+CPMS?\r"), Info("+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30"));
}

TEST_F(ModemSimLine, TextModeNotificationsCarryTheTimeTheMessageCame) {
    Start({"--text-mode"});
    Exchange("ATE0\r");
    const QDateTime since = QDateTime::currentDateTime();
    ASSERT_TRUE(Control(QStringLiteral("reply 4711")));
    const QString received =
        QString::fromLatin1(Read([](const QByteArray& r) { return r.count("\r\n") >= 3; }, 3000));
    static const QRegularExpression cmt(QStringLiteral(
        "^\r\n\\+CMT: "
        "\"\\+447700900123\",,\"(\\d\\d/\\d\\d/\\d\\d,\\d\\d:\\d\\d:\\d\\d)([+-]\\d\\d)\"\r\n"
        "4711\r\n$"));
    const auto match = cmt.match(received);
    ASSERT_TRUE(match.hasMatch()) << received.toStdString();
    const QDateTime stamp =
        QDateTime::fromString(match.captured(1), QStringLiteral("yy/MM/dd,hh:mm:ss")).addYears(100);
    EXPECT_LE(std::abs(since.secsTo(stamp)), 2) << match.captured(1).toStdString();
    EXPECT_EQ(match.captured(2).toInt() * 900, since.offsetFromUtc());
}

// Plugged in again, the modem comes back as after a power-on: its power-on settings and what
// AT&W stored, a SIM that asks for its PIN again and keeps its messages, and no call.
TEST_F(ModemSimLine, ReopenedItComesBackAsAfterAPowerOn) {
    Start({"--pin", "1234"});
    Converse({Cmd("ATE0;+CMEE=1;+CPIN=\"1234\"\r", "ATE0;+CMEE=1;+CPIN=\"1234\"\r" + Ok()),
              Cmd("AT+CREG=1;+CSCS=\"UCS2\";+CNMI=2,1,0,1,0;&W\r", Ok()),
              Cmd("AT+CNMI=0,0,0,0,0;+CMMS=2\r", Ok())});
    ASSERT_TRUE(Control(QStringLiteral("reply 4711")));
    ASSERT_GE(m_sim.WaitForLine(QStringLiteral("STORED 1"), 3000), 0);
    ASSERT_TRUE(Control(QStringLiteral("call-dial 600000")));
    EXPECT_EQ(Exchange("ATD+447700900123;\r"), Ok());
    ::close(m_fd);
    ASSERT_TRUE(Control(QStringLiteral("reopen")));
    m_fd = ::open(QFile::encodeName(m_dir.filePath(QStringLiteral("modem"))).constData(),
                  O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(m_fd, 0);
    EXPECT_EQ(CallLines(1), QStringList{"CALL +447700900123 failed 0"});
    const QByteArray query = "AT+CMEE?;+CREG?;+CSCS?;+CPIN?;+CLCC\r";
    EXPECT_EQ(Exchange(query), query + Final("+CMEE: 0") + Final("+CREG: 0,0") +
                                   Final("+CSCS: \"IRA\"") + Info("+CPIN: SIM PIN"));
    const QByteArray unlock = "ATE0;+CPIN=\"1234\";+CNMI?;+CMMS?;+CPMS?\r";
    EXPECT_EQ(Exchange(unlock), unlock + Final("+CNMI: 2,1,0,1,0") + Final("+CMMS: 0") +
                                    Info("+CPMS: \"SM\",1,30,\"SM\",1,30,\"SM\",1,30"));
}

TEST_F(ModemSimLine, CountsTheCommandsThatArrivedByName) {
    Start({"--quiet"});
    const auto stats = [this] {
        const int from = m_sim.LineCount();
        m_sim.Control(QStringLiteral("stats"));
        const int at = m_sim.WaitFor(
            [](const QString& l) { return l.startsWith(QLatin1String("STATS")); }, 5000, from);
        return at < 0 ? QString() : m_sim.Lines()[at];
    };
    EXPECT_EQ(stats(), QStringLiteral("STATS"));
    Exchange(
        "\x1B"
        "ATE0\r");
    Exchange("AT+CMMS=2\r");
    const QList<QByteArray> answers = Send(Submit(kFirst, QString(200, QLatin1Char('x')), false));
    EXPECT_EQ(answers, (QList<QByteArray>{Info("+CMGS: 1"), Info("+CMGS: 2")}));
    Exchange("AT+CMMS=0\r");
    Exchange("at+creg?\r");
    Exchange("AT+CREG=1\r");
    Exchange("AT+CMGS=20\r");
    Exchange("\x1B");
    EXPECT_EQ(stats(), QStringLiteral("STATS AT+CMGS 3 AT+CMMS 2 AT+CREG 2 ATE0 1 ESC 2 PDU 2"));
    m_sim.Control(QStringLiteral("stats reset"));
    EXPECT_EQ(stats(), QStringLiteral("STATS"));
    Exchange("AT\r");
    EXPECT_EQ(stats(), QStringLiteral("STATS AT 1"));
    // Calls count as ATD, whatever their number.
    for (const char* number : {"+447700900123", "+447700900456"}) {
        Exchange(QByteArray("ATD") + number + ";\r");
        Exchange("ATH\r");
    }
    EXPECT_EQ(stats(), QStringLiteral("STATS AT 1 ATD 2 ATH 2"));
}

TEST_F(ModemSimLine, TextsInAnyAlphabetAreShownDecoded) {
    Start();
    Exchange("ATE0\r");
    const QString shortText = QStringLiteral("Дежурный: Øystein");
    QString longText;
    while (longText.size() < 100) longText += QStringLiteral("Насос 4 остановлен. ");
    longText.truncate(99);
    longText += QLatin1Char('!');  // the simulator's lines end without a blank
    const SubmitMessage single = Submit(kFirst, shortText, false);
    const SubmitMessage parts = Submit(kSecond, longText, false);
    ASSERT_EQ(single.parts.size(), 1u);
    ASSERT_EQ(parts.parts.size(), 2u);
    Send(single);
    Send(parts);
    EXPECT_GE(m_sim.WaitForLine(QStringLiteral("SMS ") + kFirst + ' ' + shortText, 3000), 0);
    EXPECT_GE(m_sim.WaitForLine(QStringLiteral("SMS ") + kSecond + ' ' + longText, 3000), 0);
}

}  // namespace
}  // namespace kestrins::test
