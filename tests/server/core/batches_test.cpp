// Many rows in few commits: alert requests stored together, overdue levels and replies
// handled in batches, each request, level or reply still whole or not at all; and a database
// that another program holds, which the server waits for without stopping.
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include "core_fixture.h"
#include "loopback_client.h"
#include "pdu.h"

namespace kestrins::test {
namespace {

const QByteArray kStatus = "<Request><Command>Status</Command></Request>";

QString Ok() {
    return QStringLiteral("<Response>  <Code>0</Code>  <Description>OK</Description></Response>");
}
QString Error(const QString& text) {
    return QStringLiteral("<Response>  <Code>-1</Code>  <Description>") + text +
           QStringLiteral("</Description></Response>");
}

class BatchTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
        AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    }
    // Hands a request to the server as the listener does; its answer lands in answers[index].
    int Take(const QByteArray& request) {
        const int index = int(answers.size());
        answers.push_back({});
        server->TakeRequest(request, {QStringLiteral("127.0.0.1"), 0},
                            [this, index](const QByteArray& answer) {
                                answers[std::size_t(index)] = QString::fromUtf8(answer);
                            });
        return index;
    }
    static qint64 Commits() { return Store().CommitCount(); }
    // Alerts "m0", "m1", ... for OPS, each waiting at level 1, stored in one transaction.
    void StoreAlerts(int count) {
        ASSERT_NO_THROW(BeginTrans());
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(
                server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("m%1").arg(i)))
                    .contains("<Code>0</Code>"));
        ASSERT_NO_THROW(CommitTrans());
    }
    // Every waiting level older than the response time (10 minutes).
    static void LetEveryLevelExpire() {
        ASSERT_NO_THROW(ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
                                   {FormatDateTime(Clock::Now().addSecs(-601))}));
    }
    static QStringList Messages() {
        return Rows(QStringLiteral("select msg_text from tbalert order by alr_code"), {"msg_text"});
    }

    std::vector<QString> answers;
};

TEST_F(BatchTest, RequestsOfOneTurnShareOneCommitAndAFailureTakesBackOnlyItself) {
    // The alert row of "refused" is refused after its codes were drawn.
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("create trigger refuse before insert on tbalert when new.msg_text='refused' "
                       "begin select raise(abort, 'refused by the test'); end")));
    const qint64 before = Commits();
    const int one = Take(AlertXml(QStringLiteral("OPS"), QStringLiteral("one")));
    const int unknown = Take(AlertXml(QStringLiteral("NOBODY"), QStringLiteral("lost")));
    const int refused = Take(AlertXml(QStringLiteral("OPS"), QStringLiteral("refused")));
    const int two = Take(AlertXml(QStringLiteral("OPS"), QStringLiteral("two")));
    // A status request does not wait for the others.
    const int status = Take(kStatus);
    EXPECT_TRUE(answers[std::size_t(status)].contains(QStringLiteral("<Code>0</Code>")));
    EXPECT_TRUE(answers[std::size_t(one)].isEmpty());
    EXPECT_EQ(server->PendingRequestCount(), 4);

    server->FlushRequests();
    EXPECT_EQ(Commits(), before + 1);
    EXPECT_EQ(answers[std::size_t(one)], Ok());
    EXPECT_EQ(answers[std::size_t(two)], Ok());
    EXPECT_EQ(answers[std::size_t(unknown)],
              Error(QStringLiteral("Unable to locate Group Member for 'NOBODY'")));
    EXPECT_TRUE(answers[std::size_t(refused)].startsWith(
        Error(QStringLiteral("Unable add alert event to database.")).left(60)))
        << answers[std::size_t(refused)].toStdString();
    // The neighbours of the failures are stored whole, each with codes of its own.
    EXPECT_EQ(Messages(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    EXPECT_EQ(Count(QStringLiteral("tbalertlvl")), 2);
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 2);
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 2);
    EXPECT_EQ(Value(QStringLiteral("select count(distinct rsp_code) as v from tbalertnew")),
              QStringLiteral("2"));
    EXPECT_EQ(qint64(server->Metrics().alerts), 2);
    EXPECT_EQ(server->PendingRequestCount(), 0);
}

using Client = LoopbackConnection;

TEST_F(BatchTest, ClientsSendingAtOnceAreEachAnsweredOnTheirOwnConnection) {
    server->Settings.connectionsPerClient = RequestListener::kSlotCount;
    server->StartListener(0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(server->ListenerPort()));
    ASSERT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 8; }));
    const qint64 before = Commits();
    for (int i = 0; i < 8; ++i)
        clients[std::size_t(i)]->socket.write(
            i == 5 ? AlertXml(QStringLiteral("NOBODY"), QStringLiteral("x"))
                   : AlertXml(QStringLiteral("OPS"), QStringLiteral("m%1").arg(i)));
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& c) { return c->Answered(); });
    }));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(
            QString::fromUtf8(clients[std::size_t(i)]->received),
            i == 5 ? Error(QStringLiteral("Unable to locate Group Member for 'NOBODY'")) : Ok())
            << i;
    EXPECT_EQ(Count(QStringLiteral("tbalert")), 7);
    // Fewer commits than alerts: those that arrived together went together.
    EXPECT_LT(Commits() - before, 7);

    // A connection asks again once answered, and its next request is served the same way.
    clients[0]->received.clear();
    clients[0]->socket.write(kStatus);
    ASSERT_TRUE(WaitUntil([&] { return clients[0]->Answered(); }));
}

// While another program holds the database the event loop keeps running: status requests
// are answered, an alert waits until the database is free or, after kDatabaseBusyMs, hears
// "Database Busy" and is never stored.
TEST_F(BatchTest, ADatabaseHeldElsewhereDelaysAlertsWithoutStoppingTheServer) {
    StoreOptions options;
    options.path = home.DbPath();
    auto holder = DataStore::Open(options);
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("begin exclusive")));

    // The event loop's pulse: the longest gap between two turns of a 10 ms timer.
    QElapsedTimer sinceLast;
    qint64 longestGap = 0;
    QTimer pulse;
    pulse.setInterval(10);
    QObject::connect(&pulse, &QTimer::timeout,
                     [&] { longestGap = std::max(longestGap, sinceLast.restart()); });
    sinceLast.start();
    pulse.start();

    QElapsedTimer clock;
    clock.start();
    const int early = Take(AlertXml(QStringLiteral("OPS"), QStringLiteral("early")));
    WaitUntil([] { return false; }, 2000);
    const int status = Take(kStatus);
    EXPECT_TRUE(answers[std::size_t(status)].contains(QStringLiteral("<Code>0</Code>")));
    const int late = Take(AlertXml(QStringLiteral("OPS"), QStringLiteral("late")));
    ASSERT_TRUE(WaitUntil([&] { return !answers[std::size_t(early)].isEmpty(); }, 8000));
    EXPECT_GE(clock.elapsed(), KestrinServer::kDatabaseBusyMs);
    EXPECT_EQ(answers[std::size_t(early)], Error(QStringLiteral("Database Busy")));
    EXPECT_TRUE(answers[std::size_t(late)].isEmpty());

    // Freed: the one that still waited is stored; the one answered busy never is.
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("rollback")));
    ASSERT_TRUE(WaitUntil([&] { return !answers[std::size_t(late)].isEmpty(); }));
    EXPECT_EQ(answers[std::size_t(late)], Ok());
    WaitUntil([] { return false; }, 200);
    EXPECT_EQ(Messages(), QStringList{QStringLiteral("late")});
    EXPECT_LT(longestGap, 1000);
}

// A Resolve that joins the scan's open batch ends its alert in that batch; the scan, which
// read the alert's level as overdue before, then leaves it alone instead of paging level 2.
TEST_F(BatchTest, AResolveThatJoinsTheScansBatchIsNotFollowedByAPage) {
    const int alerts = 8;
    ASSERT_NO_THROW(BeginTrans());
    for (int i = 0; i < alerts; ++i)
        ASSERT_TRUE(server
                        ->AnswerRequest(QStringLiteral("<Request><Command>Alert</Command><Group>OPS"
                                                       "</Group><Message>m%1</Message><Key>k%1"
                                                       "</Key></Request>")
                                            .arg(i)
                                            .toUtf8())
                        .contains("<Code>0</Code>"));
    ASSERT_NO_THROW(CommitTrans());
    ASSERT_NO_FATAL_FAILURE(LetEveryLevelExpire());
    server->StartListener(0);
    Client client(server->ListenerPort());
    ASSERT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 1; }));
    client.socket.write(
        "<Request><Command>Resolve</Command><Group>OPS</Group><Key>k3</Key></Request>");
    ASSERT_TRUE(client.socket.waitForBytesWritten(1000));
    QThread::msleep(50);  // on the wire before the scan starts, read only by the scan
    server->EscalateOverdueAlerts();
    ASSERT_TRUE(WaitUntil([&] { return client.Answered(); }));
    EXPECT_EQ(QString::fromUtf8(client.received), Ok());
    const QString resolved =
        Value(QStringLiteral("select alr_code as v from tbalert where alr_key='k3'"));
    EXPECT_EQ(
        Value(QStringLiteral("select alr_sts as v from tbalert where alr_code=?"), {resolved}),
        QStringLiteral("Resolved"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertlvl where alr_code=? and "
                                   "usr_lvl=2"),
                    {resolved}),
              QStringLiteral("0"));
    EXPECT_EQ(
        Value(QStringLiteral("select count(*) as v from tboutqueue where msgno='+447700900002'")),
        QString::number(alerts - 1));
    EXPECT_EQ(qint64(server->Metrics().escalations), alerts - 1);
}

// Requests that arrive while the overdue scan holds the thread join the batch that is open
// and are answered with its commit: they do not wait for the whole scan and then for a
// commit of their own.
TEST_F(BatchTest, RequestsArrivingDuringAScanJoinItsOpenBatch) {
    // Three full batches' worth: however many levels the first batch takes before it ends
    // for the requests (that depends on the machine's speed), the rest make three more.
    const int levels = 600;
    ASSERT_NO_FATAL_FAILURE(StoreAlerts(levels));
    ASSERT_NO_FATAL_FAILURE(LetEveryLevelExpire());
    server->StartListener(0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(server->ListenerPort()));
    ASSERT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 3; }));
    // On the wire before the scan starts, read only by the scan: the event loop does not
    // run until it returns.
    for (int i = 0; i < 3; ++i) {
        auto& socket = clients[std::size_t(i)]->socket;
        socket.write(i == 1 ? AlertXml(QStringLiteral("NOBODY"), QStringLiteral("x"))
                            : AlertXml(QStringLiteral("OPS"), QStringLiteral("new%1").arg(i)));
        ASSERT_TRUE(socket.waitForBytesWritten(1000));
    }
    QThread::msleep(50);
    const qint64 before = Commits();
    const qint64 alertsBefore = server->Metrics().alerts;
    server->EscalateOverdueAlerts();
    // Stored and answered inside the scan: nothing is left for a flush of its own.
    EXPECT_EQ(server->PendingRequestCount(), 0);
    EXPECT_EQ(server->Metrics().alerts - alertsBefore, 2);
    EXPECT_EQ(Count(QStringLiteral("tbalert")), levels + 2);
    EXPECT_EQ(qint64(server->Metrics().escalations), levels);
    // The first batch ended early for them, after some levels; then 200, 200 and the rest.
    EXPECT_EQ(Commits() - before, 4);
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& c) { return c->Answered(); });
    }));
    EXPECT_EQ(Commits() - before, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            QString::fromUtf8(clients[std::size_t(i)]->received),
            i == 1 ? Error(QStringLiteral("Unable to locate Group Member for 'NOBODY'")) : Ok())
            << i;
}

TEST_F(BatchTest, ManyOverdueLevelsMoveOnInAFewCommitsAndABadOneStaysBehindAlone) {
    const int alerts = 450;
    ASSERT_NO_FATAL_FAILURE(StoreAlerts(alerts));
    // The level 2 of "m7" cannot be recorded.
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("create trigger refuse before insert on tbalertlvl when new.usr_lvl=2 and "
                       "new.alr_code=(select alr_code from tbalert where msg_text='m7') "
                       "begin select raise(abort, 'refused by the test'); end")));
    ASSERT_NO_FATAL_FAILURE(LetEveryLevelExpire());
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
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("drop trigger refuse")));
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(bad), QStringLiteral("2"));
    EXPECT_EQ(qint64(server->Metrics().escalations), alerts);
}

TEST_F(BatchTest, RepliesGoInBatchesAndAFailedOneEndsThePassAfterThoseBefore) {
    ASSERT_TRUE(server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("Fire")))
                    .contains("<Code>0</Code>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    const auto receive = [](int n, const QString& text) {
        ASSERT_NO_THROW(
            ExecuteSql(QStringLiteral("insert into tbinqueue (msgcode,msgfrom,msgcontent,"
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
    ASSERT_NO_THROW(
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
