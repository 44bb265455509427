// The server under faults, through the real programs: a modem that vanishes and comes back,
// a database held by another program, a kill -9 in the middle of a burst, and garbage on the
// TCP port and on the serial line.
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"
#include "fault_fixture.h"

namespace kestrins::test {
namespace {

QString SmsOf(const QString& message) {
    return QStringLiteral("..") + message;
}

// ---- The modem vanishes and comes back ------------------------------------------------

enum class Vanish { Hangup, Killed };

class ModemVanishes : public FaultTest, public ::testing::WithParamInterface<Vanish> {};

TEST_P(ModemVanishes, MessagesQueuedMeanwhileGoOutOnceItIsBack) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(Alert(QStringLiteral("Before")).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil([&] { return modem->CountEndingWith(SmsOf("Before")) == 1; }, 20000));
    // The modem prints the SMS before the server has its OK: wait until the row is gone, so
    // that the modem does not vanish in the middle of this send.
    ASSERT_TRUE(QueueDrains(10000));

    if (GetParam() == Vanish::Hangup) {
        modem->Send("hangup");
    } else {
        // Killed, the simulator leaves its link behind; the link goes as an unplugged
        // modem's device does, or it could name the next test's pseudo-terminal.
        modem->KillHard();
        QFile::remove(setup.Link());
    }
    // Alerts keep being accepted while the modem is away, and several ticks pass in which
    // the dispatcher finds the line gone.
    for (const char* text : {"During 1", "During 2", "During 3"})
        ASSERT_TRUE(Alert(QLatin1String(text)).contains("<Code>0</Code>"));
    WaitUntil([] { return false; }, 4000);
    EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tboutqueue")), 3);

    // Plugged back in on the same path: the server opens the line again by itself.
    if (GetParam() == Vanish::Hangup) {
        modem->Send("reopen");
    } else {
        ASSERT_NO_FATAL_FAILURE(StartModem());
    }
    for (const char* text : {"During 1", "During 2", "During 3"})
        EXPECT_TRUE(WaitUntil(
            [&] { return modem->CountEndingWith(SmsOf(QLatin1String(text))) == 1; }, 60000))
            << text;
    EXPECT_TRUE(QueueDrains(10000));
    EXPECT_TRUE(ServerSays("Waiting For Alert...", 20000));
    EXPECT_EQ(server->process.state(), QProcess::Running);
    // Nothing was given up, nothing went out twice.
    const QString journal = QString::fromUtf8(home.ReadFile(QStringLiteral("sms-out.txt")));
    EXPECT_FALSE(journal.contains(QLatin1String("ER.."))) << journal.toStdString();
    WaitUntil([] { return false; }, 2000);
    for (const char* text : {"During 1", "During 2", "During 3"})
        EXPECT_EQ(modem->CountEndingWith(SmsOf(QLatin1String(text))), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Faults, ModemVanishes, ::testing::Values(Vanish::Hangup, Vanish::Killed),
                         [](const auto& info) {
                             return info.param == Vanish::Hangup ? "PseudoTerminalClosed"
                                                                 : "SimulatorKilled";
                         });

// ---- Another program holds a write transaction -------------------------------------------

class DatabaseHeld : public FaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(DatabaseHeld, AlertsAreAnsweredAndWrittenWholeOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const int holdMs = GetParam();

    std::vector<QString> answers(3);
    std::vector<std::thread> clients;
    {
        auto console = home.Open();
        ASSERT_NO_THROW(console->BeginTrans());
        ASSERT_NO_THROW(console->ExecuteSql(
            QStringLiteral("update tbalertusr set usr_mobile=usr_mobile where usr_lvl=1")));
        for (int i = 0; i < 3; ++i)
            clients.emplace_back([&, i] {
                answers[size_t(i)] = QString::fromUtf8(
                    Exchange(port, AlertRequest(QStringLiteral("Held %1").arg(i)), 40000));
            });
        WaitUntil([] { return false; }, holdMs);
        console->Rollback();
    }
    for (auto& c : clients) c.join();

    int accepted = 0;
    for (int i = 0; i < 3; ++i) {
        const QString& answer = answers[size_t(i)];
        const bool ok = answer.contains(QLatin1String("<Code>0</Code>"));
        // Either OK or a clear error: never silence.
        EXPECT_TRUE(ok || answer.contains(QLatin1String("<Code>-1</Code>")))
            << answer.toStdString();
        EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tbalert where msg_text=?"),
                        {QStringLiteral("Held %1").arg(i)}),
                  ok ? 1 : 0)
            << answer.toStdString();
        if (ok) {
            ++accepted;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return modem->CountEndingWith(SmsOf(QStringLiteral("Held %1").arg(i))) == 1;
                },
                20000));
        }
    }
    // A hold shorter than the store's busy time-out only delays the answers.
    if (holdMs < 5000) {
        EXPECT_EQ(accepted, 3);
    }
    ExpectNoPartialAlerts();
    EXPECT_TRUE(ServerSays("Waiting For Alert...", 10000));
    EXPECT_TRUE(Alert(QStringLiteral("After")).contains("<Code>0</Code>"));
}

INSTANTIATE_TEST_SUITE_P(Faults, DatabaseHeld, ::testing::Values(3000, 8000), [](const auto& info) {
    return "For" + std::to_string(info.param) + "ms";
});

// Another program holds the database for 30 s with an exclusive lock: the server keeps
// answering status requests, and each alert sent meanwhile is answered within 10 s, either
// OK and stored or "Database Busy" and never stored, also once the lock is gone.
TEST_F(FaultTest, AnExclusiveLockForThirtySecondsLeavesTheServerAnswering) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    auto holder = home.Open();
    // A message falls due while the lock is held: the dispatcher must not wait for it either.
    const QString due = QStringLiteral("Due while locked");
    QString ucs2;
    for (const QChar c : due)
        ucs2 += QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    ASSERT_NO_THROW(holder->ExecuteSql(
        QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent,msgtype,msgout,"
                       "msgoutpri) values (900000001,'+447700900123',?,5,?,5)"),
        {ucs2.toUpper(), FormatDateTime(Clock::Now().addSecs(2))}));
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("begin exclusive")));
    const auto locked = std::chrono::steady_clock::now();
    struct Sent {
        QString text;
        QString answer;
        qint64 ms = 0;
    };
    std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<std::thread> clients;
    qint64 slowestStatus = 0;
    for (int second = 0; second < 30; ++second) {
        if (second % 3 == 0)
            clients.emplace_back([&, second] {
                const QString text = QStringLiteral("Locked %1").arg(second);
                QElapsedTimer took;
                took.start();
                const QString answer = QString::fromUtf8(Exchange(port, AlertRequest(text), 15000));
                std::lock_guard lock(mutex);
                sent.push_back({text, answer, took.elapsed()});
            });
        QElapsedTimer took;
        took.start();
        EXPECT_TRUE(Status().contains(QLatin1String("Waiting For Alert...")));
        slowestStatus = std::max(slowestStatus, took.elapsed());
        std::this_thread::sleep_until(locked + std::chrono::seconds(second + 1));
    }
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("rollback")));
    holder.reset();
    for (auto& c : clients) c.join();
    // On a loaded machine a turn of the event loop may take a while; a server that waits
    // for the lock takes seconds.
    EXPECT_LT(slowestStatus, 1000);
    WaitUntil([] { return false; }, 2000);
    ASSERT_EQ(sent.size(), 10u);
    for (const Sent& s : sent) {
        SCOPED_TRACE(s.text.toStdString() + ": " + s.answer.toStdString());
        EXPECT_LT(s.ms, 10000);
        const bool ok = s.answer.contains(QLatin1String("<Code>0</Code>"));
        EXPECT_TRUE(ok || s.answer.contains(QLatin1String("Database Busy")));
        EXPECT_EQ(
            Count(QStringLiteral("select count(*) as v from tbalert where msg_text=?"), {s.text}),
            ok ? 1 : 0);
    }
    EXPECT_TRUE(Alert(QStringLiteral("After")).contains("<Code>0</Code>"));
    // The message that fell due meanwhile goes out once the database is free.
    EXPECT_TRUE(WaitUntil([&] { return modem->CountEndingWith(due) == 1; }, 20000));
}

// ---- kill -9 in the middle of a burst ----------------------------------------------------

TEST_F(FaultTest, KilledInABurstEveryAcceptedAlertIsKeptAndSentOnce) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(Alert(QStringLiteral("Warm")).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil([&] { return modem->CountEndingWith(SmsOf("Warm")) == 1; }, 20000));
    ASSERT_TRUE(QueueDrains(10000));

    // The modem stops answering, so that no message is half-way out when the server dies:
    // a send that the modem took but the server never saw confirmed would go out again.
    modem->Send("silent on");
    constexpr int kClients = 10, kEach = 20;
    std::mutex mutex;
    QStringList accepted;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                const QString text = QStringLiteral("Burst %1-%2").arg(c).arg(i);
                const QByteArray answer = Exchange(port, AlertRequest(text), 5000);
                if (answer.contains("<Code>0</Code>")) {
                    std::lock_guard lock(mutex);
                    accepted << text;
                    ++answered;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    ASSERT_TRUE(WaitUntil([&] { return answered >= 15; }, 30000));
    server->KillHard();
    for (auto& c : clients) c.join();
    ASSERT_LT(accepted.size(), kClients * kEach) << "the burst ended before the kill";

    // Every alert that was answered OK is there, waiting, with its message queued.
    ExpectNoPartialAlerts();
    for (const QString& text : std::as_const(accepted))
        EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tbalert a join tbalertnew n "
                                       "on n.alr_code=a.alr_code where a.msg_text=?"),
                        {text}),
                  1)
            << text.toStdString();
    EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tboutqueue")),
              Count(QStringLiteral("select count(*) as v from tbalertnew")) - 1);  // Warm waits too

    modem->Send("silent off");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const int stored = Count(QStringLiteral("select count(*) as v from tbalert")) - 1;
    ASSERT_GE(stored, int(accepted.size()));
    // One message per tick: every stored alert's message goes out after the restart.
    EXPECT_TRUE(QueueDrains(stored * 1500 + 20000));
    WaitUntil([] { return false; }, 2000);
    for (const QString& text : std::as_const(accepted))
        EXPECT_EQ(modem->CountEndingWith(SmsOf(text)), 1) << text.toStdString();
    const QStringList sms = modem->lines.filter(QRegularExpression(QStringLiteral("^SMS ")));
    EXPECT_EQ(sms.size(), stored + 1) << sms.join('\n').toStdString();
    EXPECT_EQ(QSet<QString>(sms.begin(), sms.end()).size(), sms.size());
    ExpectNoPartialAlerts();
}

// A storm: clients send as fast as they are answered, so that the server stores them in
// groups; a kill -9 in the middle loses none of those answered OK, and leaves none half.
TEST_F(FaultTest, KilledInAStormNoAlertAnsweredOkIsLost) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    modem->Send("silent on");
    constexpr int kClients = 30;  // more than the slots: some wait for one
    std::atomic<bool> storming{true};
    std::mutex mutex;
    QStringList accepted;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; storming; ++i) {
                const QString text = QStringLiteral("Storm %1-%2").arg(c).arg(i);
                if (Exchange(port, AlertRequest(text), 5000).contains("<Code>0</Code>")) {
                    std::lock_guard lock(mutex);
                    accepted << text;
                    ++answered;
                }
            }
        });
    const bool enough = WaitUntil([&] { return answered >= 400; }, 60000);
    server->KillHard();
    storming = false;
    for (auto& c : clients) c.join();
    ASSERT_TRUE(enough);

    ExpectNoPartialAlerts();
    // Each alert answered OK waits with its first message queued.
    QSet<QString> stored;
    {
        auto db = home.Open();
        auto records = db->OpenRecords(
            QStringLiteral("select a.msg_text from tbalert a join tbalertnew n on "
                           "n.alr_code=a.alr_code join tboutqueue q on q.rsp_code=n.rsp_code"));
        for (; !records->Eof(); records->MoveNext())
            stored.insert(records->Text(QStringLiteral("msg_text")));
    }
    int lost = 0;
    for (const QString& text : std::as_const(accepted))
        if (!stored.contains(text) && ++lost <= 5) ADD_FAILURE() << "lost: " << text.toStdString();
    EXPECT_EQ(lost, 0) << "of " << accepted.size() << " answered OK";
}

// ---- Garbage in ------------------------------------------------------------------------

TEST_F(FaultTest, GarbageOnThePortAndTheLineLeavesTheServerAnswering) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    auto* random = QRandomGenerator::global();

    QByteArray noise(256 * 1024, '\0');
    random->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    const QByteArray tcpInputs[] = {
        noise,
        QByteArray(200 * 1024, 'A'),
        QByteArray(1000, '\0'),
        "<Request><Command>Alert</Command><Group>" + QByteArray(100 * 1024, 'G') +
            "</Group><Message>x</Message></Request>",
        "<Request><Command>Alert</Command><Group>OPS</Group><Message>" +
            QByteArray(70 * 1024, 'm') + "</Message></Request>",
        "<Request><Command>" + QByteArray(5000, '<') + "</Command>",
    };
    for (const QByteArray& input : tcpInputs) {
        const QByteArray answer = Exchange(port, input, 10000);
        EXPECT_FALSE(answer.contains("<Code>0</Code>")) << answer.left(200).data();
        ASSERT_TRUE(ServerSays("Waiting For Alert...", 10000));
    }

    QByteArray rawNoise;
    for (int i = 0; i < 512; ++i)
        rawNoise +=
            QByteArray("\\x") + QByteArray::number(random->bounded(256), 16).rightJustified(2, '0');
    const QByteArray lineInputs[] = {
        "raw " + rawNoise,
        "raw " + QByteArray(80 * 1024, 'Z'),
        "raw \\r\\n+CMT: ,5\\r\\nNOT A PDU\\r\\n",
        "raw \\r\\n+CMT: ,24\\r\\n07914477581006F5040B917477009021F3000052213141\\r\\n",
        "raw \\r\\nOK\\r\\n\\r\\n> \\r\\nERROR\\r\\n+CMS ERROR: 500\\r\\n",
        "deliver-pdu 00",
        "deliver-pdu 07911326040000F0040B911346610089F600002080629173140850FFFF",
        "deliver-pdu 0004039121430000522131410000400AE832",
    };
    for (const QByteArray& line : lineInputs) {
        modem->Send(line);
        WaitUntil([] { return false; }, 300);
        EXPECT_FALSE(Status().isEmpty()) << line.left(60).data();
    }
    EXPECT_TRUE(ServerSays("Waiting For Alert...", 30000));
    ASSERT_TRUE(Alert(QStringLiteral("Still here")).contains("<Code>0</Code>"));
    EXPECT_TRUE(WaitUntil([&] { return modem->CountEndingWith(SmsOf("Still here")) == 1; }, 40000));
    EXPECT_EQ(server->process.state(), QProcess::Running);
    EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tbalert")), 1);
}

}  // namespace
}  // namespace kestrins::test
