// The escalation engine on a real database, with the waiting time of each level set
// relative to the program clock.
#include <QTimeZone>
#include <ctime>

#include "core_fixture.h"
#include "local_zone.h"
#include "pdu.h"

namespace kestrins::test {
namespace {

class EscalationTest : public CoreTest {
  protected:
    // Raises an alert for `group` and answers its response code.
    QString Raise(const QString& group, const QString& message = QStringLiteral("Pump 4 failed")) {
        const QByteArray answer = server->AnswerRequest(AlertXml(group, message));
        EXPECT_TRUE(answer.contains("<Code>0</Code>")) << answer.constData();
        return Value(QStringLiteral("select max(rsp_code) as v from tbalertnew"));
    }
    // Makes the current level of every waiting alert look `seconds` old.
    static void Waited(qint64 seconds) {
        ASSERT_NO_THROW(ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
                                   {FormatDateTime(Clock::Now().addSecs(-seconds))}));
    }
    static QStringList Levels() {
        return Rows(QStringLiteral("select * from tbalertlvl order by usr_lvl"),
                    {"usr_lvl", "rsp_code", "lvl_sts"});
    }
    static QStringList Queue() {
        QStringList out;
        for (const QString& row : Rows(QStringLiteral("select * from tboutqueue order by rowid"),
                                       {"msgno", "msgcontent"}))
            out << row.section('|', 0, 0) + ' ' + UnpackSeptets(row.section('|', 1, 1));
        return out;
    }
};

TEST_F(EscalationTest, PassesAnUnansweredLevelToTheNextMemberWithANewCode) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    const QString first = Raise(QStringLiteral("OPS"));
    server->OutgoingPending = false;

    Waited(599);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Levels(), QStringList{QStringLiteral("1|") + first + '|'});

    Waited(601);
    server->EscalateOverdueAlerts();
    const QString second = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    EXPECT_EQ(Levels(), (QStringList{QStringLiteral("1|") + first + QStringLiteral("|Expired"),
                                     QStringLiteral("2|") + second + '|'}));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalert")), QStringLiteral("2"));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), QStringLiteral("2"));
    // The level's clock restarts.
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew "
                                   "where lvl_out_date >= ?"),
                    {FormatDateTime(Clock::Now().addSecs(-5))}),
              QStringLiteral("1"));
    EXPECT_EQ(Queue(),
              (QStringList{QStringLiteral("+447700900001 Code:") + first + "..Pump 4 failed",
                           QStringLiteral("+447700900002 Code:") + second + "..Pump 4 failed"}));
    EXPECT_TRUE(server->OutgoingPending);

    // Nobody at level 3: the alert ends without a message.
    Waited(601);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 0);
    EXPECT_EQ(Levels().last(), QStringLiteral("2|") + second + QStringLiteral("|Expired"));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalert")), QStringLiteral("2"));
    EXPECT_EQ(Queue().size(), 2);
}

TEST_F(EscalationTest, AGapInTheLevelsEndsTheAlert) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    AddMember(QStringLiteral("OPS"), 3, QStringLiteral("+447700900003"));
    Raise(QStringLiteral("OPS"));
    Waited(601);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 0);
    EXPECT_EQ(Levels().size(), 1);
    EXPECT_TRUE(Levels().first().endsWith(QStringLiteral("|Expired")));
    EXPECT_EQ(Queue().size(), 1);
}

TEST_F(EscalationTest, HandlesEveryOverdueAlertOfATickEachWithItsOwnCode) {
    AddMember(QStringLiteral("A"), 1, QStringLiteral("+441"));
    AddMember(QStringLiteral("A"), 2, QStringLiteral("+442"));
    AddMember(QStringLiteral("B"), 1, QStringLiteral("+443"));
    AddMember(QStringLiteral("B"), 2, QStringLiteral("+444"));
    Raise(QStringLiteral("A"), QStringLiteral("one"));
    Raise(QStringLiteral("B"), QStringLiteral("two"));
    Waited(601);
    server->EscalateOverdueAlerts();
    const QStringList waiting =
        Rows(QStringLiteral("select * from tbalertnew order by grp_code"), {"usr_lvl", "rsp_code"});
    ASSERT_EQ(waiting.size(), 2);
    EXPECT_TRUE(waiting[0].startsWith(QStringLiteral("2|")));
    EXPECT_TRUE(waiting[1].startsWith(QStringLiteral("2|")));
    EXPECT_NE(waiting[0], waiting[1]);
    EXPECT_EQ(Queue().mid(2),
              (QStringList{QStringLiteral("+442 Code:") + waiting[0].section('|', 1) + "..one",
                           QStringLiteral("+444 Code:") + waiting[1].section('|', 1) + "..two"}));
}

TEST_F(EscalationTest, LongResponseTimesDoNotOverflow) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    Raise(QStringLiteral("OPS"));
    server->ResponseTime = 999;  // 59,940 s: more than a 16-bit number holds
    Waited(59939);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), QStringLiteral("1"));
    Waited(59941);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), QStringLiteral("2"));
}

TEST_F(EscalationTest, AFailedTickIsLoggedAndTheTimerRunsAgain) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    Raise(QStringLiteral("OPS"));
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("alter table tbalertnew rename to tbalertnew_away")));
    SetEventLogCapture(true);
    server->timAlert_Timer();
    EXPECT_TRUE(server->timAlert.isActive());
    ASSERT_FALSE(CapturedEvents().isEmpty());
    EXPECT_TRUE(CapturedEvents().first().startsWith(QStringLiteral("[3078] ")))
        << CapturedEvents().first().toStdString();

    // Once the table is back the next tick escalates as usual.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("alter table tbalertnew_away rename to tbalertnew")));
    Waited(601);
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("delete from tboutqueue")));  // nothing to send
    server->timAlert.stop();
    server->timAlert_Timer();
    EXPECT_TRUE(server->timAlert.isActive());
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 0);
}

TEST_F(EscalationTest, ALevelThatCannotMoveOnIsKeptWhole) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    const QString first = Raise(QStringLiteral("OPS"));
    // The escalation message cannot be queued: its code is taken.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("insert into tboutqueue (msgcode) values (1)")));
    Waited(601);
    SetEventLogCapture(true);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(CapturedEvents().size(), 1);
    EXPECT_EQ(Levels(), QStringList{QStringLiteral("1|") + first + '|'});
    EXPECT_EQ(Value(QStringLiteral("select rsp_code as v from tbalertnew")), first);

    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("delete from tboutqueue where msgcode=1")));
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), QStringLiteral("2"));
}

}  // namespace
}  // namespace kestrins::test

namespace kestrins::test {
namespace {

TEST_F(EscalationTest, AResponseTimeOutsideItsRangeIsReportedAndTheDefaultUsed) {
    // Read at the column's full width: 40000 is not shown as -25536, and 65546 does not pass
    // for 10.
    for (const qint64 stored : {0LL, -5LL, 40000LL, 1000LL, 65546LL, 5000000000LL}) {
        SCOPED_TRACE(stored);
        ASSERT_NO_THROW(ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=?"), {stored}));
        SetEventLogCapture(true);
        EXPECT_EQ(server->ReadResponseTime(), 10);
        const QStringList warnings = CapturedEvents(LogLevel::Warning);
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].contains(QStringLiteral(", %1 minutes,").arg(stored)))
            << warnings[0].toStdString();
    }
    for (const int stored : {1, 999}) {
        ASSERT_NO_THROW(ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=?"), {stored}));
        SetEventLogCapture(true);
        EXPECT_EQ(server->ReadResponseTime(), stored);
        EXPECT_TRUE(CapturedEvents(LogLevel::Warning).isEmpty());
    }
}

TEST_F(EscalationTest, WhenLocalTimeMovesBackPendingTimesMoveWithIt) {
    LocalZone london;  // a zone with summer time
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    // 01:58:00 summer time, two minutes before the clocks go back to 01:00.
    const QDateTime beforeChange(QDate(2026, 10, 25), QTime(0, 58), Qt::UTC);
    Clock::SetOffset(QDateTime::currentDateTimeUtc().secsTo(beforeChange));
    ASSERT_EQ(FormatDateTime(Clock::Now()).mid(11, 5), QStringLiteral("01:58"));
    Raise(QStringLiteral("OPS"));
    // A message queued a second ago that has not gone out yet.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent) "
                                              "values (99,'+447700900009',?)"),
                               {PackSeptets(QStringLiteral("queued"))}));
    // A second server of the same database sees the same change.
    KestrinServer other;
    server->WatchLocalTime();
    other.WatchLocalTime();
    SetEventLogCapture(true);

    // Five minutes later it is 01:03 winter time: local time went back 55 minutes. The times
    // move once, however many servers saw it.
    Clock::Advance(5 * 60);
    ASSERT_EQ(FormatDateTime(Clock::Now()).mid(11, 5), QStringLiteral("01:03"));
    server->WatchLocalTime();
    other.WatchLocalTime();
    EXPECT_EQ(CapturedEvents(LogLevel::Notice).filter(QStringLiteral("moved back")).size(), 1);
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbtimeshift")), "1");
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), "1");
    // The queued message is due again, and the waiting level escalates after its ten
    // minutes, not an hour later.
    const QString due = FormatDateTime(Clock::Now().addSecs(1));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue where msgout < ?"), {due}),
              "2");
    Clock::Advance(6 * 60);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), "2");
}

}  // namespace
}  // namespace kestrins::test
