// The events API's server side on a real database: events, notifications and beats become
// alerts, acknowledgements and resolves of the integration's group, answered once committed.
// The HTTP listener itself is tested on its own; here the requests are handed in directly.
#include <QJsonDocument>
#include <QJsonObject>

#include "api_service.h"
#include "core_fixture.h"
#include "fitted_text.h"
#include "roster.h"

namespace kestrins::test {
namespace {

class ApiTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
        AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
        eventsKey = Make(QStringLiteral("grafana"), kIntegrationEvents);
        webhookKey = Make(QStringLiteral("prometheus"), kIntegrationAlertmanager);
    }
    QString Make(const QString& name, const char* kind, int rate = 0) {
        IntegrationEntry entry;
        entry.name = name;
        entry.group = QStringLiteral("OPS");
        entry.kind = QLatin1String(kind);
        entry.maxAlertsPerMinute = rate;
        QString key;
        const SaveOutcome saved = Roster(Store()).AddIntegration(entry, &key);
        EXPECT_TRUE(saved.Ok()) << saved.error.toStdString();
        return key;
    }
    // The answer to one request, once it came (the events wait for their commit).
    ApiResponse Post(const QByteArray& path, const QByteArray& body, const QString& bearer = {}) {
        ApiRequest request;
        request.method = "POST";
        request.path = path;
        request.body = body;
        request.peer = QStringLiteral("192.0.2.7");
        if (!bearer.isEmpty()) request.authorization = "Bearer " + bearer.toLatin1();
        std::optional<ApiResponse> answer;
        server->TakeApiRequest(request, [&](const ApiResponse& r) { answer = r; });
        EXPECT_TRUE(WaitUntil([&] { return answer.has_value(); }));
        return answer.value_or(ApiResponse{0, {}, {}});
    }
    ApiResponse Event(const QString& action, const QString& dedup, const QString& summary = {},
                      const QString& severity = QStringLiteral("critical"),
                      const QString& key = {}) {
        QJsonObject event{{"routing_key", key.isEmpty() ? eventsKey : key},
                          {"event_action", action}};
        if (!dedup.isEmpty()) event.insert(QStringLiteral("dedup_key"), dedup);
        if (action == QLatin1String("trigger"))
            event.insert(
                QStringLiteral("payload"),
                QJsonObject{{"summary", summary}, {"source", "db1"}, {"severity", severity}});
        return Post("/v2/enqueue", QJsonDocument(event).toJson(QJsonDocument::Compact));
    }
    static QByteArray Notification(const char* status, const char* groupKey) {
        return QByteArray(R"({"version":"4","groupKey":")") + groupKey + R"(","status":")" +
               status +
               R"(","receiver":"pager","groupLabels":{"alertname":"DiskFull"},)"
               R"("commonLabels":{"alertname":"DiskFull","severity":"critical"},)"
               R"("commonAnnotations":{},"externalURL":"http://am","truncatedAlerts":0,)"
               R"("alerts":[{"status":")" +
               status +
               R"(","labels":{"alertname":"DiskFull","instance":"db1"},)"
               R"("annotations":{"summary":"Disk on db1 is full"},"startsAt":"2027-01-04T10:00:00Z",)"
               R"("endsAt":"0001-01-01T00:00:00Z","generatorURL":"","fingerprint":"abc"}]})";
    }
    static QString State(const QString& key) {
        return Value(QStringLiteral("select coalesce(alr_sts,'') || '/' || alr_count || '/' || "
                                    "(select count(*) from tbalertnew n where "
                                    "n.alr_code=a.alr_code) as v from tbalert a where alr_key=?"),
                     {key});
    }
    QString eventsKey;
    QString webhookKey;
};

TEST_F(ApiTest, EventsTriggerAcknowledgeAndResolveAsTheAlertPortWould) {
    ApiResponse r = Event(QStringLiteral("trigger"), QStringLiteral("db1/disk"),
                          QStringLiteral("Disk full on db1 %d"));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, R"({"status":"success","message":"Event processed","dedup_key":"db1/disk"})");
    // The text is the monitoring's own: no placeholder is replaced. A critical page goes first.
    EXPECT_EQ(Value(QStringLiteral("select msg_text as v from tbalert")),
              QStringLiteral("Disk full on db1 %d"));
    EXPECT_EQ(Value(QStringLiteral("select msgoutpri as v from tboutqueue")), QStringLiteral("1"));
    // The same key again while it waits only counts.
    EXPECT_EQ(Event(QStringLiteral("trigger"), QStringLiteral("db1/disk"), QStringLiteral("again"))
                  .status,
              202);
    EXPECT_EQ(State(QStringLiteral("db1/disk")), QStringLiteral("/2/1"));
    // Keys are the integration's own: the alert port's client with the same key is apart.
    EXPECT_EQ(Value(QStringLiteral("select alr_client as v from tbalert")),
              QString::number(-Roster(Store()).FindIntegration(QStringLiteral("grafana"))->id));

    r = Event(QStringLiteral("acknowledge"), QStringLiteral("db1/disk"));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(Rows(QStringLiteral("select lvl_sts, lvl_ack_by, lvl_ack_via from tbalertlvl"),
                   {"lvl_sts", "lvl_ack_by", "lvl_ack_via"}),
              QStringList{QStringLiteral("Ack|grafana|api")});
    EXPECT_EQ(State(QStringLiteral("db1/disk")), QStringLiteral("/2/0"));
    // Acknowledging or resolving what no longer waits is processed all the same.
    EXPECT_EQ(Event(QStringLiteral("resolve"), QStringLiteral("db1/disk")).status, 202);

    // A trigger without a key gets one, and a resolve ends it.
    r = Event(QStringLiteral("trigger"), {}, QStringLiteral("Fan"), QStringLiteral("info"));
    ASSERT_EQ(r.status, 202);
    const QString generated =
        QJsonDocument::fromJson(r.body).object().value(QStringLiteral("dedup_key")).toString();
    EXPECT_EQ(generated.size(), 32);
    EXPECT_EQ(Value(QStringLiteral("select msgoutpri as v from tboutqueue where msgcontent is not "
                                   "null order by msgcode desc limit 1")),
              QStringLiteral("7"));
    EXPECT_EQ(Event(QStringLiteral("resolve"), generated).status, 202);
    EXPECT_EQ(State(generated), QStringLiteral("Resolved/1/0"));
}

TEST_F(ApiTest, EventsAreRefusedInTheShapeSendersExpect) {
    const ApiResponse unknown =
        Event(QStringLiteral("trigger"), QStringLiteral("k"), QStringLiteral("x"),
              QStringLiteral("critical"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, R"({"status":"invalid event","message":"Event object is invalid",)"
                            R"("errors":["Invalid routing key"]})");
    // The webhook's key is no routing key, and the events' key no Bearer of the webhook.
    EXPECT_EQ(Event(QStringLiteral("trigger"), QStringLiteral("k"), QStringLiteral("x"),
                    QStringLiteral("critical"), webhookKey)
                  .status,
              400);
    EXPECT_EQ(Post("/v1/alertmanager", Notification("firing", "{}:{}"), eventsKey).status, 401);
    EXPECT_EQ(Post("/v1/alertmanager", Notification("firing", "{}:{}")).status, 401);
    const ApiResponse invalid = Post("/v2/enqueue", "{\"event_action\":\"trigger\"}");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_TRUE(invalid.body.startsWith(
        R"({"status":"invalid event","message":"Event object is invalid","errors":[)"));
    EXPECT_EQ(Post("/v2/nothing", "{}").status, 404);
    EXPECT_EQ(Count(QStringLiteral("tbalert")), 0);

    // Beyond its alerts a minute an integration is told when to come back.
    const QString limited = Make(QStringLiteral("zabbix"), kIntegrationEvents, 1);
    EXPECT_EQ(Event(QStringLiteral("trigger"), QStringLiteral("a"), QStringLiteral("x"),
                    QStringLiteral("error"), limited)
                  .status,
              202);
    const ApiResponse tooMany = Event(QStringLiteral("trigger"), QStringLiteral("b"),
                                      QStringLiteral("y"), QStringLiteral("error"), limited);
    EXPECT_EQ(tooMany.status, 429);
    ASSERT_EQ(tooMany.headers.size(), 1u);
    EXPECT_EQ(tooMany.headers[0].first, "Retry-After");
}

TEST_F(ApiTest, ATextTooLongIsCutToFitAndNeverRefused) {
    const QString summary(2000, QLatin1Char('x'));
    ASSERT_EQ(Event(QStringLiteral("trigger"), QStringLiteral("long"), summary).status, 202);
    const QString stored = Value(QStringLiteral("select msg_text as v from tbalert"));
    EXPECT_TRUE(stored.endsWith(QStringLiteral("...")));
    EXPECT_TRUE(FitsInParts(stored, server->Settings.maxParts));
    EXPECT_FALSE(FitsInParts(stored + QLatin1Char('x'), server->Settings.maxParts));
}

TEST_F(ApiTest, AnAlertmanagerGroupIsOneAlertUntilItIsResolved) {
    ApiResponse r = Post("/v1/alertmanager",
                         Notification("firing", "{}:{alertname=\\\"DiskFull\\\"}"), webhookKey);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Value(QStringLiteral("select msg_text as v from tbalert")),
              QStringLiteral("[FIRING:1] DiskFull Disk on db1 is full"));
    EXPECT_EQ(Post("/v1/alertmanager", Notification("firing", "{}:{alertname=\\\"DiskFull\\\"}"),
                   webhookKey)
                  .status,
              200);
    EXPECT_EQ(Count(QStringLiteral("tbalert")), 1);
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 1);
    EXPECT_EQ(Post("/v1/alertmanager", Notification("resolved", "{}:{alertname=\\\"DiskFull\\\"}"),
                   webhookKey)
                  .status,
              200);
    EXPECT_EQ(Value(QStringLiteral("select alr_sts as v from tbalert")),
              QStringLiteral("Resolved"));
    EXPECT_EQ(Post("/v1/alertmanager", "not json", webhookKey).status, 400);
}

TEST_F(ApiTest, AMissedHeartbeatPagesOnceAndTheNextBeatResolvesIt) {
    HeartbeatEntry heartbeat;
    heartbeat.name = QStringLiteral("cron-backup");
    heartbeat.group = QStringLiteral("OPS");
    heartbeat.everySeconds = 600;
    ASSERT_TRUE(Roster(Store()).AddHeartbeat(heartbeat).Ok());

    EXPECT_EQ(Post("/v1/heartbeat/cron-backup", {}, eventsKey).status, 200);
    EXPECT_EQ(Post("/v1/heartbeat/cron-backup", {}).status, 401);
    EXPECT_EQ(Post("/v1/heartbeat/nothing", {}, eventsKey).status, 404);

    server->WatchHeartbeats();
    Clock::SetOffset(600 + 59);  // within the tenth of grace
    server->WatchHeartbeats();
    EXPECT_EQ(Count(QStringLiteral("tbalert")), 0);
    Clock::SetOffset(600 + 61);
    server->WatchHeartbeats();
    server->WatchHeartbeats();
    ASSERT_EQ(Count(QStringLiteral("tbalert")), 1);
    EXPECT_TRUE(Value(QStringLiteral("select msg_text as v from tbalert"))
                    .startsWith(QStringLiteral("Heartbeat cron-backup missed since ")));
    EXPECT_EQ(Value(QStringLiteral("select alr_key as v from tbalert")),
              QStringLiteral("heartbeat/cron-backup"));

    EXPECT_EQ(Post("/v1/heartbeat/cron-backup", {}, webhookKey).status, 200);
    EXPECT_EQ(Value(QStringLiteral("select alr_sts as v from tbalert")),
              QStringLiteral("Resolved"));
    // Beating again, it is watched again from its beat.
    server->WatchHeartbeats();
    EXPECT_EQ(Count(QStringLiteral("tbalert")), 1);
}

TEST(ApiService, PiecesOfTheEventsApi) {
    // Whatever XML cannot carry becomes a blank, so that any JSON text makes a request.
    const QByteArray xml = EventRequestXml("Alert", QStringLiteral("OPS"), QStringLiteral("k\x01"),
                                           QStringLiteral("a\x02"
                                                          "b\nc"),
                                           QStringLiteral("info"));
    EXPECT_EQ(QString::fromUtf8(xml),
              QStringLiteral("<Request><Command>Alert</Command><Group>OPS</Group><Message>a "
                             "b\nc</Message><Key>k </Key><Severity>info</Severity></Request>"));
    const struct {
        const char* header;
        const char* key;
    } bearers[] = {{"Bearer abc", "abc"}, {"bearer  abc ", "abc"}, {"Basic abc", ""}, {"", ""}};
    for (const auto& b : bearers) EXPECT_EQ(BearerKey(b.header), QLatin1String(b.key)) << b.header;

    EXPECT_TRUE(PlainApiWarning(QString(), QStringLiteral("8073"), QString()));
    EXPECT_TRUE(PlainApiWarning(QStringLiteral("10.0.0.1"), QStringLiteral("8073"), QString()));
    EXPECT_FALSE(PlainApiWarning(QStringLiteral("127.0.0.1"), QStringLiteral("8073"), QString()));
    EXPECT_FALSE(PlainApiWarning(QStringLiteral("::1"), QStringLiteral("8073"), QString()));
    EXPECT_FALSE(PlainApiWarning(QString(), QStringLiteral("0"), QString()));
    EXPECT_FALSE(PlainApiWarning(QString(), QStringLiteral("8073"), QStringLiteral("c.pem")));

    HeartbeatEntry beat;
    beat.everySeconds = 300;
    EXPECT_EQ(HeartbeatDeadline(beat, 1000), 1000 + 300 + 30);
    beat.lastBeat = 2000;
    EXPECT_EQ(HeartbeatDeadline(beat, 1000), 2000 + 300 + 30);
    EXPECT_EQ(HeartbeatDeadline(beat, 5000), 5000 + 300 + 30);  // a restart counts as a beat
    beat.everySeconds = 15;
    EXPECT_EQ(HeartbeatDeadline(beat, 0), 2000 + 15 + 2);  // the grace rounded up
}

}  // namespace
}  // namespace kestrins::test
