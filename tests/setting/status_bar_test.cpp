// The status bar: the database in use, and the alert server's health as its status endpoint
// answers, from a canned endpoint on the loopback address.
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTcpServer>

#include "canned_endpoint.h"
#include "console_fixture.h"
#include "inifile.h"
#include "serverstatus.h"

namespace kestrins::test {
namespace {

class StatusBarTest : public ConsoleTest {
  protected:
    void WriteIni(const QByteArray& content) {
        QFile ini(m_home.filePath(QStringLiteral("kestrins.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(content);
    }
    // Waits until the server's part of the status bar says `line`; what it says then.
    QString AwaitServerLine(const QString& line, int ms = 5000) {
        auto* label = Find<QLabel>("lblServer");
        QElapsedTimer timer;
        timer.start();
        while (label->text() != line && timer.elapsed() < ms) QTest::qWait(20);
        return label->text();
    }
    ServerStatusWatcher* Watcher() const { return m_window->findChild<ServerStatusWatcher*>(); }
};

TEST_F(StatusBarTest, ItNamesTheDatabaseAndFollowsTheServersHealth) {
    CannedEndpoint endpoint;
    ASSERT_TRUE(endpoint.Listening());
    endpoint.Answer(200, R"({"status": "ok", "reasons": []})");
    WriteIni("StatusPort=" + QByteArray::number(endpoint.Port()) + "\r\n");
    OpenWindow();
    EXPECT_EQ(Find<QLabel>("lblDatabase")->text(),
              "Database: " + m_home.filePath(QStringLiteral("data.mdb")));
    EXPECT_TRUE(Find<QLabel>("lblServer")->isVisible());
    EXPECT_EQ(AwaitServerLine("Server: ok"), "Server: ok");
    EXPECT_EQ(endpoint.FirstLine(), "GET /health HTTP/1.1");

    const struct {
        int status;
        QByteArray body;
        QString line;
    } cases[] = {
        {503,
         R"({"status": "degraded", "reasons": ["the modem is not registered on the network",
             "the oldest queued message has waited 412 seconds"]})",
         "Server: degraded: the modem is not registered on the network"},
        {503, R"({"status": "down", "reasons": ["the server is stopping"]})",
         "Server: down: the server is stopping"},
        {503, R"({"status": "down", "reasons": []})", "Server: down"},
        {200, "<html>a web server</html>", "Server: no status in the answer (HTTP 200)"},
        {404, R"({"error": "no such path"})", "Server: no status in the answer (HTTP 404)"},
        {200, R"({"status": "ok", "reasons": []})", "Server: ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        endpoint.Answer(c.status, c.body);
        Watcher()->PollNow();
        EXPECT_EQ(AwaitServerLine(c.line), c.line);
    }
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
}

TEST_F(StatusBarTest, WhenNothingAnswersItSaysSo) {
    // A port nobody listens on, and a listener that never answers (given up after 2 s).
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    CannedEndpoint silent;
    ASSERT_TRUE(silent.Listening());
    silent.Silent();
    const QString line = QString::fromLatin1(kServerNotAnswering);
    for (quint16 port : {closedPort, silent.Port()}) {
        SCOPED_TRACE(port);
        m_window.reset();
        if (DataStoreIsOpen()) CloseDataStore();
        WriteIni("StatusPort=" + QByteArray::number(port) + "\n");
        OpenWindow();
        EXPECT_EQ(AwaitServerLine(line, ServerStatusWatcher::kTimeoutMs + 3000), line);
    }
}

TEST(StatusEndpointTest, TheSettingsGiveTheAddressToAsk) {
    const struct {
        const char* ini;
        const char* url;  // or else
        const char* problem;
    } cases[] = {
        {"", "http://127.0.0.1:8072/health", ""},
        {"StatusPort=9100", "http://127.0.0.1:9100/health", ""},
        {"StatusAddress=0.0.0.0", "http://127.0.0.1:8072/health", ""},
        {"StatusAddress=::", "http://127.0.0.1:8072/health", ""},
        {"StatusAddress=::1\nStatusPort=9100", "http://[::1]:9100/health", ""},
        {"StatusAddress=192.168.1.5", "http://192.168.1.5:8072/health", ""},
        {"StatusPort=0", "", "Server: status endpoint turned off (StatusPort=0)"},
        {"StatusPort=70000", "",
         "Server: Invalid StatusPort in kestrins.ini: 70000 is not a port number (0 to 65535)"},
        {"StatusAddress=status.example", "",
         "Server: Invalid StatusAddress in kestrins.ini: status.example is not an IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const StatusEndpoint endpoint =
            StatusEndpointOf(KestrinsIni(QStringLiteral("kestrins.ini"), c.ini));
        EXPECT_EQ(endpoint.url.toString(), QString::fromLatin1(c.url));
        EXPECT_EQ(endpoint.problem, QString::fromLatin1(c.problem));
    }
}

}  // namespace
}  // namespace kestrins::test
