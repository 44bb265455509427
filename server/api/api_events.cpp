#include "api_events.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace kestrins {

namespace {

// The body as one JSON object; nullopt when it is not one.
std::optional<QJsonObject> ObjectOf(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

// `value` as compact JSON text (a string with its quotes).
QByteArray JsonText(const QJsonValue& value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool Blank(const QString& text) {
    return text.trimmed().isEmpty();
}

// Reads the string fields of one object, collecting an error for each one that is wrong.
class Fields {
  public:
    Fields(const QJsonObject& object, QString prefix, QStringList& errors)
        : m_object(object), m_prefix(std::move(prefix)), m_errors(errors) {}

    // A string that must be there and not be blank.
    QString Required(const char* name) {
        const QJsonValue value = m_object.value(QLatin1String(name));
        if (value.isString() && !Blank(value.toString())) return value.toString();
        Error(name, QStringLiteral("is missing or blank"));
        return {};
    }
    // A string that may be left out (or null); empty then.
    QString Optional(const char* name) {
        const QJsonValue value = m_object.value(QLatin1String(name));
        if (value.isString()) return value.toString();
        if (!value.isUndefined() && !value.isNull())
            Error(name, QStringLiteral("must be a string"));
        return {};
    }
    // One of `allowed`, which the error lists.
    QString OneOf(const char* name, const QStringList& allowed) {
        const QJsonValue value = m_object.value(QLatin1String(name));
        if (value.isString() && allowed.contains(value.toString())) return value.toString();
        Error(name, QStringLiteral("must be one of ") + allowed.join(QStringLiteral(", ")));
        return {};
    }
    void Error(const char* name, const QString& what) {
        m_errors << QStringLiteral("'%1%2' %3").arg(m_prefix, QLatin1String(name), what);
    }

  private:
    const QJsonObject& m_object;
    const QString m_prefix;
    QStringList& m_errors;
};

const QStringList kActions = {QStringLiteral("trigger"), QStringLiteral("acknowledge"),
                              QStringLiteral("resolve")};
const QStringList kSeverities = {QStringLiteral("critical"), QStringLiteral("error"),
                                 QStringLiteral("warning"), QStringLiteral("info")};

// The string value of `name` in `object`; empty when it is absent or not a string.
QString Text(const QJsonObject& object, const char* name) {
    return object.value(QLatin1String(name)).toString();
}

}  // namespace

EnqueueReading ParseEnqueue(const QByteArray& body) {
    EnqueueReading reading;
    const std::optional<QJsonObject> object = ObjectOf(body);
    if (!object) {
        reading.errors << QStringLiteral("Event object is not valid JSON");
        return reading;
    }
    EnqueueEvent event;
    Fields fields(*object, {}, reading.errors);
    event.routingKey = fields.Required("routing_key");
    const QString action = fields.OneOf("event_action", kActions);
    event.action = action == QLatin1String("acknowledge") ? EventAction::Acknowledge
                   : action == QLatin1String("resolve")   ? EventAction::Resolve
                                                          : EventAction::Trigger;
    event.dedupKey = fields.Optional("dedup_key");
    if (Blank(event.dedupKey)) {
        // A trigger without one is given one by the server; the others name what they end.
        event.dedupKey.clear();
        if (!action.isEmpty() && event.action != EventAction::Trigger)
            fields.Error("dedup_key", QStringLiteral("is required for acknowledge and resolve"));
    } else if (event.dedupKey.toUcs4().size() > kMaxDedupKeyLength) {
        fields.Error("dedup_key",
                     QStringLiteral("is longer than %1 characters").arg(kMaxDedupKeyLength));
    }

    if (action == QLatin1String("trigger")) {
        const QJsonValue payloadValue = object->value(QLatin1String("payload"));
        if (!payloadValue.isObject()) {
            fields.Error("payload", QStringLiteral("is missing or not an object"));
        } else {
            const QJsonObject payload = payloadValue.toObject();
            Fields inPayload(payload, QStringLiteral("payload."), reading.errors);
            event.summary = inPayload.Required("summary");
            event.severity = inPayload.OneOf("severity", kSeverities);
            event.source = inPayload.Required("source");
            event.component = inPayload.Optional("component");
            event.group = inPayload.Optional("group");
            event.eventClass = inPayload.Optional("class");
            const QJsonValue details = payload.value(QLatin1String("custom_details"));
            if (!details.isUndefined() && !details.isNull())
                event.customDetails = JsonText(details);
        }
    }
    if (reading.errors.isEmpty()) reading.event = std::move(event);
    return reading;
}

QByteArray EnqueueSuccessBody(const QString& dedupKey) {
    return R"({"status":"success","message":"Event processed","dedup_key":)" + JsonText(dedupKey) +
           '}';
}

QByteArray EnqueueInvalidBody(const QStringList& errors) {
    return R"({"status":"invalid event","message":"Event object is invalid","errors":)" +
           QJsonDocument(QJsonArray::fromStringList(errors)).toJson(QJsonDocument::Compact) + '}';
}

AlertmanagerReading ParseAlertmanager(const QByteArray& body) {
    AlertmanagerReading reading;
    const auto fail = [&reading](const QString& error) {
        reading.error = error;
        return reading;
    };
    const std::optional<QJsonObject> object = ObjectOf(body);
    if (!object) return fail(QStringLiteral("The notification is not a JSON object"));
    const QJsonValue version = object->value(QLatin1String("version"));
    if (!version.isString())
        return fail(QStringLiteral("'version' is missing; Alertmanager's webhook sends \"4\""));
    if (version.toString() != QLatin1String("4") && version.toString() != QLatin1String("1"))
        return fail(QStringLiteral("'version' %1 is not understood; Alertmanager's webhook "
                                   "sends \"4\", Grafana's \"1\"")
                        .arg(QString::fromUtf8(JsonText(version.toString()))));

    AlertmanagerNotice notice;
    notice.groupKey = Text(*object, "groupKey");
    if (Blank(notice.groupKey)) return fail(QStringLiteral("'groupKey' is missing or blank"));
    const QString status = Text(*object, "status");
    if (status != QLatin1String("firing") && status != QLatin1String("resolved"))
        return fail(QStringLiteral("'status' must be one of firing, resolved"));
    notice.status =
        status == QLatin1String("firing") ? NoticeStatus::Firing : NoticeStatus::Resolved;
    const QJsonValue alertsValue = object->value(QLatin1String("alerts"));
    if (!alertsValue.isArray()) return fail(QStringLiteral("'alerts' is missing or not a list"));
    const QJsonArray alerts = alertsValue.toArray();

    std::optional<QJsonObject> shown;
    for (qsizetype i = 0; i < alerts.size(); ++i) {
        if (!alerts[i].isObject())
            return fail(QStringLiteral("'alerts[%1]' is not an object").arg(i));
        const QJsonObject alert = alerts[i].toObject();
        const bool firing = Text(alert, "status") == QLatin1String("firing");
        if (firing) ++notice.firing;
        // The first firing alert speaks for the group; the first of all when none fires.
        if (!shown || (firing && notice.firing == 1)) shown = alert;
    }

    const QJsonObject common = object->value(QLatin1String("commonLabels")).toObject();
    notice.alertName = Text(common, "alertname");
    notice.severity = Text(common, "severity");
    notice.receiver = Text(*object, "receiver");
    if (shown) {
        notice.summary = Text(shown->value(QLatin1String("annotations")).toObject(), "summary");
        if (Blank(notice.summary)) {
            // QJsonObject keeps its keys sorted.
            const QJsonObject labels = shown->value(QLatin1String("labels")).toObject();
            QStringList pairs;
            for (auto it = labels.begin(); it != labels.end(); ++it)
                if (it.key() != QLatin1String("alertname") && it.value().isString())
                    pairs << it.key() + QLatin1Char('=') + it.value().toString();
            notice.summary = pairs.join(QStringLiteral(", "));
        }
    }
    reading.notice = std::move(notice);
    return reading;
}

QString AlertmanagerText(const AlertmanagerNotice& notice) {
    QStringList parts;
    parts << (notice.status == NoticeStatus::Firing
                  ? QStringLiteral("[FIRING:%1]").arg(notice.firing)
                  : QStringLiteral("[RESOLVED]"));
    if (!Blank(notice.alertName)) parts << notice.alertName.trimmed();
    if (!Blank(notice.summary)) parts << notice.summary.trimmed();
    return parts.join(QLatin1Char(' '));
}

}  // namespace kestrins
