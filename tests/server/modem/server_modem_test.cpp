// The GSM channel and its link against the modem simulator on a pseudo-terminal, with a real
// data store in a temporary home: initialisation, supervision, acknowledgements, the lost
// line, and the storing and joining of received messages. The channel runs on the test's
// thread, as it would on its worker's.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "../channel_host.h"
#include "datastore.h"
#include "eventlog.h"
#include "gsm_channel.h"
#include "modemsim_process.h"
#include "pdu.h"

using namespace kestrins;
using kestrins::test::TestChannelHost;
using kestrins::testing::ModemSimProcess;
using kestrins::testing::PumpUntil;

namespace {

// A modem that needs nothing set, with status reports off (the simulator's own default), and
// the same modem when status reports are asked for: the indication is set and stored.
const QStringList kConfiguredInit = {"ATE0V1S0=0", "AT+CPIN?", "AT+CSMS?", "AT+CNMI?", "AT+CGMI",
                                     "AT+CMGF?",   "AT+CPMS?", "AT+CREG?", "AT+CSQ"};
const QStringList kReportsInit = {"ATE0V1S0=0",        "AT+CPIN?", "AT+CSMS?", "AT+CNMI?",
                                  "AT+CNMI=2,2,0,1,0", "AT+CGMI",  "AT+CMGF?", "AT&W",
                                  "AT+CPMS?",          "AT+CREG?", "AT+CSQ"};

struct InboxRow {
    QString from;
    QString content;
    int type = 0;
    int reqtype = 0;
};

class ModemServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        qputenv("KESTRINS_HOME", m_home.path().toLocal8Bit());
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        options.create = true;
        OpenDataStore(options);
        SetEventLogCapture(true);
    }
    void TearDown() override {
        if (m_channel) m_channel->End();
        m_channel.reset();
        m_sim->Stop();
        SetEventLogCapture(false);
        CloseDataStore();
    }

    QString Link() const { return m_home.filePath(QStringLiteral("modem")); }

    // Starts the simulator and opens the channel's line to it.
    void Connect(const QStringList& options = {}, bool deliveryReports = false) {
        ASSERT_TRUE(m_sim->Start(Link(), options));
        GsmChannel::Setup setup;
        setup.comPort = Link();
        setup.handshake = QStringLiteral("0");
        setup.options.deliveryReports = deliveryReports;
        m_channel = std::make_unique<GsmChannel>(setup, m_reference);
        m_channel->Begin(m_host);
        ASSERT_TRUE(Modem().SerialPortIsOpen());
    }
    void ConnectReady() {
        Connect();
        Modem().InitialiseModem();
        ASSERT_EQ(Modem().State, 4);
        // The simulator's report of them reaches this thread's event loop afterwards.
        CommandsSeen(int(kConfiguredInit.size()));
    }
    // The channel's link; a channel with no line for tests that hand it notifications.
    ModemLink& Modem() {
        if (!m_channel) {
            m_channel = std::make_unique<GsmChannel>(GsmChannel::Setup{}, m_reference);
            m_channel->Begin(m_host);
        }
        return *m_channel->Link();
    }

    // The commands the simulator reported from line `from` on, once `count` have come.
    QStringList CommandsSeen(int count, int from = 0) {
        PumpUntil([&] { return m_sim->Commands(from).size() >= count; }, 3000);
        return m_sim->Commands(from);
    }

    // Hands a notification to the decoder as the parser would.
    void Notify(const QString& pdu) {
        Modem().Exchange().NotificationText = QStringLiteral(",0\r\n") + pdu;
        Modem().DecodeIncomingMessage();
    }

    static std::vector<InboxRow> Rows(const char* table) {
        std::vector<InboxRow> rows;
        auto r = OpenRecords(QStringLiteral("select * from %1 order by rowid").arg(table));
        for (; !r->Eof(); r->MoveNext())
            rows.push_back({r->Text("msgfrom"), r->Text("msgcontent"), r->Field("msgtype").toInt(),
                            r->Field("msgreqtype").toInt()});
        return rows;
    }

    static QString BinaryPart(const QString& reference, int count, int number,
                              const QString& payload) {
        return QStringLiteral("0B0504158100000003") + reference +
               PadLeftZeros(QString::number(count), 2) + PadLeftZeros(QString::number(number), 2) +
               payload;
    }
    static QString BinaryPdu(const QString& sender, const QString& userData) {
        return BuildDeliverPdu(sender, 0xF5, userData, int(userData.size() / 2), true);
    }

    QTemporaryDir m_home;
    std::unique_ptr<ModemSimProcess> m_sim = std::make_unique<ModemSimProcess>();
    TestChannelHost m_host;
    std::atomic<int> m_reference = 0;
    std::unique_ptr<GsmChannel> m_channel;
};

TEST_F(ModemServerTest, InitialisationFollowsWhatTheModemReports) {
    const struct {
        QStringList options;
        QStringList commands;
        short state;
        bool siemens;
        bool deliveryReports;
    } cases[] = {
        {{}, kConfiguredInit, 4, false, false},
        {{}, kReportsInit, 4, false, true},
        {{"--text-mode"},
         QStringList{"ATE0V1S0=0", "AT+CPIN?", "AT+CSMS?", "AT+CNMI?", "AT+CGMI", "AT+CMGF?",
                     "AT+CMGF=0", "AT&W", "AT+CPMS?", "AT+CREG?", "AT+CSQ"},
         4,
         false,
         false},
        {{"--siemens", "--slow", "100"}, kConfiguredInit, 4, true, false},
        {{"--error"}, {"ATE0V1S0=0", "ATE0V1S0=0", "ATE0V1S0=0"}, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        m_host.becameReady = 0;
        Connect(c.options, c.deliveryReports);
        Modem().InitialiseModem();
        EXPECT_EQ(Modem().State, c.state);
        EXPECT_EQ(Modem().Exchange().SiemensModem, c.siemens);
        EXPECT_EQ(CommandsSeen(int(c.commands.size())), c.commands);
        // A modem that became ready tells its worker, which looks at both queues at once.
        EXPECT_EQ(m_host.becameReady, c.state == 4 ? 1 : 0);
        m_channel->End();
        m_channel.reset();
        m_sim = std::make_unique<ModemSimProcess>();
    }
}

TEST_F(ModemServerTest, SilentModemFailsTheTenthTickProbe) {
    ConnectReady();
    const int before = m_sim->Commands().size();
    m_sim->Control(QStringLiteral("silent on"));
    // The control line and the line to the modem are read by the simulator in no set
    // order; nothing on its output says when the control line was taken.
    PumpUntil([] { return false; }, 300);
    for (int tick = 1; tick <= 9; ++tick) EXPECT_TRUE(Modem().SupervisionStep()) << tick;
    EXPECT_FALSE(Modem().SupervisionStep());
    EXPECT_EQ(Modem().State, 2);
    EXPECT_EQ(CommandsSeen(before + 1).mid(before), QStringList{"AT"});
}

TEST_F(ModemServerTest, ReceivedMessageIsStoredAndAcknowledgedAtTheNextTick) {
    ConnectReady();
    m_sim->Control(QStringLiteral("reply 4711"));
    ASSERT_TRUE(PumpUntil([] { return Rows("tbinqueue").size() == 1; }, 3000));
    EXPECT_TRUE(Modem().Exchange().AckPending);
    const InboxRow row = Rows("tbinqueue")[0];
    EXPECT_EQ(row.from, QStringLiteral("+447700900123"));
    EXPECT_EQ(UnpackSeptets(row.content), QStringLiteral("4711"));
    EXPECT_EQ(row.type, 1);

    const int before = m_sim->Commands().size();
    m_channel->IdleStep();
    EXPECT_FALSE(Modem().Exchange().AckPending);
    EXPECT_EQ(CommandsSeen(before + 1).value(before), QStringLiteral("AT+CNMA"));
}

TEST_F(ModemServerTest, AReplyThatCannotBeStoredIsNotAcknowledged) {
    ConnectReady();
    // Another program holds the file for longer than the store waits for it.
    StoreOptions options;
    options.path = m_home.filePath(QStringLiteral("data.mdb"));
    auto holder = DataStore::Open(options);
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("begin exclusive")));
    m_sim->Control(QStringLiteral("reply 4711"));
    const auto refused = [] {
        return CapturedEvents().filter(QStringLiteral("not stored, and not acknowledged")).size();
    };
    ASSERT_TRUE(PumpUntil([&] { return refused() == 1; }, 20000));
    EXPECT_FALSE(Modem().Exchange().AckPending);
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("rollback")));
    // No AT+CNMA follows: the network delivers the reply again.
    const int before = int(CommandsSeen(int(kConfiguredInit.size())).size());
    m_channel->IdleStep();
    ASSERT_TRUE(Modem().SendModemCommand(QStringLiteral("AT+CGMI\r"), 2));
    EXPECT_EQ(CommandsSeen(before + 1).mid(before), QStringList{"AT+CGMI"});
    EXPECT_TRUE(Rows("tbinqueue").empty());
}

TEST_F(ModemServerTest, MessagesTheModemStoredAreReadAndDeletedOnlyOnceOnTheDisk) {
    // A modem whose routing was lost keeps what arrives without a word; the initialisation
    // puts the routing back, then reads the store and deletes each message once it is stored.
    Connect();
    m_sim->Control(QStringLiteral("cnmi 0,0,0,0,0"));
    m_sim->Control(QStringLiteral("reply 4711"));
    m_sim->Control(QStringLiteral("deliver +447700900555 Mains back"));
    ASSERT_GE(m_sim->WaitForLine(QStringLiteral("STORED 2"), 3000), 0);
    const int start = int(m_sim->Commands().size());
    Modem().InitialiseModem();
    ASSERT_EQ(Modem().State, 4);
    const QStringList init = CommandsSeen(start + 14);
    QStringList read = init.mid(start);
    read = read.mid(read.indexOf(QStringLiteral("AT+CPMS?")), 4);
    EXPECT_EQ(read, (QStringList{"AT+CPMS?", "AT+CMGL=4", "AT+CMGD=1", "AT+CMGD=2"}));
    std::vector<InboxRow> rows = Rows("tbinqueue");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(UnpackSeptets(rows[0].content), QStringLiteral("4711"));
    EXPECT_EQ(rows[1].from, QStringLiteral("+447700900555"));

    // Stored and announced (+CMTI): read at the next step. While another program holds the
    // file the message stays in the modem, and is read again ten ticks later.
    StoreOptions options;
    options.path = m_home.filePath(QStringLiteral("data.mdb"));
    auto holder = DataStore::Open(options);
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("begin exclusive")));
    m_sim->Control(QStringLiteral("cnmi 2,1,0,0,0"));
    m_sim->Control(QStringLiteral("reply 4712"));
    ASSERT_TRUE(PumpUntil([&] { return Modem().Exchange().StoredWaiting; }, 3000));
    m_channel->IdleStep();
    EXPECT_EQ(CapturedEvents().filter(QStringLiteral("left in the modem")).size(), 1);
    ASSERT_NO_THROW(holder->ExecuteSql(QStringLiteral("rollback")));
    for (int tick = 1; tick < 10; ++tick) m_channel->IdleStep();
    EXPECT_EQ(Rows("tbinqueue").size(), 2u);
    m_channel->IdleStep();
    rows = Rows("tbinqueue");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(UnpackSeptets(rows[2].content), QStringLiteral("4712"));
    const int base = int(init.size());
    EXPECT_EQ(CommandsSeen(base + 5).mid(base),
              (QStringList{"AT+CPMS?", "AT+CMGL=4", "AT+CPMS?", "AT+CMGL=4", "AT+CMGD=1"}));
}

TEST_F(ModemServerTest, ThreePartBinaryFromTheModemBecomesOneRow) {
    ConnectReady();
    QString whole;
    for (int part = 1; part <= 3; ++part) {
        const QString ud = BinaryPart("7F", 3, part, QString(8, QChar('A' + part)));
        whole += ud;
        m_sim->Control(QStringLiteral("deliver-pdu ") + BinaryPdu("+447700900555", ud));
    }
    ASSERT_TRUE(PumpUntil([] { return Rows("tbinqueue").size() == 1; }, 3000));
    const InboxRow row = Rows("tbinqueue")[0];
    EXPECT_EQ(row.type, 2);
    EXPECT_EQ(row.content, whole);
    EXPECT_TRUE(Rows("tbintemp").empty());
    EXPECT_EQ(m_host.repliesStored, 1);
}

TEST_F(ModemServerTest, SlowAnswerFailsItsCommandAndCompletesTheNext) {
    Connect({"--slow", "2500"});
    EXPECT_FALSE(Modem().SendModemCommand(QStringLiteral("AT\r"), 2));
    m_sim->Control(QStringLiteral("silent on"));
    EXPECT_TRUE(Modem().SendModemCommand(QStringLiteral("AT+CGMI\r"), 2));
}

TEST_F(ModemServerTest, VanishedModemIsReopenedByTheNextInitialisation) {
    ConnectReady();
    m_sim->Control(QStringLiteral("hangup"));
    ASSERT_TRUE(PumpUntil([&] { return !Modem().SerialPortIsOpen(); }, 3000));
    EXPECT_FALSE(Modem().SendModemCommand(QStringLiteral("AT\r"), 2));
    EXPECT_TRUE(CapturedEvents(LogLevel::Warning).join('\n').contains(QLatin1String("lost")));

    // The device is gone, its name too (a number left behind could be handed to another
    // program's pseudo-terminal): initialisation fails quietly and at once.
    EXPECT_TRUE(PumpUntil([&] { return !QFileInfo(Link()).isSymLink(); }, 3000));
    const int events = CapturedEvents().size();
    Modem().State = 2;
    EXPECT_FALSE(Modem().SupervisionStep());
    EXPECT_EQ(Modem().State, 2);
    EXPECT_EQ(CapturedEvents().size(), events);

    // The modem is back behind the same name: the next initialisation finds it.
    const int lines = m_sim->LineCount();
    m_sim->Control(QStringLiteral("reopen"));
    ASSERT_GE(m_sim->WaitFor([](const QString& l) { return l.startsWith("PTY "); }, 3000, lines),
              0);
    Modem().InitialiseModem();
    EXPECT_EQ(Modem().State, 4);
    EXPECT_TRUE(Modem().SerialPortIsOpen());
}

TEST_F(ModemServerTest, EndlessLineIsDroppedWithOneEventLogEntry) {
    ConnectReady();
    m_sim->Control(QStringLiteral("raw ") + QString(70000, QLatin1Char('x')));
    const auto dropped = [] {
        return CapturedEvents().filter(QStringLiteral("without line ends")).size();
    };
    ASSERT_TRUE(PumpUntil([&] { return dropped() > 0; }, 5000));
    PumpUntil([] { return false; }, 200);  // whatever else is still on its way
    EXPECT_EQ(dropped(), 1);
    EXPECT_TRUE(Modem().SendModemCommand(QStringLiteral("AT\r"), 2));
}

TEST_F(ModemServerTest, PartsAreJoinedPerSender) {
    const QString a = QStringLiteral("+447700900001");
    const QString b = QStringLiteral("+447700900002");
    const auto part = [&](int count, int number, const char* data) {
        return BinaryPart("01", count, number, QLatin1String(data));
    };
    // Interleaved senders; a restarted message; a last part whose middle part never came.
    Notify(BinaryPdu(a, part(3, 1, "A1A1")));
    Notify(BinaryPdu(b, part(2, 1, "B1B1")));
    Notify(BinaryPdu(a, part(3, 2, "A2A2")));
    Notify(BinaryPdu(b, part(2, 1, "B9B9")));  // replaces b's unfinished message
    Notify(BinaryPdu(a, part(3, 3, "A3A3")));
    Notify(BinaryPdu(b, part(2, 2, "B2B2")));
    Notify(BinaryPdu(a, part(3, 1, "C1C1")));
    Notify(BinaryPdu(a, part(3, 3, "C3C3")));
    const auto rows = Rows("tbinqueue");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].from, a);
    EXPECT_EQ(rows[0].content, part(3, 1, "A1A1") + part(3, 2, "A2A2") + part(3, 3, "A3A3"));
    EXPECT_EQ(rows[1].from, b);
    EXPECT_EQ(rows[1].content, part(2, 1, "B9B9") + part(2, 2, "B2B2"));
    EXPECT_EQ(rows[2].content, part(3, 1, "C1C1") + part(3, 3, "C3C3"));
    EXPECT_TRUE(Rows("tbintemp").empty());

    // Incoming codes are drawn from the incode counter, one per message.
    auto codes = OpenRecords(QStringLiteral("select count(distinct msgcode) n from tbinqueue"));
    EXPECT_EQ(codes->Field("n").toInt(), 3);
}

TEST_F(ModemServerTest, SingleMessagesAndWhatIsNotStored) {
    Notify(BuildTextDeliverPdu(QStringLiteral("O'Neil Ltd"), QStringLiteral("#GP on call")));
    Notify(BinaryPdu(QStringLiteral("+4411"),
                     QStringLiteral("0B0504158100000003010303")));  // part 3, nothing before
    Notify(BuildDeliverPdu(QStringLiteral("+4412"), 0x08, QStringLiteral("00480069"), 4));
    Notify(BuildDeliverPdu(QStringLiteral("+4413"), 0x0C, QStringLiteral("00"), 1));
    const auto rows = Rows("tbinqueue");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].from, QStringLiteral("O'Neil Ltd"));
    EXPECT_EQ(UnpackSeptets(rows[0].content), QStringLiteral("#GP on call"));
    EXPECT_EQ(rows[0].type, 1);
    EXPECT_EQ(rows[0].reqtype, 1);
    EXPECT_EQ(rows[1].type, 5);
    EXPECT_TRUE(Rows("tbintemp").empty());
}

TEST_F(ModemServerTest, MalformedPduIsDroppedWithOneEntryHoldingIt) {
    const QString good = BuildTextDeliverPdu(QStringLiteral("+4477"), QStringLiteral("hello"));
    for (const QString& bad : {good.left(good.size() - 1), good.left(30), good + "ZZ"}) {
        const int before = CapturedEvents().size();
        Notify(bad);
        ASSERT_EQ(CapturedEvents().size(), before + 1);
        EXPECT_TRUE(CapturedEvents().last().contains(bad)) << CapturedEvents().last().toStdString();
    }
    EXPECT_TRUE(Rows("tbinqueue").empty());
    EXPECT_TRUE(Rows("tbintemp").empty());
}

}  // namespace
