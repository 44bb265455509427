// The status endpoint's verdicts and limits: what makes the server ok, degraded or down, the
// request histogram, and a client that tries to hold the endpoint.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "child_process.h"
#include "loopback_client.h"
#include "status_endpoint.h"

namespace kestrins {
namespace {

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
    modem.registration = 1;
    modem.signal = 20;
    facts.modems.push_back(modem);
    facts.queue = QueueFigures{0, 0, 0};
    return facts;
}

TEST(Health, EachProblemHasItsVerdictAndAReasonInWords) {
    struct Case {
        const char* name;
        std::function<void(StatusFacts&)> change;
        const char* status;
        const char* reason;  // a part of the first reason; "" for none
    };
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
        StatusFacts facts = HealthyFacts();
        c.change(facts);
        const Health health = AssessHealth(facts);
        EXPECT_EQ(health.status, QLatin1String(c.status));
        EXPECT_EQ(health.httpStatus, health.status == QLatin1String("ok") ? 200 : 503);
        EXPECT_EQ(health.json.value(QStringLiteral("status")).toString(), health.status);
        if (*c.reason)
            EXPECT_TRUE(!health.reasons.isEmpty() &&
                        health.reasons.first().contains(QLatin1String(c.reason)))
                << health.reasons.join(QStringLiteral("; ")).toStdString();
        else
            EXPECT_TRUE(health.reasons.isEmpty());
    }
}

TEST(ServerMetrics, TheHistogramIsCumulativeAndBothCodesAreAlwaysShown) {
    ServerMetrics metrics;
    metrics.CountRequest(0, 0.0008);
    metrics.CountRequest(0, 0.03);
    metrics.CountRequest(-1, 20);
    const QByteArray text = metrics.Render(HealthyFacts());
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"0.001\"} 1\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"0.05\"} 2\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"10\"} 2\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_bucket{le=\"+Inf\"} 3\n"));
    EXPECT_TRUE(text.contains("kestrins_request_duration_seconds_count 3\n"));
    EXPECT_TRUE(text.contains("kestrins_requests_total{code=\"0\"} 2\n"));
    EXPECT_TRUE(text.contains("kestrins_requests_total{code=\"-1\"} 1\n"));
    EXPECT_TRUE(ServerMetrics()
                    .Render(HealthyFacts())
                    .contains("kestrins_requests_total{code=\"-1\"} 0\n"));
    EXPECT_TRUE(text.contains("kestrins_modem_signal_csq{modem=\"/dev/ttyUSB0\"} 20\n"));
    EXPECT_TRUE(text.contains("kestrins_degraded 0\n"));
    StatusFacts noSignal = HealthyFacts();
    noSignal.modems[0].signal = 99;
    EXPECT_TRUE(metrics.Render(noSignal).contains("kestrins_degraded 1\n"));
}

// The server as the endpoint sees it, without a database.
class NoDatabase : public StatusSource {
  public:
    StatusFacts CurrentFacts() override {
        StatusFacts facts = HealthyFacts();
        facts.databaseOpen = false;
        return facts;
    }
    DataStore* OpenStore() override { return nullptr; }
    const ServerMetrics& Metrics() const override { return metrics; }
    ServerMetrics metrics;
};

// The status code of one GET, or 0 when the connection was closed without an answer.
int StatusOf(quint16 port, const QByteArray& path) {
    return test::HttpGet(port, path).status;
}

TEST(StatusEndpoint, IdleClientsCannotHoldItAndAClosedDatabaseIsDown) {
    NoDatabase source;
    StatusEndpoint endpoint(source);
    ASSERT_FALSE(endpoint.Start(QHostAddress::LocalHost, 0).has_value());
    const quint16 port = endpoint.Port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(StatusOf(port, "/health"), 503);
    EXPECT_EQ(StatusOf(port, "/alerts"), 503);

    // Connections that say nothing fill every place; the next one is closed at once.
    ASSERT_TRUE(test::WaitUntil([&] { return endpoint.OpenConnections() == 0; }, 3000));
    std::vector<std::unique_ptr<test::LoopbackConnection>> idle;
    for (int i = 0; i < StatusEndpoint::kMaxConnections; ++i)
        idle.push_back(std::make_unique<test::LoopbackConnection>(port));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return endpoint.OpenConnections() == StatusEndpoint::kMaxConnections; }, 3000));
    EXPECT_EQ(StatusOf(port, "/health"), 0);

    // One of them goes: there is room again.
    idle.front()->socket.abort();
    idle.erase(idle.begin());
    ASSERT_TRUE(test::WaitUntil(
        [&] { return endpoint.OpenConnections() < StatusEndpoint::kMaxConnections; }, 3000));
    EXPECT_EQ(StatusOf(port, "/health"), 503);
    endpoint.Stop();
    EXPECT_EQ(StatusOf(port, "/health"), 0);
}

}  // namespace
}  // namespace kestrins
