// How each person is reached: their notification rules through the real server and the
// simulator; what a rule owes for later is cancelled by an acknowledgement, and a person whose
// rules need a channel the server lacks still gets the SMS.
#include "alert_road.h"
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

INSTANTIATE_TEST_SUITE_P(Engines, ReachRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
