// Many rows in few commits: overdue levels and replies handled in batches, each level or
// reply still whole or not at all.

#include "core_fixture.h"
#include "pdu.h"

namespace kestrins::test {
namespace {

class BatchTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
        AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    }
    static qint64 Commits() { return Store().CommitCount(); }
};

TEST_F(BatchTest, ManyOverdueLevelsMoveOnInAFewCommitsAndABadOneStaysBehindAlone) {
    const int alerts = 450;
    ASSERT_TRUE(BeginTrans());
    for (int i = 0; i < alerts; ++i)
        ASSERT_TRUE(
            server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("m%1").arg(i)))
                .contains("<Code>0</Code>"));
    ASSERT_TRUE(CommitTrans());
    // The level 2 of "m7" cannot be recorded.
    ASSERT_TRUE(ExecuteSql(
        QStringLiteral("create trigger refuse before insert on tbalertlvl when new.usr_lvl=2 and "
                       "new.alr_code=(select alr_code from tbalert where msg_text='m7') "
                       "begin select raise(abort, 'refused by the test'); end")));
    ASSERT_TRUE(ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
                           {FormatDateTime(Clock::Now().addSecs(-601))}));
    SetEventLogCapture(true);
    const qint64 before = Commits();
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Commits() - before, 3);  // 200, 200 and 50 levels
    EXPECT_EQ(CapturedEvents(LogLevel::Error).size(), 1);
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew where usr_lvl=2")),
              QString::number(alerts - 1));
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 2 * alerts - 1);
    // The bad one is kept whole at level 1, and moves on once it can.
    const QString bad = QStringLiteral(
        "select n.usr_lvl as v from tbalertnew n join tbalert a on a.alr_code=n.alr_code "
        "where a.msg_text='m7'");
    EXPECT_EQ(Value(bad), QStringLiteral("1"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertlvl where lvl_sts is null")),
              QString::number(alerts));
    ASSERT_TRUE(ExecuteSql(QStringLiteral("drop trigger refuse")));
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(bad), QStringLiteral("2"));
    EXPECT_EQ(qint64(server->Metrics().escalations), alerts);
}

TEST_F(BatchTest, RepliesGoInBatchesAndAFailedOneEndsThePassAfterThoseBefore) {
    ASSERT_TRUE(server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("Fire")))
                    .contains("<Code>0</Code>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    const auto receive = [](int n, const QString& text) {
        ASSERT_TRUE(ExecuteSql(QStringLiteral("insert into tbinqueue (msgcode,msgfrom,msgcontent,"
                                              "msgtype,msgcreated) values (?,?,?,1,?)"),
                               {n, QStringLiteral("+447700900001"), PackSeptets(text),
                                FormatDateTime(Clock::Now().addSecs(n - 1000))}));
    };
    for (int n = 1; n <= 250; ++n) receive(n, n == 220 ? code : QStringLiteral("hello"));
    const qint64 before = Commits();
    server->ProcessIncomingQueue();
    EXPECT_EQ(Commits() - before, 2);
    EXPECT_EQ(Count(QStringLiteral("tbinqueue")), 0);
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 0);
    EXPECT_EQ(JournalLines(QStringLiteral("sms-in.txt")).size(), 250);
    EXPECT_EQ(qint64(server->Metrics().acknowledgements), 1);

    // An acknowledgement that cannot be recorded: the replies before it are done, it and
    // those after it stay queued for the next pass.
    ASSERT_TRUE(server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("Flood")))
                    .contains("<Code>0</Code>"));
    const QString second = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_TRUE(
        ExecuteSql(QStringLiteral("create trigger refuse before update on tbalertlvl "
                                  "begin select raise(abort, 'refused by the test'); end")));
    receive(301, QStringLiteral("first"));
    receive(302, second);
    receive(303, QStringLiteral("third"));
    EXPECT_ANY_THROW(server->ProcessIncomingQueue());
    EXPECT_EQ(JournalLines(QStringLiteral("sms-in.txt")).size(), 251);
    EXPECT_EQ(Count(QStringLiteral("tbinqueue")), 2);
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 1);
}

}  // namespace
}  // namespace kestrins::test
