// Several servers on one database: the queue's claims and the replies taken once, on two
// connections to the test server; two real kestrins-nt with a simulator each on one
// database (every alert paged once, the lead passing on when the leader is killed, a message
// of the killed server going out once its claim expired); and a second server refused on
// the file.
#include <QDateTime>
#include <atomic>
#include <memory>
#include <thread>

#include "alert_store.h"
#include "clock.h"
#include "jetdate.h"
#include "pg_test_db.h"
#include "server.h"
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
    // The heartbeat that keeps a server's claims.
    static void Beat(AlertStore& store) {
        AlertStore::ServerRow row;
        row.host = QStringLiteral("here");
        store.Heartbeat(row, Clock::Now());
    }
    AlertStore& Two() { return *storeTwo; }

    std::optional<StoreOptions> server = TestServer();
    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<TempHome> home;
    std::unique_ptr<DataStore> one, two;
    std::unique_ptr<AlertStore> storeOne, storeTwo;
};

TEST_F(SharedQueue, AMessageIsTakenByOneServerWhileItsHeartbeatGoesOn) {
    ASSERT_NO_THROW(One().QueueMessage(QLatin1String(kLevel1), QStringLiteral("first")));
    ASSERT_NO_THROW(One().QueueMessage(QLatin1String(kLevel2), QStringLiteral("second")));
    Beat(One());
    Beat(Two());
    const QDateTime now = Clock::Now().addSecs(5);

    const auto a = One().TakeNextDueMessage(now);
    const auto b = Two().TakeNextDueMessage(now);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->code, b->code);
    EXPECT_EQ(a->number, QLatin1String(kLevel1));  // the head of the queue went to the first
    EXPECT_TRUE(a->maybeSentBy.isEmpty());
    EXPECT_FALSE(One().TakeNextDueMessage(now)) << "both messages are claimed";
    // A server whose local time is hours ahead (another zone) takes nothing that is held.
    EXPECT_FALSE(Two().TakeNextDueMessage(now.addSecs(9 * 3600)));

    // The first server's heartbeat stops: its claim lapses once the last beat is the claim
    // time old on the database's clock, not before; the taker learns who was sending it.
    const auto age = [&](int seconds) {
        ASSERT_NO_THROW(one->ExecuteSql(
            QStringLiteral("update tbservers set srv_beat=srv_beat-? where srv_id='one:1'"),
            {seconds}));
    };
    age(kClaimSeconds - 2);
    EXPECT_FALSE(Two().TakeNextDueMessage(now));
    age(3);
    const auto taken = Two().TakeNextDueMessage(now);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->code, a->code);
    EXPECT_EQ(taken->maybeSentBy, QLatin1String("one:1"));

    // A message put back for a later try is free for whichever server comes first.
    Two().DeferMessage(*taken, QStringLiteral("busy"), now);
    auto row = one->OpenRecords(
        QStringLiteral("select msgclaim, msgclaimed from tboutqueue where msgcode=?"), {a->code});
    ASSERT_FALSE(row->Eof());
    EXPECT_TRUE(row->Field(QStringLiteral("msgclaim")).isNull());
    EXPECT_TRUE(row->Field(QStringLiteral("msgclaimed")).isNull());
}

// Two clones with the same host name and port: the one that starts releases nothing of the
// other's.
TEST_F(SharedQueue, AServerThatStartsReleasesNoOtherServersClaims) {
    // Clones or containers: one host name, one port, and still two names.
    const QString first = KestrinServer::NewServerIdentity(QStringLiteral("same"), 8071);
    const QString second = KestrinServer::NewServerIdentity(QStringLiteral("same"), 8071);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.startsWith(QLatin1String("same:8071/"))) << first.toStdString();
    storeOne->SetServerIdentity(first, kClaimSeconds);
    storeTwo->SetServerIdentity(second, kClaimSeconds);
    ASSERT_NO_THROW(One().QueueMessage(QLatin1String(kLevel1), QStringLiteral("first")));
    Beat(One());
    const QDateTime now = Clock::Now().addSecs(5);
    ASSERT_TRUE(One().TakeNextDueMessage(now));
    Two().ResetQueueStatus();
    Beat(Two());
    EXPECT_FALSE(Two().TakeNextDueMessage(now));
}

// Clients send each alert to both servers' listeners: the same keyed alert taken by two
// servers at the same moment makes one alert, and the other request counts as its repeat.
TEST_F(SharedQueue, TheSameKeyedAlertTakenByTwoServersAtOnceMakesOneAlert) {
    constexpr int kKeys = 20;
    const auto raise = [](AlertStore& store, std::atomic<int>& repeats) {
        for (int k = 0; k < kKeys; ++k) {
            const QString key = QStringLiteral("db%1/disk").arg(k);
            // As a request is answered: a repeat of a waiting alert first, else a new alert.
            qint64 waiting = 0;
            try {
                waiting = store.AbsorbRepeat(QStringLiteral("OPS"), key);
            } catch (const DataError& e) {
                ADD_FAILURE() << key.toStdString() << ": " << e.what();
            }
            if (waiting > 0) {
                ++repeats;
                continue;
            }
            const auto created = store.CreateAlert(QStringLiteral("OPS"), QStringLiteral("full"),
                                                   QLatin1String(kLevel1), key);
            EXPECT_TRUE(created.ok);
            if (created.absorbed) ++repeats;
        }
    };
    std::atomic<int> repeats = 0;
    std::thread other([&] { raise(Two(), repeats); });
    raise(One(), repeats);
    other.join();
    const auto value = [&](const char* sql) {
        auto r = one->OpenRecords(QLatin1String(sql));
        return !r->Eof() ? r->Field(QStringLiteral("v")).toLongLong() : -1;
    };
    EXPECT_EQ(value("select count(*) as v from tbalert"), kKeys);
    EXPECT_EQ(value("select count(*) as v from tboutqueue"), kKeys);
    EXPECT_EQ(value("select sum(alr_count) as v from tbalert"), 2 * kKeys);
    EXPECT_EQ(repeats.load(), kKeys);
}

// A Resolve on one server while the leader escalates the same alert: whichever commits first,
// the level that waits as committed is the one resolved, and its page is withdrawn.
TEST_F(SharedQueue, AResolveRacingAnEscalationEndsTheLevelThatWaitsAsCommitted) {
    ASSERT_NO_THROW(
        one->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('OPS')")));
    for (int level : {1, 2})
        ASSERT_NO_THROW(one->ExecuteSql(QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,"
                                                       "usr_mobile) values ('OPS',?,?)"),
                                        {level, QLatin1String(level == 1 ? kLevel1 : kLevel2)}));
    const auto created = One().CreateAlert(QStringLiteral("OPS"), QStringLiteral("Pump"),
                                           QLatin1String(kLevel1), QStringLiteral("pump"));
    ASSERT_TRUE(created.ok);
    const auto value = [&](const QString& sql) {
        auto r = one->OpenRecords(sql);
        return !r->Eof() ? r->Field(QStringLiteral("v")).toLongLong() : -1;
    };
    OverdueLevel row;
    row.responseCode = created.responseCode;
    row.levelCode = value(QStringLiteral("select lvl_code as v from tbalertnew"));
    row.alertCode = created.alertCode;
    row.group = QStringLiteral("OPS");
    row.level = 1;
    row.message = QStringLiteral("Pump");

    Transaction escalation(*two);
    const AlertStore::Escalated next = Two().EscalateLevel(row);
    ASSERT_FALSE(next.stale);
    AlertIntakeStore::Resolved resolved;
    std::thread resolver(
        [&] { resolved = One().ResolveAlert(QStringLiteral("OPS"), QStringLiteral("pump")); });
    // The Resolve waits for the escalation's lock on the waiting row.
    auto watcher = home->Open();
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto r = watcher->OpenRecords(
                QStringLiteral("select count(*) as v from pg_stat_activity where "
                               "wait_event_type='Lock' and datname=current_database()"));
            return !r->Eof() && r->Field(QStringLiteral("v")).toLongLong() > 0;
        },
        10000));
    ASSERT_NO_THROW(escalation.Commit());
    resolver.join();
    EXPECT_TRUE(resolved.ok && resolved.found);
    EXPECT_EQ(value(QStringLiteral("select count(*) as v from tbalertnew")), 0);
    EXPECT_EQ(value(QStringLiteral("select count(*) as v from tboutqueue where rsp_code=%1")
                        .arg(next.responseCode)),
              0)
        << "level 2's page is withdrawn";
    EXPECT_EQ(value(QStringLiteral("select count(*) as v from tbalertlvl where usr_lvl=2 and "
                                   "lvl_sts='Resolved'")),
              1);
}

// The epoch taken with the lead fences a leader that lost it without knowing yet: its next
// batch finds the epoch gone.
TEST_F(SharedQueue, TheLeadsEpochFencesADeposedLeader) {
    ASSERT_TRUE(One().TryLead());
    const qint64 first = One().TakeLeadEpoch();
    EXPECT_GT(first, 0);
    {
        Transaction batch(*one);
        EXPECT_TRUE(One().StillLeads(first));
    }
    // The first server's session is cut off; the second takes the lead with the next epoch.
    const qint64 second = Two().TakeLeadEpoch();
    EXPECT_EQ(second, first + 1);
    Transaction batch(*one);
    EXPECT_FALSE(One().StillLeads(first));
}

// A counter row is held only for the statement that draws from it: a long transaction on one
// server (an escalation batch) does not make another server's intake wait or fail.
TEST_F(SharedQueue, ACounterIsNotHeldForTheRestOfATransaction) {
    Transaction batch(*one);
    const qint64 first = one->NextAlertCode();
    ASSERT_GT(first, 0);
    const qint64 second = two->NextAlertCode();
    EXPECT_GT(second, first);
    batch.Rollback();
    // Drawn numbers stay used.
    EXPECT_GT(one->NextAlertCode(), second);
}

// Two servers draw a random code at the same moment: the code one of them holds in its open
// transaction, whose rows the other cannot see yet, is never the other's.
TEST_F(SharedQueue, ARandomCodeOneServerHoldsIsNeverTheOthers) {
    ASSERT_NO_THROW(one->ExecuteSql(
        QStringLiteral("insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,usr_lvl) "
                       "select c,0,0,'X',1 from generate_series(1000,9999) c "
                       "where c not in (4321,8765)")));
    Transaction first(*one);
    const qint64 held = One().NewResponseCode();
    ASSERT_TRUE(held == 4321 || held == 8765) << held;
    // The other code begins to wait: only the held one is free in the tables.
    ASSERT_NO_THROW(two->ExecuteSql(
        QStringLiteral("insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,usr_lvl) "
                       "values (?,0,0,'X',1)"),
        {held == 4321 ? 8765 : 4321}));
    {
        Transaction second(*two);
        EXPECT_THROW(Two().NewResponseCode(), DataError);
    }
    // Once the first has ended without using it, it is the other's.
    first.Rollback();
    Transaction again(*two);
    EXPECT_EQ(Two().NewResponseCode(), held);
}

TEST_F(SharedQueue, EachReplyIsTakenOnceAndARollbackPutsItBack) {
    for (const char* from : {"+441", "+442"})
        ASSERT_NO_THROW(one->ExecuteSql(QStringLiteral("insert into tbinqueue (msgcode,msgfrom,"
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
    ASSERT_NO_THROW(second.Commit());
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
        return !records->Eof() ? records->Text(QStringLiteral("v")) : QString();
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
    ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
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
              Value(QStringLiteral("select srv_id as v from tbservers where srv_id like '%:%1/%'")
                        .arg(b.setup->Port())));
    // A server that stops cleanly is no longer counted; the other takes the lead.
    b.server.Stop();
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbservers where srv_id like '%:%1/%'")
                        .arg(b.setup->Port())),
              "0");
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
    a.server.KillHard();
    b.modem.Send("silent off");
    ASSERT_TRUE(b.Ready(30000));

    const auto sent = [&] { return b.Sms(QStringLiteral("..Pump")) == 1; };
    // Not before the killed server's last heartbeat is the claim time old on the database's
    // clock (a second's margin for its rounding)...
    const qint64 sinceBeat =
        Value(QStringLiteral("select extract(epoch from clock_timestamp())::bigint - srv_beat "
                             "as v from tbservers where srv_id like '%:%1/%'")
                  .arg(a.setup->Port()))
            .toLongLong();
    const qint64 untilExpiry = (kClaimSeconds - 1 - sinceBeat) * 1000;
    if (untilExpiry > 0) {
        EXPECT_FALSE(WaitUntil(sent, int(untilExpiry)));
    }
    // ...and soon after, logged as a message that may arrive twice: the first server stopped
    // in the middle of sending it.
    EXPECT_TRUE(WaitUntil(sent, 8000));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return b.server.Count([](const QString& l) {
                return l.contains(QLatin1String("may arrive twice"));
            }) == 1;
        },
        5000));
    EXPECT_EQ(a.Sms(QStringLiteral("..Pump")), 0);
}

// ---- One time for every server of a database ---------------------------------------------

// A server whose time zone is not the database's would store its times hours apart from the
// others': it refuses to start, naming both zones, and -checkconfig says the same.
TEST(OneTime, AServerInAnotherTimeZoneThanTheDatabasesRefusesToStart) {
    const std::optional<StoreOptions> pg = TestServer();
    if (!pg) GTEST_SKIP() << kNoServer;
    ScratchDatabase database(*pg);
    TempHome home(database.Options());
    ServerHome setup(home);
    const QString zone = QDateTime::currentDateTime().offsetFromUtc() == 9 * 3600
                             ? QStringLiteral("America/New_York")
                             : QStringLiteral("Asia/Tokyo");
    QProcessEnvironment env = HomeEnvironment(home.Path());
    env.insert(QStringLiteral("TZ"), zone);

    const ProgramRun check =
        RunProgram(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-checkconfig")}, env);
    EXPECT_NE(check.exitCode, 0);
    EXPECT_TRUE((check.out + check.err).contains(QStringLiteral("time zone ") + zone))
        << (check.out + check.err).toStdString();
    const ProgramRun run =
        RunProgram(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-debug")}, env);
    EXPECT_NE(run.exitCode, 0);
    const QString said = run.out + run.err;
    EXPECT_TRUE(said.contains(QStringLiteral("time zone ") + zone) &&
                said.contains(QLatin1String("is not the database server's")))
        << said.toStdString();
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
    EXPECT_NO_THROW(
        db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('X')")));
    db.reset();

    // A server that was killed leaves nothing in the way of the next one.
    first.KillHard();
    Program third{QProcess::MergedChannels};
    ASSERT_TRUE(setup.StartServer(third));
    EXPECT_TRUE(StatusSays(setup.Port(), "Initializing Modem...", 15000));
}

}  // namespace
}  // namespace kestrins::test
