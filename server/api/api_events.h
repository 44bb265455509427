#pragma once
// The two JSON shapes the events API takes, read from a request's body, and the bodies of the
// answers to the first. Pure: data in, data out; no sockets, no database.
//
//   POST /v2/enqueue       an event as PagerDuty's Events API v2 takes it (the shape every
//                          monitoring system can send with a URL of its choosing)
//   POST /v1/alertmanager  a notification of Alertmanager's webhook (version 4), or of
//                          Grafana's webhook contact point (version 1, the same fields)

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrins {

// ---- /v2/enqueue ----

// The longest dedup_key taken, in characters.
inline constexpr qsizetype kMaxDedupKeyLength = 255;

enum class EventAction { Trigger, Acknowledge, Resolve };

struct EnqueueEvent {
    EventAction action = EventAction::Trigger;
    QString routingKey;
    QString dedupKey;  // empty: none was sent (only a trigger may lack one)
    // payload: read for a trigger only; an acknowledge or resolve leaves them empty.
    QString summary;
    QString severity;  // critical, error, warning or info
    QString source;
    QString component;  // the optional fields: empty when not sent
    QString group;
    QString eventClass;        // payload.class
    QByteArray customDetails;  // payload.custom_details as compact JSON; empty when not sent
};

// An event, or the reasons it is not one, each naming its field (never both).
struct EnqueueReading {
    std::optional<EnqueueEvent> event;
    QStringList errors;
};

// Reads the body of POST /v2/enqueue. links, images, client, client_url and the payload's
// timestamp are not read.
EnqueueReading ParseEnqueue(const QByteArray& body);

// {"status":"success","message":"Event processed","dedup_key":"…"}, in that order.
QByteArray EnqueueSuccessBody(const QString& dedupKey);
// {"status":"invalid event","message":"Event object is invalid","errors":[…]}
QByteArray EnqueueInvalidBody(const QStringList& errors);

// ---- /v1/alertmanager ----

enum class NoticeStatus { Firing, Resolved };

struct AlertmanagerNotice {
    QString groupKey;
    NoticeStatus status = NoticeStatus::Firing;
    int firing = 0;     // the alerts of the notification whose status is firing
    QString alertName;  // commonLabels.alertname; empty when the alerts differ in it
    // annotations.summary of the first firing alert (of the first alert when none fires), or,
    // when it has none, its labels but alertname as "k=v, k=v" sorted by name.
    QString summary;
    QString severity;  // commonLabels.severity; empty when none
    QString receiver;
};

// A notification, or why it is not one.
struct AlertmanagerReading {
    std::optional<AlertmanagerNotice> notice;
    QString error;
};

AlertmanagerReading ParseAlertmanager(const QByteArray& body);

// What is paged: "[FIRING:<n>] <alertname> <summary>" ("[RESOLVED] …" for a resolved one),
// the parts that are empty left out.
QString AlertmanagerText(const AlertmanagerNotice& notice);

}  // namespace kestrins
