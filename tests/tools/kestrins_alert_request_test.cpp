// kestrins-alert's alert and resolve commands with a key, and the notification script built on
// them, run as the real programs against a canned alert port served here on loopback: what
// goes on the wire, the exit status for each answer, and the command lines refused before
// anything is sent.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <memory>

#include "child_process.h"
#include "run_while_serving.h"

using kestrins::test::FreePort;
using kestrins::test::ProgramRun;

namespace {

QByteArray ResponseXml(int code, const char* description) {
    return QStringLiteral("<Response>  <Code>%1</Code>  <Description>%2</Description></Response>")
        .arg(code)
        .arg(QLatin1String(description))
        .toUtf8();
}

const QByteArray kOk = ResponseXml(0, "OK");
const QByteArray kNoWaitingAlert = ResponseXml(-1, "No Waiting Alert for 'OPS' 'db1/disk'");

// An alert port on 127.0.0.1 that records every request and answers each with the canned
// response; with an empty response it says nothing, as a server that never answers.
class CannedAlertPort {
  public:
    CannedAlertPort() {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, received] {
                *received += socket->readAll();
                if (!received->contains("</Request>")) return;
                m_requests << *received;
                if (!m_response.isEmpty()) socket->write(m_response);
            });
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    void Answer(const QByteArray& response) { m_response = response; }
    quint16 Port() const { return m_server.serverPort(); }
    const QByteArrayList& Requests() const { return m_requests; }
    void Forget() { m_requests.clear(); }

  private:
    QTcpServer m_server;
    QByteArray m_response = kOk;
    QByteArrayList m_requests;
};

// The children of a request's root, by name, as a server reads them; {"(not XML)": reason}
// for a document that does not read.
QMap<QString, QString> Elements(const QByteArray& request) {
    QXmlStreamReader xml(request);
    QMap<QString, QString> elements;
    if (xml.readNextStartElement() && xml.name() == QLatin1String("Request")) {
        while (xml.readNextStartElement()) elements[xml.name().toString()] = xml.readElementText();
    }
    if (xml.hasError()) return {{QStringLiteral("(not XML)"), xml.errorString()}};
    return elements;
}

using Fields = QMap<QString, QString>;

Fields AlertSent(const QString& group, const QString& message, const QString& key = {}) {
    Fields sent = {{QStringLiteral("Command"), QStringLiteral("Alert")},
                   {QStringLiteral("Group"), group},
                   {QStringLiteral("Message"), message}};
    if (!key.isEmpty()) sent[QStringLiteral("Key")] = key;
    return sent;
}

Fields ResolveSent(const QString& group, const QString& key) {
    return {{QStringLiteral("Command"), QStringLiteral("Resolve")},
            {QStringLiteral("Group"), group},
            {QStringLiteral("Key"), key}};
}

class KestrinsAlertRequest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(port.Port(), 0); }

    // kestrins-alert against the canned alert port, with an empty home directory.
    ProgramRun Run(const QStringList& args) {
        return kestrins::test::RunWhileServing(
            QStringLiteral(ALERT_CLIENT_BIN),
            QStringList{QStringLiteral("--port"), QString::number(port.Port())} + args,
            kestrins::test::HomeEnvironment(home.path()));
    }

    CannedAlertPort port;
    QTemporaryDir home;
};

TEST_F(KestrinsAlertRequest, AlertWithAKeyAndResolveSendTheKeyEscaped) {
    const QString longest(255, QLatin1Char('k'));
    const struct {
        const char* name;
        QStringList args;
        Fields sent;
    } cases[] = {
        {"alert with a key",
         {QStringLiteral("alert"), QStringLiteral("--key"), QStringLiteral("db1/disk"),
          QStringLiteral("OPS"), QStringLiteral("disk"), QStringLiteral("full")},
         AlertSent(QStringLiteral("OPS"), QStringLiteral("disk full"), QStringLiteral("db1/disk"))},
        {"a key with markup, quotes and non-ASCII",
         {QStringLiteral("alert"), QStringLiteral("--key=<db1>&\"disk\" 'ü'/%t"),
          QStringLiteral("R&D"), QStringLiteral("a < b")},
         AlertSent(QStringLiteral("R&D"), QStringLiteral("a < b"),
                   QStringLiteral("<db1>&\"disk\" 'ü'/%t"))},
        {"a key that begins with a dash, and the longest key",
         {QStringLiteral("alert"), QStringLiteral("--key"), QStringLiteral("-") + longest.mid(1),
          QStringLiteral("OPS"), QStringLiteral("m")},
         AlertSent(QStringLiteral("OPS"), QStringLiteral("m"),
                   QStringLiteral("-") + longest.mid(1))},
        {"an alert without a key sends none",
         {QStringLiteral("alert"), QStringLiteral("OPS"), QStringLiteral("m")},
         AlertSent(QStringLiteral("OPS"), QStringLiteral("m"))},
        {"resolve",
         {QStringLiteral("resolve"), QStringLiteral("OPS"), QStringLiteral("db1/disk")},
         ResolveSent(QStringLiteral("OPS"), QStringLiteral("db1/disk"))},
        {"ack",
         {QStringLiteral("ack"), QStringLiteral("OPS"), QStringLiteral("db1/disk")},
         {{QStringLiteral("Command"), QStringLiteral("Acknowledge")},
          {QStringLiteral("Group"), QStringLiteral("OPS")},
          {QStringLiteral("Key"), QStringLiteral("db1/disk")}}},
        {"an alert with a severity",
         {QStringLiteral("alert"), QStringLiteral("--severity"), QStringLiteral("Critical"),
          QStringLiteral("OPS"), QStringLiteral("m")},
         [] {
             Fields sent = AlertSent(QStringLiteral("OPS"), QStringLiteral("m"));
             sent[QStringLiteral("Severity")] = QStringLiteral("critical");
             return sent;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.Forget();
        const ProgramRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, 0) << qPrintable(run.err);
        EXPECT_EQ(run.out, QStringLiteral("OK\n"));
        ASSERT_EQ(port.Requests().size(), 1);
        EXPECT_EQ(Elements(port.Requests()[0]), c.sent) << port.Requests()[0].constData();
    }

    // On the wire, in the order the protocol shows, escaped as the message is; a key with
    // blanks and a leading dash after "--".
    port.Forget();
    EXPECT_EQ(Run({QStringLiteral("resolve"), QStringLiteral("--"), QStringLiteral("R&D"),
                   QStringLiteral("-web 2 <prod>")})
                  .exitCode,
              0);
    ASSERT_EQ(port.Requests().size(), 1);
    EXPECT_EQ(port.Requests()[0], QByteArray("<Request><Command>Resolve</Command><Group>R&amp;D"
                                             "</Group><Key>-web 2 &lt;prod&gt;</Key></Request>"));
}

TEST_F(KestrinsAlertRequest, TheExitStatusFollowsTheServersAnswer) {
    QTcpServer silent;  // accepts connections and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QStringList alert = {QStringLiteral("alert"), QStringLiteral("--key"),
                               QStringLiteral("db1/disk"), QStringLiteral("OPS"),
                               QStringLiteral("disk full")};
    const QStringList resolve = {QStringLiteral("resolve"), QStringLiteral("OPS"),
                                 QStringLiteral("db1/disk")};
    const struct {
        const char* name;
        QStringList args;
        QByteArray answer;
        quint16 otherPort;  // 0: the canned port
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {"alert taken (new, or folded into the one waiting)", alert, kOk, 0, 0, "OK\n", ""},
        {"alert refused", alert, ResponseXml(-1, "Unable to locate Group Member for 'OPS'"), 0, 1,
         "Unable to locate Group Member for 'OPS'\n", ""},
        {"resolve taken", resolve, kOk, 0, 0, "OK\n", ""},
        {"nothing to resolve", resolve, kNoWaitingAlert, 0, 1,
         "No Waiting Alert for 'OPS' 'db1/disk'\n", ""},
        {"a server that ignores the key answers something else", resolve,
         ResponseXml(-1, "Invalid Request Format"), 0, 1, "Invalid Request Format\n", ""},
        {"no answer in time", resolve, {}, silent.serverPort(), 2, "", "no answer from"},
        {"nothing listening", alert, {}, FreePort(), 2, "", "cannot connect to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.Answer(c.answer);
        const QString to = QString::number(c.otherPort ? c.otherPort : port.Port());
        const ProgramRun run = Run(QStringList{QStringLiteral("--port"), to,
                                               QStringLiteral("--timeout"), QStringLiteral("1")} +
                                   c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.err);
        EXPECT_EQ(run.out, QLatin1String(c.out));
        EXPECT_TRUE(run.err.contains(QLatin1String(c.err))) << qPrintable(run.err);
    }
}

// The notification script of the README, run as a monitoring system runs it: one argument
// per value, whatever a plugin's output holds.
TEST_F(KestrinsAlertRequest, TheNotificationScriptPagesAProblemAndResolvesItsRecovery) {
    const QString marker = home.filePath(QStringLiteral("injected"));
    const QString output = QStringLiteral(
                               "DISK CRITICAL - / 2% free $(touch %1) `touch %1` \"; touch %1; "
                               "'|& <x> * $HOME\nsecond line")
                               .arg(marker);
    const QString key = QStringLiteral("db1/disk /");
    const struct {
        const char* name;
        QStringList args;  // GROUP TYPE HOST SERVICE OUTPUT
        QByteArray answer;
        int exitCode;
        Fields sent;  // empty: nothing is sent
    } cases[] = {
        {"a problem pages, keyed by host and service",
         {QStringLiteral("OPS"), QStringLiteral("PROBLEM"), QStringLiteral("db1"),
          QStringLiteral("disk /"), output},
         kOk,
         0,
         AlertSent(QStringLiteral("OPS"), key + QStringLiteral(": ") + output, key)},
        {"a host problem is keyed by the host alone",
         {QStringLiteral("-ops"), QStringLiteral("PROBLEM"), QStringLiteral("db1"), QString(),
          QStringLiteral("-PING CRITICAL")},
         kOk,
         0,
         AlertSent(QStringLiteral("-ops"), QStringLiteral("db1: -PING CRITICAL"),
                   QStringLiteral("db1"))},
        {"a recovery resolves",
         {QStringLiteral("OPS"), QStringLiteral("RECOVERY"), QStringLiteral("db1"),
          QStringLiteral("disk /"), output},
         kOk,
         0,
         ResolveSent(QStringLiteral("OPS"), key)},
        {"a recovery of an alert already acknowledged is fine",
         {QStringLiteral("OPS"), QStringLiteral("RECOVERY"), QStringLiteral("db1"),
          QStringLiteral("disk /"), output},
         kNoWaitingAlert,
         0,
         ResolveSent(QStringLiteral("OPS"), key)},
        {"a recovery refused for another reason is reported",
         {QStringLiteral("OPS"), QStringLiteral("RECOVERY"), QStringLiteral("db1"),
          QStringLiteral("disk /"), output},
         ResponseXml(-1, "Invalid Request Format"),
         1,
         ResolveSent(QStringLiteral("OPS"), key)},
        {"an acknowledgement sends nothing",
         {QStringLiteral("OPS"), QStringLiteral("ACKNOWLEDGEMENT"), QStringLiteral("db1"),
          QStringLiteral("disk /"), output},
         kOk,
         0,
         {}},
        {"a wrong call",
         {QStringLiteral("OPS"), QStringLiteral("PROBLEM"), QStringLiteral("db1")},
         kOk,
         64,
         {}},
    };
    QProcessEnvironment env = kestrins::test::HomeEnvironment(home.path());
    env.insert(QStringLiteral("KESTRINS_ALERT"), QStringLiteral(ALERT_CLIENT_BIN));
    env.insert(QStringLiteral("KESTRINS_PORT"), QString::number(port.Port()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.Forget();
        port.Answer(c.answer);
        const ProgramRun run =
            kestrins::test::RunWhileServing(QStringLiteral(NOTIFY_SCRIPT), c.args, env);
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.out) << qPrintable(run.err);
        if (c.sent.isEmpty()) {
            EXPECT_TRUE(port.Requests().isEmpty());
            continue;
        }
        ASSERT_EQ(port.Requests().size(), 1);
        EXPECT_EQ(Elements(port.Requests()[0]), c.sent) << port.Requests()[0].constData();
    }
    EXPECT_FALSE(QFile::exists(marker));
}

}  // namespace

namespace {

// What the notification script sends for an output and a key too long for the server: the
// text cut to MaxParts (from the environment, else kestrins.ini of the home, else 10), the key
// shortened the same way for the problem and for its recovery.
TEST_F(KestrinsAlertRequest, TheNotificationScriptFitsAnOverLongOutputAndKey) {
    const QString host = QStringLiteral("db1.") + QString(296, QLatin1Char('h'));  // 300
    const QString key = host + QStringLiteral("/disk /");
    const QString fittedKey =
        key.left(240) + QLatin1Char('-') +
        QString::fromLatin1(
            QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
    const QString output = QStringLiteral("DISK CRITICAL ") + QString(3000, QLatin1Char('x'));
    QFile ini(QDir(home.path()).filePath(QStringLiteral("kestrins.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("MaxParts=3\r\n");
    ini.close();
    const struct {
        const char* name;
        const char* maxParts;  // KESTRINS_MAX_PARTS, or nullptr
        qsizetype longest;     // the most characters the message may have
    } cases[] = {
        // Parts of 153 septets, less "Code:999999.." in front.
        {"MaxParts of the environment", "1", 160 - 13},
        {"MaxParts of kestrins.ini", nullptr, 3 * 153 - 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = kestrins::test::HomeEnvironment(home.path());
        env.insert(QStringLiteral("KESTRINS_ALERT"), QStringLiteral(ALERT_CLIENT_BIN));
        env.insert(QStringLiteral("KESTRINS_PORT"), QString::number(port.Port()));
        if (c.maxParts) env.insert(QStringLiteral("KESTRINS_MAX_PARTS"), QLatin1String(c.maxParts));
        port.Forget();
        const ProgramRun problem =
            kestrins::test::RunWhileServing(QStringLiteral(NOTIFY_SCRIPT),
                                            {QStringLiteral("OPS"), QStringLiteral("PROBLEM"), host,
                                             QStringLiteral("disk /"), output},
                                            env);
        ASSERT_EQ(problem.exitCode, 0) << qPrintable(problem.err);
        ASSERT_EQ(port.Requests().size(), 1);
        const Fields sent = Elements(port.Requests()[0]);
        EXPECT_EQ(sent.value(QStringLiteral("Key")), fittedKey);
        const QString message = sent.value(QStringLiteral("Message"));
        EXPECT_EQ(message, (key + QStringLiteral(": ") + output).left(c.longest - 3) +
                               QStringLiteral("..."));

        port.Forget();
        const ProgramRun recovery = kestrins::test::RunWhileServing(
            QStringLiteral(NOTIFY_SCRIPT),
            {QStringLiteral("OPS"), QStringLiteral("RECOVERY"), host, QStringLiteral("disk /"),
             QStringLiteral("DISK OK")},
            env);
        EXPECT_EQ(recovery.exitCode, 0);
        ASSERT_EQ(port.Requests().size(), 1);
        EXPECT_EQ(Elements(port.Requests()[0]), ResolveSent(QStringLiteral("OPS"), fittedKey));
    }
    // Without --fit the client still refuses a key the server would not take.
    const ProgramRun plain = Run({QStringLiteral("resolve"), QStringLiteral("OPS"), key});
    EXPECT_EQ(plain.exitCode, 64);
    EXPECT_TRUE(plain.err.contains(QStringLiteral("longer than 255"))) << qPrintable(plain.err);
}

}  // namespace
