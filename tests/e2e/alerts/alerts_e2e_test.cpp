// One alert from request to acknowledgement, and one that nobody answers, through the real
// server, the modem simulator on a pseudo-terminal and real TCP clients; with the database
// in the file and, when KESTRINS_TEST_PG names one, on a database server.
#include "alert_road.h"

namespace kestrins::test {
namespace {

TEST_P(AlertRoad, AnAlertIsSentAndAcknowledgedByTheMembersReply) {
    ServerIsReady();
    EXPECT_EQ(
        Alert(QStringLiteral("Boiler &lt;3&gt; down")),
        QStringLiteral("<Response>  <Code>0</Code>  <Description>OK</Description></Response>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_FALSE(code.isEmpty());
    const QString sms = QStringLiteral("SMS %1 Code:%2..Boiler <3> down").arg(kLevel1, code);
    ASSERT_TRUE(modem.WaitForLine(sms));
    EXPECT_EQ(modem.CountStarting(QStringLiteral("SMS ")), 1);

    const int before = modem.CountStarting(QStringLiteral("CMD AT+CNMA"));
    modem.process.write(QStringLiteral("reply %1\n").arg(code).toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] { return modem.CountStarting(QStringLiteral("CMD AT+CNMA")) > before; }, 20000));
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack"; },
        20000));
    EXPECT_FALSE(Value(QStringLiteral("select lvl_ack_date as v from tbalertlvl")).isEmpty());
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));
    EXPECT_TRUE(
        Journal(QStringLiteral("sms-out.txt"))
            .contains(QStringLiteral("..07700 900123..Code:%1..Boiler <3> down").arg(code)));
    // The reply's journal line is written just after the commit that acknowledged it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Journal(QStringLiteral("sms-in.txt"))
                .contains(QStringLiteral("..%1..%2\r\n").arg(kSimulatorNumber, code));
        },
        10000));
}

TEST_P(AlertRoad, AReplyTheModemKeptWhileUnpluggedAcknowledgesOnceItIsBack) {
    ServerIsReady();
    ASSERT_TRUE(Alert(QStringLiteral("Pump")).contains("<Code>0</Code>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_TRUE(modem.WaitForLine(QStringLiteral("SMS %1 Code:%2..Pump").arg(kLevel1, code)));
    // The reply reaches the modem while nobody holds its line: the modem keeps it.
    modem.Send("hangup");
    modem.Send(QStringLiteral("reply %1").arg(code).toUtf8());
    ASSERT_TRUE(modem.WaitForLine(QStringLiteral("STORED 1")));
    // Plugged in again: the initialisation reads the store, and deletes the reply once stored.
    modem.Send("reopen");
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack"; },
        30000));
    EXPECT_TRUE(modem.WaitForLine(QStringLiteral("CMD AT+CMGD=1")));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));
}

TEST_P(AlertRoad, AnUnansweredAlertClimbsTheLevelsAndEnds) {
    ServerIsReady();
    ASSERT_TRUE(Alert(QStringLiteral("Flood")).contains("<Code>0</Code>"));
    const QString first = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_TRUE(modem.WaitForLine(QStringLiteral("SMS %1 Code:%2..Flood").arg(kLevel1, first)));

    LetTheLevelExpire();
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select usr_lvl as v from tbalertnew")) == "2"; },
        20000));
    const QString second = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    EXPECT_NE(second, first);
    EXPECT_EQ(Value(QStringLiteral("select lvl_sts as v from tbalertlvl where usr_lvl=1")),
              QStringLiteral("Expired"));
    ASSERT_TRUE(modem.WaitForLine(QStringLiteral("SMS %1 Code:%2..Flood").arg(kLevel2, second)));

    // Nobody at level 3: the alert ends and no further message goes out.
    LetTheLevelExpire();
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select count(*) as v from tbalertnew")) == "0"; },
        20000));
    EXPECT_EQ(Value(QStringLiteral("select lvl_sts as v from tbalertlvl where usr_lvl=2")),
              QStringLiteral("Expired"));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalert")), QStringLiteral("2"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue")), QStringLiteral("0"));
    EXPECT_EQ(modem.CountStarting(QStringLiteral("SMS ")), 2);
}

TEST_P(AlertRoad, TheCommandLineClientRaisesAnAlertFromAShell) {
    ServerIsReady();
    auto shell = [](const QString& script, QString* out) {
        QProcess sh;
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        // The client blocks in its own process; this one keeps serving nothing meanwhile.
        if (!sh.waitForFinished(30000)) {
            sh.kill();
            sh.waitForFinished();
            return -100;
        }
        *out = QString::fromUtf8(sh.readAllStandardOutput()).trimmed();
        return sh.exitCode();
    };
    const QString client = QStringLiteral("'" ALERT_CLIENT_BIN "' --port %1 ").arg(setup.Port());
    QString out;
    EXPECT_EQ(shell(client + QStringLiteral("alert OPS \"Tank 3 at 95% since %t\""), &out), 0);
    EXPECT_EQ(out, QStringLiteral("OK"));
    EXPECT_EQ(shell(client + QStringLiteral("status"), &out), 0);
    EXPECT_EQ(out, QStringLiteral("Waiting For Alert..."));
    EXPECT_EQ(shell(client + QStringLiteral("alert NOBODY x"), &out), 1);
    EXPECT_EQ(out, QStringLiteral("Unable to locate Group Member for 'NOBODY'"));
    EXPECT_EQ(
        shell(QStringLiteral("'" ALERT_CLIENT_BIN "' --port %1 --timeout 2 status").arg(FreePort()),
              &out),
        2);
    ASSERT_TRUE(WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) == 1; }, 20000));
    EXPECT_TRUE(modem.lines.filter(QStringLiteral("SMS "))
                    .first()
                    .contains(QStringLiteral("..Tank 3 at 95% since ")));
}

// A monitoring plugin's output far longer than the server's MaxParts allows, for a host and
// service whose key is longer than the server takes: the notification script still pages,
// with the text cut to fit, and its recovery resolves the same alert.
TEST_P(AlertRoad, TheNotificationScriptPagesWhateverTheLengthOfTheOutputAndTheKey) {
    ServerIsReady();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRINS_ALERT"), QStringLiteral(ALERT_CLIENT_BIN));
    env.insert(QStringLiteral("KESTRINS_PORT"), QString::number(setup.Port()));
    // MaxParts comes from the kestrins.ini of the server's home, as KESTRINS_HOME names it.
    const QString host = QStringLiteral("db1.") + QString(300, QLatin1Char('h'));
    const struct {
        const char* name;
        QString output;
        const char* ending;
    } cases[] = {
        {"text of the GSM alphabet", QStringLiteral("DISK CRITICAL ") + QString(3000, 'x'), "..."},
        {"text that needs UCS-2", QStringLiteral("ДИСК ") + QString(3000, QChar(0x0416)), "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun problem = RunProgram(QStringLiteral(NOTIFY_SCRIPT),
                                              {QStringLiteral("OPS"), QStringLiteral("PROBLEM"),
                                               host, QStringLiteral("disk /"), c.output},
                                              env);
        ASSERT_EQ(problem.exitCode, 0) << problem.out.toStdString() << problem.err.toStdString();
        const QString text = Value(QStringLiteral("select msg_text as v from tbalertnew"));
        EXPECT_TRUE(text.startsWith(host.left(200))) << text.toStdString();
        EXPECT_TRUE(text.endsWith(QString::fromUtf8(c.ending))) << text.toStdString();
        const QString key =
            Value(QStringLiteral("select alr_key as v from tbalert order by alr_code desc"));
        EXPECT_EQ(key.size(), 253);
        const ProgramRun recovery =
            RunProgram(QStringLiteral(NOTIFY_SCRIPT),
                       {QStringLiteral("OPS"), QStringLiteral("RECOVERY"), host,
                        QStringLiteral("disk /"), QStringLiteral("DISK OK")},
                       env);
        EXPECT_EQ(recovery.exitCode, 0) << recovery.out.toStdString();
        EXPECT_EQ(recovery.out.trimmed(), QStringLiteral("OK"));
        EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")),
                  QStringLiteral("0"));
    }
}

// A stranger's text with a terminal escape and a right-to-left override, as a phone can send
// it in UCS-2: the journal shows them escaped, and nothing of it drives a terminal.
TEST_P(AlertRoad, AStrangersEscapesAreJournalledEscaped) {
    ServerIsReady();
    const QString text = QStringLiteral("\x1b]0;owned\x07\x1b[2Jhi \u202etxt.exe");
    QByteArray ucs2;
    for (const QChar c : text) ucs2 += char(c.unicode() >> 8), ucs2 += char(c.unicode() & 0xFF);
    modem.Send(
        (QStringLiteral("deliver-pdu ") +
         BuildDeliverPdu(QStringLiteral("+447700900999"), 0x08, ToHex(ucs2), int(ucs2.size())))
            .toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Journal(QStringLiteral("sms-in.txt")).contains(QStringLiteral("+447700900999"));
        },
        20000));
    const QString journal = Journal(QStringLiteral("sms-in.txt"));
    EXPECT_TRUE(journal.contains(
        QStringLiteral("..+447700900999..\\x1b]0;OWNED\\x07\\x1b[2JHI \\u202eTXT.EXE\r\n")))
        << journal.toStdString();
    EXPECT_FALSE(journal.contains(QChar(0x1b)));
    EXPECT_FALSE(journal.contains(QChar(0x202e)));
}

// The same road watched through the event log, and the listener under clients that behave
// badly; on the file only.
class FieldRoad : public AlertRoad {
  protected:
    void SetUp() override {
        // The event log (stderr with -debug) joins the lines the test reads.
        server.process.setProcessChannelMode(QProcess::MergedChannels);
        AlertRoad::SetUp();
    }
    bool Logged(const QString& text, int ms = 20000) {
        return WaitUntil([&] { return server.lines.join('\n').contains(text); }, ms);
    }
};

TEST_P(FieldRoad, TheEventLogTellsEachAlertsRoad) {
    ServerIsReady();
    EXPECT_TRUE(Logged(QStringLiteral("Modem ready on ")));
    // Accepted, sent, acknowledged; a line break in the text is journalled escaped.
    ASSERT_TRUE(Alert(QStringLiteral("Pump&#10;down")).contains("<Code>0</Code>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    EXPECT_TRUE(Logged(
        QStringLiteral("for group OPS accepted: level 1, code %1, to 07700 900123").arg(code)));
    EXPECT_TRUE(Logged(QStringLiteral("level 1, code %1: sent to 07700 900123").arg(code)));
    modem.process.write(QStringLiteral("reply %1\n").arg(code).toUtf8());
    EXPECT_TRUE(Logged(QStringLiteral("acknowledged at level 1: code %1").arg(code)));
    EXPECT_TRUE(Journal(QStringLiteral("sms-out.txt"))
                    .contains(QStringLiteral("Code:%1..Pump\\x0adown\r\n").arg(code)));

    // Nobody answers: escalated, then ended with nobody left.
    ASSERT_TRUE(Alert(QStringLiteral("Flood")).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) == 2; }, 20000));
    LetTheLevelExpire();
    EXPECT_TRUE(Logged(QStringLiteral(" escalated: level 1 expired, level 2 paged")));
    ASSERT_TRUE(WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) == 3; }, 20000));
    LetTheLevelExpire();
    EXPECT_TRUE(Logged(QStringLiteral("for group OPS ended unacknowledged after level 2")));

    // The network refuses the number for good: the message is given up at once, the log and
    // the journal say why, and the next level is paged without waiting.
    modem.process.write("cms 28\n");
    ASSERT_TRUE(Alert(QStringLiteral("Smoke")).contains("<Code>0</Code>"));
    EXPECT_TRUE(
        Logged(QStringLiteral(": given up after 3 attempts to 07700 900123 (+CMS ERROR 28)")));
    EXPECT_TRUE(
        Logged(QStringLiteral("could not be delivered: the next level is notified at once")));
    EXPECT_TRUE(WaitUntil(
        [&] { return modem.CountStarting(QStringLiteral("SMS ") + QLatin1String(kLevel2)) == 2; },
        20000));
    EXPECT_TRUE(
        Journal(QStringLiteral("sms-out.txt")).contains(QStringLiteral("Smoke [+CMS ERROR 28]")));
}

TEST_P(FieldRoad, IdleConnectionsCannotKeepAnAlertOutForLong) {
    ServerIsReady();
    std::vector<std::unique_ptr<LoopbackConnection>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<LoopbackConnection>(setup.Port()));
        ASSERT_TRUE(idle.back()->Connected(5000));
    }
    // Every slot is held: a client is told so instead of being reset.
    ASSERT_TRUE(
        WaitUntil([&] { return Alert(QStringLiteral("x")).contains("Server Busy"); }, 5000));
    // Within the idle limit and a second, the held slots are free and the alert goes in.
    QDeadlineTimer limit(31000);
    QString answer;
    while (!limit.hasExpired() && !answer.contains("<Code>0</Code>")) {
        answer = Alert(QStringLiteral("Real alert"));
        if (!answer.contains("<Code>0</Code>")) WaitUntil([] { return false; }, 500);
    }
    EXPECT_TRUE(answer.contains("<Code>0</Code>")) << answer.toStdString();
    for (auto& connection : idle) EXPECT_TRUE(connection->WaitClosed(1000));
}

TEST_P(FieldRoad, AnIpv6LoopbackClientCountsAsThisMachine) {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback here";
    probe.close();
    ServerIsReady();
    LoopbackConnection client(setup.Port(), QHostAddress(QHostAddress::LocalHostIPv6));
    ASSERT_TRUE(client.Connected(5000));
    client.Send(kStatusRequest);
    ASSERT_TRUE(client.WaitForAnswer(10000));
    EXPECT_TRUE(client.received.contains("Waiting For Alert...")) << client.received.constData();
}

INSTANTIATE_TEST_SUITE_P(File, FieldRoad, ::testing::Values(Backend::File), BackendName);

// The modem in the field: its SIM, its network, its errors, status reports and alphabets.
class ModemField : public FieldRoad {
  protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.find("Pin") != std::string::npos) {
            extraIni =
                name.find("Wrong") != std::string::npos ? "SimPin=9999\r\n" : "SimPin=1234\r\n";
            modemOptions << QStringLiteral("--pin") << QStringLiteral("1234");
        }
        FieldRoad::SetUp();
    }
    int Count(const QString& prefix) { return modem.CountStarting(prefix); }
    bool SmsTo(const char* number, int count) {
        return WaitUntil(
            [&] { return Count(QStringLiteral("SMS ") + QLatin1String(number)) >= count; }, 20000);
    }
};

TEST_P(ModemField, TheSimPinIsEnteredOnceAndTheModemComesUp) {
    ServerIsReady();
    EXPECT_EQ(Count(QStringLiteral("CMD AT+CPIN=\"1234\"")), 1);
    EXPECT_TRUE(Logged(QStringLiteral("took its PIN")));
    // The PIN itself is never logged.
    EXPECT_FALSE(server.lines.join('\n').contains(QStringLiteral("1234")));
}

TEST_P(ModemField, AWrongPinIsEnteredExactlyOnceAndAPukNever) {
    ASSERT_TRUE(WaitUntil([&] { return Status().contains("Initializing Modem..."); }, 60000));
    modem.process.write("silent off\n");
    EXPECT_TRUE(Logged(QStringLiteral("refused the PIN")));
    const int before = Count(QStringLiteral("CMD AT+CPIN?"));
    ASSERT_TRUE(
        WaitUntil([&] { return Count(QStringLiteral("CMD AT+CPIN?")) >= before + 3; }, 20000));
    EXPECT_EQ(Count(QStringLiteral("CMD AT+CPIN=")), 1);
    EXPECT_TRUE(Status().contains("Initializing Modem..."));
    // Blocked elsewhere: the PUK is asked for, and nothing is typed at all.
    modem.process.write("puk\n");
    EXPECT_TRUE(Logged(QStringLiteral("asks for its PUK")));
    EXPECT_EQ(Count(QStringLiteral("CMD AT+CPIN=")), 1);
}

TEST_P(ModemField, WithoutNetworkNothingIsTriedAndTheQueueWaits) {
    modem.process.write("creg 2\n");
    ServerIsReady();
    EXPECT_TRUE(Logged(QStringLiteral("searching for a network; messages wait in the queue")));
    ASSERT_TRUE(Alert(QStringLiteral("Held")).contains("<Code>0</Code>"));
    WaitUntil([] { return false; }, 3000);
    EXPECT_EQ(Count(QStringLiteral("CMD AT+CMGS=")), 0);
    modem.process.write("creg 1\n");
    EXPECT_TRUE(SmsTo(kLevel1, 1));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Journal(QStringLiteral("sms-out.txt")).contains(QStringLiteral("..Held\r\n"));
        },
        5000));
}

TEST_P(ModemField, ANetworkThatBlinksCostsNoPage) {
    ServerIsReady();
    for (int i = 0; i < 3; ++i) modem.process.write("cms 331\n");
    ASSERT_TRUE(Alert(QStringLiteral("Blink")).contains("<Code>0</Code>"));
    // Three refusals make one round; the next round, 30 s later, goes through.
    ASSERT_TRUE(WaitUntil([&] { return Count(QStringLiteral("SMS ")) == 1; }, 45000));
    EXPECT_EQ(Count(QStringLiteral("REFUSED")), 3);
    ASSERT_TRUE(WaitUntil(
        [&] { return Journal(QStringLiteral("sms-out.txt")).contains(QStringLiteral("..Blink")); },
        5000));
    const QString journal = Journal(QStringLiteral("sms-out.txt"));
    EXPECT_FALSE(journal.contains(QStringLiteral("ER..")));
    EXPECT_EQ(journal.count(QStringLiteral("..Blink")), 1);
}

TEST_P(ModemField, StatusReportsAreStoredAndAFailedOneMovesTheAlertOn) {
    ServerIsReady();
    ASSERT_TRUE(Alert(QStringLiteral("Reported")).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select dlv_sts as v from tbsent")) == "Delivered"; },
        20000));
    EXPECT_FALSE(Value(QStringLiteral("select dlv_date as v from tbsent")).isEmpty());

    modem.process.write("report failed\n");
    ASSERT_TRUE(Alert(QStringLiteral("Lost")).contains("<Code>0</Code>"));
    // Level 2 is paged at once, not after the ten minutes of the response time.
    EXPECT_TRUE(SmsTo(kLevel2, 1));
    EXPECT_EQ(Value(QStringLiteral("select lvl_sts as v from tbalertlvl where usr_lvl=1 and "
                                   "alr_code=(select max(alr_code) from tbalert)")),
              QStringLiteral("Failed"));
}

TEST_P(ModemField, AnyAlphabetArrivesIntactAndAUcs2ReplyAcknowledges) {
    ServerIsReady();
    const QString cyrillic = QStringLiteral("Дежурный: котёл 3");
    ASSERT_TRUE(Alert(cyrillic).contains("<Code>0</Code>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_TRUE(
        modem.WaitForLine(QStringLiteral("SMS %1 Code:%2..").arg(kLevel1, code) + cyrillic));
    // A long one goes out as two parts of one message.
    const QString longText = QString(QStringLiteral("Дежурный ")).repeated(12).left(100);
    const int before = Count(QStringLiteral("CMD AT+CMGS="));
    ASSERT_TRUE(Alert(longText).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil([&] { return Count(QStringLiteral("SMS ")) == 2; }, 20000));
    EXPECT_EQ(Count(QStringLiteral("CMD AT+CMGS=")) - before, 2);
    EXPECT_TRUE(modem.lines.filter(QStringLiteral("SMS ")).last().endsWith(longText));

    // The first alert's code, answered in UCS2.
    QString ucs2;
    for (const QChar c : code)
        ucs2 += QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    modem.process.write((QStringLiteral("deliver-pdu ") +
                         BuildDeliverPdu(QString::fromLatin1(kSimulatorNumber), 0x08,
                                         ucs2.toUpper(), int(ucs2.size() / 2)) +
                         QLatin1Char('\n'))
                            .toUtf8());
    EXPECT_TRUE(Logged(QStringLiteral("acknowledged at level 1: code %1").arg(code)));
}

TEST_P(ModemField, NoiseAndAModemLeftInMessageEntryCostNoPage) {
    ServerIsReady();
    modem.process.write("noise\n");
    ASSERT_TRUE(modem.WaitForLine(QStringLiteral("CTL noise")));
    ASSERT_TRUE(Alert(QStringLiteral("Noisy")).contains("<Code>0</Code>"));
    EXPECT_TRUE(SmsTo(kLevel1, 1));
    // Stuck in message entry: the probe gets no answer, and the next initialisation starts
    // with ESC and brings it back.
    modem.process.write("entry\n");
    EXPECT_TRUE(modem.WaitForLine(QStringLiteral("ESC"), 30000));
    ASSERT_TRUE(WaitUntil([&] { return Status().contains("Waiting For Alert..."); }, 30000));
    ASSERT_TRUE(Alert(QStringLiteral("Back")).contains("<Code>0</Code>"));
    EXPECT_TRUE(SmsTo(kLevel1, 2));
}

INSTANTIATE_TEST_SUITE_P(File, ModemField, ::testing::Values(Backend::File), BackendName);

INSTANTIATE_TEST_SUITE_P(Engines, AlertRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
