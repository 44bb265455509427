// Who may read what from the status endpoint of the real server: the lists only with the token
// of status.token (and kestrins-alert sends it), no response codes and masked numbers in them,
// Host names that are not this machine's refused, and clients that send bodies, huge heads or
// many connections unable to take the server's memory or the endpoint from others.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <vector>

#include "alert_road.h"
#include "loopback_client.h"

namespace kestrins::test {
namespace {

QJsonArray Json(const HttpAnswer& answer) {
    return QJsonDocument::fromJson(answer.body).array();
}

// The peak of a process's resident memory (VmHWM), in KiB; -1 when it cannot be read.
qint64 PeakMemoryKib(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

class StatusAccess : public AlertRoad {
  protected:
    StatusAccess() { extraIni = "StatusHostNames=alerts.test.lan, kestrins\r\n"; }

    // The token the server made at start-up.
    QByteArray Token() {
        QByteArray token;
        WaitUntil(
            [&] {
                token = home.ReadFile(QStringLiteral("status.token")).trimmed();
                return !token.isEmpty();
            },
            30000);
        return token;
    }
    HttpAnswer Get(const QByteArray& path, const QByteArray& headers = {},
                   const QByteArray& method = "GET") {
        return HttpGet(setup.StatusPort(), path, method, 5000, headers);
    }
    HttpAnswer WithToken(const QByteArray& path, const QByteArray& method = "GET") {
        return Get(path, BearerHeader(Token()), method);
    }
    // `kestrins-alert` in this home against this server.
    ProgramRun Client(const QStringList& args) {
        return RunProgram(
            QStringLiteral(ALERT_CLIENT_BIN),
            QStringList{QStringLiteral("--status-port"), QString::number(setup.StatusPort()),
                        QStringLiteral("--timeout"), QStringLiteral("5")} +
                args,
            HomeEnvironment(home.Path()));
    }
    // The answer's status to `request` as written, on a fresh connection.
    int StatusOf(const QByteArray& request) {
        return HttpExchange(setup.StatusPort(), request).status;
    }
};

TEST_P(StatusAccess, TheListsNeedTheTokenAndShowNeitherCodesNorWholeNumbers) {
    modem.process.write("creg 2\n");  // the page stays in the queue
    ServerIsReady();
    const QByteArray token = Token();
    ASSERT_EQ(token.size(), 32);
    ASSERT_TRUE(Alert(QStringLiteral("Boiler down")).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil([&] { return Json(WithToken("/queue")).size() == 1; }, 10000));

    const struct {
        const char* path;
        QByteArray headers;
        int status;
    } cases[] = {
        {"/health", {}, 503},  // open, and degraded while the modem finds no network
        {"/metrics", {}, 200},
        {"/alerts", {}, 401},
        {"/queue", {}, 401},
        {"/queue?numbers=1", {}, 401},
        {"/alerts", BearerHeader(token.left(31)), 401},
        {"/alerts", BearerHeader(token + "0"), 401},
        {"/alerts", "Authorization: Basic " + token.toBase64() + "\r\n", 401},
        {"/alerts", "Authorization: " + token + "\r\n", 401},
        {"/queue", BearerHeader(token), 200},
        {"/alerts", "Authorization: bearer " + token + "\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.path + (" " + c.headers)).constData());
        const HttpAnswer answer = Get(c.path, c.headers);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 401) {
            EXPECT_TRUE(answer.Header("WWW-Authenticate").startsWith("Bearer"));
            EXPECT_FALSE(answer.body.contains("Boiler")) << answer.body.constData();
        }
    }

    // With the token: the alert and its text, but no level's code anywhere.
    const QJsonObject alert = Json(WithToken("/alerts")).first().toObject();
    EXPECT_EQ(alert.value(QStringLiteral("text")).toString(), QStringLiteral("Boiler down"));
    const QJsonObject level = alert.value(QStringLiteral("levels")).toArray().first().toObject();
    EXPECT_TRUE(level.contains(QStringLiteral("code")));
    EXPECT_TRUE(level.value(QStringLiteral("code")).isNull());

    // Numbers masked to their last three digits, in full with numbers=1.
    const QJsonObject queued = Json(WithToken("/queue")).first().toObject();
    EXPECT_EQ(queued.value(QStringLiteral("number")).toString(), QStringLiteral("*********123"));
    EXPECT_TRUE(queued.value(QStringLiteral("response_code")).isNull());
    EXPECT_EQ(Json(WithToken("/queue?numbers=1")).first()[QStringLiteral("number")].toString(),
              QStringLiteral("07700 900123"));

    // kestrins-alert reads the token of the home and shows the same.
    const ProgramRun alerts = Client({QStringLiteral("alerts")});
    EXPECT_EQ(alerts.exitCode, 0) << qPrintable(alerts.err);
    EXPECT_TRUE(alerts.out.contains(QStringLiteral("Boiler down"))) << qPrintable(alerts.out);
    EXPECT_FALSE(alerts.out.contains(QStringLiteral("code "))) << qPrintable(alerts.out);
    const ProgramRun queue = Client({QStringLiteral("queue"), QStringLiteral("--numbers")});
    EXPECT_EQ(queue.exitCode, 0) << qPrintable(queue.err);
    EXPECT_TRUE(queue.out.contains(QStringLiteral("07700 900123"))) << qPrintable(queue.out);
    EXPECT_TRUE(Client({QStringLiteral("queue")}).out.contains(QStringLiteral("*********123")));
    // A token of another server is refused, and the client says so.
    home.WriteFile(QStringLiteral("status.token"), "ffffffffffffffffffffffffffffffff\n");
    const ProgramRun refused = Client({QStringLiteral("alerts")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("refused the token")))
        << qPrintable(refused.err);
    EXPECT_FALSE(refused.out.contains(QStringLiteral("Boiler")));
}

TEST_P(StatusAccess, OnlyThisMachinesNamesAndTheListedOnesAreAnswered) {
    ServerIsReady();
    const QByteArray port = QByteArray::number(setup.StatusPort());
    const struct {
        QByteArray host;
        int status;
    } cases[] = {
        {"localhost", 200},
        {"localhost:" + port, 200},
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"alerts.test.lan:" + port, 200},
        {"KESTRINS", 200},
        {"evil.example", 421},
        {"evil.example:" + port, 421},
        {"127.0.0.1.evil.example", 421},
        {"localhost.evil.example", 421},
        {"[::1]:" + port, 421},  // not the address it listens on
        {"192.0.2.1", 421},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.constData());
        EXPECT_EQ(StatusOf("GET /metrics HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"), c.status);
    }
    // A rebound name reads nothing, not even with the token (a browser does not have it).
    EXPECT_EQ(
        StatusOf("GET /alerts HTTP/1.1\r\nHost: evil.example\r\n" + BearerHeader(Token()) + "\r\n"),
        421);
}

TEST_P(StatusAccess, BodiesAndHugeHeadsAreRefusedWithoutTakingTheServersMemory) {
    ServerIsReady();
    const qint64 pid = server.process.processId();
    const qint64 before = PeakMemoryKib(pid);
    ASSERT_GT(before, 0);

    // A body of 200 MB announced and 64 MB of it sent: refused at once, none of it kept.
    LoopbackConnection upload(setup.StatusPort());
    ASSERT_TRUE(upload.Connected());
    upload.Send("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 209715200\r\n\r\n");
    upload.Send(QByteArray(64 * 1024 * 1024, 'x'));
    ASSERT_TRUE(upload.WaitUntil([&] { return upload.received.contains("\r\n\r\n"); }, 20000));
    EXPECT_TRUE(upload.received.startsWith("HTTP/1.1 413 ")) << upload.received.constData();
    EXPECT_TRUE(upload.WaitClosed(20000));
    const qint64 after = PeakMemoryKib(pid);
    EXPECT_LT(after - before, 16 * 1024)
        << "peak memory grew from " << before << " to " << after << " KiB";

    const QByteArray get = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
    const struct {
        const char* name;
        QByteArray request;
        int status;
    } cases[] = {
        {"a small body", "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi",
         413},
        {"chunked",
         "POST /alerts HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
         "chunked\r\n\r\n2\r\nhi\r\n",
         413},
        {"a head past 16 KiB", get + "X-Pad: " + QByteArray(20000, 'a') + "\r\n\r\n", 431},
        {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400},
        {"another method", "DELETE /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
        {"no such path", "GET /admin HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StatusOf(c.request), c.status);
    }
    EXPECT_EQ(Get("/health").status, 200);
}

TEST_P(StatusAccess, OneAddressHoldsFourConnectionsAndSlowHeadsAreClosed) {
    ServerIsReady();
    // Sixteen connections from one address, each with a head that never ends: four are kept,
    // the others are closed at once.
    const QHostAddress flooder(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<LoopbackConnection>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<LoopbackConnection>(
            setup.StatusPort(), QHostAddress(QHostAddress::LocalHost), flooder));
        slow.back()->Send("GET /health HTTP/1.1\r\nHost: loc");
    }
    const auto closed = [&] {
        return std::count_if(slow.begin(), slow.end(), [](const auto& c) {
            return c->socket.state() == QAbstractSocket::UnconnectedState;
        });
    };
    ASSERT_TRUE(WaitUntil([&] { return closed() >= 12; }, 10000)) << closed() << " closed";
    // Others are answered meanwhile.
    EXPECT_EQ(Get("/health").status, 200);
    EXPECT_EQ(Get("/alerts", BearerHeader(Token())).status, 200);

    // The four that were kept are closed once their time for a head has passed, and the
    // address may connect again.
    ASSERT_TRUE(WaitUntil([&] { return closed() == 16; }, 30000)) << closed() << " closed";
    // A connection answered 408 lingers a moment on the server's side after the client has
    // seen its end, so the address gets its places back a little later than it sees them go.
    QByteArray answer;
    for (QDeadlineTimer deadline(20000);
         !answer.startsWith("HTTP/1.1 200 ") && !deadline.hasExpired();
         loopback::PumpUntil([] { return false; }, 100)) {
        LoopbackConnection again(setup.StatusPort(), QHostAddress(QHostAddress::LocalHost),
                                 flooder);
        again.Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
        again.WaitUntil([&] {
            return HttpAnswerWhole(again.received) ||
                   again.socket.state() == QAbstractSocket::UnconnectedState;
        });
        answer = again.received;
    }
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.constData();
}

TEST_P(StatusAccess, HeadIsTheGetsHeadersWithItsLengthAndNoBody) {
    ServerIsReady();
    ASSERT_TRUE(Alert(QStringLiteral("Boiler down")).contains("<Code>0</Code>"));
    const QByteArray bearer = BearerHeader(Token());
    for (const QByteArray path : {"/alerts?state=all", "/queue", "/nothing"}) {
        SCOPED_TRACE(path.constData());
        // The page goes out meanwhile and the lists change: the HEAD is compared with a GET
        // whose answer was the same just before it and just after it.
        HttpAnswer get;
        QByteArray received;
        for (int attempt = 0;; ++attempt) {
            get = Get(path, bearer);
            LoopbackConnection head(setup.StatusPort());
            ASSERT_TRUE(head.Connected());
            head.Send("HEAD " + path + " HTTP/1.1\r\nHost: localhost\r\n" + bearer + "\r\n");
            ASSERT_TRUE(head.WaitClosed());
            received = head.received;
            if (Get(path, bearer).body == get.body || attempt == 10) break;
        }
        const qsizetype end = received.indexOf("\r\n\r\n");
        ASSERT_GT(end, 0) << received.constData();
        EXPECT_EQ(end + 4, received.size()) << "a body came with HEAD";
        const HttpAnswer answer{received.mid(9, 3).toInt(), received.left(end), {}};
        EXPECT_EQ(answer.status, get.status);
        EXPECT_EQ(answer.Header("Content-Length"), QByteArray::number(get.body.size()));
        EXPECT_EQ(answer.Header("Content-Type"), get.Header("Content-Type"));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StatusAccess, ::testing::Values(Backend::File), BackendName);

}  // namespace
}  // namespace kestrins::test
