// The events API's listener over real loopback sockets, with a fake handler in place of the
// server: what reaches the handler, what is refused before it, keep-alive and order, answers
// that come later, the connection limits, and HTTPS with a certificate made at test time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTemporaryDir>
#include <memory>

#include "api_endpoint.h"
#include "child_process.h"
#include "loopback_client.h"
#include "run_while_serving.h"

namespace kestrins {
namespace {

using test::LoopbackConnection;

// Answers each request with what it saw, now or, while `later` is set, when the test says.
class FakeHandler : public ApiHandler {
  public:
    void TakeApiRequest(const ApiRequest& request,
                        std::function<void(const ApiResponse&)> respond) override {
        requests.push_back(request);
        if (later)
            pending.push_back(std::move(respond));
        else
            respond(Echo(request));
    }

    static ApiResponse Echo(const ApiRequest& r) {
        const QJsonObject seen{{"method", QString::fromLatin1(r.method)},
                               {"path", QString::fromLatin1(r.path)},
                               {"query", QString::fromLatin1(r.query)},
                               {"authorization", QString::fromLatin1(r.authorization)},
                               {"type", QString::fromLatin1(r.contentType)},
                               {"body", QString::fromUtf8(r.body)},
                               {"peer", r.peer}};
        return {200, QJsonDocument(seen).toJson(QJsonDocument::Compact), {{"X-Seen", "yes"}}};
    }

    bool later = false;
    std::vector<ApiRequest> requests;
    std::vector<std::function<void(const ApiResponse&)>> pending;
};

// Short limits, so that the tests of time limits wait for a fraction of a second.
ApiEndpoint::TimeLimits ShortLimits() {
    ApiEndpoint::TimeLimits limits;
    limits.head = 400;
    limits.body = 600;
    limits.idle = 800;
    limits.handshake = 400;
    return limits;
}

QByteArray Post(const QByteArray& path, const QByteArray& body, const QByteArray& more = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           more + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The whole answers in what arrived on a connection, in order.
struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
    QByteArray Header(const QByteArray& name) const {
        return test::HttpAnswer{status, head, body}.Header(name);
    }
};
std::vector<Answer> Answers(QByteArray received) {
    std::vector<Answer> answers;
    while (test::HttpAnswerWhole(received)) {
        const qsizetype end = received.indexOf("\r\n\r\n");
        Answer answer{received.mid(9, 3).toInt(), received.left(end), {}};
        const qsizetype length = answer.Header("Content-Length").toLongLong();
        answer.body = received.mid(end + 4, length);
        received.remove(0, end + 4 + length);
        answers.push_back(answer);
    }
    return answers;
}

bool WaitForAnswers(LoopbackConnection& c, size_t n, int ms = 5000) {
    return c.WaitUntil([&] { return Answers(c.received).size() >= n; }, ms);
}

QJsonObject JsonOf(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
}

class ApiEndpointTest : public ::testing::Test {
  protected:
    void Start(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost)) {
        const auto error = endpoint.Start(address, 0);
        ASSERT_FALSE(error.has_value()) << error->toStdString();
        port = endpoint.Port();
        ASSERT_NE(port, 0);
        EXPECT_FALSE(endpoint.Tls());
    }
    FakeHandler handler;
    ApiEndpoint endpoint{handler, ShortLimits()};
    quint16 port = 0;
};

TEST_F(ApiEndpointTest, HandsTheWholeRequestToTheHandlerAndWritesItsAnswer) {
    Start(QHostAddress::Any);
    LoopbackConnection c(port);
    ASSERT_TRUE(c.Connected());
    c.Send(Post("/v2/enqueue?x=1&y=2", R"({"summary":"é"})",
                "Authorization: Bearer 0123\r\nX-Other: 1\r\n"));
    ASSERT_TRUE(WaitForAnswers(c, 1));
    const Answer answer = Answers(c.received).front();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    EXPECT_EQ(answer.Header("Connection"), "keep-alive");
    EXPECT_EQ(answer.Header("X-Seen"), "yes");
    const QJsonObject seen = JsonOf(answer.body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/v2/enqueue");
    EXPECT_EQ(seen["query"], "x=1&y=2");
    EXPECT_EQ(seen["authorization"], "Bearer 0123");
    EXPECT_EQ(seen["type"], "application/json");
    EXPECT_EQ(seen["body"], QString::fromUtf8(R"({"summary":"é"})"));
    // Listening everywhere, an IPv4 peer is shown as IPv4, and IPv6 is taken too.
    EXPECT_EQ(seen["peer"], "127.0.0.1");
    LoopbackConnection v6(port, QHostAddress(QHostAddress::LocalHostIPv6));
    ASSERT_TRUE(v6.Connected());
    v6.Send("GET /v1/heartbeat/x HTTP/1.1\r\nHost: [::1]\r\n\r\n");
    ASSERT_TRUE(WaitForAnswers(v6, 1));
    EXPECT_EQ(JsonOf(Answers(v6.received).front().body)["peer"], "::1");
    // HEAD is told the length without the body.
    LoopbackConnection head(port);
    ASSERT_TRUE(head.Connected());
    head.Send("HEAD /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head.WaitClosed());
    EXPECT_TRUE(head.received.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(head.received.endsWith("\r\n\r\n"));
}

TEST_F(ApiEndpointTest, RefusesWhatItCannotTakeBeforeTheHandlerSeesIt) {
    Start();
    const QByteArray get = "GET / HTTP/1.1\r\nHost: a\r\n";
    const QByteArray big(ApiEndpoint::kMaxBodyBytes + 1, 'x');
    const struct {
        const char* name;
        QByteArray request;
        int status;
    } cases[] = {
        {"not HTTP", "hello there\r\n\r\n", 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"HTTP/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"a head too large", get + "X-Pad: " + QByteArray(17000, 'a') + "\r\n\r\n", 431},
        {"a body too large, announced",
         Post("/v2/enqueue", {}).replace("Length: 0", "Length: 512001"), 413},
        {"a body too large, sent anyway", Post("/v2/enqueue", big), 413},
        {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
        {"an expectation", Post("/x", "{}", "Expect: 200-ok\r\n"), 417},
        {"a head that does not end", get + "X-Half: ", 408},
        {"a body that does not come", Post("/x", "{}").chopped(1), 408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackConnection connection(port);
        ASSERT_TRUE(connection.Connected());
        connection.Send(c.request);
        ASSERT_TRUE(WaitForAnswers(connection, 1)) << connection.received.constData();
        const Answer answer = Answers(connection.received).front();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.Header("Connection"), "close");
        EXPECT_FALSE(JsonOf(answer.body)["message"].toString().isEmpty());
        EXPECT_TRUE(connection.WaitClosed());
    }
    EXPECT_TRUE(handler.requests.empty());
}

TEST_F(ApiEndpointTest, AKeptConnectionIsAnsweredInOrderOneRequestAtATime) {
    Start();
    handler.later = true;
    LoopbackConnection c(port);
    ASSERT_TRUE(c.Connected());
    // Three requests in one write, the last one closing; then one more that is never read.
    c.Send(Post("/1", "one") + Post("/2", "two", "Expect: 100-continue\r\n") +
           "GET /3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + Post("/4", "four"));
    ASSERT_TRUE(c.WaitUntil([&] { return handler.requests.size() == 1; }));
    // The next is not read while the first waits for its answer.
    c.WaitUntil([] { return false; }, 200);
    ASSERT_EQ(handler.requests.size(), 1u);
    EXPECT_TRUE(c.received.isEmpty());

    handler.pending.at(0)({202, "{\"n\":1}", {{"Retry-After", "7"}}});
    handler.pending.at(0)({500, "{}", {}});  // a second answer to one request goes nowhere
    ASSERT_TRUE(c.WaitUntil([&] { return handler.requests.size() == 2; }));
    EXPECT_EQ(handler.requests[1].body, "two");
    handler.pending.at(1)(FakeHandler::Echo(handler.requests[1]));
    ASSERT_TRUE(c.WaitUntil([&] { return handler.requests.size() == 3; }));
    handler.pending.at(2)(FakeHandler::Echo(handler.requests[2]));
    ASSERT_TRUE(c.WaitClosed());

    const std::vector<Answer> answers = Answers(c.received);
    ASSERT_EQ(answers.size(), 3u) << c.received.constData();
    EXPECT_EQ(answers[0].status, 202);
    EXPECT_EQ(answers[0].Header("Retry-After"), "7");
    EXPECT_EQ(answers[0].Header("Connection"), "keep-alive");
    EXPECT_EQ(JsonOf(answers[1].body)["path"], "/2");
    EXPECT_EQ(JsonOf(answers[2].body)["path"], "/3");
    EXPECT_EQ(answers[2].Header("Connection"), "close");
    EXPECT_EQ(handler.requests.size(), 3u);
}

TEST_F(ApiEndpointTest, HTTP10IsKeptOnlyWhenItAsksAndAQuietConnectionGoes) {
    Start();
    LoopbackConnection once(port);
    ASSERT_TRUE(once.Connected());
    once.Send("GET /a HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(once.WaitClosed());
    EXPECT_EQ(Answers(once.received).at(0).Header("Connection"), "close");

    LoopbackConnection kept(port);
    ASSERT_TRUE(kept.Connected());
    kept.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(WaitForAnswers(kept, 1));
    kept.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(WaitForAnswers(kept, 2));
    // Nothing more: closed once idle, without an answer.
    ASSERT_TRUE(kept.WaitClosed(5000));
    EXPECT_EQ(Answers(kept.received).size(), 2u);
    EXPECT_TRUE(test::WaitUntil([&] { return endpoint.OpenConnections() == 0; }, 3000));
}

TEST_F(ApiEndpointTest, AnAnswerAfterTheClientLeftOrTheEndpointStoppedGoesNowhere) {
    Start();
    handler.later = true;
    {
        LoopbackConnection c(port);
        ASSERT_TRUE(c.Connected());
        c.Send(Post("/v2/enqueue", "{}"));
        ASSERT_TRUE(c.WaitUntil([&] { return handler.requests.size() == 1; }));
    }
    ASSERT_TRUE(test::WaitUntil([&] { return endpoint.OpenConnections() == 0; }, 3000));
    handler.pending.at(0)({202, "{}", {}});

    LoopbackConnection c(port);
    ASSERT_TRUE(c.Connected());
    c.Send(Post("/v2/enqueue", "{}"));
    ASSERT_TRUE(c.WaitUntil([&] { return handler.requests.size() == 2; }));
    endpoint.Stop();
    handler.pending.at(1)({202, "{}", {}});
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.received.isEmpty());
}

TEST_F(ApiEndpointTest, OneAddressAndAllTogetherHoldAtMostTheirShareOfConnections) {
    Start();
    const auto from = [](int i) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(i)); };
    std::vector<std::unique_ptr<LoopbackConnection>> held;
    const auto hold = [&](int address) {
        held.push_back(std::make_unique<LoopbackConnection>(
            port, QHostAddress(QHostAddress::LocalHost), from(address)));
    };
    for (int i = 0; i < ApiEndpoint::kMaxConnectionsPerAddress; ++i) hold(2);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return endpoint.OpenConnections() == ApiEndpoint::kMaxConnectionsPerAddress; },
        5000));
    const auto refused = [&](int address) {
        LoopbackConnection c(port, QHostAddress(QHostAddress::LocalHost), from(address));
        if (!c.WaitClosed()) return QByteArray("(kept)");
        return c.received;
    };
    const QByteArray over = refused(2);
    EXPECT_TRUE(over.startsWith("HTTP/1.1 503 ")) << over.constData();
    EXPECT_TRUE(over.contains("Retry-After: 1\r\n"));

    // Another address still gets in, until all of them together hold every place.
    for (int i = ApiEndpoint::kMaxConnectionsPerAddress; i < ApiEndpoint::kMaxConnections; ++i)
        hold(3 + i % 5);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return endpoint.OpenConnections() == ApiEndpoint::kMaxConnections; }, 5000));
    EXPECT_TRUE(refused(20).startsWith("HTTP/1.1 503 "));

    // One goes: there is room again, and the newcomer is served.
    held.back()->socket.abort();
    held.pop_back();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return endpoint.OpenConnections() < ApiEndpoint::kMaxConnections; }, 5000));
    LoopbackConnection c(port, QHostAddress(QHostAddress::LocalHost), from(20));
    ASSERT_TRUE(c.Connected());
    c.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(WaitForAnswers(c, 1));
    EXPECT_EQ(Answers(c.received).front().status, 200);
}

// ---- HTTPS ----

// A self-signed certificate for localhost and 127.0.0.1, and its key, made by openssl.
class TlsFiles {
  public:
    TlsFiles() {
        test::Program openssl(QProcess::MergedChannels);
        openssl.process.start(
            QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "2", "-keyout", Key(), "-out",
             Certificate()});
        ok = test::WaitUntil([&] { return openssl.process.state() == QProcess::NotRunning; },
                             30000) &&
             openssl.process.exitCode() == 0 && QFile::exists(Key());
        if (!ok) output = openssl.lines.join('\n');
    }
    QString Certificate() const { return dir.filePath(QStringLiteral("cert.pem")); }
    QString Key() const { return dir.filePath(QStringLiteral("key.pem")); }
    QString Path(const char* name) const { return dir.filePath(QLatin1String(name)); }

    QTemporaryDir dir;
    bool ok = false;
    QString output;
};

// curl, run while this thread's events serve the endpoint.
test::ProgramRun Curl(const QStringList& args) {
    return test::RunWhileServing(QStringLiteral("curl"), args,
                                 QProcessEnvironment::systemEnvironment());
}

TEST_F(ApiEndpointTest, SpeaksHttpsWithTheCertificateItIsGiven) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "Qt has no TLS backend here";
    const TlsFiles files;
    ASSERT_TRUE(files.ok) << files.output.toStdString();
    const auto error = endpoint.Start(QHostAddress::Any, 0, files.Certificate(), files.Key());
    ASSERT_FALSE(error.has_value()) << error->toStdString();
    ASSERT_TRUE(endpoint.Tls());
    const QString base = QStringLiteral("https://localhost:%1").arg(endpoint.Port());

    // Two requests on one connection (curl reuses it, and says so).
    const test::ProgramRun run =
        Curl({"-sS", "-v", "--cacert", files.Certificate(), "-H", "Content-Type: application/json",
              "-d", R"({"event_action":"trigger"})", base + "/v2/enqueue", "--next", "--cacert",
              files.Certificate(), base + "/v1/heartbeat/nightly"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("Re-using existing connection")))
        << run.err.toStdString();
    ASSERT_EQ(handler.requests.size(), 2u);
    EXPECT_EQ(handler.requests[0].body, R"({"event_action":"trigger"})");
    EXPECT_EQ(handler.requests[1].path, "/v1/heartbeat/nightly");
    EXPECT_TRUE(run.out.contains(QLatin1String("\"path\":\"/v2/enqueue\"")));

    // An answer that ends the connection, before a body too large is sent.
    QFile big(files.Path("big.json"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(ApiEndpoint::kMaxBodyBytes + 1, ' '));
    big.close();
    const test::ProgramRun refused =
        Curl({"-sS", "--cacert", files.Certificate(), "-o", "/dev/null", "-w", "%{http_code}",
              "--data-binary", "@" + big.fileName(), base + "/v2/enqueue"});
    EXPECT_EQ(refused.out, "413") << refused.err.toStdString();

    // Without the certificate trusted, curl refuses; plain HTTP on the port is no request.
    EXPECT_NE(Curl({"-sS", base + "/x"}).exitCode, 0);
    LoopbackConnection plain(endpoint.Port());
    ASSERT_TRUE(plain.Connected());
    plain.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(plain.WaitClosed());
    EXPECT_FALSE(plain.received.contains("HTTP/1.1"));
    // A handshake that never starts is given up.
    LoopbackConnection quiet(endpoint.Port());
    ASSERT_TRUE(quiet.Connected());
    EXPECT_TRUE(quiet.WaitClosed(5000));
    EXPECT_EQ(handler.requests.size(), 2u);
}

TEST_F(ApiEndpointTest, StartFailsNamingTheFileThatCannotServe) {
    const TlsFiles files;
    ASSERT_TRUE(files.ok) << files.output.toStdString();
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(files.Path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    const QString garbage = write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot one\n");
    QString locked = write("locked.pem", "x");
    QFile::setPermissions(locked, QFileDevice::Permissions());
    if (::geteuid() == 0) locked = files.dir.path();  // root reads anything; a folder it cannot
    const QString missing = files.Path("missing.pem");
    const struct {
        const char* name;
        QString certificate;
        QString key;
        QString named;  // the file the error names
        const char* says;
    } cases[] = {
        {"a missing certificate", missing, files.Key(), missing, "Cannot read the certificate"},
        {"a missing key", files.Certificate(), missing, missing, "Cannot read the private key"},
        {"an unreadable key", files.Certificate(), locked, locked, "Cannot read the private key"},
        {"a certificate that is none", garbage, files.Key(), garbage, "no PEM certificate"},
        {"a key that is a certificate", files.Certificate(), files.Certificate(),
         files.Certificate(), "no PEM private key"},
        {"a key without its certificate", {}, files.Key(), files.Key(), "needs both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = endpoint.Start(QHostAddress::LocalHost, 0, c.certificate, c.key);
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->contains(c.named)) << error->toStdString();
        EXPECT_TRUE(error->contains(QLatin1String(c.says))) << error->toStdString();
        EXPECT_EQ(endpoint.Port(), 0);
    }
    // A port taken by another is said as well.
    Start();
    ApiEndpoint second(handler);
    const auto taken = second.Start(QHostAddress::LocalHost, port);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->contains(QString::number(port))) << taken->toStdString();
}

}  // namespace
}  // namespace kestrins
