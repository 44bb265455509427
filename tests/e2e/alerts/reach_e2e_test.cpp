// How each person is reached: their notification rules through the real server and the
// simulator; what a rule owes for later is cancelled by an acknowledgement, and a person whose
// rules need a channel the server lacks still gets the SMS.
#include <QDir>
#include <QTemporaryDir>

#include "alert_road.h"
#include "child_process.h"
#include "loopback_client.h"
#include "roster.h"

namespace kestrins::test {
namespace {

constexpr const char* kAnn = "+447700900201";

const QString kOk =
    QStringLiteral("<Response>  <Code>0</Code>  <Description>OK</Description></Response>");

class ReachRoad : public AlertRoad {
  protected:
    void SetUp() override {
        // The event log (stderr with -debug) joins the lines the test reads.
        server.process.setProcessChannelMode(QProcess::MergedChannels);
        AlertRoad::SetUp();
    }
    Roster& Book() {
        if (!db) db = home.Open();
        if (!roster) roster = std::make_unique<Roster>(*db);
        return *roster;
    }
    // Ann at level 1 of OPS, reached by `rules`.
    qint64 Ann(const QString& rules, const std::vector<ContactPoint>& more = {}) {
        std::vector<ContactPoint> contacts{{kSmsContact, QString::fromLatin1(kAnn)}};
        contacts.insert(contacts.end(), more.begin(), more.end());
        qint64 id = 0;
        EXPECT_TRUE(Book().AddPerson(QStringLiteral("Ann"), contacts, &id).Ok());
        const ParsedRules parsed = ParseNotificationRules(rules);
        EXPECT_TRUE(parsed.Ok()) << parsed.refusal.error.toStdString();
        const SaveOutcome set = Book().SetNotificationRules(id, parsed.rules);
        EXPECT_TRUE(set.Ok()) << set.error.toStdString();
        EXPECT_TRUE(Book().SetLevelTargets(QStringLiteral("OPS"), 1, {{kTargetPerson, id}}).Ok());
        return id;
    }
    QStringList SmsToAnn() const {
        return modem.lines.filter(QStringLiteral("SMS %1 ").arg(QString::fromLatin1(kAnn)));
    }
    bool Logged(const QString& text) {
        return WaitUntil([&] { return server.lines.join('\n').contains(text); }, 20000);
    }
    void Sql(const QString& sql, const SqlParams& params = {}) {
        if (!db) db = home.Open();
        ASSERT_NO_THROW(db->ExecuteSql(sql, params)) << sql.toStdString();
    }

    std::unique_ptr<Roster> roster;
};

TEST_P(ReachRoad, ALaterRuleWaitsItsMinutesAndAnAnswerCancelsIt) {
    ServerIsReady();
    Ann(QStringLiteral("sms 0, sms 2"));
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(WaitUntil([&] { return SmsToAnn().size() == 1; }, 20000));
    // The second SMS is owed two minutes from now: it waits in the queue, not yet due.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Value(QStringLiteral("select count(*) as v from tboutqueue where rsp_code is "
                                        "not null")) == QLatin1String("1");
        },
        20000));
    WaitUntil([] { return false; }, 1500);
    EXPECT_EQ(SmsToAnn().size(), 1);
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    modem.process.write(QStringLiteral("deliver %1 %2\n").arg(kAnn, code).toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack"; },
        20000));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue where rsp_code=") + code),
              QStringLiteral("0"));
}

TEST_P(ReachRoad, ARuleOfAChannelTheServerLacksLeavesTheSms) {
    ServerIsReady();
    Ann(QStringLiteral("email 0"), {{kEmailContact, QStringLiteral("ann@example.test")}});
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(WaitUntil([&] { return SmsToAnn().size() == 1; }, 20000));
    EXPECT_TRUE(Logged(QStringLiteral("E-mail rules are not carried out: SmtpUrl is not set")));
}

// The same with a real SMTP relay (aiosmtpd, started by the test on a loopback port) that the
// server sends its e-mail through.
class MailRoad : public ReachRoad {
  protected:
    void SetUp() override {
        relayPort = FreePort();
        relay.process.start(
            QStringLiteral(KESTRINS_PYTHON),
            {QStringLiteral(KESTRINS_SMTP_RELAY), QString::number(relayPort), mailDir.path()});
        ASSERT_TRUE(relay.WaitForLine(QStringLiteral("READY")))
            << "the relay did not start: " << relay.process.readAllStandardError().constData();
        extraIni += QStringLiteral(
                        "SmtpUrl=smtp://127.0.0.1:%1\r\nSmtpFrom=kestrins@example.org"
                        "\r\n")
                        .arg(relayPort)
                        .toUtf8() +
                    mailIni;
        ReachRoad::SetUp();
    }
    void TearDown() override {
        ReachRoad::TearDown();
        relay.Stop();
    }
    // The messages the relay took, oldest first.
    QList<QByteArray> Mail() const {
        const QDir dir(mailDir.path());
        QStringList names = dir.entryList({QStringLiteral("*.eml")}, QDir::Files);
        std::sort(names.begin(), names.end(),
                  [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
        QList<QByteArray> messages;
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly)) messages << f.readAll();
        }
        return messages;
    }
    QStringList Calls() const { return modem.lines.filter(QStringLiteral("CALL ")); }
    QString Code() { return Value(QStringLiteral("select rsp_code as v from tbalertnew")); }
    // The call a rule owes for later falls due now.
    void CallIsDue() {
        Sql(QStringLiteral("update tboutqueue set msgout=? where msgchannel='call'"),
            {FormatDateTime(Clock::Now().addSecs(-1))});
    }

    QByteArray mailIni;
    QTemporaryDir mailDir;
    quint16 relayPort = 0;
    Program relay;
};

const QString kAnnMail = QStringLiteral("ann@example.test");

TEST_P(MailRoad, SmsAndMailAtOnceTheCallAMinuteLaterAndABusyCallStopsNothing) {
    ServerIsReady();
    Ann(QStringLiteral("sms 0, call 1, email 0"),
        {{kCallContact, QString::fromLatin1(kAnn)}, {kEmailContact, kAnnMail}});
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(WaitUntil([&] { return SmsToAnn().size() == 1 && Mail().size() == 1; }, 30000));
    const QString code = Code();
    const QByteArray mail = Mail().first();
    EXPECT_TRUE(mail.contains("X-Envelope-To: ann@example.test")) << mail.constData();
    EXPECT_TRUE(mail.contains(QStringLiteral("Subject: [OPS] Code %1: Boiler").arg(code).toUtf8()))
        << mail.constData();
    EXPECT_TRUE(Calls().isEmpty());  // owed for a minute from now

    modem.process.write("call busy\n");
    CallIsDue();
    ASSERT_TRUE(WaitUntil([&] { return !Calls().isEmpty(); }, 30000));
    EXPECT_TRUE(Calls().first().startsWith(QStringLiteral("CALL %1 busy").arg(kAnn)))
        << Calls().first().toStdString();
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select call_outcome as v from tbcall")) == "busy"; },
        20000));
    // The level still waits for its code.
    EXPECT_EQ(Code(), code);
    EXPECT_TRUE(Value(QStringLiteral("select lvl_sts as v from tbalertlvl")).isEmpty());
}

TEST_P(MailRoad, AnAnswerBeforeTheMinuteCancelsTheCall) {
    ServerIsReady();
    Ann(QStringLiteral("sms 0, call 1"), {{kCallContact, QString::fromLatin1(kAnn)}});
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(WaitUntil([&] { return SmsToAnn().size() == 1; }, 20000));
    modem.process.write(QStringLiteral("reply %1\n").arg(Code()).toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack"; },
        20000));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue where "
                                   "msgchannel='call'")),
              QStringLiteral("0"));
}

TEST_P(MailRoad, ARelayThatRefusesForNowIsTriedAgainAndOneThatRefusesForGoodIsGivenUp) {
    ServerIsReady();
    Ann(QStringLiteral("sms 0, email 0"), {{kEmailContact, QStringLiteral("busy@example.test")}});
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Value(QStringLiteral("select msgtries as v from tboutqueue where "
                                        "msgchannel='email'")) == QLatin1String("1");
        },
        30000));
    EXPECT_TRUE(Value(QStringLiteral("select msgreason as v from tboutqueue where "
                                     "msgchannel='email'"))
                    .contains(QStringLiteral("451")));

    qint64 bob = 0;
    ASSERT_TRUE(Book()
                    .AddPerson(QStringLiteral("Bob"),
                               {{kSmsContact, QStringLiteral("+447700900202")},
                                {kEmailContact, QStringLiteral("nobody@example.test")}},
                               &bob)
                    .Ok());
    ASSERT_TRUE(
        Book()
            .SetNotificationRules(bob, ParseNotificationRules(QStringLiteral("email 0")).rules)
            .Ok());
    ASSERT_TRUE(Book().SetLevelTargets(QStringLiteral("OPS"), 2, {{kTargetPerson, bob}}).Ok());
    LetTheLevelExpire();
    EXPECT_TRUE(Logged(QStringLiteral("550")));
    EXPECT_TRUE(Logged(QStringLiteral("given up")));
    // Given up, the e-mail leaves the queue and the level still waits.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Value(QStringLiteral("select count(*) as v from tboutqueue where "
                                        "msgno='nobody@example.test'")) == QLatin1String("0");
        },
        20000));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), QStringLiteral("2"));
    // The alert list says why.
    QByteArray token;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !(token = home.ReadFile(QStringLiteral("status.token")).trimmed()).isEmpty();
        },
        30000));
    const HttpAnswer alerts =
        HttpGet(setup.StatusPort(), "/alerts?state=all", "GET", 5000, BearerHeader(token));
    EXPECT_TRUE(alerts.body.contains("\"failed_reason\":\"the relay answered 550"))
        << alerts.body.constData();
}

class FallbackRoad : public MailRoad {
  protected:
    FallbackRoad() { mailIni = "FallbackEmail=1\r\nFallbackAfterMinutes=0\r\n"; }
};

TEST_P(FallbackRoad, WithTheNetworkGoneThePageGoesByMailAndTheSmsOnceItIsBack) {
    ServerIsReady();
    Ann(QStringLiteral("sms 0"), {{kEmailContact, kAnnMail}});
    modem.process.write("creg 2\n");
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    // The page finds no network: the server says so once, and sends it by e-mail.
    EXPECT_TRUE(Logged(QStringLiteral("Every modem is down or off its network: 1 page waits")));
    ASSERT_TRUE(WaitUntil([&] { return Mail().size() == 1; }, 30000));
    EXPECT_TRUE(Mail().first().contains("X-Envelope-To: ann@example.test"));
    EXPECT_TRUE(SmsToAnn().isEmpty());
    // The SMS still goes once the network is back (at its next try, half a minute on).
    modem.process.write("creg 1\n");
    ASSERT_TRUE(WaitUntil([&] { return SmsToAnn().size() == 1; }, 90000));
}

TEST_P(FallbackRoad, AnAcknowledgementMeanwhileKeepsTheSmsFromGoing) {
    ServerIsReady();
    Ann(QStringLiteral("sms 0"), {{kEmailContact, kAnnMail}});
    modem.process.write("creg 2\n");
    ASSERT_EQ(Ask("<Request><Command>Alert</Command><Group>OPS</Group><Message>Boiler</Message>"
                  "<Key>k</Key></Request>"),
              kOk);
    EXPECT_TRUE(Logged(QStringLiteral("Every modem is down or off its network")));
    ASSERT_TRUE(WaitUntil([&] { return Mail().size() == 1; }, 30000));
    // Acknowledged by request (the code came by e-mail): the SMS is owed no more.
    ASSERT_EQ(Ask("<Request><Command>Acknowledge</Command><Group>OPS</Group><Key>k</Key>"
                  "</Request>"),
              kOk);
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue where rsp_code is not "
                                   "null and coalesce(msgchannel,'sms')='sms'")),
              QStringLiteral("0"));
    modem.process.write("creg 1\n");
    ASSERT_TRUE(Logged(QStringLiteral("A modem reaches its network again")));
    EXPECT_TRUE(SmsToAnn().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, MailRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Engines, FallbackRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

INSTANTIATE_TEST_SUITE_P(Engines, ReachRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
