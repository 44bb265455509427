// The status endpoint's verdicts and limits: what makes the server ok, degraded or down, the
// request histogram, how a request head is read and which Host names it answers, and
// clients that try to hold the endpoint.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "child_process.h"
#include "http_request.h"
#include "loopback_client.h"
#include "status_endpoint.h"

namespace kestrins {
namespace {

// The baseline for these tests: an open database, one registered modem with a signal, and an empty
// queue, which AssessHealth must judge "ok". Cases start from a fresh copy and spoil one thing, so
// a verdict can be traced to that change. A new fact that affects health needs a healthy value
// here, or the "ok" cases fail.
StatusFacts HealthyFacts() {
    StatusFacts facts;
    facts.version = QStringLiteral("1.0.0");
    facts.databaseOpen = true;
    facts.engine = QStringLiteral("file");
    ModemFacts modem;
    modem.port = QStringLiteral("/dev/ttyUSB0");
    modem.open = true;
    modem.ready = true;
    modem.sim = QStringLiteral("ready");
    // Registration 1 and 5 (the "roaming" case) both count as healthy, while 2 is reported as
    // searching.
    modem.registration = 1;
    // 20 is an ordinary reading. The health cases also use -1 for a signal not read yet, which is
    // no problem, and 99 for no signal, which degrades the server.
    modem.signal = 20;
    // The cases reach into modems[0] without checking, so the list must hold a modem before a
    // change runs.
    facts.modems.push_back(modem);
    // The queue figures have to be filled in even though they are all zero, because the queue
    // cases write through f.queue->oldestSeconds.
    facts.queue = QueueFigures{0, 0, 0};
    return facts;
}

// Runs AssessHealth over a table in which each row edits the healthy facts. A row pins down the
// verdict, the HTTP status that follows from it and the wording of the first reason, so both a
// changed threshold and a changed order of reasons show up here.
TEST(Health, EachProblemHasItsVerdictAndAReasonInWords) {
    struct Case {
        const char* name;
        std::function<void(StatusFacts&)> change;
        const char* status;
        const char* reason;  // a part of the first reason; "" for none
    };
    // The queue rows sit on both sides of the limit: 300 seconds is still ok, 301 is degraded and
    // is worded as 5 whole minutes. To move the limit, change both rows and the text.
    const std::vector<Case> cases = {
        {"healthy", [](StatusFacts&) {}, "ok", ""},
        {"roaming", [](StatusFacts& f) { f.modems[0].registration = 5; }, "ok", ""},
        {"signal not read yet", [](StatusFacts& f) { f.modems[0].signal = -1; }, "ok", ""},
        {"queue young", [](StatusFacts& f) { f.queue->oldestSeconds = 300; }, "ok", ""},
        {"queue old", [](StatusFacts& f) { f.queue->oldestSeconds = 301; }, "degraded",
         "the oldest queued message has waited 5 minutes"},
        {"modem closed", [](StatusFacts& f) { f.modems[0].open = false; }, "degraded",
         "is not connected (device /dev/ttyUSB0 is not open)"},
        {"modem initialising", [](StatusFacts& f) { f.modems[0].ready = false; }, "degraded",
         "the modem is not ready"},
        {"SIM locked",
         [](StatusFacts& f) {
             // The modem is also not ready here, yet the first reason must be the locked SIM: the
             // specific cause comes before the general "the modem is not ready".
             f.modems[0].ready = false;
             f.modems[0].sim = QStringLiteral("PIN refused");
         },
         "degraded", "SIM is locked (PIN refused)"},
        {"searching", [](StatusFacts& f) { f.modems[0].registration = 2; }, "degraded",
         "not registered on the network (searching)"},
        {"no signal", [](StatusFacts& f) { f.modems[0].signal = 99; }, "degraded", "has no signal"},
        {"no modem", [](StatusFacts& f) { f.modems.clear(); }, "degraded", "no modem"},
        {"database closed",
         [](StatusFacts& f) {
             // Two problems at once: the modem alone would give "degraded", but the closed
             // database must win with "down" and supply the first reason.
             f.databaseOpen = false;
             f.modems[0].ready = false;
         },
         "down", "the database is not open"},
        {"database unreadable",
         [](StatusFacts& f) { f.databaseError = QStringLiteral("disk I/O error"); }, "down",
         "the database cannot be read: disk I/O error"},
        {"stopping", [](StatusFacts& f) { f.stopping = true; }, "down", "the server is stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Facts are rebuilt for each row, so one row's change cannot leak into the next.
        StatusFacts facts = HealthyFacts();
        c.change(facts);
        const Health health = AssessHealth(facts);
        EXPECT_EQ(health.status, QLatin1String(c.status));
        // Only "ok" answers 200. Degraded and down both answer 503, so a monitor that looks only
        // at the HTTP code notices either one.
        EXPECT_EQ(health.httpStatus, health.status == QLatin1String("ok") ? 200 : 503);
        EXPECT_EQ(health.json.value(QStringLiteral("status")).toString(), health.status);
        // An empty reason text means the list must be empty, not merely that nothing is compared.
        // In the other branch the emptiness check comes first, because first() may not be called
        // on an empty list.
        if (*c.reason)
            EXPECT_TRUE(!health.reasons.isEmpty() &&
                        health.reasons.first().contains(QLatin1String(c.reason)))
                << health.reasons.join(QStringLiteral("; ")).toStdString();
        else
            EXPECT_TRUE(health.reasons.isEmpty());
    }
}

// Three requests are counted and read back as text. The buckets are cumulative: 0.0008 s falls
// within 0.001, 0.03 s first appears at 0.05, which then shows 2, and 20 s is above the 10 s
// bucket, so it shows only in +Inf and the count, both 3.
TEST(ServerMetrics, TheHistogramIsCumulativeAndBothCodesAreAlwaysShown) {
    ServerMetrics metrics;
    metrics.CountRequest(0, 0.0008);
    metrics.CountRequest(0, 0.03);
    // A failed request, code -1, still enters the histogram: the total of 3 is made of two
    // requests with code 0 and this one.
    metrics.CountRequest(-1, 20);
    const QByteArray text = metrics.Render(HealthyFacts());
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"0.001\"} 1\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"0.05\"} 2\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"10\"} 2\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"+Inf\"} 3\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_count 3\n"));
    EXPECT_TRUE(text.contains("kestrins_requests_total{code=\"0\"} 2\n"));
    EXPECT_TRUE(text.contains("kestrins_requests_total{code=\"-1\"} 1\n"));
    // A fresh object must already print the -1 series with 0, so a reader of the metrics sees the
    // counter rise from zero instead of appearing with the first failure.
    EXPECT_TRUE(ServerMetrics()
                    .Render(HealthyFacts())
                    .contains("kestrins_requests_total{code=\"-1\"} 0\n"));
    EXPECT_TRUE(text.contains("kestrins_modem_signal_csq{modem=\"/dev/ttyUSB0\"} 20\n"));
    EXPECT_TRUE(text.contains("kestrins_degraded 0\n"));
    // The same metrics object renders a different health: the degraded gauge is worked out from
    // the facts passed to Render, not stored with the counters.
    StatusFacts noSignal = HealthyFacts();
    noSignal.modems[0].signal = 99;
    EXPECT_TRUE(metrics.Render(noSignal).contains("kestrins_degraded 1\n"));
}

// Each name in kCallOutcomeNames must have a line with 0 before a call is counted. Looping over
// that array means a name added there is tested without editing this test.
TEST(ServerMetrics, EveryCallOutcomeIsShownFromTheStart) {
    ServerMetrics metrics;
    for (const char* outcome : kCallOutcomeNames)
        EXPECT_TRUE(
            metrics.Render(HealthyFacts())
                .contains(QByteArray("kestrins_calls_total{outcome=\"") + outcome + "\"} 0\n"))
            << outcome;
    metrics.CountCall(QStringLiteral("busy"));
    metrics.CountCall(QStringLiteral("busy"));
    // An outcome that is not a known name is counted as "failed", so no call is lost and no new
    // label appears. After these three calls busy is 2 and failed is 1.
    metrics.CountCall(QStringLiteral("something else"));
    const QByteArray text = metrics.Render(HealthyFacts());
    EXPECT_TRUE(text.contains("kestrins_calls_total{outcome=\"busy\"} 2\n"));
    EXPECT_TRUE(text.contains("kestrins_calls_total{outcome=\"failed\"} 1\n"));
}

// The server as the endpoint sees it, without a database.
class NoDatabase : public StatusSource {
  public:
    // Everything but the database is healthy, so the 503 that the endpoint test expects from
    // /health comes from the closed database alone.
    StatusFacts CurrentFacts() override {
        StatusFacts facts = HealthyFacts();
        facts.databaseOpen = false;
        return facts;
    }
    // A null store stands for a database that cannot be opened. The endpoint must cope with it:
    // the test below asks for /alerts with the right token and expects 503.
    DataStore* OpenStore() override { return nullptr; }
    const ServerMetrics& Metrics() const override { return metrics; }
    ServerMetrics metrics;
};

// Uses the two-argument form of ReadRequestHead, where no body is accepted. An announced body is
// refused from its headers alone, as the 209715200 byte row shows by sending none of it.
// Incomplete means that more bytes may still make a valid head, while Refused carries the status
// to answer with.
TEST(RequestHead, IsReadWholeOrRefusedBeforeAnyBodyIsRead) {
    using Outcome = HeadReading::Outcome;
    // Stops after the Host line, without the empty line that ends a head. Rows can therefore
    // append further headers, and the "not ended yet" row can use it as it is.
    const QByteArray get = "GET /alerts?state=all HTTP/1.1\r\nHost: localhost\r\n";
    const struct {
        const char* name;
        QByteArray received;
        Outcome outcome;
        int status;
    } cases[] = {
        {"whole", get + "\r\n", Outcome::Complete, 0},
        {"with bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", Outcome::Complete, 0},
        {"HTTP/1.0 without a Host", "GET / HTTP/1.0\r\n\r\n", Outcome::Complete, 0},
        {"a zero length", get + "Content-Length: 0\r\n\r\n", Outcome::Complete, 0},
        {"not ended yet", get, Outcome::Incomplete, 0},
        {"nothing yet", "", Outcome::Incomplete, 0},
        {"a body", get + "Content-Length: 5\r\n\r\nhello", Outcome::Refused, 413},
        {"a huge body", get + "Content-Length: 209715200\r\n\r\n", Outcome::Refused, 413},
        {"beyond any number", get + "Content-Length: 99999999999999999999999\r\n\r\n",
         Outcome::Refused, 413},
        {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Outcome::Refused, 413},
        {"two lengths", get + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n", Outcome::Refused,
         400},
        {"a length that is no number", get + "Content-Length: -1\r\n\r\n", Outcome::Refused, 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", Outcome::Refused, 400},
        {"two Hosts", get + "Host: evil.example\r\n\r\n", Outcome::Refused, 400},
        {"a folded line", get + "X-A: 1\r\n  2\r\n\r\n", Outcome::Refused, 400},
        {"a blank before the colon", get + "Host : x\r\n\r\n", Outcome::Refused, 400},
        {"not HTTP", "hello\r\n\r\n", Outcome::Refused, 400},
        {"HTTP/2", "GET / HTTP/2\r\nHost: x\r\n\r\n", Outcome::Refused, 505},
        {"a head of 16 KiB",
         get + "X-Pad: " + QByteArray(16 * 1024 - get.size() - 11, 'a') + "\r\n\r\n",
         Outcome::Complete, 0},
        {"a byte more", get + "X-Pad: " + QByteArray(16 * 1024 - get.size() - 10, 'a') + "\r\n\r\n",
         Outcome::Refused, 431},
        {"endless", get + "X-Pad: " + QByteArray(20000, 'a'), Outcome::Refused, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit counts the whole head, including its final empty line. In the padded row
        // "X-Pad: " is 7 bytes and the ending is 4, hence the 11 subtracted to land on exactly
        // 16384; subtracting 10 gives 16385 and a 431.
        const HeadReading reading = ReadRequestHead(c.received, 16 * 1024);
        EXPECT_EQ(reading.outcome, c.outcome);
        EXPECT_EQ(reading.status, c.status);
    }
    // Checks the parsed parts: the target is split at the question mark, and a header is found
    // whatever its case. Blanks around a value are dropped but those inside it stay, so "Bearer  t
    // " becomes "Bearer  t" with both inner spaces.
    const HeadReading read = ReadRequestHead(get + "Authorization: Bearer  t \r\n\r\n", 16384);
    EXPECT_EQ(read.head.method, "GET");
    EXPECT_EQ(read.head.path, "/alerts");
    EXPECT_EQ(read.head.query, "state=all");
    EXPECT_EQ(read.head.Header("authorization"), QByteArray("Bearer  t"));
    // An absent header gives no value at all, which callers can tell apart from a header that is
    // present but empty.
    EXPECT_FALSE(read.head.Header("Cookie").has_value());
}

// With a body limit as third argument a declared length is accepted up to and including that
// limit: 512000 passes, 512001 gets 413. Chunked bodies are refused here with 411, asking for a
// length, whereas the form without a body limit answers 413.
TEST(RequestHead, ABodyIsTakenByItsLengthUpToTheLimitAndChunkedIsRefused) {
    using Outcome = HeadReading::Outcome;
    const QByteArray post = "POST /v2/enqueue HTTP/1.1\r\nHost: localhost\r\n";
    const struct {
        const char* name;
        QByteArray received;
        Outcome outcome;
        int status;
        // The length the head declares, not the bytes that have arrived: "hel" with Content-Length
        // 5 is Complete with 5, so the caller still has to wait for the other two. A refused head
        // reports 0.
        qsizetype bodyBytes;
    } cases[] = {
        {"no body", post + "\r\n", Outcome::Complete, 0, 0},
        {"a body", post + "Content-Length: 5\r\n\r\nhel", Outcome::Complete, 0, 5},
        {"at the limit", post + "Content-Length: 512000\r\n\r\n", Outcome::Complete, 0, 512000},
        {"leading zeros", post + "Content-Length: 00012\r\n\r\n", Outcome::Complete, 0, 12},
        {"a byte over", post + "Content-Length: 512001\r\n\r\n", Outcome::Refused, 413, 0},
        {"beyond any number", post + "Content-Length: 99999999999999999999999\r\n\r\n",
         Outcome::Refused, 413, 0},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Outcome::Refused, 411, 0},
        {"chunked beside a length",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::Refused, 411,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadReading reading = ReadRequestHead(c.received, 16 * 1024, 512000);
        EXPECT_EQ(reading.outcome, c.outcome);
        EXPECT_EQ(reading.status, c.status);
        EXPECT_EQ(reading.bodyBytes, c.bodyBytes);
    }
    // The body starts right after the head's empty line, whichever line ends it uses.
    for (const QByteArray& received : {post + "Content-Length: 4\r\n\r\nbody",
                                       QByteArray("POST / HTTP/1.0\nContent-Length: 4\n\nbody")}) {
        const HeadReading reading = ReadRequestHead(received, 16384, 10);
        // headBytes counts the empty line too, so it is the offset of the first body byte. Were it
        // off by one, the body would start with a line feed or lose its "b".
        EXPECT_EQ(received.mid(reading.headBytes), "body");
    }
}

// Connection is read as a comma-separated list without regard to case. In "Keep-Alive, CLOSE" the
// close wins, and in "Upgrade, Keep-Alive" the wanted word is found behind another one.
TEST(RequestHead, HTTP11KeepsTheConnectionUnlessToldAndHTTP10OnlyWhenAsked) {
    const struct {
        QByteArray version;
        QByteArray connection;  // the Connection header's value; empty: none
        bool keeps;
    } cases[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "Keep-Alive, CLOSE", false},
        {"HTTP/1.1", "keep-alive", true},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "keep-alive", true},
        {"HTTP/1.0", "Upgrade, Keep-Alive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.version + ' ' + c.connection).constData());
        HttpRequestHead head;
        head.version = c.version;
        // An empty value adds no header, so those rows test the default of the HTTP version: 1.1
        // keeps the connection, 1.0 closes it.
        if (!c.connection.isEmpty()) head.headers.emplace_back("Connection", c.connection);
        EXPECT_EQ(KeepsConnection(head), c.keeps);
    }
}

// A Host is accepted if it is a localhost name, the address the connection came in on, or a listed
// name. Case, one trailing dot and a numeric port make no difference. Matching is on the whole
// name, so "localhost.evil.example" and the bare parent "example.lan" are refused, which keeps
// pages under foreign names from reaching the endpoint through a browser.
TEST(RequestHead, OnlyThisMachinesNamesAndTheListedOnesAreThisEndpoint) {
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    const QHostAddress lan(QStringLiteral("192.0.2.10"));
    const QHostAddress any(QHostAddress::AnyIPv4);
    const QHostAddress v6(QStringLiteral("fd00::10"));
    // The second name is listed with a trailing dot and must still match the Host "kestrins", so
    // the dot is ignored on both sides of the comparison.
    const QStringList names{QStringLiteral("alerts.example.lan"), QStringLiteral("kestrins.")};
    const struct {
        QByteArray host;
        QHostAddress local;
        QHostAddress bound;
        bool ours;
    } cases[] = {
        {"localhost", loopback, loopback, true},
        {"LocalHost:8072", loopback, loopback, true},
        {"localhost.", loopback, loopback, true},
        {"127.0.0.1", loopback, loopback, true},
        {"127.0.0.1:8072", loopback, loopback, true},
        {"192.0.2.10:8072", lan, any, true},  // listening everywhere: the address it came to
        {"[fd00::10]:8072", v6, v6, true},
        {"[fd00::10]", v6, v6, true},
        {"[::ffff:127.0.0.1]", loopback, loopback, true},
        {"alerts.example.lan", lan, any, true},
        {"ALERTS.example.lan.:80", lan, any, true},
        {"kestrins", lan, any, true},
        {"192.0.2.11", lan, any, false},
        {"0.0.0.0", lan, any, false},
        {"[::]:8072", v6, QHostAddress(QHostAddress::AnyIPv6), false},
        {"127.0.0.1", lan, lan, false},
        {"evil.example", loopback, loopback, false},
        {"localhost.evil.example", loopback, loopback, false},
        {"example.lan", lan, any, false},
        {"localhost:http", loopback, loopback, false},
        {"localhost:", loopback, loopback, false},
        {"fd00::10", v6, v6, false},  // an IPv6 address without its brackets
        {"[127.0.0.1]", loopback, loopback, false},
        {"[fd00::10", v6, v6, false},
        {"", loopback, loopback, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.constData());
        EXPECT_EQ(HostNamesThisEndpoint(c.host, c.local, c.bound, names), c.ours);
    }
    // The setting is split at commas, blanks are trimmed and empty entries dropped, so a stray
    // comma cannot put an empty name on the list.
    EXPECT_EQ(StatusHostNameList(QStringLiteral(" a.lan ,b,, ")),
              (QStringList{QStringLiteral("a.lan"), QStringLiteral("b")}));
}

// Masking keeps the length: 13 characters become 10 stars and the last three. The space in "07700
// 900123" is starred like a digit. With three characters or fewer, nothing is left readable, since
// the last three would be the whole number.
TEST(StatusReport, NumbersAreMaskedToTheirLastThreeCharactersAndCodesAreNeverShown) {
    for (const auto& [number, masked] :
         std::vector<std::pair<const char*, const char*>>{{"+447700900123", "**********123"},
                                                          {"07700 900123", "*********123"},
                                                          {"1234", "*234"},
                                                          {"123", "***"},
                                                          {"", ""}})
        EXPECT_EQ(MaskedNumber(QLatin1String(number)), QLatin1String(masked));

    QueuedView paged;
    paged.number = QStringLiteral("+447700900123");
    // A real code must never reach the JSON. It is shown as null, which says that a code exists
    // without giving it away, while the reply's 0 below stays a plain 0.
    paged.responseCode = 4242;
    QueuedView reply = paged;
    reply.responseCode = 0;
    const QJsonArray masked = QueueJson({paged, reply});
    EXPECT_EQ(masked[0].toObject().value(QStringLiteral("number")).toString(),
              QStringLiteral("**********123"));
    EXPECT_TRUE(masked[0].toObject().value(QStringLiteral("response_code")).isNull());
    // The default of -1 matters: toInt() on a null would give 0 and the check would pass even if
    // the code had been hidden.
    EXPECT_EQ(masked[1].toObject().value(QStringLiteral("response_code")).toInt(-1), 0);
    // Full numbers have to be asked for explicitly; the call above without the argument gets
    // masked ones.
    EXPECT_EQ(QueueJson({paged}, Numbers::Full)[0].toObject().value(QStringLiteral("number")),
              QStringLiteral("+447700900123"));

    AlertView alert;
    AlertLevelView level;
    level.level = 1;
    level.responseCode = 4242;
    level.calls = {{QStringLiteral("+447700900123"), QStringLiteral("failed"),
                    QStringLiteral("+CME ERROR 30"), QStringLiteral("2026-12-13 21:12:10"), 0}};
    alert.levels = {level};
    const QJsonObject shown =
        AlertsJson({alert})[0].toObject().value(QStringLiteral("levels")).toArray()[0].toObject();
    // The key must stay, holding null, so a client can tell a withheld code from a missing field.
    EXPECT_TRUE(shown.contains(QStringLiteral("code")));
    EXPECT_TRUE(shown.value(QStringLiteral("code")).isNull());
    // A call's number is masked like every other.
    const QJsonObject call = shown.value(QStringLiteral("calls")).toArray()[0].toObject();
    EXPECT_EQ(call.value(QStringLiteral("number")), QStringLiteral("**********123"));
    EXPECT_EQ(call.value(QStringLiteral("outcome")), QStringLiteral("failed"));
    EXPECT_EQ(call.value(QStringLiteral("reason")), QStringLiteral("+CME ERROR 30"));
}

// The status code of one GET, or 0 when the connection was closed without an answer.
int StatusOf(quint16 port, const QByteArray& path) {
    return test::HttpGet(port, path).status;
}

// Runs a real endpoint on a free port through one sequence: answer, fill up, free one place, time
// out, stop. The order matters, since each stage relies on the connections the one before it left
// behind.
TEST(StatusEndpoint, IdleClientsCannotHoldItAndAClosedDatabaseIsDown) {
    NoDatabase source;
    StatusEndpoint endpoint(source);
    // Port 0 lets the system choose a free port, read back through Port(), so parallel runs do not
    // collide. A value returned from Start would mean failure, and nothing after it could work,
    // hence ASSERT.
    ASSERT_FALSE(endpoint.Start(QHostAddress::Any, 0, {"0123456789abcdef", {}}).has_value());
    const quint16 port = endpoint.Port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(StatusOf(port, "/health"), 503);
    EXPECT_EQ(
        test::HttpGet(port, "/alerts", "GET", 5000, test::BearerHeader("0123456789abcdef")).status,
        503);

    // Connections that say nothing, from four addresses, fill every place; the next one is
    // closed at once, from any address.
    ASSERT_TRUE(test::WaitUntil([&] { return endpoint.OpenConnections() == 0; }, 3000));
    std::vector<std::unique_ptr<test::LoopbackConnection>> idle;
    for (int i = 0; i < StatusEndpoint::kMaxConnections; ++i)
        idle.push_back(std::make_unique<test::LoopbackConnection>(
            port, QHostAddress(QHostAddress::LocalHost),
            QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 4))));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return endpoint.OpenConnections() == StatusEndpoint::kMaxConnections; }, 3000));
    EXPECT_EQ(StatusOf(port, "/health"), 0);

    // One of them goes: there is room again.
    idle.front()->socket.abort();
    idle.erase(idle.begin());
    ASSERT_TRUE(test::WaitUntil(
        [&] { return endpoint.OpenConnections() < StatusEndpoint::kMaxConnections; }, 3000));
    EXPECT_EQ(StatusOf(port, "/health"), 503);

    // A head that never ends is closed after kHeadSeconds: none of them holds a place.
    for (auto& connection : idle) connection->Send("GET /health HTTP/1.1\r\nHost: local");
    // The wait is the head limit plus ten seconds of slack for a slow machine, turned into
    // milliseconds. The heads sent above lack the closing empty line, so only the time limit can
    // end them.
    ASSERT_TRUE(test::WaitUntil([&] { return endpoint.OpenConnections() == 0; },
                                (StatusEndpoint::kHeadSeconds + 10) * 1000));
    // Each client is told why with a 408 before the close, rather than just being cut off.
    for (auto& connection : idle)
        EXPECT_TRUE(connection->received.startsWith("HTTP/1.1 408 "))
            << connection->received.constData();
    endpoint.Stop();
    // After Stop nothing listens on the port any more, so the request ends without an answer,
    // which StatusOf reports as 0.
    EXPECT_EQ(StatusOf(port, "/health"), 0);
}

}  // namespace
}  // namespace kestrins
