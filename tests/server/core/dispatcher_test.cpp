// The dispatcher and the GSM channel against a scripted modem: order of the queue, attempts,
// parts and journal; and a modem's worker on its own thread.
#include <QFile>
#include <QTimer>

#include "../channel_host.h"
#include "alert_store.h"
#include "core_fixture.h"
#include "dispatcher.h"
#include "fake_modem.h"
#include "gsm_channel.h"
#include "modem_worker.h"
#include "pdu.h"

namespace kestrins::test {
namespace {

class DispatcherTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        GsmChannel::Setup setup;
        setup.comPort = modem.DevicePath();
        setup.handshake = QStringLiteral("0");
        channel = std::make_unique<GsmChannel>(setup, reference);
        channel->Begin(host);
        channel->Link()->State = kModemReady;
        dispatcher = std::make_unique<Dispatcher>(*channel, host.Store(), server->Metrics());
    }
    void TearDown() override {
        dispatcher.reset();
        channel->End();
        channel.reset();
        CoreTest::TearDown();
    }
    // Sends the next due message, as a modem's worker does.
    void SendNext() { dispatcher->SendNext(); }
    // Queues a message that fell due `age` seconds ago (negative: in the future).
    static void Queue(qint64 code, const QString& number, const QString& text, int priority = 5,
                      qint64 age = 10, int type = 1) {
        ASSERT_NO_THROW(ExecuteSql(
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
    TestChannelHost host;
    std::atomic<int> reference = 0;
    std::unique_ptr<GsmChannel> channel;
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(DispatcherTest, SendsTheMostUrgentDueMessageFirstAndJournalsIt) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("normal, newer"), 5, 10);
    Queue(2, QStringLiteral("+442"), QStringLiteral("urgent"), 1, 5);
    Queue(3, QStringLiteral("+443"), QStringLiteral("normal, older"), 5, 20);
    Queue(4, QStringLiteral("+444"), QStringLiteral("urgent, later"), 1, -3600);
    const QString urgentOut =
        Value(QStringLiteral("select msgout as v from tboutqueue where msgcode=2"));
    for (int i = 0; i < 4; ++i) SendNext();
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
        modem.ClearCommands();
        ExecuteSql(QStringLiteral("delete from tboutqueue"));
        QFile::remove(home.File(QStringLiteral("sms-out.txt")));
        Queue(++code, QStringLiteral("+447700900001"), QStringLiteral("hello"));
        SendNext();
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
        SendNext();
        const QDateTime next =
            ParseDateTime(Value(QStringLiteral("select msgout as v from tboutqueue")));
        EXPECT_NEAR(Clock::Now().secsTo(next), wait, 2);
        Clock::Advance(wait + 1);
    }
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
    // A day after the first round the message is given up.
    Clock::Advance(24 * 3600);
    SendNext();
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 0);
    const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].endsWith(QStringLiteral("hello [+CMS ERROR 331, 24 hours of tries]")))
        << journal[0].toStdString();
}

TEST_F(DispatcherTest, UnsendableRowsAreGivenUpWithoutModemTraffic) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("0102"), 5, 10, 7);
    Queue(2, QStringLiteral("call me"), QStringLiteral("bad number"), 5, 5);
    SendNext();
    SendNext();
    EXPECT_TRUE(modem.Commands().isEmpty());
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
    SendNext();
    EXPECT_EQ(Sent(), QStringList{"+447700900123 spaced"});
}

TEST_F(DispatcherTest, LongTextsGoOutInPartsAndAreJournalledOnce) {
    const QString text = QString(QStringLiteral("0123456789")).repeated(20);  // 200 septets
    Queue(1, QStringLiteral("+441"), text);
    SendNext();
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
    SendNext();
    EXPECT_EQ(modem.CountOf(QStringLiteral("AT+CMGS=")), 4);  // part 1 once, part 2 three times
    // A bare ERROR gives no reason to think the next round fails too.
    EXPECT_EQ(Value(QStringLiteral("select msgtries as v from tboutqueue")), "1");
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
}

// A channel that sends at once and runs a step of the test in the middle of each send, on the
// test's own thread: another program taking the database, the network's report on a first
// part arriving while the later parts go out.
class ScriptedChannel : public Channel {
  public:
    std::function<void(const QueuedMessage&)> duringSend = [](const QueuedMessage&) {};
    QList<int> references{11};  // what the network gives the parts of each message
    QStringList sent;           // the numbers sent to, in order
    QString Kind() const override { return QStringLiteral("sms"); }
    QString Name() const override { return QStringLiteral("test"); }
    void Begin(ChannelHost&) override {}
    void End() override {}
    bool Supervise() override { return true; }
    bool CanSendNow() const override { return true; }
    SendOutcome Send(const QueuedMessage& message) override {
        sent << message.number;
        duringSend(message);
        SendOutcome outcome;
        outcome.kind = SendOutcome::Kind::Sent;
        outcome.references = references;
        return outcome;
    }
    void IdleStep() override {}
    ModemFacts Facts() const override { return {}; }
};

// The file held by another program (a console left in an edit) while a message goes out: what
// became of it is kept and recorded once the file is free, the message is not sent again, and
// nothing else is sent before its outcome is recorded.
TEST_F(DispatcherTest, ASendWhoseOutcomeCannotBeRecordedIsKeptAndNothingElseGoesOut) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("first"), 1);
    Queue(2, QStringLiteral("+442"), QStringLiteral("second"), 5);
    // The worker's own connection waits a fifth of a second for a lock.
    const auto own = home.Open(200);
    AlertStore store(own.get());
    ScriptedChannel scripted;
    Dispatcher held(scripted, store, server->Metrics());
    const auto holder = home.Open();
    // The file is taken while the first message is being sent.
    scripted.duringSend = [&](const QueuedMessage& message) {
        if (message.code == 1) {
            ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("begin exclusive")));
        }
    };

    EXPECT_TRUE(held.SendNext());
    EXPECT_TRUE(held.HoldsUnrecordedOutcome());
    EXPECT_FALSE(held.SendNext()) << "nothing else goes out while the outcome waits";
    EXPECT_EQ(scripted.sent, QStringList{"+441"});
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
    EXPECT_TRUE(
        CapturedEvents(LogLevel::Debug)
            .join(QLatin1Char(10))
            .contains(QLatin1String("What became of message 1 to +441 cannot be recorded yet")));

    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("rollback")));
    held.SendNext();
    held.SendNext();
    EXPECT_FALSE(held.HoldsUnrecordedOutcome());
    EXPECT_EQ(scripted.sent, (QStringList{"+441", "+442"}));
    const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
    ASSERT_EQ(journal.size(), 2);
    EXPECT_TRUE(journal[0].contains(QLatin1String("..+441..first")));
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 0);
    EXPECT_EQ(Count(QStringLiteral("tbsent")), 2);
}

// A server killed in the middle of a send: after the restart the message goes out again, and
// the journal and the event log say that it may arrive twice.
TEST_F(DispatcherTest, AMessageTakenWhenTheServerStoppedIsSentAgainAndMarkedAsAPossibleDuplicate) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("first"));
    host.Store().SetServerIdentity(QStringLiteral("here:8071/dead"), 120);
    ASSERT_TRUE(host.Store().TakeNextDueMessage(Clock::Now()));
    // The restart.
    host.Store().SetServerIdentity(QStringLiteral("here:8071/new"), 120);
    server->ResetQueueStatus();
    SendNext();
    EXPECT_EQ(Sent(), QStringList{"+441 first"});
    const QStringList journal = JournalLines(QStringLiteral("sms-out.txt"));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].endsWith(QLatin1String(
        "..+441..first [possible duplicate: here:8071/dead stopped while it was sending it]")))
        << journal[0].toStdString();
    EXPECT_TRUE(CapturedEvents(LogLevel::Debug)
                    .join(QLatin1Char(10))
                    .contains(QLatin1String("Message 1 to +441 may arrive twice")));
}

TEST_F(DispatcherTest, AReportOnAFirstPartThatComesWhileTheLaterPartsGoOutIsMatched) {
    Queue(1, QStringLiteral("+441"), QStringLiteral("a long text"));
    ScriptedChannel reporting;
    reporting.references = {11, 12};
    Dispatcher parts(reporting, host.Store(), server->Metrics());
    reporting.duringSend = [&](const QueuedMessage&) {
        StatusReport failed;
        failed.messageReference = 11;
        failed.recipient = QStringLiteral("+441");
        failed.status = 0x46;  // validity period expired
        parts.ApplyStatusReport(failed);
    };
    EXPECT_TRUE(parts.SendNext());
    EXPECT_EQ(Rows(QStringLiteral("select msgpart,dlv_sts from tbsent order by msgpart"),
                   {"msgpart", "dlv_sts"}),
              (QStringList{"1|Failed", "2|Sent"}));
    EXPECT_FALSE(CapturedEvents(LogLevel::Debug)
                     .join(QLatin1Char(10))
                     .contains(QLatin1String("matched no sent message")));
}

TEST_F(DispatcherTest, ACallGoesAfterTheDueTextsAndAFailedOneNeverFailsItsLevel) {
    // A level that waits for code 4821, a text and a call for it, both due.
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl,lvl_out_date) "
                       "values (1,4821,1,1,?)"),
        {FormatDateTime(Clock::Now())}));
    const QString notified = FormatDateTime(Clock::Now());
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,msg_text,"
                       "usr_lvl,lvl_out_date) values (4821,1,1,'OPS','db1 down',1,?)"),
        {notified}));
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent,msgtype,rsp_code,"
                       "msgchannel,msgout,msgoutpri) values (7,'+447700900001','',0,4821,'call',"
                       "?,1)"),
        {FormatDateTime(Clock::Now().addSecs(-60))}));
    Queue(8, QStringLiteral("+447700900002"), QStringLiteral("hello"), 5, 10);
    modem.SetScript([](const QString& command) -> QByteArray {
        if (command.startsWith(QLatin1String("ATD"))) return "\r\n+CME ERROR: 30\r\n";
        return FakeModem::DefaultAnswer(command);
    });
    SendNext();
    EXPECT_EQ(Sent(), QStringList{"+447700900002 hello"});
    EXPECT_EQ(modem.CountOf(QStringLiteral("ATD")), 0);
    SendNext();
    EXPECT_EQ(modem.CountOf(QStringLiteral("ATD+447700900001;")), 1);
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue")), QStringLiteral("0"));
    EXPECT_EQ(Value(QStringLiteral("select call_outcome || ' ' || call_reason as v from tbcall")),
              QStringLiteral("failed +CME ERROR 30"));
    EXPECT_EQ(Value(QStringLiteral("select coalesce(lvl_sts,'waiting') as v from tbalertlvl")),
              QStringLiteral("waiting"));
    EXPECT_EQ(Value(QStringLiteral("select lvl_out_date as v from tbalertnew")), notified);
    // Nothing of it in the journal of texts, nor among the texts given up.
    EXPECT_EQ(JournalLines(QStringLiteral("sms-out.txt")).size(), 1);
    EXPECT_EQ(server->Metrics().failed.load(), 0);
    EXPECT_EQ(server->Metrics().calls[4].load(), 1);
}

TEST_F(DispatcherTest, AModemThatMayNotCallLeavesTheCallsToOthers) {
    dispatcher.reset();
    channel->End();
    GsmChannel::Setup setup;
    setup.comPort = modem.DevicePath();
    setup.handshake = QStringLiteral("0");
    setup.calls = false;
    channel = std::make_unique<GsmChannel>(setup, reference);
    channel->Begin(host);
    channel->Link()->State = kModemReady;
    dispatcher = std::make_unique<Dispatcher>(*channel, host.Store(), server->Metrics());
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent,msgtype,rsp_code,"
                       "msgchannel,msgout,msgoutpri) values (7,'+447700900001','',0,4821,'call',"
                       "?,1)"),
        {FormatDateTime(Clock::Now().addSecs(-60))}));
    EXPECT_FALSE(dispatcher->SendNext());
    EXPECT_EQ(modem.CountOf(QStringLiteral("ATD")), 0);
    EXPECT_EQ(Value(QStringLiteral("select coalesce(msgstatus,'free') as v from tboutqueue")),
              QStringLiteral("free"));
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

// The rules for a modem command's wait.
class ModemWaitTest : public DispatcherTest {};

#ifdef QT_NO_DEBUG
// (A debug build stops at the assertion instead.)
TEST_F(ModemWaitTest, AModemCommandInsideATransactionIsRefusedAndLogged) {
    channel->Link()->GuardTransactionsOf(&Store());
    ASSERT_NO_THROW(BeginTrans());
    EXPECT_FALSE(channel->Link()->SendModemCommand(QStringLiteral("AT\r"), 2));
    Rollback();
    EXPECT_EQ(modem.Commands(), QStringList());
    ASSERT_EQ(CapturedEvents().size(), 1);
    EXPECT_TRUE(CapturedEvents().first().startsWith(
        QStringLiteral("Modem command refused inside a database transaction")));
    EXPECT_TRUE(channel->Link()->SendModemCommand(QStringLiteral("AT\r"), 2));
}
#endif

TEST_F(ModemWaitTest, AStopFlagEndsAWaitAndTheMessageWaitsUntouched) {
    // The modem never answers the send command: the channel waits for it until the flag.
    modem.SetScript([this](const QString& command) {
        if (!command.startsWith(QLatin1String("AT+CMGS=")))
            return FakeModem::DefaultAnswer(command);
        host.stop = true;
        return QByteArray();
    });
    Queue(1, QStringLiteral("+441"), QStringLiteral("waits"));
    SetEventLogCapture(true);
    SendNext();
    EXPECT_EQ(modem.CountOf(QStringLiteral("AT+CMGS=")), 1);
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
    // Given back, not deferred: the next start sends it at once.
    EXPECT_EQ(
        Rows(QStringLiteral("select msgtries,msgclaim from tboutqueue"), {"msgtries", "msgclaim"}),
        QStringList{"0|"});
    EXPECT_EQ(host.waitClock.load(), 0);
}

// A modem's worker on a thread of its own, with its own connection: it initialises the modem,
// sends what is due one message after the other, and looks at the queue again as soon as it
// is woken; a stop in the middle of a send ends the thread promptly and keeps the message.
class ModemWorkerTest : public CoreTest {
  protected:
    std::unique_ptr<ModemWorker> Start() {
        GsmChannel::Setup modemSetup;
        modemSetup.comPort = modem.DevicePath();
        modemSetup.handshake = QStringLiteral("0");
        ChannelWorker::Setup setup;
        setup.store.path = home.DbPath();
        setup.serverId = QStringLiteral("test");
        auto worker = std::make_unique<ModemWorker>(modemSetup, setup, server->Metrics(), reference,
                                                    [this] { ++repliesStored; });
        worker->Start();
        return worker;
    }
    FakeModem modem;
    std::atomic<int> reference = 0;
    std::atomic<int> repliesStored = 0;
};

TEST_F(ModemWorkerTest, SendsEveryDueMessageInTurnAndAWokenOneAtOnce) {
    AlertStore store;
    for (int i = 1; i <= 3; ++i)
        ASSERT_NO_THROW(
            store.QueueMessage(QStringLiteral("+44%1").arg(i), QStringLiteral("m%1").arg(i)));
    auto worker = Start();
    ASSERT_TRUE(WaitUntil([&] { return modem.Pdus().size() == 3; }, 20000));
    EXPECT_TRUE(worker->Works());
    EXPECT_TRUE(worker->Facts().ready);
    ASSERT_TRUE(WaitUntil([&] { return Count(QStringLiteral("tboutqueue")) == 0; }));

    // Idle now: a message committed and announced goes out without waiting for a tick.
    ASSERT_NO_THROW(store.QueueMessage(QStringLiteral("+444"), QStringLiteral("m4")));
    worker->Wake();
    ASSERT_TRUE(WaitUntil([&] { return modem.Pdus().size() == 4; }, 20000));
    // Journalled once the modem's final answer has come.
    EXPECT_TRUE(WaitUntil([&] { return JournalLines(QStringLiteral("sms-out.txt")).size() == 4; }));
}

TEST_F(ModemWorkerTest, AStopDuringASendEndsTheThreadAndKeepsTheMessage) {
    std::atomic<bool> asked = false;
    modem.SetScript([&](const QString& command) {
        if (!command.startsWith(QLatin1String("AT+CMGS=")))
            return FakeModem::DefaultAnswer(command);
        asked = true;
        return QByteArray();  // never answered
    });
    AlertStore store;
    ASSERT_NO_THROW(store.QueueMessage(QStringLiteral("+441"), QStringLiteral("waits")));
    auto worker = Start();
    ASSERT_TRUE(WaitUntil([&] { return asked.load(); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return worker->Waiting().count() > 0; }));
    worker->Stop();
    EXPECT_EQ(worker->Waiting().count(), 0);
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-out.txt")).isEmpty());
    EXPECT_EQ(
        Rows(QStringLiteral("select msgtries,msgclaim from tboutqueue"), {"msgtries", "msgclaim"}),
        QStringList{"0|"});
}

// With several modems, what one modem reports or receives is kept apart from the others: a
// status report names a reference of its own modem's network, and the parts of two messages
// from one sender that two modems receive at once are joined per modem.
TEST_F(CoreTest, ReportsAndPartsAreMatchedPerModem) {
    AlertStore store;
    QueuedMessage sent;
    sent.code = 1;
    sent.number = QStringLiteral("+447700900001");
    store.RecordSentParts(sent, {7}, QStringLiteral("/dev/modemA"));
    StatusReport failed;
    failed.messageReference = 7;
    failed.recipient = sent.number;
    failed.status = 0x46;
    EXPECT_FALSE(store.ApplyStatusReport(failed, QStringLiteral("/dev/modemB")).matched);
    const DeliveryUpdate update = store.ApplyStatusReport(failed, QStringLiteral("/dev/modemA"));
    EXPECT_TRUE(update.matched);
    EXPECT_EQ(update.outcome, DeliveryOutcome::Failed);

    const auto part = [](const QString& data, const char* number) {
        DeliverMessage m;
        m.sender = QStringLiteral("+447700900555");
        m.userData = data;
        m.msgtype = 2;
        m.partNumber = QLatin1String(number);
        m.partCount = QStringLiteral("02");
        return m;
    };
    EXPECT_FALSE(store.StoreReceivedPart(part(QStringLiteral("A1"), "01"), QStringLiteral("a")));
    EXPECT_FALSE(store.StoreReceivedPart(part(QStringLiteral("B1"), "01"), QStringLiteral("b")));
    EXPECT_TRUE(store.StoreReceivedPart(part(QStringLiteral("A2"), "02"), QStringLiteral("a")));
    EXPECT_TRUE(store.StoreReceivedPart(part(QStringLiteral("B2"), "02"), QStringLiteral("b")));
    EXPECT_EQ(
        Rows(QStringLiteral("select msgcontent from tbinqueue order by msgcode"), {"msgcontent"}),
        (QStringList{QStringLiteral("A1A2"), QStringLiteral("B1B2")}));
    EXPECT_EQ(Count(QStringLiteral("tbintemp")), 0);
}

// Several modems of one server on the file: each takes a message of its own, on a connection
// of its own, and a message put back for a later try is free for any of them.
TEST_F(CoreTest, ModemsOnTheFileTakeEachMessageOnceWithAClaim) {
    StoreOptions options;
    options.path = home.DbPath();
    auto second = DataStore::Open(options);
    AlertStore one;  // the server's own connection
    AlertStore two(second.get());
    for (AlertStore* store : {&one, &two})
        store->SetServerIdentity(QStringLiteral("here:8071"), 120);
    ASSERT_NO_THROW(one.QueueMessage(QStringLiteral("+441"), QStringLiteral("first")));
    ASSERT_NO_THROW(one.QueueMessage(QStringLiteral("+442"), QStringLiteral("second")));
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

// One group's flood cannot hold back another group's first page: at the same priority the
// groups take turns, and each group's own messages keep their order.
TEST_F(CoreTest, GroupsTakeTurnsInTheQueue) {
    AlertStore store;
    store.SetServerIdentity(QStringLiteral("here:8071"), 120);
    for (int i = 1; i <= 30; ++i)
        ASSERT_NO_THROW(store.QueueMessage(
            QStringLiteral("+441"), QStringLiteral("noise %1").arg(i), 0, QStringLiteral("NOISE")));
    ASSERT_NO_THROW(store.QueueMessage(QStringLiteral("+442"), QStringLiteral("boiler"), 0,
                                       QStringLiteral("OPS")));
    ASSERT_NO_THROW(store.QueueMessage(QStringLiteral("+442"), QStringLiteral("pump"), 0,
                                       QStringLiteral("OPS")));
    const QDateTime now = Clock::Now().addSecs(5);
    QStringList order;
    for (int i = 0; i < 5; ++i) {
        const auto next = store.TakeNextDueMessage(now);
        ASSERT_TRUE(next);
        order << DecodeStoredText(next->type, next->content);
        store.RemoveQueuedMessage(next->code);
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("noise 1"), QStringLiteral("boiler"),
                                  QStringLiteral("noise 2"), QStringLiteral("pump"),
                                  QStringLiteral("noise 3")}));
    ASSERT_NO_THROW(store.QueueMessage(QStringLiteral("+443"), QStringLiteral("late"), 0,
                                       QStringLiteral("DB")));
    order.clear();
    for (int i = 0; i < 2; ++i) {
        const auto next = store.TakeNextDueMessage(now);
        ASSERT_TRUE(next);
        order << DecodeStoredText(next->type, next->content);
        store.RemoveQueuedMessage(next->code);
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("noise 4"), QStringLiteral("late")}));
}

}  // namespace
}  // namespace kestrins::test
