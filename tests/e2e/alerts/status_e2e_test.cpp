// The status endpoint of the real server: health as the modem comes and goes, the counters
// moving with one alert's road, the alert and the queue lists, and the endpoint gone once
// the server has stopped.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>

#include "alert_road.h"
#include "loopback_client.h"

namespace kestrins::test {
namespace {

QJsonDocument Json(const HttpAnswer& answer) {
    return QJsonDocument::fromJson(answer.body);
}

// The samples of a Prometheus text exposition, read by the reference parser:
// "name{label=value,...}" -> value.
std::map<std::string, double> ParseMetrics(const QByteArray& text) {
    QProcess python;
    // The distribution's interpreter, which has the parser package.
    python.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral(
             "import sys\n"
             "from prometheus_client.parser import text_string_to_metric_families\n"
             "for family in text_string_to_metric_families(sys.stdin.read()):\n"
             "    for s in family.samples:\n"
             "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
             "        print(s.name + '{' + labels + '}', repr(float(s.value)))\n")});
    python.write(text);
    python.closeWriteChannel();
    python.waitForFinished(20000);
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    std::map<std::string, double> samples;
    for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
        const qsizetype blank = line.lastIndexOf(' ');
        if (blank > 0) samples[line.left(blank).toStdString()] = line.mid(blank + 1).toDouble();
    }
    return samples;
}

class StatusRoad : public AlertRoad {
  protected:
    // With the token of the server's home, which the lists ask for.
    HttpAnswer Get(const QByteArray& path, const QByteArray& method = "GET") {
        const QByteArray token = home.ReadFile(QStringLiteral("status.token")).trimmed();
        return HttpGet(setup.StatusPort(), path, method, 5000, BearerHeader(token));
    }
    QString HealthStatus() {
        return Json(Get("/health")).object().value(QStringLiteral("status")).toString();
    }
    // `kestrins-alert health` against this server: its exit status.
    int HealthCheck() {
        return RunProgram(
                   QStringLiteral(ALERT_CLIENT_BIN),
                   {QStringLiteral("--status-port"), QString::number(setup.StatusPort()),
                    QStringLiteral("--timeout"), QStringLiteral("3"), QStringLiteral("health")},
                   QProcessEnvironment::systemEnvironment())
            .exitCode;
    }
    std::map<std::string, double> Metrics() {
        const HttpAnswer answer = Get("/metrics");
        EXPECT_EQ(answer.status, 200);
        // The text format's own type, which a scraper goes by.
        EXPECT_TRUE(answer.Header("Content-Type").startsWith("text/plain; version=0.0.4"))
            << answer.headers.constData();
        return ParseMetrics(answer.body);
    }
};

TEST_P(StatusRoad, HealthFollowsTheModemAndEndsWithTheServer) {
    // The simulator stays silent at first: the modem is not ready.
    ASSERT_TRUE(WaitUntil([&] { return Get("/health").status == 503; }, 15000));
    const QJsonObject starting = Json(Get("/health")).object();
    EXPECT_EQ(starting.value(QStringLiteral("status")).toString(), QStringLiteral("degraded"));
    EXPECT_TRUE(starting.value(QStringLiteral("reasons"))
                    .toArray()
                    .first()
                    .toString()
                    .contains(QStringLiteral("modem")));
    EXPECT_TRUE(starting.value(QStringLiteral("database"))
                    .toObject()
                    .value(QStringLiteral("open"))
                    .toBool());

    ServerIsReady();
    ASSERT_TRUE(WaitUntil([&] { return HealthStatus() == QLatin1String("ok"); }, 15000));
    const QJsonObject ready = Json(Get("/health")).object();
    const QJsonObject modemFacts = ready.value(QStringLiteral("modem")).toObject();
    EXPECT_EQ(modemFacts.value(QStringLiteral("port")).toString(), setup.Link());
    EXPECT_TRUE(modemFacts.value(QStringLiteral("registered")).toBool());
    EXPECT_TRUE(ready.value(QStringLiteral("reasons")).toArray().isEmpty());
    EXPECT_EQ(HealthCheck(), 0);
    // The only server leads and is the one alive.
    const auto servers = [&] {
        return Json(Get("/health")).object().value(QStringLiteral("servers")).toObject();
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            return servers().value(QStringLiteral("leads")).toBool() &&
                   servers().value(QStringLiteral("alive")).toInt() == 1;
        },
        10000));
    EXPECT_TRUE(servers()
                    .value(QStringLiteral("this"))
                    .toString()
                    .contains(QStringLiteral(":%1/").arg(setup.Port())));
    EXPECT_EQ(servers().value(QStringLiteral("leader")), servers().value(QStringLiteral("this")));

    // HEAD answers the same status without a body; other paths and methods are refused.
    const HttpAnswer head = Get("/health", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(Get("/nothing").status, 404);
    EXPECT_TRUE(Json(Get("/nothing")).object().contains(QStringLiteral("error")));
    EXPECT_EQ(Get("/health", "POST").status, 405);
    EXPECT_EQ(Get("/alerts?limit=0").status, 400);

    // The modem goes away: degraded, and the server still pages nobody twice.
    modem.Stop();
    ASSERT_TRUE(WaitUntil([&] { return HealthStatus() == QLatin1String("degraded"); }, 20000));
    EXPECT_EQ(HealthCheck(), 1);

    server.Stop();
    EXPECT_EQ(Get("/health").status, 0);
    EXPECT_EQ(HealthCheck(), 2);
}

TEST_P(StatusRoad, CountersAndListsFollowOneAlertsRoad) {
    ServerIsReady();
    const auto before = Metrics();
    EXPECT_EQ(before.at("kestrins_build_info{version=" KESTRINS_VERSION "}"), 1);
    EXPECT_EQ(before.at("kestrins_alerts_total{}"), 0);

    ASSERT_TRUE(Alert(QStringLiteral("Boiler down")).contains("<Code>0</Code>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_TRUE(
        modem.WaitForLine(QStringLiteral("SMS %1 Code:%2..Boiler down").arg(kLevel1, code)));
    ASSERT_TRUE(WaitUntil([&] { return Metrics()["kestrins_messages_sent_total{}"] == 1; }, 10000));

    const QJsonArray open = Json(Get("/alerts")).array();
    ASSERT_EQ(open.size(), 1);
    const QJsonObject waiting = open.first().toObject();
    EXPECT_EQ(waiting.value(QStringLiteral("group")).toString(), QStringLiteral("OPS"));
    EXPECT_EQ(waiting.value(QStringLiteral("text")).toString(), QStringLiteral("Boiler down"));
    EXPECT_EQ(waiting.value(QStringLiteral("state")).toString(), QStringLiteral("waiting"));
    const QJsonObject level1 = waiting.value(QStringLiteral("levels")).toArray().first().toObject();
    // The code that acknowledges is not shown.
    EXPECT_TRUE(level1.value(QStringLiteral("code")).isNull());
    EXPECT_FALSE(level1.value(QStringLiteral("sent")).isNull());
    EXPECT_TRUE(level1.value(QStringLiteral("acknowledged")).isNull());
    EXPECT_EQ(Json(Get("/queue")).array().size(), 0);

    modem.process.write(QStringLiteral("reply %1\n").arg(code).toUtf8());
    ASSERT_TRUE(
        WaitUntil([&] { return Metrics()["kestrins_acknowledgements_total{}"] == 1; }, 20000));
    const auto after = Metrics();
    EXPECT_EQ(after.at("kestrins_alerts_total{}"), 1);
    EXPECT_EQ(after.at("kestrins_requests_total{code=0}"),
              before.at("kestrins_requests_total{code=0}") + 1);
    EXPECT_GE(after.at("kestrins_request_duration_seconds_count{}"), 1);
    EXPECT_EQ(after.at("kestrins_escalations_total{}"), 0);
    EXPECT_EQ(after.at("kestrins_modem_ready{modem=" + setup.Link().toStdString() + "}"), 1);

    // Acknowledged: no longer open, still in the whole list with its acknowledgement.
    EXPECT_TRUE(Json(Get("/alerts?state=open")).array().isEmpty());
    const QJsonObject done = Json(Get("/alerts?state=all&limit=5")).array().first().toObject();
    EXPECT_EQ(done.value(QStringLiteral("state")).toString(), QStringLiteral("acknowledged"));
    EXPECT_FALSE(done.value(QStringLiteral("levels"))
                     .toArray()
                     .first()
                     .toObject()
                     .value(QStringLiteral("acknowledged"))
                     .isNull());
}

TEST_P(StatusRoad, TheQueueShowsAMessageThatCannotGoOut) {
    modem.process.write("creg 2\n");
    ServerIsReady();
    ASSERT_TRUE(Alert(QStringLiteral("Boiler down")).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil([&] { return Json(Get("/queue")).array().size() == 1; }, 10000));
    const QJsonObject queued = Json(Get("/queue")).array().first().toObject();
    EXPECT_EQ(queued.value(QStringLiteral("number")).toString(), QStringLiteral("*********123"));
    EXPECT_FALSE(queued.value(QStringLiteral("created")).isNull());
    const QJsonObject health = Json(Get("/health")).object();
    EXPECT_EQ(health.value(QStringLiteral("status")).toString(), QStringLiteral("degraded"));
    EXPECT_TRUE(health.value(QStringLiteral("reasons"))
                    .toArray()
                    .first()
                    .toString()
                    .contains(QStringLiteral("not registered on the network (searching)")));
    EXPECT_EQ(
        health.value(QStringLiteral("queue")).toObject().value(QStringLiteral("messages")).toInt(),
        1);
}

INSTANTIATE_TEST_SUITE_P(Engines, StatusRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
