// The events API, the server's side: who a request's key names, what it asks for, and its
// answer. An event becomes the alert request it stands for and joins the intake's group
// commit (QueueRequest), so that an API alert is stored, deduplicated, limited and logged as
// one of the alert port is, and answered only once it is committed.
#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamWriter>

#include "api_endpoint.h"
#include "api_events.h"
#include "api_service.h"
#include "clock.h"
#include "eventlog.h"
#include "fitted_text.h"
#include "home.h"
#include "request_answer.h"
#include "request_protocol.h"
#include "roster.h"
#include "secret.h"
#include "server.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

namespace {

// What XML 1.0 cannot carry (control characters other than tab and line breaks, lone
// surrogates, U+FFFE and U+FFFF) becomes a blank, so that any JSON text makes a request.
QString XmlSafe(const QString& text) {
    QString safe = text;
    for (qsizetype i = 0; i < safe.size(); ++i) {
        const char16_t c = safe.at(i).unicode();
        const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        bool lone = false;
        if (QChar::isHighSurrogate(c))
            lone = i + 1 >= safe.size() || !safe.at(i + 1).isLowSurrogate();
        else if (QChar::isLowSurrogate(c))
            lone = i == 0 || !safe.at(i - 1).isHighSurrogate();
        if (control || lone || c == 0xfffe || c == 0xffff) safe[i] = QLatin1Char(' ');
    }
    return safe;
}

// How long a client over its rate waits: the rest of the minute the limit counts.
constexpr int kRetryAfterSeconds = 60;

}  // namespace

QByteArray EventRequestXml(const char* command, const QString& group, const QString& key,
                           const QString& message, const QString& severity) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(QStringLiteral("Request"));
    writer.writeTextElement(QStringLiteral("Command"), QLatin1String(command));
    writer.writeTextElement(QStringLiteral("Group"), XmlSafe(group));
    if (!message.isEmpty()) writer.writeTextElement(QStringLiteral("Message"), XmlSafe(message));
    writer.writeTextElement(QStringLiteral("Key"), XmlSafe(key));
    if (!severity.isEmpty()) writer.writeTextElement(QStringLiteral("Severity"), severity);
    writer.writeEndElement();
    return xml;
}

QString BearerKey(const QByteArray& authorization) {
    const QByteArray value = authorization.trimmed();
    if (!value.left(7).toLower().startsWith("bearer ")) return {};
    return QString::fromLatin1(value.mid(7).trimmed());
}

ApiResponse DatabaseBusyResponse() {
    return JsonAnswer(503, QStringLiteral("error"), QStringLiteral("Database Busy"));
}

ApiResponse JsonAnswer(int status, const QString& state, const QString& message) {
    ApiResponse response;
    response.status = status;
    response.body = QJsonDocument(QJsonObject{{QStringLiteral("status"), state},
                                              {QStringLiteral("message"), message}})
                        .toJson(QJsonDocument::Compact);
    return response;
}

std::optional<QString> PlainApiWarning(const QString& address, const QString& port,
                                       const QString& certificate) {
    if (port.trimmed().toInt() == 0 || !certificate.trimmed().isEmpty()) return std::nullopt;
    const QHostAddress bound(address.trimmed());
    if (!address.trimmed().isEmpty() && bound.isLoopback()) return std::nullopt;
    return QStringLiteral(
               "ApiAddress=%1 is not a loopback address and ApiCertificate is not "
               "set: the events API takes integration keys over plain HTTP; set "
               "ApiCertificate and ApiPrivateKey, or put a TLS terminator in front")
        .arg(address.trimmed().isEmpty() ? QStringLiteral("(every address)") : address.trimmed());
}

std::optional<QString> KestrinServer::StartApiEndpoint(const QString& address, quint16 port,
                                                       const QString& certificate,
                                                       const QString& privateKey) {
    if (port == 0) return std::nullopt;
    const QString where = address.trimmed();
    const QHostAddress bound =
        where.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(where);
    // A certificate or key that cannot be used stops the start: a plain port where TLS was
    // asked for would take keys in the clear. A port that cannot be had does not: the alert
    // port pages all the same.
    // A name that is not absolute is in the home directory.
    const auto inHome = [](const QString& name) {
        const QString trimmed = name.trimmed();
        if (trimmed.isEmpty() || QDir::isAbsolutePath(trimmed)) return trimmed;
        return HomePath(trimmed);
    };
    const QString certificateFile = inHome(certificate);
    const QString keyFile = inHome(privateKey);
    if (!certificateFile.isEmpty() || !keyFile.isEmpty())
        if (const std::optional<QString> unusable =
                ApiEndpoint::CheckCredentials(certificateFile, keyFile))
            return unusable;
    if (const std::optional<QString> failure = m_api.Start(bound, port, certificateFile, keyFile)) {
        LogEvent(LogLevel::Error,
                 *failure + QStringLiteral(": alerts of the alert port are paged all the same, "
                                           "but the events API takes nothing"));
        return std::nullopt;
    }
    if (const std::optional<QString> plain =
            PlainApiWarning(where, QString::number(port), certificateFile))
        LogEvent(LogLevel::Warning, *plain);
    LogEvent(LogLevel::Info,
             QStringLiteral("Events API listening on %1 port %2 (%3)")
                 .arg(where.isEmpty() ? QStringLiteral("every address") : where)
                 .arg(m_api.Port())
                 .arg(m_api.Tls() ? QStringLiteral("HTTPS") : QStringLiteral("HTTP")));
    return std::nullopt;
}

quint16 KestrinServer::ApiPort() const {
    return m_api.Port();
}

std::optional<IntegrationEntry> KestrinServer::IntegrationOfKey(const QString& key, bool* failed) {
    *failed = false;
    if (key.isEmpty() || !DataStoreIsOpen()) {
        *failed = !DataStoreIsOpen();
        return std::nullopt;
    }
    try {
        return Roster(m_store.Db()).FindIntegrationByKey(key);
    } catch (const DataError& e) {
        LogServiceEvent(QStringLiteral("Unable to read the integrations: ") + e.Message());
        *failed = true;
        return std::nullopt;
    }
}

void KestrinServer::TakeApiRequest(const ApiRequest& request,
                                   std::function<void(const ApiResponse&)> respond) {
    const bool post = request.method == "POST";
    const auto refuse = [&](ApiResponse response, const QString& integration, const char* outcome) {
        m_metrics.CountApiRequest(integration, outcome);
        respond(response);
    };
    const bool enqueue = request.path == "/v2/enqueue";
    const bool alertmanager = request.path == "/v1/alertmanager";
    const QByteArray heartbeatPrefix = "/v1/heartbeat/";
    const bool heartbeat = request.path.startsWith(heartbeatPrefix);
    if (!enqueue && !alertmanager && !heartbeat) {
        refuse(JsonAnswer(404, QStringLiteral("error"), QStringLiteral("No such path")), {},
               "not_found");
        return;
    }
    if (!post) {
        ApiResponse response =
            JsonAnswer(405, QStringLiteral("error"), QStringLiteral("Only POST is allowed"));
        response.headers.push_back({"Allow", "POST"});
        refuse(response, {}, "invalid");
        return;
    }
    if (enqueue)
        TakeEnqueue(request, std::move(respond));
    else if (alertmanager)
        TakeAlertmanager(request, std::move(respond));
    else
        TakeHeartbeat(request, QString::fromUtf8(request.path.mid(heartbeatPrefix.size())),
                      std::move(respond));
}

std::optional<IntegrationEntry> KestrinServer::BearerIntegration(
    const ApiRequest& request, const char* kind, const QString& what,
    const std::function<void(const ApiResponse&)>& respond) {
    bool failed = false;
    std::optional<IntegrationEntry> integration =
        IntegrationOfKey(BearerKey(request.authorization), &failed);
    if (failed) {
        m_metrics.CountApiRequest({}, "busy");
        respond(DatabaseBusyResponse());
        return std::nullopt;
    }
    if (integration && (!kind || integration->kind == QLatin1String(kind))) return integration;
    m_metrics.CountApiRequest({}, "unauthorized");
    LogApiRefusal(request.peer, what + QStringLiteral(" with a missing or unknown key"));
    ApiResponse response = JsonAnswer(401, QStringLiteral("error"),
                                      QStringLiteral("Missing or unknown integration key"));
    response.headers.push_back({"WWW-Authenticate", "Bearer"});
    respond(response);
    return std::nullopt;
}

void KestrinServer::LogApiRefusal(const QString& peer, const QString& what) {
    LogClientFault(peer, QStringLiteral("Events API: ") + what);
}

void KestrinServer::TakeEnqueue(const ApiRequest& request,
                                std::function<void(const ApiResponse&)> respond) {
    const EnqueueReading parsed = ParseEnqueue(request.body);
    if (!parsed.event) {
        m_metrics.CountApiRequest({}, "invalid");
        LogApiRefusal(request.peer,
                      QStringLiteral("an invalid event (%1)")
                          .arg(EscapeControls(parsed.errors.join(QStringLiteral("; ")))));
        respond({400, EnqueueInvalidBody(parsed.errors), {}});
        return;
    }
    const EnqueueEvent& event = *parsed.event;
    bool failed = false;
    std::optional<IntegrationEntry> integration = IntegrationOfKey(event.routingKey, &failed);
    if (failed) {
        m_metrics.CountApiRequest({}, "busy");
        respond(DatabaseBusyResponse());
        return;
    }
    if (!integration || integration->kind != QLatin1String(kIntegrationEvents)) {
        m_metrics.CountApiRequest({}, "unauthorized");
        LogApiRefusal(request.peer, QStringLiteral("an event with an unknown routing key"));
        respond({400, EnqueueInvalidBody({QStringLiteral("Invalid routing key")}), {}});
        return;
    }
    QString dedupKey = event.dedupKey;
    // A key of 255 characters beyond the Basic Multilingual Plane is longer than the alert
    // port's Key: it is shortened the same way at every event, so that its acknowledge and
    // resolve find it.
    QByteArray xml;
    switch (event.action) {
        case EventAction::Trigger:
            if (dedupKey.isEmpty()) dedupKey = QString::fromLatin1(RandomHexToken());
            xml = EventRequestXml("Alert", integration->group, FittedKey(dedupKey),
                                  FittedMessage(event.summary, Settings.maxParts), event.severity);
            break;
        case EventAction::Acknowledge:
            xml = EventRequestXml("Acknowledge", integration->group, FittedKey(dedupKey));
            break;
        case EventAction::Resolve:
            xml = EventRequestXml("Resolve", integration->group, FittedKey(dedupKey));
            break;
    }
    RequestOrigin origin;
    origin.peer = request.peer;
    origin.integration = integration;
    const QString name = integration->name;
    QueueRequest(
        xml, origin,
        [this, respond = std::move(respond), name, dedupKey](const RequestAnswer& answer) {
            const auto [status, outcome] = ApiStatusOf(answer);
            m_metrics.CountApiRequest(name, outcome);
            ApiResponse response;
            response.status = status;
            if (status == 202)
                response.body = EnqueueSuccessBody(dedupKey);
            else if (status == 400)
                response.body = EnqueueInvalidBody({answer.error});
            else
                response = JsonAnswer(status, QStringLiteral("error"), answer.error);
            if (status == 429)
                response.headers.push_back({"Retry-After", QByteArray::number(kRetryAfterSeconds)});
            respond(response);
        });
}

std::pair<int, const char*> KestrinServer::ApiStatusOf(const RequestAnswer& answer) {
    if (answer.error.isEmpty()) return {202, "accepted"};
    if (answer.busy) return {503, "busy"};
    if (answer.tooMany) return {429, "too_many"};
    // An acknowledge or resolve that finds nothing waiting has nothing left to do: the event
    // is processed, as senders that repeat them expect.
    if (answer.clientFault && answer.error.startsWith(QLatin1String("No Waiting Alert")))
        return {202, "accepted"};
    if (answer.clientFault) return {400, "invalid"};
    return {500, "failed"};
}

void KestrinServer::TakeAlertmanager(const ApiRequest& request,
                                     std::function<void(const ApiResponse&)> respond) {
    const std::optional<IntegrationEntry> integration = BearerIntegration(
        request, kIntegrationAlertmanager, QStringLiteral("a notification"), respond);
    if (!integration) return;
    const AlertmanagerReading reading = ParseAlertmanager(request.body);
    const std::optional<AlertmanagerNotice>& notice = reading.notice;
    const QString& why = reading.error;
    if (!notice) {
        m_metrics.CountApiRequest(integration->name, "invalid");
        LogApiRefusal(request.peer, QStringLiteral("a notification of %1 that cannot be read (%2)")
                                        .arg(integration->name, EscapeControls(why)));
        respond(JsonAnswer(400, QStringLiteral("error"), why));
        return;
    }
    // One alert per group of Alertmanager's: its key is the group's key.
    const QString key = FittedKey(QStringLiteral("alertmanager/") + notice->groupKey);
    const QString severity =
        SeverityPriority(notice->severity) ? notice->severity.toLower() : QString();
    const QByteArray xml =
        notice->status == NoticeStatus::Resolved
            ? EventRequestXml("Resolve", integration->group, key)
            : EventRequestXml("Alert", integration->group, key,
                              FittedMessage(AlertmanagerText(*notice), Settings.maxParts),
                              severity);
    RequestOrigin origin;
    origin.peer = request.peer;
    origin.integration = integration;
    const QString name = integration->name;
    QueueRequest(
        xml, origin, [this, respond = std::move(respond), name](const RequestAnswer& answer) {
            auto [status, outcome] = ApiStatusOf(answer);
            if (status == 202) status = 200;
            m_metrics.CountApiRequest(name, outcome);
            ApiResponse response = JsonAnswer(
                status, status == 200 ? QStringLiteral("success") : QStringLiteral("error"),
                status == 200 ? QStringLiteral("Notification processed") : answer.error);
            if (status == 429)
                response.headers.push_back({"Retry-After", QByteArray::number(kRetryAfterSeconds)});
            respond(response);
        });
}

}  // namespace kestrins
