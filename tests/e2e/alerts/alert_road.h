#pragma once
// The road of an alert through the real programs: kestrins-nt in a home of its own, the modem
// simulator on a pseudo-terminal, and TCP clients; with the database in the file and, when
// KESTRINS_TEST_PG names one, on a database server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <vector>

#include "clock.h"
#include "datastore.h"
#include "loopback_client.h"
#include "pdu.h"
#include "pg_test_db.h"
#include "server_home.h"

namespace kestrins::test {

constexpr const char* kLevel1 = "07700900123";             // stored as "07700 900123"
constexpr const char* kSimulatorNumber = "+447700900123";  // the same phone, as the network says
constexpr const char* kLevel2 = "+447700900456";

class AlertRoad : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (backend.skipped) GTEST_SKIP() << kNoServer;
        // Level 1 as the console may store it: national form with blanks.
        ASSERT_TRUE(setup.AddGroup({QStringLiteral("07700 900123"), QString::fromLatin1(kLevel2)}));

        if (!extraIni.isEmpty())
            home.WriteFile(QStringLiteral("kestrins.ini"),
                           home.ReadFile(QStringLiteral("kestrins.ini")) + extraIni);
        // The modem stays silent at first, so that the server is seen initialising it.
        ASSERT_TRUE(setup.StartModem(modem, modemOptions));

        // The server compacts data.mdb at start-up when no monitor answers; that needs the
        // file to itself, so the test opens it only once the server is up.
        ASSERT_TRUE(setup.StartServer(server));
    }

    // One request on a fresh connection; the response text, or "" when none came.
    QString Ask(const QByteArray& request) { return AskAlertPort(setup.Port(), request); }
    QString Status() { return Ask(kStatusRequest); }
    QString Alert(const QString& text) { return Ask(AlertRequest(text)); }
    QString Value(const QString& sql) {
        if (!db) db = home.Open();
        auto records = db->OpenRecords(sql);
        if (records->Eof()) return {};
        return records->Text(QStringLiteral("v"));
    }
    // Makes the waiting level look older than the response time (10 minutes).
    void LetTheLevelExpire() {
        if (!db) db = home.Open();
        ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
                                       {FormatDateTime(Clock::Now().addSecs(-601))}));
    }
    // The wait includes the start of the server, which under a sanitiser on a loaded machine
    // takes many seconds.
    void ServerIsReady() {
        ASSERT_TRUE(WaitUntil([&] { return Status().contains("Initializing Modem..."); }, 60000));
        modem.process.write("silent off\n");
        ASSERT_TRUE(WaitUntil([&] { return Status().contains("Waiting For Alert..."); }, 30000));
    }
    QString Journal(const QString& name) { return QString::fromUtf8(home.ReadFile(name)); }

    void TearDown() override {
        server.Stop();
        // The server's event log, for a failure that needs explaining.
        if (HasFailure())
            std::fprintf(stderr, "kestrins-nt:\n%s\n%s\n", qPrintable(server.lines.join('\n')),
                         server.process.processChannelMode() == QProcess::MergedChannels
                             ? ""
                             : server.process.readAllStandardError().constData());
        if (HasFailure())
            std::fprintf(stderr, "simulator:\n%s\n", qPrintable(modem.lines.join('\n')));
    }

    // What a test adds to kestrins.ini and to the simulator's command line.
    QByteArray extraIni;
    QStringList modemOptions{QStringLiteral("--silent")};

    BackendHome backend{GetParam()};
    TempHome& home = *backend.home;
    ServerHome setup{home};
    std::unique_ptr<DataStore> db;
    Program modem;
    Program server;
};

}  // namespace kestrins::test
