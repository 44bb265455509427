// The real kestrins-nt against the modem simulator in the situations an operator meets in the
// first week: the console open on data.mdb while the server starts, a modem that is not there
// yet or is held by another program, and a modem that goes silent, comes back, is unplugged
// and plugged in again. The server starts in each, and its event log says what happened, once.
#include <gtest/gtest.h>

#include <QFile>
#include <QSerialPort>
#include <memory>

#include "child_process.h"
#include "loopback_client.h"
#include "server_home.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

constexpr const char* kLevel1 = "+447700900123";

class FieldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            setup.AddGroup({QString::fromLatin1(kLevel1), QStringLiteral("+447700900456")}));
    }

    void TearDown() override {
        server.Stop();
        if (HasFailure()) {
            std::fprintf(stderr, "kestrins-nt:\n%s\n", qPrintable(server.lines.join('\n')));
            std::fprintf(stderr, "simulator:\n%s\n", qPrintable(modem.lines.join('\n')));
        }
        modem.Stop();
    }

    // kestrins-nt -debug; done once it has logged the end of its start-up.
    void StartServer() {
        ASSERT_TRUE(setup.StartServer(server));
        ASSERT_TRUE(Logged(QStringLiteral("Start-up complete: "), 20000));
    }

    // Event-log entries (stderr with -debug) that contain `text`.
    int Entries(const QString& text) const {
        return server.Count([&](const QString& line) {
            return line.startsWith(QLatin1String("KestrinServer: ")) && line.contains(text);
        });
    }
    bool Logged(const QString& text, int ms, int times = 1) {
        return WaitUntil([&] { return Entries(text) >= times; }, ms);
    }

    QString Status() { return QString::fromUtf8(Exchange(setup.Port(), kStatusRequest)); }
    bool StatusBecomes(const char* status, int ms) {
        return WaitUntil([&] { return Status().contains(QLatin1String(status)); }, ms);
    }
    QString Alert(const QString& message) { return setup.Alert(message); }
    int Queued() {
        auto records =
            home.Open()->OpenRecords(QStringLiteral("select count(*) as n from tboutqueue"));
        return !records->Eof() ? records->Field(QStringLiteral("n")).toInt() : -1;
    }
    // The simulator received the text for level 1.
    bool Sent(const QString& text, int ms) {
        return ServerHome::Sent(modem, text, ms, QString::fromLatin1(kLevel1));
    }

    TempHome home;
    ServerHome setup{home};
    Program server{QProcess::MergedChannels};
    Program modem;
};

TEST_F(FieldTest, TheServerStartsWhileTheConsoleHasTheDatabaseOpen) {
    ASSERT_TRUE(setup.StartModem(modem));
    // The console: a connection to data.mdb that has read the groups and stays open.
    auto console = home.Open();
    ASSERT_NO_THROW(console->OpenRecords(QStringLiteral("select grp_code from tbalertgrp")));

    StartServer();
    EXPECT_EQ(Entries(QStringLiteral("Error 3356: %1 is opened by another program; compaction "
                                     "skipped")
                          .arg(home.DbPath())),
              1);
    EXPECT_EQ(Entries(QStringLiteral("Unable to compress database")), 0);
    EXPECT_FALSE(QFile::exists(home.File(QStringLiteral("data-backup.mdb"))));

    // Both go on with the one file: an alert is stored and sent, and the console sees it.
    ASSERT_TRUE(StatusBecomes("Waiting For Alert...", 30000));
    EXPECT_TRUE(Alert(QStringLiteral("Pump 4 failed")).contains(QLatin1String("<Code>0</Code>")));
    EXPECT_TRUE(Sent(QStringLiteral("Pump 4 failed"), 20000));
    auto alerts = console->OpenRecords(QStringLiteral("select count(*) as n from tbalert"));
    ASSERT_FALSE(alerts->Eof());
    EXPECT_EQ(alerts->Field(QStringLiteral("n")).toInt(), 1);
}

TEST_F(FieldTest, AModemMissingAtStartUpIsWaitedForAndItsQueueSentOnceItAppears) {
    StartServer();  // no simulator yet: nothing at the COMPort path
    const QString missing = QStringLiteral("Modem device %1 does not exist").arg(setup.Link());
    EXPECT_EQ(Entries(missing), 1);
    EXPECT_TRUE(Status().contains(QLatin1String("Initializing Modem...")));
    EXPECT_TRUE(Alert(QStringLiteral("Boiler 2 low")).contains(QLatin1String("<Code>0</Code>")));
    EXPECT_EQ(Queued(), 1);

    // Every tick looks for the device; the log said it once.
    WaitUntil([] { return false; }, 3000);
    EXPECT_EQ(Entries(missing), 1);
    EXPECT_EQ(Entries(QStringLiteral("Invalid port number")), 0);

    ASSERT_TRUE(setup.StartModem(modem));
    EXPECT_TRUE(Sent(QStringLiteral("Boiler 2 low"), 30000));
    EXPECT_EQ(Entries(QStringLiteral("Modem device %1 found").arg(setup.Link())), 1);
    EXPECT_EQ(Entries(QStringLiteral("Modem ready on %1: ").arg(setup.Link())), 1);
    EXPECT_TRUE(WaitUntil([&] { return Queued() == 0; }, 5000));
}

TEST_F(FieldTest, AModemHeldByAnotherProgramIsReportedBusyAndUsedOnceReleased) {
    ASSERT_TRUE(setup.StartModem(modem));
    auto holder = std::make_unique<QSerialPort>();
    holder->setPortName(setup.Link());
    ASSERT_TRUE(holder->open(QIODevice::ReadWrite)) << holder->errorString().toStdString();

    StartServer();
    EXPECT_EQ(
        Entries(
            QStringLiteral("Modem device %1 is busy: another program holds it").arg(setup.Link())),
        1);
    EXPECT_EQ(Entries(QStringLiteral("Invalid port number")), 0);
    EXPECT_TRUE(Status().contains(QLatin1String("Initializing Modem...")));

    holder.reset();
    EXPECT_TRUE(StatusBecomes("Waiting For Alert...", 30000));
    EXPECT_EQ(Entries(QStringLiteral("Modem device %1 found").arg(setup.Link())), 1);
}

TEST_F(FieldTest, TheEventLogTellsTheModemsStoryOncePerChange) {
    ASSERT_TRUE(setup.StartModem(modem));
    StartServer();
    EXPECT_EQ(Entries(QStringLiteral("Start-up complete: listening on port %1, database %2, "
                                     "modem device %3")
                          .arg(setup.Port())
                          .arg(home.DbPath(), setup.Link())),
              1);
    const QString ready = QStringLiteral("Modem ready on %1: ").arg(setup.Link());
    ASSERT_TRUE(Logged(ready, 20000));

    // Silent: the probe fails, then every initialisation attempt; one entry says so.
    modem.Send("silent on");
    const QString silent = QStringLiteral("Modem on %1 not answering").arg(setup.Link());
    ASSERT_TRUE(Logged(silent, 30000));
    WaitUntil([] { return false; }, 8000);
    EXPECT_EQ(Entries(silent), 1);
    modem.Send("silent off");
    ASSERT_TRUE(Logged(ready, 30000, 2));

    // Unplugged and plugged in again: lost, back, ready; the missing device in between is
    // part of the loss, not an entry of its own.
    modem.Send("hangup");
    ASSERT_TRUE(
        Logged(QStringLiteral("Modem lost: the serial line %1 failed").arg(setup.Link()), 10000));
    WaitUntil([] { return false; }, 3000);
    EXPECT_EQ(Entries(QStringLiteral("does not exist")), 0);
    modem.Send("reopen");
    EXPECT_TRUE(Logged(QStringLiteral("Modem device %1 is back").arg(setup.Link()), 20000));
    EXPECT_TRUE(Logged(ready, 20000, 3));
    EXPECT_EQ(Entries(silent), 1);

    server.Stop();
    EXPECT_TRUE(Logged(QStringLiteral("Shut-down complete"), 5000));
}

}  // namespace
}  // namespace kestrins::test
