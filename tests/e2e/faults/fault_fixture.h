#pragma once
// The real kestrins-nt and the modem simulator as child processes, a throw-away home with
// group OPS, and plain blocking TCP clients that may run on any thread. Every wait ends at
// a deadline; children are stopped by their pid when a test ends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <functional>
#include <memory>

#include "datastore.h"
#include "server_home.h"

namespace kestrins::test {

constexpr const char* kLevel1 = "+447700900123";

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            setup.AddGroup({QString::fromLatin1(kLevel1), QStringLiteral("+447700900456")}));
        StartModem();
    }

    void TearDown() override {
        if (server) server->Stop();
        if (HasFailure()) {
            if (server)
                std::fprintf(stderr, "kestrins-nt stderr:\n%s\n",
                             server->process.readAllStandardError().constData());
            if (modem)
                std::fprintf(stderr, "simulator:\n%s\n", qPrintable(modem->lines.join('\n')));
        }
        if (modem) modem->Stop();
    }

    // A new simulator behind the link (a modem plugged in).
    void StartModem(const QStringList& options = {}) {
        modem = std::make_unique<Program>();
        ASSERT_TRUE(setup.StartModem(*modem, options));
    }

    // Starts kestrins-nt and waits until it reports the modem ready. The test holds no
    // connection to data.mdb meanwhile: start-up compacts the file.
    void StartServer() {
        server = std::make_unique<Program>();
        ASSERT_TRUE(setup.StartServer(*server));
        ASSERT_TRUE(ServerSays("Waiting For Alert...", 30000));
    }

    QString Status() { return QString::fromUtf8(Exchange(port, kStatusRequest)); }
    bool ServerSays(const char* status, int ms) {
        return WaitUntil([&] { return Status().contains(QLatin1String(status)); }, ms);
    }
    QString Alert(const QString& message) {
        return QString::fromUtf8(Exchange(port, AlertRequest(message)));
    }

    // One value of a query on a short-lived connection.
    QString Value(const QString& sql, const SqlParams& params = {}) {
        auto db = home.Open();
        auto records = db->OpenRecords(sql, params);
        if (records->Eof()) return {};
        return records->Text(QStringLiteral("v"));
    }
    int Count(const QString& sql, const SqlParams& params = {}) {
        return Value(sql, params).toInt();
    }
    bool QueueDrains(int ms) {
        return WaitUntil(
            [&] { return Count(QStringLiteral("select count(*) as v from tboutqueue")) == 0; }, ms);
    }

    // Every alert is whole: one level row per level reached, a waiting row while it waits.
    void ExpectNoPartialAlerts() {
        EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tbalert a where not exists "
                                       "(select 1 from tbalertlvl l where l.alr_code=a.alr_code)")),
                  0);
        EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tbalertlvl l where not exists "
                                       "(select 1 from tbalert a where l.alr_code=a.alr_code)")),
                  0);
        EXPECT_EQ(Count(QStringLiteral("select count(*) as v from tbalertnew n where not exists "
                                       "(select 1 from tbalertlvl l where l.rsp_code=n.rsp_code "
                                       "and l.alr_code=n.alr_code)")),
                  0);
    }

    TempHome home;
    ServerHome setup{home};
    quint16 port = setup.Port();
    std::unique_ptr<Program> modem;
    std::unique_ptr<Program> server;
};

}  // namespace kestrins::test
