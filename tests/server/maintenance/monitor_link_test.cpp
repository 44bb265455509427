// The monitor link: the client's reply handling, and the start-up of the real server against
// a stub monitoring program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <tethra/CreateObject.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "loopback_client.h"
#include "socket_client.h"

using namespace kestrins;

namespace {

QByteArray Envelope(const char* code, const char* description) {
    QByteArray reply = QByteArray("<Response>  <Code>") + code + "</Code>";
    if (description) reply += QByteArray("  <Description>") + description + "</Description>";
    return reply + "</Response>";
}

// The address the server asks: the first IPv4 address of this machine's name.
QHostAddress MonitorAddress() {
    return QHostAddress(QString::fromStdString(tethra::CreateObject("Tethra.Winsock")->LocalIP()));
}

// A monitoring program that answers every request with `reply` (or never, when empty).
class StubMonitor {
  public:
    explicit StubMonitor(QByteArray reply) : m_reply(std::move(reply)) {
        m_server.listen(MonitorAddress(), 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* s = m_server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                m_requests << s->readAll();
                if (!m_reply.isEmpty()) s->write(m_reply);
            });
        });
    }
    quint16 Port() const { return m_server.serverPort(); }
    const QList<QByteArray>& Requests() const { return m_requests; }

  private:
    QTcpServer m_server;
    QByteArray m_reply;
    QList<QByteArray> m_requests;
};

quint16 UnusedPort() {
    QTcpServer s;
    s.listen(MonitorAddress(), 0);
    return s.serverPort();
}

// Runs the event loop until `done` or the time is up.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace

TEST(MonitorLink, RepliesAreReadAsTheEnvelopeDefines) {
    const struct {
        QByteArray data;
        bool ok, failed;
        const char* text;  // nullptr: the text stays unchanged
    } cases[] = {
        {Envelope("0", "Closed"), true, false, "Closed"},
        {Envelope("0", "Open"), true, false, "Open"},
        {Envelope("-1", "Busy"), false, true, nullptr},
        {Envelope("0", nullptr), false, true, "ERROR"},
        {"<Response><Description>x</Description></Response>", false, true, "ERROR"},
        {"<Other><Code>0</Code></Other>", false, true, "ERROR"},
        {"not xml at all", false, true, "ERROR"},
        {"<Response>  <Code>0</Code>  <Descrip", false, true, "ERROR"},
        {"", false, true, "ERROR"},
    };
    for (const auto& c : cases) {
        const auto reply = clsSocketClient::ParseReply(c.data);
        EXPECT_EQ(reply.ok, c.ok) << c.data.constData();
        EXPECT_EQ(reply.failed, c.failed) << c.data.constData();
        if (c.text)
            EXPECT_EQ(reply.text, QString::fromLatin1(c.text)) << c.data.constData();
        else
            EXPECT_TRUE(reply.text.isNull()) << c.data.constData();
    }
}

TEST(MonitorLink, SendRequestGivesTheDescriptionOrWhyNot) {
    StubMonitor closed(Envelope("0", "Closed"));
    clsSocketClient client;
    client.SetRemoteHost(client.LocalIP());
    client.SetRemotePort(QString::number(closed.Port()));
    EXPECT_EQ(client.RemotePort(), QString::number(closed.Port()));
    EXPECT_EQ(client.SendRequest(QStringLiteral("DBState")), QStringLiteral("Closed"));
    ASSERT_EQ(closed.Requests().size(), 1);
    EXPECT_EQ(closed.Requests().first(), QByteArray("<Request>DBState</Request>"));

    StubMonitor refusing(Envelope("-1", "No"));
    client.SetRemotePort(QString::number(refusing.Port()));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(client.SendRequest(QStringLiteral("DBState")), QString());
    EXPECT_LT(t.elapsed(), 4000);  // another code ends the wait at once

    client.SetRemotePort(QString::number(UnusedPort()));
    t.restart();
    EXPECT_EQ(client.SendRequest(QStringLiteral("DBState")), QStringLiteral("Connection Failed"));
    EXPECT_GE(t.elapsed(), 2000);

    EXPECT_ANY_THROW(client.SetRemotePort(QStringLiteral("eighty")));
}

namespace {

struct StartResult {
    bool started = false;
    bool backupMade = false;
    qint64 startMs = 0;
    QString err;
};

// Starts the real server with the monitor on `monitorPort`, waits until it listens, stops it.
StartResult StartServer(quint16 monitorPort) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRINS_HOME"), home.path());
    QProcess init;
    init.setProcessEnvironment(env);
    init.start(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-initdb")});
    init.waitForFinished();

    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(pty);
    unlockpt(pty);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 serverPort = probe.serverPort();
    probe.close();
    QFile ini(home.filePath(QStringLiteral("kestrins.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=%3\r\n"
                             "StatusPort=0\r\nApiPort=0\r\n")
                  .arg(monitorPort)
                  .arg(serverPort)
                  .arg(QString::fromLocal8Bit(ptsname(pty)))
                  .toLatin1());
    ini.close();

    StartResult result;
    QProcess server;
    server.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    server.start(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-debug")});
    // Listening on the alert port means the monitor check is over.
    result.started = WaitFor(
        [&] { return kestrins::test::LoopbackConnection(serverPort).Connected(100); }, 15000);
    result.startMs = t.elapsed();
    result.backupMade = QFileInfo::exists(home.filePath(QStringLiteral("data-backup.mdb")));
    ::kill(pid_t(server.processId()), SIGTERM);
    server.waitForFinished(10000);
    result.err = QString::fromLocal8Bit(server.readAllStandardError());
    ::close(pty);
    return result;
}

}  // namespace

TEST(MonitorLink, StartUpCompactsOnlyWhenTheMonitorDoesNotHoldTheDatabase) {
    {
        StubMonitor monitor(Envelope("0", "Closed"));
        const StartResult r = StartServer(monitor.Port());
        ASSERT_TRUE(r.started) << r.err.toStdString();
        EXPECT_TRUE(r.backupMade);
    }
    {
        StubMonitor monitor(Envelope("0", "Open"));
        const StartResult r = StartServer(monitor.Port());
        ASSERT_TRUE(r.started) << r.err.toStdString();
        EXPECT_FALSE(r.backupMade);
    }
    {
        const StartResult r = StartServer(UnusedPort());
        ASSERT_TRUE(r.started) << r.err.toStdString();
        EXPECT_TRUE(r.backupMade);
        EXPECT_GE(r.startMs, 2000);
    }
}
