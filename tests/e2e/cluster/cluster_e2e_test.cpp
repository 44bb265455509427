// Several servers on one database: the queue's claims and the replies taken once, on two
// connections to the test server; two real kestrins-nt with a simulator each on one
// database (every alert paged once, the lead passing on when the leader is killed, a message
// of the killed server going out once its claim expired); and a second server refused on
// the file.
#include <QDateTime>
#include <memory>

#include "alert_store.h"
#include "clock.h"
#include "jetdate.h"
#include "pg_test_db.h"
#include "server_home.h"

namespace kestrins::test {
namespace {

constexpr const char* kLevel1 = "+447700900123";
constexpr const char* kLevel2 = "+447700900456";
// The claim time the servers of these tests use (ClaimSeconds), so that a test need not wait
// the two minutes of the default.
constexpr int kClaimSeconds = 10;

// ---- The store, on two connections ------------------------------------------------------

class SharedQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!server) GTEST_SKIP() << kNoServer;
        database = std::make_unique<ScratchDatabase>(*server);
        home = std::make_unique<TempHome>(database->Options());
        one = home->Open();
        two = home->Open();
        storeOne = std::make_unique<AlertStore>(one.get());
        storeTwo = std::make_unique<AlertStore>(two.get());
        storeOne->SetServerIdentity(QStringLiteral("one:1"), kClaimSeconds);
        storeTwo->SetServerIdentity(QStringLiteral("two:2"), kClaimSeconds);
    }
    AlertStore& One() { return *storeOne; }
    AlertStore& Two() { return *storeTwo; }

    std::optional<StoreOptions> server = TestServer();
    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<TempHome> home;
    std::unique_ptr<DataStore> one, two;
    std::unique_ptr<AlertStore> storeOne, storeTwo;
};

TEST_F(SharedQueue, AMessageIsTakenByOneServerUntilItsClaimExpires) {
    ASSERT_TRUE(One().QueueMessage(QLatin1String(kLevel1), QStringLiteral("first")));
    ASSERT_TRUE(One().QueueMessage(QLatin1String(kLevel2), QStringLiteral("second")));
    const QDateTime now = Clock::Now().addSecs(5);

    const auto a = One().TakeNextDueMessage(now);
    const auto b = Two().TakeNextDueMessage(now);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->code, b->code);
    EXPECT_EQ(a->number, QLatin1String(kLevel1));  // the head of the queue went to the first
    EXPECT_FALSE(One().TakeNextDueMessage(now)) << "both messages are claimed";

    // The first server died: its claim is taken over once it is older than the claim time,
    // not before.
    EXPECT_FALSE(Two().TakeNextDueMessage(now.addSecs(kClaimSeconds - 1)));
    const auto taken = Two().TakeNextDueMessage(now.addSecs(kClaimSeconds + 1));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->code, a->code);

    // A message put back for a later try is free for whichever server comes first.
    Two().DeferMessage(*taken, QStringLiteral("busy"), now);
    auto row = one->OpenRecords(
        QStringLiteral("select msgclaim, msgclaimed from tboutqueue where msgcode=?"), {a->code});
    ASSERT_TRUE(row && !row->Eof());
    EXPECT_TRUE(row->Field(QStringLiteral("msgclaim")).isNull());
    EXPECT_TRUE(row->Field(QStringLiteral("msgclaimed")).isNull());
}

TEST_F(SharedQueue, StartUpReleasesOnlyThisServersOwnClaims) {
    ASSERT_TRUE(One().QueueMessage(QLatin1String(kLevel1), QStringLiteral("first")));
    ASSERT_TRUE(One().QueueMessage(QLatin1String(kLevel2), QStringLiteral("second")));
    const QDateTime now = Clock::Now().addSecs(5);
    ASSERT_TRUE(One().TakeNextDueMessage(now));
    ASSERT_TRUE(Two().TakeNextDueMessage(now));

    // "one" restarts: its message is free again at once; "two"'s stays claimed.
    One().ResetQueueStatus();
    const auto free = Two().TakeNextDueMessage(now);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->number, QLatin1String(kLevel1));
    EXPECT_FALSE(One().TakeNextDueMessage(now));
}

TEST_F(SharedQueue, EachReplyIsTakenOnceAndARollbackPutsItBack) {
    for (const char* from : {"+441", "+442"})
        ASSERT_TRUE(one->ExecuteSql(QStringLiteral("insert into tbinqueue (msgcode,msgfrom,"
                                                   "msgcontent,msgtype) values (1,?,'x',1)"),
                                    {QLatin1String(from)}));
    // Two servers in the middle of their passes at the same time take different replies.
    Transaction first(*one);
    Transaction second(*two);
    const auto a = One().TakeOldestIncoming();
    const auto b = Two().TakeOldestIncoming();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->from, b->from);
    EXPECT_FALSE(Two().TakeOldestIncoming());
    // A pass that fails leaves its reply for the next one; a pass that commits removes it.
    first.Rollback();
    ASSERT_TRUE(second.Commit());
    const auto back = Two().TakeOldestIncoming();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->from, a->from);
    EXPECT_FALSE(One().TakeOldestIncoming());
}

TEST_F(SharedQueue, OneSessionLeadsUntilItEnds) {
    EXPECT_TRUE(One().TryLead());
    EXPECT_TRUE(One().HoldsLead());
    EXPECT_FALSE(Two().TryLead());
    EXPECT_FALSE(Two().HoldsLead());
    // The leader's session ends (its process died): the other takes the lead.
    one.reset();
    EXPECT_TRUE(WaitUntil([&] { return Two().TryLead(); }, 5000));
    Two().Resign();
    EXPECT_FALSE(Two().HoldsLead());
}

// ---- Two real servers on one database ----------------------------------------------------

// The server on `port` answers a Status request with `status` within `ms`.
bool StatusSays(quint16 port, const char* status, int ms) {
    return WaitUntil(
        [&] {
            return QString::fromUtf8(
                       Exchange(port, "<Request><Command>Status</Command></Request>", 3000))
                .contains(QLatin1String(status));
        },
        ms);
}

struct Node {
    std::unique_ptr<TempHome> home;
    std::unique_ptr<ServerHome> setup;
    Program modem;
    Program server{QProcess::MergedChannels};  // the event log (stderr) with the rest

    int Sms(const QString& ending = {}) const {
        return modem.Count([&](const QString& line) {
            return line.startsWith(QLatin1String("SMS ")) && line.endsWith(ending);
        });
    }
    bool SaysItLeads() const {
        return server.Count(
                   [](const QString& l) { return l.contains(QLatin1String("now leads")); }) > 0;
    }
    QString Ask(const QByteArray& request) const {
        return QString::fromUtf8(Exchange(setup->Port(), request, 5000));
    }
    bool Ready(int ms) const { return StatusSays(setup->Port(), "Waiting For Alert...", ms); }
    QString Alert(const QString& text) const {
        return Ask((QStringLiteral("<Request><Command>Alert</Command><Group>OPS</Group><Message>") +
                    text + QStringLiteral("</Message></Request>"))
                       .toUtf8());
    }
};

class TwoServers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pg) GTEST_SKIP() << kNoServer;
        database = std::make_unique<ScratchDatabase>(*pg);
        a.home = std::make_unique<TempHome>(database->Options());
        b.home = std::make_unique<TempHome>(*a.home, TempHome::SameDatabase{});
        for (Node* node : {&a, &b}) {
            node->setup = std::make_unique<ServerHome>(*node->home);
            node->home->WriteFile(QStringLiteral("kestrins.ini"),
                                  node->home->ReadFile(QStringLiteral("kestrins.ini")) +
                                      QByteArray("ClaimSeconds=") +
                                      QByteArray::number(kClaimSeconds) + "\r\n");
        }
        ASSERT_TRUE(a.setup->AddGroup({QLatin1String(kLevel1), QLatin1String(kLevel2)}));
        db = a.home->Open();
    }
    void TearDown() override {
        for (Node* node : {&a, &b}) {
            node->server.Stop();
            if (HasFailure())
                std::fprintf(stderr, "kestrins-nt:\n%s\nsimulator:\n%s\n",
                             qPrintable(node->server.lines.join('\n')),
                             qPrintable(node->modem.lines.join('\n')));
        }
    }

    void Start(Node& node, const QStringList& modemOptions = {}) {
        ASSERT_TRUE(node.setup->StartModem(node.modem, modemOptions));
        ASSERT_TRUE(node.setup->StartServer(node.server));
    }
    QString Value(const QString& sql) {
        auto records = db->OpenRecords(sql);
        return records && !records->Eof() ? records->Text(QStringLiteral("v")) : QString();
    }
    Node& Leader() { return a.SaysItLeads() ? a : b; }
    Node& Other() { return a.SaysItLeads() ? b : a; }

    std::optional<StoreOptions> pg = TestServer();
    std::unique_ptr<ScratchDatabase> database;
    Node a, b;
    std::unique_ptr<DataStore> db;
};

TEST_F(TwoServers, EveryAlertIsPagedExactlyOnceAcrossBothModems) {
    ASSERT_NO_FATAL_FAILURE(Start(a));
    ASSERT_NO_FATAL_FAILURE(Start(b));
    ASSERT_TRUE(a.Ready(30000));
    ASSERT_TRUE(b.Ready(30000));

    constexpr int kAlerts = 200;
    for (int i = 0; i < kAlerts; ++i)
        ASSERT_TRUE((i % 2 ? b : a)
                        .Alert(QStringLiteral("Page %1").arg(i))
                        .contains(QLatin1String("<Code>0</Code>")))
            << i;
    // One message per tick and server: about half the alerts' count in seconds.
    ASSERT_TRUE(WaitUntil([&] { return a.Sms() + b.Sms() >= kAlerts; }, 200000))
        << a.Sms() << " + " << b.Sms();
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select count(*) as v from tboutqueue")) == "0"; },
        10000));
    WaitUntil([] { return false; }, 2000);

    EXPECT_EQ(a.Sms() + b.Sms(), kAlerts);
    for (int i = 0; i < kAlerts; ++i) {
        const QString ending = QStringLiteral("..Page %1").arg(i);
        EXPECT_EQ(a.Sms(ending) + b.Sms(ending), 1) << ending.toStdString();
    }
    // Both modems carried their share.
    EXPECT_GT(a.Sms(), kAlerts / 4);
    EXPECT_GT(b.Sms(), kAlerts / 4);
    // Exactly one of the two led all along.
    EXPECT_NE(a.SaysItLeads(), b.SaysItLeads());
}

TEST_F(TwoServers, TheOtherServerTakesTheLeadWhenTheLeaderIsKilledAndARestartedOneFollows) {
    ASSERT_NO_FATAL_FAILURE(Start(a));
    ASSERT_TRUE(a.Ready(30000));
    ASSERT_TRUE(WaitUntil([&] { return a.SaysItLeads(); }, 10000));
    ASSERT_NO_FATAL_FAILURE(Start(b));
    ASSERT_TRUE(b.Ready(30000));

    ASSERT_TRUE(b.Alert(QStringLiteral("Boiler")).contains(QLatin1String("<Code>0</Code>")));
    ASSERT_TRUE(WaitUntil([&] { return a.Sms("..Boiler") + b.Sms("..Boiler") == 1; }, 20000));
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select count(*) as v from tboutqueue")) == "0"; },
        10000));
    EXPECT_FALSE(b.SaysItLeads());

    // The leader dies; the waiting level is overdue from now on.
    a.server.KillHard();
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
                               {FormatDateTime(Clock::Now().addSecs(-601))}));
    // The lead passes within 5 s, the next tick escalates, and the page goes out.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return b.modem.Count([](const QString& l) {
                return l.startsWith(QStringLiteral("SMS ") + QLatin1String(kLevel2)) &&
                       l.endsWith(QLatin1String("..Boiler"));
            }) == 1;
        },
        8000));
    EXPECT_TRUE(b.SaysItLeads());

    // The killed server comes back on the same home: it pages again but does not lead.
    a.server.lines.clear();
    ASSERT_TRUE(a.setup->StartServer(a.server));
    ASSERT_TRUE(a.Ready(30000));
    WaitUntil([] { return false; }, 4000);
    EXPECT_FALSE(a.SaysItLeads());
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbservers where srv_leader=1")), "1");
    EXPECT_EQ(Value(QStringLiteral("select srv_id as v from tbservers where srv_leader=1")),
              Value(QStringLiteral("select srv_id as v from tbservers where srv_id like '%:%1'")
                        .arg(b.setup->Port())));
    // A server that stops cleanly is no longer counted; the other takes the lead.
    b.server.Stop();
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbservers")), "1");
    EXPECT_TRUE(WaitUntil([&] { return a.SaysItLeads(); }, 8000));
}

TEST_F(TwoServers, AMessageOfAKilledServerGoesOutFromTheOtherOnceItsClaimExpired) {
    // The second server's modem says nothing for now: only the first can take the message.
    ASSERT_NO_FATAL_FAILURE(Start(a));
    ASSERT_NO_FATAL_FAILURE(Start(b, {QStringLiteral("--silent")}));
    ASSERT_TRUE(a.Ready(30000));
    // Its modem stops answering in the middle of the send; then the server is killed.
    a.modem.Send("silent on");
    ASSERT_TRUE(a.Alert(QStringLiteral("Pump")).contains(QLatin1String("<Code>0</Code>")));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !Value(QStringLiteral("select msgclaim as v from tboutqueue where msgclaim is "
                                         "not null"))
                        .isEmpty();
        },
        10000));
    const QDateTime claimed =
        ParseDateTime(Value(QStringLiteral("select msgclaimed as v from tboutqueue")));
    a.server.KillHard();
    b.modem.Send("silent off");
    ASSERT_TRUE(b.Ready(30000));

    const auto sent = [&] { return b.Sms(QStringLiteral("..Pump")) == 1; };
    // Not before the claim expired (a second's margin for the clocks' rounding)...
    const qint64 untilExpiry = Clock::Now().msecsTo(claimed.addSecs(kClaimSeconds - 1));
    if (untilExpiry > 0) {
        EXPECT_FALSE(WaitUntil(sent, int(untilExpiry)));
    }
    // ...and soon after.
    EXPECT_TRUE(WaitUntil(sent, 8000));
    EXPECT_EQ(a.Sms(QStringLiteral("..Pump")), 0);
}

// ---- The file serves one server -----------------------------------------------------------

TEST(OneServerPerFile, ASecondServerOnTheSameFileIsRefusedAndTheConsoleStillOpensIt) {
    TempHome home;
    ServerHome setup(home);
    Program modem;
    ASSERT_TRUE(setup.StartModem(modem, {QStringLiteral("--silent")}));
    Program first{QProcess::MergedChannels};
    ASSERT_TRUE(setup.StartServer(first));
    ASSERT_TRUE(StatusSays(setup.Port(), "Initializing Modem...", 15000));

    Program second{QProcess::MergedChannels};
    ASSERT_TRUE(setup.StartServer(second));
    ASSERT_TRUE(second.WaitForExit(15000));
    EXPECT_NE(second.process.exitCode(), 0);
    const QString said = second.lines.join('\n') + QString::fromUtf8(second.partial) +
                         QString::fromUtf8(second.process.readAll());
    EXPECT_TRUE(said.contains(QLatin1String("Another kestrins-nt is already running")))
        << said.toStdString();
    EXPECT_EQ(first.process.state(), QProcess::Running);

    // The console (and sqlite3) still open the file while the server runs.
    auto db = home.Open();
    EXPECT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('X')")));
    db.reset();

    // A server that was killed leaves nothing in the way of the next one.
    first.KillHard();
    Program third{QProcess::MergedChannels};
    ASSERT_TRUE(setup.StartServer(third));
    EXPECT_TRUE(StatusSays(setup.Port(), "Initializing Modem...", 15000));
}

}  // namespace
}  // namespace kestrins::test
