// The events API through the real server with curl as the sender: the answers that senders
// check, keys and limits, an acknowledge that stops the escalation, heartbeats, and HTTPS with
// a certificate made for the test.
#include <QRandomGenerator>

#include "api_road.h"

namespace kestrins::test {
namespace {

// A server with an integration of each kind for group OPS.
class EventsApi : public ApiRoad {
  protected:
    void SetUp() override {
        ApiRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ServerIsReady();
        key = AddIntegration(QStringLiteral("zabbix"));
        webhookKey = AddIntegration(QStringLiteral("prometheus"), QStringLiteral("alertmanager"));
        ASSERT_FALSE(key.isEmpty() || webhookKey.isEmpty());
    }

    CurlRun Webhook(const QByteArray& body, const QStringList& headers) {
        return CurlPost(Url(QStringLiteral("/v1/alertmanager")), body, headers, curlOptions);
    }
    static QString Bearer(const QString& key) {
        return QStringLiteral("Authorization: Bearer ") + key;
    }
    // A webhook notification of Alertmanager (version 4) for one group.
    static QByteArray Notification(const QString& status, const QString& alertname) {
        const QJsonObject labels{{QStringLiteral("alertname"), alertname}};
        return QJsonDocument(
                   QJsonObject{{QStringLiteral("version"), QStringLiteral("4")},
                               {QStringLiteral("receiver"), QStringLiteral("kestrins")},
                               {QStringLiteral("status"), status},
                               {QStringLiteral("groupKey"),
                                QStringLiteral("{}:{alertname=\"%1\"}").arg(alertname)},
                               {QStringLiteral("groupLabels"), labels},
                               {QStringLiteral("commonLabels"), labels},
                               {QStringLiteral("commonAnnotations"), QJsonObject{}},
                               {QStringLiteral("alerts"),
                                QJsonArray{QJsonObject{{QStringLiteral("status"), status},
                                                       {QStringLiteral("labels"), labels},
                                                       {QStringLiteral("annotations"),
                                                        QJsonObject{{QStringLiteral("summary"),
                                                                     QStringLiteral("it broke")}}},
                                                       {QStringLiteral("startsAt"),
                                                        QStringLiteral("2024-05-01T10:00:00Z")}}}}})
            .toJson();
    }
    QString Alerts() { return Value(QStringLiteral("select count(*) as v from tbalert")); }
    // The texts of the answer's "errors", one per line.
    static QString Errors(const CurlRun& run) {
        QStringList errors;
        for (const QJsonValue& e : Json(run).value(QStringLiteral("errors")).toArray())
            errors << e.toString();
        return errors.join('\n');
    }
    // The answer is Events v2's "invalid event" and names each of `fields`.
    static ::testing::AssertionResult InvalidEvent(const CurlRun& run, const QStringList& fields) {
        const QJsonObject body = Json(run);
        if (run.answer.status != 400 ||
            body.value(QStringLiteral("status")) != QStringLiteral("invalid event") ||
            body.value(QStringLiteral("message")) != QStringLiteral("Event object is invalid") ||
            Errors(run).isEmpty())
            return ::testing::AssertionFailure()
                   << run.answer.status << ' ' << run.answer.body.toStdString()
                   << run.err.toStdString();
        for (const QString& field : fields)
            // As a field or in words: "'routing_key' is missing", "Invalid routing key".
            if (!Errors(run).contains(field, Qt::CaseInsensitive) &&
                !Errors(run).contains(QString(field).replace('_', ' '), Qt::CaseInsensitive))
                return ::testing::AssertionFailure() << "no error names " << field.toStdString()
                                                     << ": " << run.answer.body.toStdString();
        return ::testing::AssertionSuccess();
    }

    QString key;         // of the integration "zabbix", kind events
    QString webhookKey;  // of "prometheus", kind alertmanager
};

TEST_P(EventsApi, ATriggerPagesItsGroupAndEveryAnswerIsTheOneSendersCheck) {
    // The first trigger carries what Zabbix's sender adds beside the event: links, client,
    // details. They are not read, and they do not make the event invalid.
    QJsonObject zabbix = Event(key, QStringLiteral("trigger"), QStringLiteral("db1/disk"),
                               QStringLiteral("db1 disk full"));
    QJsonObject payload = zabbix.value(QStringLiteral("payload")).toObject();
    payload.insert(QStringLiteral("custom_details"),
                   QJsonObject{{QStringLiteral("Event host"), QStringLiteral("db1")}});
    zabbix.insert(QStringLiteral("payload"), payload);
    zabbix.insert(QStringLiteral("client"), QStringLiteral("Zabbix"));
    zabbix.insert(QStringLiteral("client_url"), QStringLiteral("http://zabbix.lan"));
    zabbix.insert(
        QStringLiteral("links"),
        QJsonArray{QJsonObject{{QStringLiteral("href"), QStringLiteral("http://zabbix.lan/tr")},
                               {QStringLiteral("text"), QStringLiteral("Event link")}}});
    const CurlRun trigger = Enqueue(zabbix);
    ASSERT_EQ(trigger.answer.status, 202) << trigger.err.toStdString();
    EXPECT_EQ(Json(trigger), Accepted(QStringLiteral("db1/disk")))
        << trigger.answer.body.toStdString();
    EXPECT_TRUE(trigger.answer.Header("content-type").startsWith("application/json"));
    ASSERT_TRUE(SmsCount(1));
    EXPECT_TRUE(SmsLines().first().endsWith(QStringLiteral("..db1 disk full")))
        << SmsLines().first().toStdString();

    // The same key while its alert waits: counted, nobody paged.
    const CurlRun again = Enqueue(Event(key, QStringLiteral("trigger"), QStringLiteral("db1/disk"),
                                        QStringLiteral("db1 disk full")));
    EXPECT_EQ(again.answer.status, 202);
    EXPECT_EQ(Json(again), Accepted(QStringLiteral("db1/disk")));
    EXPECT_EQ(Value(QStringLiteral("select alr_count as v from tbalert")), QStringLiteral("2"));

    // Without a dedup key one is made, and it is the key that resolves the alert.
    const CurlRun keyless =
        Enqueue(Event(key, QStringLiteral("trigger"), {}, QStringLiteral("db2 load high")));
    ASSERT_EQ(keyless.answer.status, 202);
    const QString made = Json(keyless).value(QStringLiteral("dedup_key")).toString();
    EXPECT_FALSE(made.isEmpty());
    EXPECT_EQ(Json(keyless), Accepted(made));
    ASSERT_TRUE(SmsCount(2));

    for (const QString& dedupKey : {QStringLiteral("db1/disk"), made}) {
        const CurlRun resolve = Enqueue(Event(key, QStringLiteral("resolve"), dedupKey));
        EXPECT_EQ(resolve.answer.status, 202) << resolve.answer.body.toStdString();
        EXPECT_EQ(Json(resolve), Accepted(dedupKey));
    }
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalert where alr_sts='Resolved'")),
              QStringLiteral("2"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));

    // The webhook's notifications are answered 200 with JSON.
    const CurlRun firing = Webhook(
        Notification(QStringLiteral("firing"), QStringLiteral("DiskFull")), {Bearer(webhookKey)});
    EXPECT_EQ(firing.answer.status, 200) << firing.answer.body.toStdString();
    EXPECT_FALSE(QJsonDocument::fromJson(firing.answer.body).isNull())
        << firing.answer.body.toStdString();
    ASSERT_TRUE(SmsCount(3));
    const CurlRun resolved = Webhook(
        Notification(QStringLiteral("resolved"), QStringLiteral("DiskFull")), {Bearer(webhookKey)});
    EXPECT_EQ(resolved.answer.status, 200);
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));
}

// Grafana's webhook contact point sends Alertmanager's shape with fields of its own and
// version "1"; the README sends it to /v1/alertmanager.
TEST_P(EventsApi, GrafanasWebhookPagesAndResolvesLikeAlertmanagers) {
    const auto notification = [](const QString& status) {
        const QJsonObject labels{{QStringLiteral("alertname"), QStringLiteral("High memory usage")},
                                 {QStringLiteral("grafana_folder"), QStringLiteral("Servers")}};
        return QJsonDocument(
                   QJsonObject{
                       {QStringLiteral("receiver"), QStringLiteral("kestrins")},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("orgId"), 1},
                       {QStringLiteral("alerts"),
                        QJsonArray{QJsonObject{
                            {QStringLiteral("status"), status},
                            {QStringLiteral("labels"), labels},
                            {QStringLiteral("annotations"),
                             QJsonObject{{QStringLiteral("summary"),
                                          QStringLiteral("db1 uses 97% of its memory")}}},
                            {QStringLiteral("startsAt"),
                             QStringLiteral("2024-05-01T10:00:00.157076+02:00")},
                            {QStringLiteral("endsAt"), QStringLiteral("0001-01-01T00:00:00Z")},
                            {QStringLiteral("fingerprint"), QStringLiteral("c6eadffa33fcdf37")},
                            {QStringLiteral("values"), QJsonObject{{QStringLiteral("B"), 97.2}}}}}},
                       {QStringLiteral("groupLabels"),
                        QJsonObject{
                            {QStringLiteral("alertname"), QStringLiteral("High memory usage")}}},
                       {QStringLiteral("commonLabels"), labels},
                       {QStringLiteral("commonAnnotations"), QJsonObject{}},
                       {QStringLiteral("externalURL"), QStringLiteral("http://grafana.lan:3000/")},
                       {QStringLiteral("version"), QStringLiteral("1")},
                       {QStringLiteral("groupKey"),
                        QStringLiteral("{}/{__grafana_autogenerated__=\"true\"}/"
                                       "{__grafana_receiver__=\"kestrins\"}:{alertname=\"High "
                                       "memory usage\"}")},
                       {QStringLiteral("truncatedAlerts"), 0},
                       {QStringLiteral("title"),
                        QStringLiteral("[FIRING:1] High memory usage Servers")},
                       {QStringLiteral("state"), QStringLiteral("alerting")},
                       {QStringLiteral("message"), QStringLiteral("**Firing**")}})
            .toJson();
    };
    const CurlRun firing = Webhook(notification(QStringLiteral("firing")), {Bearer(webhookKey)});
    EXPECT_EQ(firing.answer.status, 200) << firing.answer.body.toStdString();
    ASSERT_TRUE(SmsCount(1));
    EXPECT_TRUE(SmsLines().first().contains(QStringLiteral("[FIRING:1] High memory usage")))
        << SmsLines().first().toStdString();
    EXPECT_TRUE(SmsLines().first().contains(QStringLiteral("db1 uses 97% of its memory")))
        << SmsLines().first().toStdString();
    EXPECT_EQ(Webhook(notification(QStringLiteral("resolved")), {Bearer(webhookKey)}).answer.status,
              200);
    EXPECT_EQ(Value(QStringLiteral("select alr_sts as v from tbalert")),
              QStringLiteral("Resolved"));
}

TEST_P(EventsApi, AnInvalidEventIsRefusedWithAnErrorNamingEachBadField) {
    const QJsonObject payload{{QStringLiteral("summary"), QStringLiteral("db1 disk full")},
                              {QStringLiteral("source"), QStringLiteral("db1")},
                              {QStringLiteral("severity"), QStringLiteral("critical")}};
    QJsonObject noSummary = payload;
    noSummary.remove(QStringLiteral("summary"));
    QJsonObject badSeverity = payload;
    badSeverity.insert(QStringLiteral("severity"), QStringLiteral("apocalyptic"));
    QJsonObject bothBad = badSeverity;
    bothBad.remove(QStringLiteral("summary"));
    const auto event = [&](const QString& action, const QJsonObject& body) {
        QJsonObject e{{QStringLiteral("routing_key"), key},
                      {QStringLiteral("dedup_key"), QStringLiteral("db1/disk")},
                      {QStringLiteral("payload"), body}};
        if (!action.isEmpty()) e.insert(QStringLiteral("event_action"), action);
        return QJsonDocument(e).toJson();
    };
    const struct {
        const char* name;
        QByteArray body;
        QStringList fields;  // each named in an error
    } cases[] = {
        {"not JSON", "{\"routing_key\": \"" + key.toUtf8() + "\", \"event_action\": ", {}},
        {"a JSON array", "[]", {}},
        {"no event_action", event({}, payload), {QStringLiteral("event_action")}},
        {"an unknown event_action",
         event(QStringLiteral("escalate"), payload),
         {QStringLiteral("event_action")}},
        {"a trigger without a summary",
         event(QStringLiteral("trigger"), noSummary),
         {QStringLiteral("summary")}},
        {"an unknown severity",
         event(QStringLiteral("trigger"), badSeverity),
         {QStringLiteral("severity")}},
        {"two bad fields",
         event(QStringLiteral("trigger"), bothBad),
         {QStringLiteral("summary"), QStringLiteral("severity")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(InvalidEvent(CurlPost(Url(QStringLiteral("/v2/enqueue")), c.body), c.fields));
    }
    // The webhook's malformed bodies are 400 too.
    for (const QByteArray& body :
         {QByteArray("{\"version\": \"4\", \"alerts\": "), QByteArray("[1]")}) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_EQ(Webhook(body, {Bearer(webhookKey)}).answer.status, 400);
    }
    EXPECT_EQ(Alerts(), QStringLiteral("0"));
    EXPECT_EQ(Sms(), 0);
}

TEST_P(EventsApi, AKeyThatIsMissingUnknownOrRemovedIsRefused) {
    const QString unknown = QString::number(QRandomGenerator::global()->generate64(), 16)
                                .rightJustified(16, '0')
                                .repeated(2);
    const QByteArray firing = Notification(QStringLiteral("firing"), QStringLiteral("DiskFull"));
    const auto trigger = [&](const QString& k) {
        return Enqueue(Event(k, QStringLiteral("trigger"), QStringLiteral("db1/disk"),
                             QStringLiteral("db1 disk full")));
    };
    // Events v2 senders expect 400 with the event's error shape; the webhook hears 401.
    EXPECT_TRUE(InvalidEvent(trigger({}), {QStringLiteral("routing_key")}));
    EXPECT_TRUE(InvalidEvent(trigger(unknown), {QStringLiteral("routing_key")}));
    EXPECT_EQ(Webhook(firing, {}).answer.status, 401);
    EXPECT_EQ(Webhook(firing, {Bearer(unknown)}).answer.status, 401);
    EXPECT_EQ(Webhook(firing, {QStringLiteral("Authorization: Basic ") + webhookKey}).answer.status,
              401);

    for (const QString& name : {QStringLiteral("zabbix"), QStringLiteral("prometheus")}) {
        const ProgramRun removed =
            Admin({QStringLiteral("integration"), QStringLiteral("remove"), name});
        ASSERT_EQ(removed.exitCode, 0) << removed.err.toStdString();
    }
    EXPECT_TRUE(InvalidEvent(trigger(key), {QStringLiteral("routing_key")}));
    EXPECT_EQ(Webhook(firing, {Bearer(webhookKey)}).answer.status, 401);
    EXPECT_EQ(Alerts(), QStringLiteral("0"));
}

TEST_P(EventsApi, ABodyAtTheCapIsReadAndOneByteMoreIs413) {
    constexpr int kCap = 512000;
    const auto padded = [](QByteArray json, int size) {
        return json + QByteArray(size - json.size(), ' ');  // blanks after the value are JSON
    };
    const QByteArray trigger =
        QJsonDocument(Event(key, QStringLiteral("trigger"), QStringLiteral("db1/disk"),
                            QStringLiteral("db1 disk full")))
            .toJson(QJsonDocument::Compact);
    const CurlRun atCap = CurlPost(Url(QStringLiteral("/v2/enqueue")), padded(trigger, kCap));
    EXPECT_EQ(atCap.answer.status, 202)
        << atCap.answer.body.toStdString() << atCap.err.toStdString();
    const CurlRun over = CurlPost(Url(QStringLiteral("/v2/enqueue")), padded(trigger, kCap + 1));
    EXPECT_EQ(over.answer.status, 413) << over.err.toStdString();
    const CurlRun webhookOver =
        Webhook(padded(Notification(QStringLiteral("firing"), QStringLiteral("Big")), kCap + 1),
                {Bearer(webhookKey)});
    EXPECT_EQ(webhookOver.answer.status, 413) << webhookOver.err.toStdString();
    EXPECT_EQ(Alerts(), QStringLiteral("1"));
}

TEST_P(EventsApi, BeyondItsRateAnIntegrationHears429WithRetryAfter) {
    // Set while the server runs: the next event already meets the new rate.
    const ProgramRun limited =
        Admin({QStringLiteral("integration"), QStringLiteral("set"), QStringLiteral("zabbix"),
               QStringLiteral("--rate"), QStringLiteral("2")});
    ASSERT_EQ(limited.exitCode, 0) << limited.err.toStdString();
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const CurlRun run =
            Enqueue(Event(key, QStringLiteral("trigger"), QStringLiteral("host%1/disk").arg(i),
                          QStringLiteral("host%1 disk full").arg(i)));
        if (i <= 2) {
            EXPECT_EQ(run.answer.status, 202) << run.answer.body.toStdString();
            continue;
        }
        EXPECT_EQ(run.answer.status, 429) << run.answer.body.toStdString();
        const int retryAfter = run.answer.Header("retry-after").toInt();
        EXPECT_GE(retryAfter, 1) << run.answer.headers.toStdString();
        EXPECT_LE(retryAfter, 60) << run.answer.headers.toStdString();
    }
    EXPECT_EQ(Alerts(), QStringLiteral("2"));
    // The other integration has a rate of its own.
    EXPECT_EQ(Webhook(Notification(QStringLiteral("firing"), QStringLiteral("DiskFull")),
                      {Bearer(webhookKey)})
                  .answer.status,
              200);
}

// The listener's own rules run on the file only.
INSTANTIATE_TEST_SUITE_P(File, EventsApi, ::testing::Values(Backend::File), BackendName);

// ---- On both engines: what the store does for the API ----------------------------------------

using ApiStore = EventsApi;

TEST_P(ApiStore, AnAcknowledgeByApiStopsTheEscalationAndConfirmTellsThePaged) {
    if (!db) db = home.Open();
    ASSERT_NO_THROW(
        db->ExecuteSql(QStringLiteral("update tbalertgrp set grp_confirm=1 where grp_code='OPS'")));
    ASSERT_EQ(Enqueue(Event(key, QStringLiteral("trigger"), QStringLiteral("db1/disk"),
                            QStringLiteral("db1 disk full")))
                  .answer.status,
              202);
    ASSERT_TRUE(SmsCount(1));

    const CurlRun ack =
        Enqueue(Event(key, QStringLiteral("acknowledge"), QStringLiteral("db1/disk")));
    EXPECT_EQ(ack.answer.status, 202) << ack.answer.body.toStdString();
    EXPECT_EQ(Json(ack), Accepted(QStringLiteral("db1/disk")));
    EXPECT_EQ(Value(QStringLiteral("select lvl_sts as v from tbalertlvl")), QStringLiteral("Ack"));
    EXPECT_EQ(Value(QStringLiteral("select lvl_ack_by as v from tbalertlvl")),
              QStringLiteral("zabbix"));
    EXPECT_EQ(Value(QStringLiteral("select lvl_ack_via as v from tbalertlvl")),
              QStringLiteral("api"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));
    // With Confirm the member already paged hears who answered.
    ASSERT_TRUE(SmsCount(2));
    EXPECT_TRUE(SmsLines().last().startsWith(QStringLiteral("SMS ") + QLatin1String(kLevel1)));
    EXPECT_TRUE(SmsLines().last().contains(QStringLiteral("zabbix")))
        << SmsLines().last().toStdString();

    // The response time passes for everything waiting: another alert climbs to level 2, the
    // acknowledged one does not.
    ASSERT_EQ(Enqueue(Event(key, QStringLiteral("trigger"), QStringLiteral("db2/load"),
                            QStringLiteral("db2 load high")))
                  .answer.status,
              202);
    ASSERT_TRUE(SmsCount(3));
    LetTheLevelExpire();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return SmsLines().last().startsWith(QStringLiteral("SMS ") + QLatin1String(kLevel2));
        },
        20000));
    EXPECT_TRUE(SmsLines().last().endsWith(QStringLiteral("..db2 load high")))
        << SmsLines().last().toStdString();
    EXPECT_EQ(modem.Count([](const QString& l) {
        return l.startsWith(QStringLiteral("SMS ") + QLatin1String(kLevel2)) &&
               l.contains(QStringLiteral("db1 disk full"));
    }),
              0);
}

TEST_P(ApiStore, AMissedHeartbeatPagesAndTheNextBeatResolvesIt) {
    const QString added = AddHeartbeat(QStringLiteral("nightly-backup"));
    EXPECT_TRUE(added.contains(QStringLiteral("/v1/heartbeat/nightly-backup")))
        << added.toStdString();
    const QString url = Url(QStringLiteral("/v1/heartbeat/nightly-backup"));
    const auto beat = [&](const QString& k) {
        return CurlPost(url, {}, {Bearer(k)}, curlOptions).answer.status;
    };
    EXPECT_EQ(beat(QStringLiteral("0").repeated(32)), 401);
    EXPECT_EQ(beat(key) / 100, 2);

    // No beat for the interval and its grace: the group is paged, keyed by the heartbeat.
    ASSERT_TRUE(SmsCount(1, 60000));
    EXPECT_TRUE(
        SmsLines().first().contains(QStringLiteral("..Heartbeat nightly-backup missed since ")))
        << SmsLines().first().toStdString();
    EXPECT_EQ(Value(QStringLiteral("select alr_key as v from tbalert")),
              QStringLiteral("heartbeat/nightly-backup"));
    EXPECT_FALSE(Value(QStringLiteral("select hb_missed as v from tbheartbeat")).isEmpty());

    // The next beat resolves it.
    EXPECT_EQ(beat(key) / 100, 2);
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select alr_sts as v from tbalert")) == "Resolved"; },
        20000));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));
    EXPECT_TRUE(Value(QStringLiteral("select hb_missed as v from tbheartbeat")).isEmpty());
    EXPECT_EQ(Sms(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ApiStore, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

// ---- HTTPS with a certificate made for the test --------------------------------------------

class ApiOverHttps : public EventsApi {
  protected:
    ApiOverHttps() {
        certificate = home.File(QStringLiteral("api-cert.pem"));
        const QString privateKey = home.File(QStringLiteral("api-key.pem"));
        made = RunProgram(
            QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
             privateKey, QStringLiteral("-out"), certificate, QStringLiteral("-days"),
             QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
             QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")},
            QProcessEnvironment::systemEnvironment());
        extraIni += QStringLiteral("ApiCertificate=%1\r\nApiPrivateKey=%2\r\n")
                        .arg(certificate, privateKey)
                        .toUtf8();
        scheme = QStringLiteral("https");
        curlOptions = {QStringLiteral("--cacert"), certificate};
    }
    void SetUp() override {
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        EventsApi::SetUp();
    }

    QString certificate;
    ProgramRun made;
};

TEST_P(ApiOverHttps, CurlTrustsTheServerWithItsCertificateAndNothingElse) {
    const CurlRun trigger =
        Enqueue(Event(key, QStringLiteral("trigger"), QStringLiteral("db1/disk"),
                      QStringLiteral("db1 disk full")));
    EXPECT_EQ(trigger.exitCode, 0) << trigger.err.toStdString();
    EXPECT_EQ(trigger.answer.status, 202);
    EXPECT_EQ(Json(trigger), Accepted(QStringLiteral("db1/disk")));
    ASSERT_TRUE(SmsCount(1));

    // Without the certificate curl does not trust the server (60: the peer's certificate).
    const QByteArray resolve =
        QJsonDocument(Event(key, QStringLiteral("resolve"), QStringLiteral("db1/disk"))).toJson();
    const CurlRun untrusted = CurlPost(Url(QStringLiteral("/v2/enqueue")), resolve);
    EXPECT_EQ(untrusted.exitCode, 60) << untrusted.err.toStdString();
    // Plain HTTP on the HTTPS port is not served.
    const CurlRun plain =
        CurlPost(QStringLiteral("http://127.0.0.1:%1/v2/enqueue").arg(apiPort), resolve);
    EXPECT_NE(plain.answer.status / 100, 2) << plain.answer.body.toStdString();
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(File, ApiOverHttps, ::testing::Values(Backend::File), BackendName);

}  // namespace
}  // namespace kestrins::test
