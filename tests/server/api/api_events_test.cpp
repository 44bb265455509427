// The events API's two JSON shapes, read from raw bodies: what senders write by hand, and what
// Alertmanager itself sent (the payloads folder, captured from Debian's Alertmanager).

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "api_events.h"

namespace kestrins {
namespace {

QByteArray Payload(const char* name) {
    QFile file(QStringLiteral(KESTRINS_API_PAYLOADS "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

const QByteArray kKey = "0123456789abcdef0123456789abcdef";

QByteArray Trigger(const QByteArray& payload, const QByteArray& more = {}) {
    return R"({"routing_key":")" + kKey + R"(","event_action":"trigger")" + more +
           R"(,"payload":)" + payload + "}";
}

TEST(EnqueueEvent, ATriggerIsReadWithEveryFieldAndItsDetailsAsCompactJson) {
    const EnqueueReading reading = ParseEnqueue(R"({
        "routing_key": "0123456789abcdef0123456789abcdef", "event_action": "trigger",
        "dedup_key": "db1/disk",
        "payload": {"summary": "db1: disk / 98% full", "severity": "critical",
                    "source": "db1", "component": "disk", "group": "storage", "class": "fs",
                    "timestamp": "2027-01-04T10:00:00Z",
                    "custom_details": {"free": "2 GB", "mounts": [ "/", "/var" ]}},
        "links": [{"href": "https://example.org", "text": "runbook"}],
        "images": [{"src": "https://example.org/x.png"}], "client": "Zabbix"})");
    ASSERT_TRUE(reading.event) << reading.errors.join('\n').toStdString();
    EXPECT_TRUE(reading.errors.isEmpty());
    const EnqueueEvent& e = *reading.event;
    EXPECT_EQ(e.action, EventAction::Trigger);
    EXPECT_EQ(e.routingKey, QString::fromLatin1(kKey));
    EXPECT_EQ(e.dedupKey, "db1/disk");
    EXPECT_EQ(e.summary, "db1: disk / 98% full");
    EXPECT_EQ(e.severity, "critical");
    EXPECT_EQ(e.source, "db1");
    EXPECT_EQ(e.component, "disk");
    EXPECT_EQ(e.group, "storage");
    EXPECT_EQ(e.eventClass, "fs");
    EXPECT_EQ(e.customDetails, R"({"free":"2 GB","mounts":["/","/var"]})");

    // The optional fields may be left out, and a trigger may come without a dedup_key.
    const EnqueueReading bare =
        ParseEnqueue(Trigger(R"({"summary":"s","severity":"info","source":"x"})"));
    ASSERT_TRUE(bare.event);
    EXPECT_TRUE(bare.event->dedupKey.isEmpty());
    EXPECT_TRUE(bare.event->component.isEmpty());
    EXPECT_TRUE(bare.event->customDetails.isEmpty());
}

TEST(EnqueueEvent, AcknowledgeAndResolveNeedOnlyTheirKeyAndIgnoreThePayload) {
    for (const auto& [action, expected] : {std::pair{"acknowledge", EventAction::Acknowledge},
                                           std::pair{"resolve", EventAction::Resolve}}) {
        SCOPED_TRACE(action);
        const EnqueueReading reading =
            ParseEnqueue(R"({"routing_key":"k","dedup_key":"db1/disk","event_action":")" +
                         QByteArray(action) + R"(","payload":{"severity":"nonsense"}})");
        ASSERT_TRUE(reading.event) << reading.errors.join('\n').toStdString();
        EXPECT_EQ(reading.event->action, expected);
        EXPECT_EQ(reading.event->dedupKey, "db1/disk");
        EXPECT_TRUE(reading.event->summary.isEmpty());
    }
}

TEST(EnqueueEvent, EachBadFieldIsNamedInItsOwnError) {
    const QString tooLong(kMaxDedupKeyLength + 1, QLatin1Char('k'));
    const struct {
        const char* name;
        QByteArray body;
        QStringList errors;
    } cases[] = {
        {"not JSON", "routing_key=abc", {"Event object is not valid JSON"}},
        {"an array", "[]", {"Event object is not valid JSON"}},
        {"empty", "", {"Event object is not valid JSON"}},
        {"cut short", Trigger(R"({"summary":"s")").left(40), {"Event object is not valid JSON"}},
        {"nothing in it",
         "{}",
         {"'routing_key' is missing or blank",
          "'event_action' must be one of trigger, acknowledge, resolve"}},
        {"a blank key and an unknown action",
         R"({"routing_key":"  ","event_action":"escalate","dedup_key":"x"})",
         {"'routing_key' is missing or blank",
          "'event_action' must be one of trigger, acknowledge, resolve"}},
        {"a key that is a number",
         R"({"routing_key":12,"event_action":"resolve","dedup_key":"x"})",
         {"'routing_key' is missing or blank"}},
        {"a trigger without a payload",
         R"({"routing_key":"k","event_action":"trigger"})",
         {"'payload' is missing or not an object"}},
        {"an empty payload",
         Trigger("{}"),
         {"'payload.summary' is missing or blank",
          "'payload.severity' must be one of critical, error, warning, info",
          "'payload.source' is missing or blank"}},
        {"a severity in capitals",
         Trigger(R"({"summary":"s","severity":"Critical","source":"x"})"),
         {"'payload.severity' must be one of critical, error, warning, info"}},
        {"a component that is no string",
         Trigger(R"({"summary":"s","severity":"info","source":"x","component":7})"),
         {"'payload.component' must be a string"}},
        {"acknowledge without a key",
         R"({"routing_key":"k","event_action":"acknowledge"})",
         {"'dedup_key' is required for acknowledge and resolve"}},
        {"resolve with a blank key",
         R"({"routing_key":"k","event_action":"resolve","dedup_key":" "})",
         {"'dedup_key' is required for acknowledge and resolve"}},
        {"a key that is an object",
         R"({"routing_key":"k","event_action":"resolve","dedup_key":{}})",
         {"'dedup_key' must be a string", "'dedup_key' is required for acknowledge and resolve"}},
        {"a key too long",
         Trigger(R"({"summary":"s","severity":"info","source":"x"})",
                 R"(,"dedup_key":")" + tooLong.toUtf8() + '"'),
         {"'dedup_key' is longer than 255 characters"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EnqueueReading reading = ParseEnqueue(c.body);
        EXPECT_FALSE(reading.event.has_value());
        EXPECT_EQ(reading.errors, c.errors);
    }
    // The limit is in characters, not bytes: 255 of them in three bytes each are taken.
    const QString wide(kMaxDedupKeyLength, QChar(0x20AC));
    EXPECT_TRUE(ParseEnqueue(Trigger(R"({"summary":"s","severity":"info","source":"x"})",
                                     R"(,"dedup_key":")" + wide.toUtf8() + '"'))
                    .event);
}

TEST(EnqueueEvent, TheAnswersAreExactlyTheShapesSendersCheck) {
    EXPECT_EQ(EnqueueSuccessBody(QStringLiteral("db1/\"disk\"")),
              R"({"status":"success","message":"Event processed","dedup_key":"db1/\"disk\""})");
    const QByteArray invalid = EnqueueInvalidBody(
        {QStringLiteral("'routing_key' is missing or blank"), QStringLiteral("a \"quoted\" one")});
    EXPECT_EQ(invalid, R"({"status":"invalid event","message":"Event object is invalid","errors":)"
                       R"(["'routing_key' is missing or blank","a \"quoted\" one"]})");
    EXPECT_TRUE(QJsonDocument::fromJson(invalid).isObject());
}

TEST(EnqueueEvent, AlertmanagersOwnEventsAreRead) {
    const EnqueueReading trigger = ParseEnqueue(Payload("alertmanager-pagerduty-trigger.json"));
    ASSERT_TRUE(trigger.event) << trigger.errors.join('\n').toStdString();
    EXPECT_EQ(trigger.event->action, EventAction::Trigger);
    EXPECT_EQ(trigger.event->summary, "[FIRING:2] DiskFull (node critical)");
    EXPECT_EQ(trigger.event->severity, "error");
    EXPECT_EQ(trigger.event->source, "Alertmanager");
    EXPECT_EQ(trigger.event->dedupKey.size(), 64);
    EXPECT_EQ(QJsonDocument::fromJson(trigger.event->customDetails)
                  .object()
                  .value("num_firing")
                  .toString(),
              "2");

    const EnqueueReading resolve = ParseEnqueue(Payload("alertmanager-pagerduty-resolve.json"));
    ASSERT_TRUE(resolve.event);
    EXPECT_EQ(resolve.event->action, EventAction::Resolve);
    EXPECT_EQ(resolve.event->dedupKey, trigger.event->dedupKey);
}

// ---- Alertmanager's webhook ----

QByteArray Notice(const QByteArray& alerts, const QByteArray& common,
                  const QByteArray& more = R"("version":"4","status":"firing")") {
    return R"({"receiver":"pager","groupKey":"{}:{alertname=\"HighLoad\"}",)" + more +
           R"(,"alerts":)" + alerts + R"(,"commonLabels":)" + common + "}";
}

TEST(AlertmanagerNotice, TheFirstFiringAlertSpeaksForTheGroup) {
    const QByteArray common = R"({"alertname":"HighLoad","severity":"warning"})";
    const QByteArray resolvedFirst =
        R"({"status":"resolved","labels":{"alertname":"HighLoad","host":"a"},)"
        R"("annotations":{"summary":"load is back on a"}})";
    const struct {
        const char* name;
        QByteArray body;
        int firing;
        QString summary;
        QString text;
    } cases[] = {
        {"a summary",
         Notice(R"([{"status":"firing","annotations":{"summary":"load 12 on db1"}}])", common), 1,
         "load 12 on db1", "[FIRING:1] HighLoad load 12 on db1"},
        {"no summary: the labels, sorted, without the name",
         Notice(R"([{"status":"firing","labels":{"zone":"b","alertname":"HighLoad",)"
                R"("instance":"db1:9100"},"annotations":{"description":"d"}}])",
                common),
         1, "instance=db1:9100, zone=b", "[FIRING:1] HighLoad instance=db1:9100, zone=b"},
        {"a resolved alert before the firing ones",
         Notice("[" + resolvedFirst +
                    R"(,{"status":"firing","labels":{"host":"b"}},{"status":"firing"}])",
                common),
         2, "host=b", "[FIRING:2] HighLoad host=b"},
        {"nothing but the name",
         Notice(R"([{"status":"firing","labels":{"alertname":"HighLoad"}}])", common), 1, "",
         "[FIRING:1] HighLoad"},
        {"alerts that differ in their name",
         Notice(R"([{"status":"firing","annotations":{"summary":"s"}}])", "{}"), 1, "s",
         "[FIRING:1] s"},
        {"resolved",
         Notice("[" + resolvedFirst + "]", common, R"("version":"4","status":"resolved")"), 0,
         "load is back on a", "[RESOLVED] HighLoad load is back on a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AlertmanagerReading reading = ParseAlertmanager(c.body);
        ASSERT_TRUE(reading.notice) << reading.error.toStdString();
        EXPECT_EQ(reading.notice->firing, c.firing);
        EXPECT_EQ(reading.notice->summary, c.summary);
        EXPECT_EQ(AlertmanagerText(*reading.notice), c.text);
    }
}

TEST(AlertmanagerNotice, AlertmanagersOwnNotificationsAreRead) {
    const AlertmanagerReading firing = ParseAlertmanager(Payload("alertmanager-firing.json"));
    ASSERT_TRUE(firing.notice) << firing.error.toStdString();
    const AlertmanagerNotice& n = *firing.notice;
    EXPECT_EQ(n.groupKey, R"({}/{alertname=~".+"}:{alertname="DiskFull"})");
    EXPECT_EQ(n.status, NoticeStatus::Firing);
    EXPECT_EQ(n.firing, 2);
    EXPECT_EQ(n.severity, "critical");
    EXPECT_EQ(n.receiver, "hook");
    EXPECT_EQ(AlertmanagerText(n), "[FIRING:2] DiskFull Disk / on db1 is 98% full");

    const AlertmanagerReading resolved = ParseAlertmanager(Payload("alertmanager-resolved.json"));
    ASSERT_TRUE(resolved.notice);
    EXPECT_EQ(resolved.notice->status, NoticeStatus::Resolved);
    EXPECT_EQ(resolved.notice->groupKey, n.groupKey);
    EXPECT_EQ(resolved.notice->firing, 0);
}

TEST(AlertmanagerNotice, GrafanasWebhookIsTakenWithItsOwnVersion) {
    // Grafana's webhook contact point: Alertmanager's fields, version "1", and a few of its own.
    const AlertmanagerReading reading = ParseAlertmanager(R"json({
        "receiver": "kestrins", "status": "firing", "orgId": 1, "version": "1",
        "groupKey": "{}/{__grafana_autogenerated__=\"true\"}:{alertname=\"CPU\"}",
        "title": "[FIRING:1] CPU (db1)", "state": "alerting", "message": "**Firing** ...",
        "truncatedAlerts": 0, "groupLabels": {"alertname": "CPU"},
        "commonLabels": {"alertname": "CPU", "grafana_folder": "ops", "instance": "db1"},
        "commonAnnotations": {}, "externalURL": "http://localhost:3000/",
        "alerts": [{"status": "firing", "labels": {"alertname": "CPU", "instance": "db1"},
                    "annotations": {"summary": "CPU at 97% on db1"},
                    "startsAt": "2027-01-04T10:00:00Z", "endsAt": "0001-01-01T00:00:00Z",
                    "fingerprint": "c6eadffa33fcdf37", "values": {"A": 97}}]})json");
    ASSERT_TRUE(reading.notice) << reading.error.toStdString();
    EXPECT_EQ(AlertmanagerText(*reading.notice), "[FIRING:1] CPU CPU at 97% on db1");
    EXPECT_TRUE(reading.notice->severity.isEmpty());
}

TEST(AlertmanagerNotice, AMalformedNotificationSaysWhatIsWrong) {
    const QByteArray alerts = R"([{"status":"firing"}])";
    const struct {
        const char* name;
        QByteArray body;
        QString error;
    } cases[] = {
        {"not JSON", "groupKey=x", "The notification is not a JSON object"},
        {"no version", Notice(alerts, "{}", R"("status":"firing")"),
         R"('version' is missing; Alertmanager's webhook sends "4")"},
        {"another version", Notice(alerts, "{}", R"("version":"3","status":"firing")"),
         R"('version' "3" is not understood; Alertmanager's webhook sends "4", Grafana's "1")"},
        {"a version that is a number", Notice(alerts, "{}", R"("version":4,"status":"firing")"),
         R"('version' is missing; Alertmanager's webhook sends "4")"},
        {"no group key", R"({"version":"4","status":"firing","alerts":[]})",
         "'groupKey' is missing or blank"},
        {"an unknown status", Notice(alerts, "{}", R"("version":"4","status":"pending")"),
         "'status' must be one of firing, resolved"},
        {"no alerts", Notice("{}", "{}"), "'alerts' is missing or not a list"},
        {"an alert that is no object", Notice(R"([{"status":"firing"},"x"])", "{}"),
         "'alerts[1]' is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AlertmanagerReading reading = ParseAlertmanager(c.body);
        EXPECT_FALSE(reading.notice.has_value());
        EXPECT_EQ(reading.error, c.error);
    }
}

}  // namespace
}  // namespace kestrins
