// The dispatcher against a scripted modem: order of the queue, attempts, parts and journal.
#include <QFile>
#include <QTimer>

#include "alert_store.h"
#include "core_fixture.h"
#include "fake_modem.h"
#include "pdu.h"

namespace kestrins::test {
namespace {

class DispatcherTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        server->ComPortSetting = modem.DevicePath();
        server->HandshakeSetting = QStringLiteral("0");
        server->OpenSerialPort();
    }
    void TearDown() override {
        server->CloseSerialPort();
        CoreTest::TearDown();
    }
    // Queues a message that fell due `age` seconds ago (negative: in the future).
    static void Queue(qint64 code, const QString& number, const QString& text, int priority = 5,
                      qint64 age = 10, int type = 1) {
        ASSERT_TRUE(ExecuteSql(
            QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent,msgtype,msgout,"
                           "msgoutpri) values (?,?,?,?,?,?)"),
            {code, number, type == 1 ? PackSeptets(text) : text, type,
             FormatDateTime(Clock::Now().addSecs(-age)), priority}));
    }
    // Destination and text of every PDU the modem received.
    QStringList Sent() const {
        QStringList sent;
        for (const QString& pdu : modem.Pdus()) {
            const SubmitDecodeResult r = DecodeSubmitPdu(pdu);
            sent << (r.message ? r.message->destination + ' ' + r.message->text
                               : QStringLiteral("<bad PDU: ") + r.error + '>');
        }
        return sent;
    }

    FakeModem modem;
};

TEST_F(DispatcherTest, SendsTheMostUrgentDueMessageFirstAndJournalsIt) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("normal, newer"), 5, 10);
    Queue(2, QStringLiteral("+442"), QStringLiteral("urgent"), 1, 5);
    Queue(3, QStringLiteral("+443"), QStringLiteral("normal, older"), 5, 20);
    Queue(4, QStringLiteral("+444"), QStringLiteral("urgent, later"), 1, -3600);
    const QString urgentOut =
        Value(QStringLiteral("select msgout as v from tboutqueue where msgcode=2"));
    for (int i = 0; i < 4; ++i) server->DispatchNextMessage();
    EXPECT_EQ(Sent(), (QStringList{"+442 urgent", "+443 normal, older", "+441 normal, newer"}));
    EXPECT_EQ(modem.CountOf(QStringLiteral("AT+CMGS=")), 3);
    EXPECT_EQ(Rows(QStringLiteral("select msgcode from tboutqueue"), {"msgcode"}),
              QStringList{"4"});

    const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
    ASSERT_EQ(journal.size(), 3);
    EXPECT_TRUE(journal[0].endsWith(QStringLiteral(" - OK..") + urgentOut +
                                    QStringLiteral("..+442..urgent")))
        << journal[0].toStdString();
}

TEST_F(DispatcherTest, APermanentRefusalGivesUpAtOnceAndATemporaryOneTriesAgainLater) {
    const struct {
        const char* answer;
        int attempts;
        bool givenUp;
        const char* reason;
    } cases[] = {
        {"\r\n+CMS ERROR: 28\r\n", 1, true, "+CMS ERROR 28"},     // unidentified subscriber
        {"\r\n+CMS ERROR: 305\r\n", 1, true, "+CMS ERROR 305"},   // invalid PDU parameter
        {"\r\n+CMS ERROR: 331\r\n", 3, false, "+CMS ERROR 331"},  // no network service
        {"\r\n+CMS ERROR: 500\r\n", 3, false, "+CMS ERROR 500"},  // unknown: may pass
        {"\r\nERROR\r\n", 3, false, "ERROR"},
    };
    qint64 code = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const QByteArray answer = c.answer;
        modem.SetScript([answer](const QString& command) -> QByteArray {
            if (command.startsWith(QLatin1String("AT+CMGS="))) return answer;
            return FakeModem::DefaultAnswer(command);
        });
        modem.commands.clear();
        ExecuteSql(QStringLiteral("delete from tboutqueue"));
        QFile::remove(home.File(QStringLiteral("sms-out.txt")));
        Queue(++code, QStringLiteral("+447700900001"), QStringLiteral("hello"));
        server->DispatchNextMessage();
        EXPECT_EQ(modem.CountOf(QStringLiteral("AT+CMGS=")), c.attempts);
        const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
        if (c.givenUp) {
            EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 0);
            ASSERT_EQ(journal.size(), 1);
            EXPECT_TRUE(journal[0].contains(QStringLiteral(" - ER..")));
            EXPECT_TRUE(journal[0].endsWith(QStringLiteral("..+447700900001..hello [") +
                                            QLatin1String(c.reason) + QLatin1Char(']')))
                << journal[0].toStdString();
        } else {
            // Kept, with its reason, for a try 30 s from now; nothing journalled yet.
            EXPECT_TRUE(journal.isEmpty());
            EXPECT_EQ(Rows(QStringLiteral("select msgtries,msgreason from tboutqueue"),
                           {"msgtries", "msgreason"}),
                      QStringList{QStringLiteral("1|") + QLatin1String(c.reason)});
            const QDateTime next =
                ParseDateTime(Value(QStringLiteral("select msgout as v from tboutqueue")));
            EXPECT_NEAR(Clock::Now().secsTo(next), 30, 2);
        }
    }
}

TEST_F(DispatcherTest, TemporaryFailuresBackOffAndGiveUpAfterADay) {
    modem.SetScript([](const QString& command) -> QByteArray {
        if (command.startsWith(QLatin1String("AT+CMGS="))) return "\r\n+CMS ERROR: 331\r\n";
        return FakeModem::DefaultAnswer(command);
    });
    Queue(1, QStringLiteral("+447700900001"), QStringLiteral("hello"));
    // Each round waits twice as long as the one before, never more than ten minutes.
    for (const int wait : {30, 60, 120, 240, 480, 600, 600}) {
        server->DispatchNextMessage();
        const QDateTime next =
            ParseDateTime(Value(QStringLiteral("select msgout as v from tboutqueue")));
        EXPECT_NEAR(Clock::Now().secsTo(next), wait, 2);
        Clock::Advance(wait + 1);
    }
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
    // A day after the first round the message is given up.
    Clock::Advance(24 * 3600);
    server->DispatchNextMessage();
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 0);
    const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].endsWith(QStringLiteral("hello [+CMS ERROR 331, 24 hours of tries]")))
        << journal[0].toStdString();
}

TEST_F(DispatcherTest, UnsendableRowsAreGivenUpWithoutModemTraffic) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("0102"), 5, 10, 7);
    Queue(2, QStringLiteral("call me"), QStringLiteral("bad number"), 5, 5);
    server->DispatchNextMessage();
    server->DispatchNextMessage();
    EXPECT_TRUE(modem.commands.isEmpty());
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 0);
    const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
    ASSERT_EQ(journal.size(), 2);
    EXPECT_TRUE(journal[0].contains(QStringLiteral(" - ER..")));
    EXPECT_TRUE(journal[0].contains(QStringLiteral("..+441..[Unknown Message Format]")));
    EXPECT_TRUE(journal[0].endsWith(QStringLiteral("[Message type 7 cannot be sent]")));
    EXPECT_TRUE(journal[1].contains(QStringLiteral("..call me..bad number [")));
}

TEST_F(DispatcherTest, NumbersWithBlanksAreSentWithoutThem) {
    Queue(1, QStringLiteral("+44 7700 900123"), QStringLiteral("spaced"));
    server->DispatchNextMessage();
    EXPECT_EQ(Sent(), QStringList{"+447700900123 spaced"});
}

TEST_F(DispatcherTest, LongTextsGoOutInPartsAndAreJournalledOnce) {
    const QString text = QString(QStringLiteral("0123456789")).repeated(20);  // 200 septets
    Queue(1, QStringLiteral("+441"), text);
    server->DispatchNextMessage();
    EXPECT_EQ(modem.CountOf(QStringLiteral("AT+CMGS=")), 2);
    QString joined;
    for (const QString& pdu : modem.Pdus()) {
        const auto r = DecodeSubmitPdu(pdu);
        ASSERT_TRUE(r.message.has_value()) << r.error.toStdString();
        EXPECT_EQ(r.message->concatCount, 2);
        joined += r.message->text;
    }
    EXPECT_EQ(joined, text);
    const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].contains(QStringLiteral(" - OK..")));
    EXPECT_TRUE(journal[0].endsWith(text));
}

TEST_F(DispatcherTest, APartThatFailsThreeTimesKeepsTheMessageForTheNextRound) {
    int pdus = 0;
    modem.SetScript([&pdus](const QString& command) -> QByteArray {
        if (!command.startsWith(QLatin1String("AT")) && ++pdus > 1) return "\r\nERROR\r\n";
        return FakeModem::DefaultAnswer(command);
    });
    Queue(1, QStringLiteral("+441"), QString(QStringLiteral("x")).repeated(400));  // three parts
    server->DispatchNextMessage();
    EXPECT_EQ(modem.CountOf(QStringLiteral("AT+CMGS=")), 4);  // part 1 once, part 2 three times
    // A bare ERROR gives no reason to think the next round fails too.
    EXPECT_EQ(Value(QStringLiteral("select msgtries as v from tboutqueue")), "1");
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
}

TEST_F(DispatcherTest, RunsAHundredTimesThenOnlyReschedules) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("later"), 5, -120);
    server->OutgoingPending = true;
    server->DispatchCount = 100;
    server->DispatchStep();  // the hundredth run: nothing is due
    EXPECT_EQ(server->DispatchCount, 101);

    Queue(2, QStringLiteral("+442"), QStringLiteral("due"), 5, 10);
    server->DispatchStep();  // the next tick re-schedules instead of sending
    EXPECT_TRUE(modem.commands.isEmpty());
    EXPECT_EQ(server->DispatchCount, 1);
    EXPECT_FALSE(server->OutgoingPending);
    EXPECT_EQ(FormatDateTime(server->NextSendTime), FormatDateTime(Clock::Now().addSecs(-10)));

    server->DispatchStep();  // the earliest message lies in the past: it goes out
    EXPECT_EQ(Sent(), QStringList{"+442 due"});

    // With only a future message left the dispatcher sleeps until it falls due.
    server->DispatchCount = 101;
    server->DispatchStep();
    const QDateTime wake = server->NextSendTime;
    EXPECT_GT(wake, Clock::Now());
    server->DispatchStep();
    EXPECT_EQ(server->DispatchCount, 1);
    Clock::Advance(121);
    server->DispatchStep();
    EXPECT_EQ(Sent(), (QStringList{"+442 due", "+441 later"}));

    ASSERT_EQ(Count(QStringLiteral("tboutqueue")), 0);
    server->DispatchCount = 101;
    server->DispatchStep();
    EXPECT_GT(server->NextSendTime, Clock::Now().addSecs(86390));
}

TEST_F(DispatcherTest, StartUpMarksEveryQueuedRowPending) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("a"));
    Queue(2, QStringLiteral("+442"), QStringLiteral("b"));
    server->ResetQueueStatus();
    EXPECT_EQ(Value(QStringLiteral("select group_concat(status) as v from tboutqueue")),
              QStringLiteral("P,P"));
}

}  // namespace
}  // namespace kestrins::test

namespace kestrins::test {
namespace {

// The rules for code that runs while a modem command waits.
class ModemWaitTest : public DispatcherTest {};

TEST_F(ModemWaitTest, AStopDuringASendEndsTheWaitAndKeepsTheMessage) {
    // The modem never answers the send command: the dispatcher waits for it.
    modem.SetScript([](const QString& command) {
        return command.startsWith(QLatin1String("AT+CMGS=")) ? QByteArray()
                                                             : FakeModem::DefaultAnswer(command);
    });
    Queue(1, QStringLiteral("+441"), QStringLiteral("waits"));
    bool storeOpenDuringStop = false;
    QTimer::singleShot(200, [&] {
        server->NTService1_Stop();
        storeOpenDuringStop = DataStoreIsOpen();
    });
    SetEventLogCapture(true);
    server->timAlert_Timer();

    EXPECT_TRUE(server->Stopping());
    // The store stayed open until the tick that waited had finished, then was released.
    EXPECT_TRUE(storeOpenDuringStop);
    EXPECT_FALSE(DataStoreIsOpen());
    EXPECT_FALSE(server->timAlert.isActive());
    EXPECT_EQ(CapturedEvents(), QStringList());
    EXPECT_EQ(modem.CountOf(QStringLiteral("AT+CMGS=")), 1);
    // Nothing was journalled: the message is still queued for the next start.
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
    StoreOptions options;
    options.path = home.DbPath();
    OpenDataStore(options);
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 1);
}

#ifdef QT_NO_DEBUG
// (A debug build stops at the assertion instead.)
TEST_F(ModemWaitTest, AModemCommandInsideATransactionIsRefusedAndLogged) {
    ASSERT_TRUE(BeginTrans());
    EXPECT_FALSE(server->SendModemCommand(QStringLiteral("AT\r"), 2));
    Rollback();
    EXPECT_EQ(modem.commands, QStringList());
    ASSERT_EQ(CapturedEvents().size(), 1);
    EXPECT_TRUE(CapturedEvents().first().startsWith(
        QStringLiteral("Modem command refused inside a database transaction")));
    EXPECT_TRUE(server->SendModemCommand(QStringLiteral("AT\r"), 2));
}
#endif

// Several modems of one server on the file: each takes a message of its own, on a connection
// of its own, and a message put back for a later try is free for any of them.
TEST_F(CoreTest, ModemsOnTheFileTakeEachMessageOnceWithAClaim) {
    StoreOptions options;
    options.path = home.DbPath();
    auto second = DataStore::Open(options);
    AlertStore one;  // the server's own connection
    AlertStore two(second.get());
    for (AlertStore* store : {&one, &two}) {
        store->SetServerIdentity(QStringLiteral("here:8071"), 120);
        store->ShareQueue(true);
    }
    ASSERT_TRUE(one.QueueMessage(QStringLiteral("+441"), QStringLiteral("first")));
    ASSERT_TRUE(one.QueueMessage(QStringLiteral("+442"), QStringLiteral("second")));
    const QDateTime now = Clock::Now().addSecs(5);

    const auto a = one.TakeNextDueMessage(now);
    const auto b = two.TakeNextDueMessage(now);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->code, b->code);
    EXPECT_FALSE(one.TakeNextDueMessage(now)) << "both messages are taken";

    two.DeferMessage(*b, QStringLiteral("+CMS ERROR 38"), now);
    const auto again = one.TakeNextDueMessage(now.addSecs(60));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, b->code);

    // A restart gives every message back.
    one.ResetQueueStatus();
    EXPECT_TRUE(two.TakeNextDueMessage(now.addSecs(60)));
}

}  // namespace
}  // namespace kestrins::test
