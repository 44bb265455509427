// kestrins-nt as it runs, against the modem simulator: what the modem sees of the
// initialisation and the supervision, and what becomes of the messages it delivers.
#include <gtest/gtest.h>

#include <QProcess>

#include "datastore.h"
#include "modemsim_process.h"
#include "pdu.h"
#include "server_home.h"

namespace kestrins::test {
namespace {

using kestrins::testing::ModemSimProcess;

// What the server sends to a fresh simulator: status reports are asked for, so the
// indication is set and the profile stored; the network and the signal come last.
const QStringList kInitialisation = {"ATE0V1S0=0",        "AT+CPIN?", "AT+CSMS?", "AT+CNMI?",
                                     "AT+CNMI=2,2,0,1,0", "AT+CGMI",  "AT+CMGF?", "AT&W",
                                     "AT+CPMS?", "AT+CREG?",          "AT+CSQ"};

class ModemRoad : public ::testing::Test {
  protected:
    void TearDown() override {
        server.Stop();  // SIGTERM: the stop event
        modem.Stop();
    }

    void Start(const QStringList& modemOptions = {}) {
        ASSERT_TRUE(modem.Start(setup.Link(), modemOptions));
        ASSERT_TRUE(setup.StartServer(server));
    }

    // Index of the command line `command` at or after line `from`; -1 when it did not come.
    int WaitForCommand(const QString& command, int timeoutMs, int from = 0) {
        return modem.WaitForLine(QStringLiteral("CMD ") + command, timeoutMs, from);
    }

    struct Row {
        QString from, content;
        int type;
    };
    std::vector<Row> Inbox() {
        std::vector<Row> rows;
        auto store = home.Open();
        auto r = store->OpenRecords(QStringLiteral("select * from tbinqueue order by msgcreated"));
        for (; !r->Eof(); r->MoveNext())
            rows.push_back(
                {r->Text("msgfrom"), r->Text("msgcontent"), r->Field("msgtype").toInt()});
        return rows;
    }

    TempHome home;
    ServerHome setup{home};
    ModemSimProcess modem;
    Program server{QProcess::ForwardedChannels};
};

TEST_F(ModemRoad, ServerInitialisesAConfiguredModemAtStartUp) {
    Start();
    const int last = WaitForCommand(QStringLiteral("AT+CSQ"), 15000);
    ASSERT_GE(last, 0);
    EXPECT_EQ(modem.Commands(), kInitialisation);
}

TEST_F(ModemRoad, TextModeModemIsSwitchedToPduModeAndItsProfileStored) {
    Start({QStringLiteral("--text-mode")});
    ASSERT_GE(WaitForCommand(QStringLiteral("AT+CSQ"), 15000), 0);
    const QStringList expected = {
        "ATE0V1S0=0", "AT+CPIN?", "AT+CSMS?",  "AT+CNMI?", "AT+CNMI=2,2,0,1,0",
        "AT+CGMI",    "AT+CMGF?", "AT+CMGF=0", "AT&W",     "AT+CPMS?", "AT+CREG?",
        "AT+CSQ"};
    EXPECT_EQ(modem.Commands(), expected);
}

TEST_F(ModemRoad, SilentModemSendsTheServerBackToInitialisationAtTheNextProbe) {
    Start();
    const int ready = WaitForCommand(QStringLiteral("AT+CSQ"), 15000);
    ASSERT_GE(ready, 0);
    modem.Control(QStringLiteral("silent on"));
    // The probe comes on the tenth tick after the modem became ready.
    const int probe = WaitForCommand(QStringLiteral("AT"), 15000, ready + 1);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(modem.Commands(ready + 1), QStringList{"AT"});
    const int again = WaitForCommand(QStringLiteral("ATE0V1S0=0"), 8000, probe + 1);
    ASSERT_GE(again, 0);

    modem.Control(QStringLiteral("silent off"));
    EXPECT_GE(WaitForCommand(QStringLiteral("AT+CSQ"), 20000, again + 1), 0);
}

TEST_F(ModemRoad, DeliveredMessagesReachTheInboxAndAreAcknowledgedAtTheNextTick) {
    // While the modem does not answer, the server keeps initialising it: received messages
    // are stored, but neither processed nor acknowledged.
    Start({QStringLiteral("--silent")});
    ASSERT_GE(WaitForCommand(QStringLiteral("ATE0V1S0=0"), 15000), 0);
    const QString sender = QStringLiteral("+447700900555");
    QString whole;
    for (int part = 1; part <= 3; ++part) {
        const QString ud = QStringLiteral("0B05041581000000032A03") +
                           PadLeftZeros(QString::number(part), 2) + QString(16, QChar('A' + part));
        whole += ud;
        modem.Control(QStringLiteral("deliver-pdu ") +
                      BuildDeliverPdu(sender, 0xF5, ud, int(ud.size() / 2), true));
    }
    modem.Control(QStringLiteral("reply 4711"));
    ASSERT_TRUE(WaitUntil([&] { return Inbox().size() == 2; }, 15000));
    const std::vector<Row> inbox = Inbox();
    EXPECT_EQ(inbox[0].from, sender);
    EXPECT_EQ(inbox[0].type, 2);
    EXPECT_EQ(inbox[0].content, whole);
    EXPECT_EQ(inbox[1].from, QStringLiteral("+447700900123"));
    EXPECT_EQ(UnpackSeptets(inbox[1].content), QStringLiteral("4711"));
    EXPECT_EQ(inbox[1].type, 1);
    EXPECT_FALSE(modem.Commands().contains(QStringLiteral("AT+CNMA")));

    // Once the modem answers, initialisation completes and the next tick acknowledges.
    modem.Control(QStringLiteral("silent off"));
    const int ready = WaitForCommand(QStringLiteral("AT+CSQ"), 20000);
    ASSERT_GE(ready, 0);
    const int ack = WaitForCommand(QStringLiteral("AT+CNMA"), 3000, ready + 1);
    ASSERT_GE(ack, 0);
    EXPECT_EQ(modem.Commands(ready + 1).value(0), QStringLiteral("AT+CNMA"));
}

}  // namespace
}  // namespace kestrins::test
