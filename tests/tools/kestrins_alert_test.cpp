// kestrins-alert's health, alerts and queue commands, and its command line, run as the real
// program against a canned status endpoint served here on loopback. The alert port's
// commands are in kestrins_alert_request_test.cpp.
#include <gtest/gtest.h>

#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QMap>
#include <QTcpServer>
#include <QTemporaryDir>

#include "child_process.h"
#include "run_while_serving.h"

using kestrins::test::FreePort;
using kestrins::test::ProgramRun;

namespace {

const QByteArray kHealthOk = R"({"status": "ok", "reasons": [],
 "server": {"version": "1.0.0", "started": "2026-12-13 21:03:11", "stopping": false},
 "database": {"open": true, "engine": "file", "location": "/srv/kestrins/data.mdb"},
 "modem": {"port": "/dev/ttyUSB0", "open": true, "ready": true, "sim": "ready",
           "registered": true, "registration": "home", "signal_csq": 17},
 "modems": [{"port": "/dev/ttyUSB0", "open": true, "ready": true, "sim": "ready",
             "registered": true, "registration": "home", "signal_csq": 17},
            {"port": "/dev/ttyUSB1", "open": true, "ready": true, "sim": "ready",
             "registered": true, "registration": "roaming", "signal_csq": 9}],
 "queue": {"messages": 0, "oldest_seconds": 0, "alerts_waiting": 0}})";

const QByteArray kHealthDegraded = R"({"status": "degraded",
 "reasons": ["the modem is not registered on the network"],
 "database": {"open": true, "engine": "file", "location": "/srv/kestrins/data.mdb"},
 "modem": {"port": "/dev/ttyUSB0", "open": true, "ready": true, "sim": "ready",
           "registered": false, "registration": "searching", "signal_csq": 99},
 "queue": {"messages": 3, "oldest_seconds": 412, "alerts_waiting": 2}})";

const QByteArray kHealthDown = R"({"status": "down", "reasons": ["the database is not open"],
 "database": {"open": false, "engine": "postgresql", "location": "db.example.lan/kestrins"},
 "modem": {"port": "/dev/ttyS0", "open": false, "ready": false, "sim": "unknown",
           "registered": false, "registration": "unknown", "signal_csq": null},
 "queue": {"messages": 0, "oldest_seconds": 0, "alerts_waiting": 0}})";

// Two alerts: one still paging its second level (its first placed two calls), with a long text
// that carries a line break and a terminal escape; one acknowledged.
const QByteArray kAlerts = R"([
 {"alert": 17, "group": "OPS", "created": "2026-12-13 21:10:00", "level": 2, "state": "waiting",
  "text": "db1 disk full on /var/lib/postgresql\nsince 21:09, \u001b[2Jcleanup job \u202efailed twice",
  "levels": [
   {"level": 1, "code": null, "status": "Expired", "notified": "2026-12-13 21:10:00",
    "sent": "2026-12-13 21:10:02", "delivered": "2026-12-13 21:10:09", "failed": null,
    "acknowledged": null, "expired": "2026-12-13 21:20:01",
    "calls": [{"number": "**********123", "outcome": "busy", "reason": null,
               "started": "2026-12-13 21:12:02", "seconds": 3},
              {"number": "**********124", "outcome": "failed", "reason": "+CME ERROR 30",
               "started": "2026-12-13 21:12:10", "seconds": 0}]},
   {"level": 2, "code": null, "status": null, "notified": "2026-12-13 21:20:01", "sent": null,
    "delivered": null, "failed": null, "acknowledged": null, "expired": null}]},
 {"alert": 9, "group": "NET", "created": "2026-12-13 20:00:00", "level": 1,
  "state": "acknowledged", "text": "router down",
  "levels": [
   {"level": 1, "code": null, "status": "Ack", "notified": "2026-12-13 20:00:00",
    "sent": "2026-12-13 20:00:03", "delivered": null, "failed": null,
    "acknowledged": "2026-12-13 20:04:30", "expired": null}]}])";

const QByteArray kQueue = R"([
 {"code": 12, "number": "+447700900123", "created": "2026-12-13 21:20:01",
  "next_try": "2026-12-13 21:21:01", "tries": 2, "last_reason": "no network",
  "response_code": null},
 {"code": 13, "number": "+447700900124", "created": "2026-12-13 21:20:05",
  "next_try": "2026-12-13 21:20:05", "tries": 0, "last_reason": null, "response_code": 0}])";

struct Answer {
    int status = 200;
    QByteArray body;
    QByteArray type = "application/json";
};

// A status endpoint on 127.0.0.1 that gives the canned answer of each path, and remembers the
// query of the last request.
class CannedEndpoint {
  public:
    CannedEndpoint() {
        for (const char* path : {"/health", "/alerts", "/queue"}) {
            const QString name = QLatin1String(path);
            m_server.route(name, [this, name](const QHttpServerRequest& request) {
                m_lastQuery = request.query().toString();
                m_lastAuthorization = request.value("Authorization");
                const Answer answer = m_answers.value(name, Answer{404, R"({"error": "no"})"});
                return QHttpServerResponse(answer.type, answer.body,
                                           QHttpServerResponse::StatusCode(answer.status));
            });
        }
        m_port = m_server.listen(QHostAddress::LocalHost, 0);
    }
    void Set(const QString& path, const Answer& answer) { m_answers[path] = answer; }
    quint16 Port() const { return m_port; }
    const QString& LastQuery() const { return m_lastQuery; }
    const QByteArray& LastAuthorization() const { return m_lastAuthorization; }

  private:
    QHttpServer m_server;
    QMap<QString, Answer> m_answers;
    QString m_lastQuery;
    QByteArray m_lastAuthorization;
    quint16 m_port = 0;
};

class KestrinsAlert : public ::testing::Test {
  protected:
    // The home holds the token the server would have written.
    void SetUp() override {
        ASSERT_NE(endpoint.Port(), 0);
        WriteFile(QStringLiteral("status.token"), kToken + '\n');
    }

    // Runs kestrins-alert to its end while this process keeps serving the endpoint. The home
    // directory is an empty one unless the test writes a kestrins.ini into it.
    ProgramRun Run(const QStringList& args, const QString& columns = {}) {
        QProcessEnvironment env = kestrins::test::HomeEnvironment(home.path());
        env.remove(QStringLiteral("COLUMNS"));
        if (!columns.isEmpty()) env.insert(QStringLiteral("COLUMNS"), columns);
        return kestrins::test::RunWhileServing(QStringLiteral(ALERT_CLIENT_BIN), args, env);
    }
    // The same against the canned endpoint.
    ProgramRun Ask(const QStringList& args, const QString& columns = {}) {
        return Run(
            QStringList{QStringLiteral("--status-port"), QString::number(endpoint.Port())} + args,
            columns);
    }
    void WriteFile(const QString& name, const QByteArray& content) {
        QFile file(home.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void WriteIni(const QByteArray& content) { WriteFile(QStringLiteral("kestrins.ini"), content); }

    static inline const QByteArray kToken = "5f2c0d9e8b7a61432f0e1d2c3b4a5968";

    CannedEndpoint endpoint;
    QTemporaryDir home;
};

TEST_F(KestrinsAlert, HealthExitsWithTheStatusThatMonitoringChecksRead) {
    struct Case {
        const char* name;
        Answer answer;
        int exitCode;
        const char* shown;  // on stdout for a report, on stderr otherwise
    };
    const Case cases[] = {
        {"ok",
         {200, kHealthOk},
         0,
         "Status:   ok\nServer:   1.0.0, started 2026-12-13 21:03:11\n"
         "Database: open, file, /srv/kestrins/data.mdb\n"
         "Modems:   /dev/ttyUSB0, ready, SIM ready, network home, signal 17 of 31\n"
         "          /dev/ttyUSB1, ready, SIM ready, network roaming, signal 9 of 31\n"
         "Queue:    0 messages, 0 alerts waiting for an acknowledgement\n"},
        {"degraded", {503, kHealthDegraded}, 1, "the modem is not registered on the network"},
        {"down", {503, kHealthDown}, 2, "Database: not open, postgresql"},
        {"not JSON", {200, "<html>It works!</html>", "text/html"}, 2, "It works!"},
        {"JSON of another shape", {200, R"({"status": "fine"})"}, 2, "HTTP 200"},
        {"an error document", {404, R"({"error": "not found"})"}, 2, "HTTP 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.Set(QStringLiteral("/health"), c.answer);
        const ProgramRun run = Ask({QStringLiteral("health")});
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.err);
        EXPECT_TRUE((c.exitCode == 2 && run.out.isEmpty() ? run.err : run.out)
                        .contains(QLatin1String(c.shown)))
            << qPrintable(run.out) << qPrintable(run.err);
    }
}

TEST_F(KestrinsAlert, HealthShowsTheDatabaseTheModemAndTheQueue) {
    endpoint.Set(QStringLiteral("/health"), {503, kHealthDegraded});
    const ProgramRun run = Ask({QStringLiteral("health")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QStringLiteral(
                           "Status:   degraded\n"
                           "Reasons:  the modem is not registered on the network\n"
                           "Database: open, file, /srv/kestrins/data.mdb\n"
                           "Modem:    /dev/ttyUSB0, ready, SIM ready, network searching, signal "
                           "unknown (99)\n"
                           "Queue:    3 messages, the oldest waiting 6 min 52 s, 2 alerts waiting "
                           "for an acknowledgement\n"));
}

TEST_F(KestrinsAlert, AnEndpointThatDoesNotAnswerIsDown) {
    QTcpServer silent;  // accepts connections and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const struct {
        const char* name;
        quint16 port;
    } cases[] = {{"nothing listening", FreePort()}, {"no answer in time", silent.serverPort()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* command : {"health", "alerts", "queue"}) {
            const ProgramRun run =
                Run({QStringLiteral("--status-port"), QString::number(c.port),
                     QStringLiteral("--timeout"), QStringLiteral("1"), QLatin1String(command)});
            EXPECT_EQ(run.exitCode, 2) << command << qPrintable(run.err);
            EXPECT_TRUE(run.out.isEmpty());
            EXPECT_TRUE(
                run.err.startsWith(QStringLiteral("kestrins-alert: no answer from http://")))
                << qPrintable(run.err);
        }
    }
}

TEST_F(KestrinsAlert, BothPortsComeFromKestrinsIniUnlessGiven) {
    endpoint.Set(QStringLiteral("/health"), {200, kHealthOk});
    // An alert port that answers as a ready server does.
    QTcpServer alertPort;
    ASSERT_TRUE(alertPort.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&alertPort, &QTcpServer::newConnection, [&alertPort] {
        alertPort.nextPendingConnection()->write(
            "<Response><Code>0</Code><Description>Waiting For Alert...</Description></Response>");
    });
    WriteIni(QStringLiteral("AlertServerPort=%1\r\nStatusPort = %2\r\n")
                 .arg(alertPort.serverPort())
                 .arg(endpoint.Port())
                 .toUtf8());
    EXPECT_EQ(Run({QStringLiteral("health")}).exitCode, 0);
    const ProgramRun status = Run({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 0) << qPrintable(status.err);
    EXPECT_EQ(status.out, QStringLiteral("Waiting For Alert...\n"));

    const struct {
        const char* ini;
        const char* command;
        const char* says;
    } unusable[] = {
        {"StatusPort=0\n", "health", "the status endpoint is turned off (StatusPort=0"},
        {"StatusPort=http\n", "queue", "Invalid StatusPort in kestrins.ini"},
        {"AlertServerPort=99999\n", "status", "Invalid AlertServerPort in kestrins.ini"},
    };
    for (const auto& c : unusable) {
        SCOPED_TRACE(c.ini);
        WriteIni(c.ini);
        const ProgramRun run = Run({QLatin1String(c.command)});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << qPrintable(run.err);
    }
    // The command line overrides the file.
    EXPECT_EQ(Ask({QStringLiteral("health")}).exitCode, 0);
}

TEST_F(KestrinsAlert, AlertsAreATableWithEachAlertsLevelsCutToTheScreen) {
    endpoint.Set(QStringLiteral("/alerts"), {200, kAlerts});
    const ProgramRun run = Ask({QStringLiteral("alerts")}, QStringLiteral("72"));
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.err);
    EXPECT_EQ(endpoint.LastQuery(), QStringLiteral("state=open&limit=50"));
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0],
              QStringLiteral("ALERT  CREATED              GROUP  LEVEL  STATE         TEXT"));
    EXPECT_TRUE(lines[1].startsWith(
        QStringLiteral("   17  2026-12-13 21:10:00  OPS        2  waiting       db1 disk")))
        << qPrintable(lines[1]);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << qPrintable(lines[1]);
    for (const QString& line : lines) EXPECT_LE(line.size(), 72) << qPrintable(line);
    // Every time of every level is there as the endpoint gave it, however the lines wrap.
    const QString all = run.out.simplified();
    for (const char* shown :
         {"level 1: notified 2026-12-13 21:10:00, sent 2026-12-13 21:10:02, delivered "
          "2026-12-13 21:10:09, expired 2026-12-13 21:20:01, call **********123 busy after 3 "
          "s, call **********124 failed after 0 s (+CME ERROR 30)",
          "level 2: notified 2026-12-13 21:20:01",
          "level 1: notified 2026-12-13 20:00:00, sent 2026-12-13 20:00:03, "
          "acknowledged 2026-12-13 20:04:30"})
        EXPECT_TRUE(all.contains(QLatin1String(shown))) << shown << "\n" << qPrintable(run.out);
    EXPECT_TRUE(lines.contains(
        QStringLiteral("    9  2026-12-13 20:00:00  NET        1  acknowledged  router down")));
    EXPECT_FALSE(run.out.contains(QChar(0x1b)));

    // Without a screen width (a file or a pipe) the text stays whole, on one line, with the
    // terminal escape and the right-to-left override shown, not obeyed.
    const ProgramRun whole = Ask({QStringLiteral("alerts"), QStringLiteral("--all"),
                                  QStringLiteral("--limit"), QStringLiteral("5")});
    EXPECT_EQ(endpoint.LastQuery(), QStringLiteral("state=all&limit=5"));
    EXPECT_TRUE(whole.out.contains(
        QStringLiteral("db1 disk full on /var/lib/postgresql\\x0asince 21:09, \\x1b[2Jcleanup job "
                       "\\u202efailed twice\n")))
        << qPrintable(whole.out);
    EXPECT_FALSE(whole.out.contains(QChar(0x202e)));
}

TEST_F(KestrinsAlert, TheQueueIsATableOfTheWaitingMessages) {
    endpoint.Set(QStringLiteral("/queue"), {200, kQueue});
    const ProgramRun run = Ask({QStringLiteral("queue")});
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.err);
    EXPECT_EQ(
        run.out,
        QStringLiteral("MESSAGE  NUMBER         FOR    CREATED              NEXT TRY             "
                       "TRIES  LAST REASON\n"
                       "     12  +447700900123  alert  2026-12-13 21:20:01  2026-12-13 21:21:01    "
                       "  2  no network\n"
                       "     13  +447700900124  reply  2026-12-13 21:20:05  2026-12-13 21:20:05    "
                       "  0  -\n"));
}

TEST_F(KestrinsAlert, TheListsSendTheTokenOfTheHomeAndSayWhenItIsMissingOrRefused) {
    WriteFile(QStringLiteral("other.token"), "  0123456789abcdef0123\n");
    endpoint.Set(QStringLiteral("/alerts"), {200, "[]"});
    endpoint.Set(QStringLiteral("/queue"), {200, "[]"});
    endpoint.Set(QStringLiteral("/health"), {200, kHealthOk});
    const struct {
        const char* name;
        QStringList args;
        const char* tokenFile;  // written before the run when not null, "" to remove it
        Answer queue;
        int exitCode;
        QByteArray sent;   // the Authorization header the endpoint saw
        const char* says;  // on stderr
        const char* query;
    } cases[] = {
        {"the home's token",
         {QStringLiteral("alerts")},
         nullptr,
         {200, "[]"},
         0,
         "Bearer " + kToken,
         "",
         "state=open&limit=50"},
        {"full numbers",
         {QStringLiteral("queue"), QStringLiteral("--numbers")},
         nullptr,
         {200, "[]"},
         0,
         "Bearer " + kToken,
         "",
         "numbers=1"},
        {"another file",
         {QStringLiteral("--token-file"), home.filePath(QStringLiteral("other.token")),
          QStringLiteral("queue")},
         nullptr,
         {200, "[]"},
         0,
         "Bearer 0123456789abcdef0123",
         "",
         ""},
        {"health needs none", {QStringLiteral("health")}, nullptr, {200, "[]"}, 0, "", "", ""},
        {"refused",
         {QStringLiteral("queue")},
         nullptr,
         {401, R"({"error": "token"})"},
         2,
         "Bearer " + kToken,
         "refused the token of",
         ""},
        {"too short",
         {QStringLiteral("queue")},
         "abc\n",
         {200, "[]"},
         2,
         "",
         "does not hold a token",
         ""},
        {"no file", {QStringLiteral("alerts")}, "", {200, "[]"}, 2, "", "status.token", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tokenFile && !*c.tokenFile)
            QFile::remove(home.filePath(QStringLiteral("status.token")));
        else if (c.tokenFile)
            WriteFile(QStringLiteral("status.token"), c.tokenFile);
        endpoint.Set(QStringLiteral("/queue"), c.queue);
        const QByteArray before = endpoint.LastAuthorization();
        const ProgramRun run = Ask(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.err);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << qPrintable(run.err);
        if (!c.sent.isEmpty() || c.args.contains(QStringLiteral("health"))) {
            EXPECT_EQ(endpoint.LastAuthorization(), c.sent);
        } else {
            EXPECT_EQ(endpoint.LastAuthorization(), before) << "a request went out";
        }
        if (*c.query) {
            EXPECT_EQ(endpoint.LastQuery(), QLatin1String(c.query));
        }
    }
}

TEST_F(KestrinsAlert, EmptyListsSaySoAndAnswersOfAnotherShapeAreNoAnswer) {
    const struct {
        QStringList args;
        Answer answer;
        int exitCode;
        const char* out;
    } cases[] = {
        {{QStringLiteral("alerts")}, {200, "[]"}, 0, "No open alerts.\n"},
        {{QStringLiteral("alerts"), QStringLiteral("--all")}, {200, " [ ]\n"}, 0, "No alerts.\n"},
        {{QStringLiteral("queue")}, {200, "[]"}, 0, "The queue is empty.\n"},
        {{QStringLiteral("alerts")}, {200, R"({"alert": 1})"}, 2, ""},
        {{QStringLiteral("queue")}, {200, "[1, 2]"}, 2, ""},
        {{QStringLiteral("queue")}, {200, "no queue here", "text/plain"}, 2, ""},
        {{QStringLiteral("alerts")}, {400, R"({"error": "limit must be 1 to 1000"})"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.args.join(QLatin1Char(' ')) + QStringLiteral(" <- ") +
                                QString::fromUtf8(c.answer.body)));
        endpoint.Set(QLatin1Char('/') + c.args[0], c.answer);
        const ProgramRun run = Ask(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.err);
        EXPECT_EQ(run.out, QLatin1String(c.out));
        EXPECT_EQ(run.err.contains(QStringLiteral("did not answer")), c.exitCode == 2)
            << qPrintable(run.err);
    }
}

TEST_F(KestrinsAlert, JsonPassesTheEndpointsAnswerThrough) {
    const struct {
        const char* command;
        Answer answer;
        int exitCode;
    } cases[] = {
        {"health", {503, kHealthDegraded}, 1},
        {"alerts", {200, kAlerts}, 0},
        {"queue", {200, kQueue}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        endpoint.Set(QLatin1Char('/') + QLatin1String(c.command), c.answer);
        const ProgramRun run = Ask({QLatin1String(c.command), QStringLiteral("--json")});
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.err);
        EXPECT_EQ(run.out.toUtf8(), c.answer.body + '\n');
    }
}

TEST_F(KestrinsAlert, AUsageErrorIsOneLineAndAPointerToTheHelp) {
    // A command line let through by mistake reaches no server.
    WriteIni(QStringLiteral("AlertServerPort=%1\n").arg(FreePort()).toUtf8());
    const QString tooLong(256, QLatin1Char('k'));
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{}, "no command given"},
        {{QStringLiteral("frobnicate")}, "unknown command: frobnicate"},
        {{QStringLiteral("--bogus"), QStringLiteral("health")}, "Unknown option 'bogus'"},
        {{QStringLiteral("status"), QStringLiteral("--timeout")}, "Missing value after"},
        {{QStringLiteral("alert"), QStringLiteral("OPS")}, "alert needs a GROUP and a MESSAGE"},
        {{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("status")},
         "invalid port: 0"},
        {{QStringLiteral("--timeout"), QStringLiteral("soon"), QStringLiteral("health")},
         "invalid time-out: soon"},
        {{QStringLiteral("--status-port"), QStringLiteral("70000"), QStringLiteral("health")},
         "invalid status port: 70000"},
        {{QStringLiteral("alerts"), QStringLiteral("--limit"), QStringLiteral("ten")},
         "invalid limit: ten"},
        {{QStringLiteral("alerts"), QStringLiteral("--limit"), QStringLiteral("1001")},
         "invalid limit: 1001"},
        {{QStringLiteral("queue"), QStringLiteral("OPS")}, "queue takes no arguments: OPS"},
        {{QStringLiteral("status"), QStringLiteral("--json")}, "--json is for"},
        {{QStringLiteral("health"), QStringLiteral("--all")}, "--all and --limit are for alerts"},
        {{QStringLiteral("alert"), QStringLiteral("--key="), QStringLiteral("OPS"),
          QStringLiteral("m")},
         "the key is empty"},
        {{QStringLiteral("alert"), QStringLiteral("--key"), QStringLiteral(" \t "),
          QStringLiteral("OPS"), QStringLiteral("m")},
         "the key is empty"},
        {{QStringLiteral("alert"), QStringLiteral("--key"), tooLong, QStringLiteral("OPS"),
          QStringLiteral("m")},
         "the key is longer than 255 characters (256)"},
        {{QStringLiteral("resolve"), QStringLiteral("OPS"), tooLong},
         "the key is longer than 255 characters (256)"},
        {{QStringLiteral("resolve"), QStringLiteral("OPS"), QString()}, "the key is empty"},
        {{QStringLiteral("resolve"), QStringLiteral("OPS")}, "resolve needs a GROUP and a KEY"},
        {{QStringLiteral("resolve"), QStringLiteral("OPS"), QStringLiteral("db1"),
          QStringLiteral("disk")},
         "resolve takes one KEY after the GROUP (quote a key with blanks): db1 disk"},
        {{QStringLiteral("resolve"), QStringLiteral("--"), QStringLiteral("OPS"),
          QStringLiteral("k"), QStringLiteral("--timeout"), QStringLiteral("5")},
         "resolve takes one KEY after the GROUP"},
        {{QStringLiteral("resolve"), QStringLiteral("--key"), QStringLiteral("k"),
          QStringLiteral("OPS"), QStringLiteral("k")},
         "--key is for alert"},
        {{QStringLiteral("status"), QStringLiteral("--key"), QStringLiteral("k")},
         "--key is for alert"},
        {{QStringLiteral("ack"), QStringLiteral("OPS")}, "ack needs a GROUP and a KEY"},
        {{QStringLiteral("alert"), QStringLiteral("--severity"), QStringLiteral("urgent"),
          QStringLiteral("OPS"), QStringLiteral("m")},
         "invalid severity: urgent (critical, error, warning or info)"},
        {{QStringLiteral("ack"), QStringLiteral("--severity"), QStringLiteral("info"),
          QStringLiteral("OPS"), QStringLiteral("k")},
         "--severity is for alert"},
        {{QStringLiteral("alert"), QStringLiteral("OPS"), QStringLiteral("m"),
          QStringLiteral("--key")},
         "Missing value after '--key'"},
        {{QStringLiteral("alert"), QStringLiteral("--key"), QStringLiteral("k"),
          QStringLiteral("OPS")},
         "alert needs a GROUP and a MESSAGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.args.join(QLatin1Char(' '))));
        const ProgramRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, 64);
        EXPECT_TRUE(run.out.isEmpty());
        const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << qPrintable(run.err);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("kestrins-alert: ")));
        EXPECT_TRUE(lines[0].contains(QLatin1String(c.says))) << qPrintable(lines[0]);
        EXPECT_EQ(lines[1], QStringLiteral("Try 'kestrins-alert --help'."));
    }
}

TEST_F(KestrinsAlert, HelpListsEveryCommand) {
    const ProgramRun run = Run({QStringLiteral("--help")});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* shown : {"alert [--key KEY] [--severity S] GROUP MESSAGE...", "ack GROUP KEY",
                              "resolve GROUP KEY", "status", "health [--json]",
                              "alerts [--all] [--limit N] [--json]", "queue [--numbers] [--json]",
                              "--status-port", "--token-file", "0 ok, 1 degraded, 2 down"})
        EXPECT_TRUE(run.out.contains(QLatin1String(shown))) << shown;
}

}  // namespace
