#include "serverstatus.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "inifile.h"
#include "service_error.h"

namespace kestrins {

namespace {

// ServiceError number of ReadKestrinsIni for a file that is not there.
constexpr int kIniMissing = 53;

// An answer larger than this is not a health answer.
constexpr qint64 kMaxAnswer = 64 * 1024;

QString ServerLine(const QString& text) {
    return QStringLiteral("Server: ") + text;
}

}  // namespace

StatusEndpoint StatusEndpointOf(const KestrinsIni& ini) {
    for (const char* key : {"StatusPort", "StatusAddress"}) {
        const QString name = QLatin1String(key);
        if (const auto invalid = InvalidSettingMessage(name, ini.Value(name)))
            return {{}, ServerLine(*invalid)};
    }
    const int port = ini.Value(QStringLiteral("StatusPort")).trimmed().toInt();
    if (port == 0)
        return {{}, ServerLine(QStringLiteral("status endpoint turned off (StatusPort=0)"))};
    QHostAddress address(ini.Value(QStringLiteral("StatusAddress")).trimmed());
    if (address == QHostAddress(QHostAddress::AnyIPv4) ||
        address == QHostAddress(QHostAddress::AnyIPv6))
        address = QHostAddress(QHostAddress::LocalHost);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    url.setPort(port);
    url.setPath(QStringLiteral("/health"));
    return {url, {}};
}

StatusEndpoint ConfiguredStatusEndpoint() {
    try {
        return StatusEndpointOf(ReadKestrinsIni());
    } catch (const ServiceError& error) {
        if (error.Number() == kIniMissing) return StatusEndpointOf(KestrinsIni());
        return {{}, ServerLine(error.Description())};
    }
}

QString HealthLine(const QByteArray& body, int httpStatus) {
    const QJsonObject health = QJsonDocument::fromJson(body).object();
    const QString status = health.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("ok")) return ServerLine(status);
    if (status == QLatin1String("degraded") || status == QLatin1String("down")) {
        const QString reason = health.value(QStringLiteral("reasons")).toArray().at(0).toString();
        return ServerLine(reason.isEmpty() ? status : status + QStringLiteral(": ") + reason);
    }
    // Something else listens on the port, or a server without the endpoint.
    return ServerLine(QStringLiteral("no status in the answer (HTTP %1)").arg(httpStatus));
}

ServerStatusWatcher::ServerStatusWatcher(QObject* parent) : QObject(parent) {
    m_network = new QNetworkAccessManager(this);
    // The endpoint is the server's own machine or its local network: never through a proxy.
    m_network->setProxy(QNetworkProxy::NoProxy);
    m_timer = new QTimer(this);
    m_timer->setInterval(kPollMs);
    connect(m_timer, &QTimer::timeout, this, &ServerStatusWatcher::PollNow);
}

ServerStatusWatcher::~ServerStatusWatcher() {
    Stop();
}

void ServerStatusWatcher::Start(const StatusEndpoint& endpoint) {
    Stop();
    m_url = endpoint.url;
    if (m_url.isEmpty()) {
        SetLine(endpoint.problem);
        return;
    }
    SetLine(ServerLine(QStringLiteral("asking %1 ...").arg(m_url.toString())));
    m_timer->start();
    PollNow();
}

void ServerStatusWatcher::Stop() {
    m_timer->stop();
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void ServerStatusWatcher::PollNow() {
    if (m_url.isEmpty() || m_reply) return;
    QNetworkRequest request(m_url);
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    // The whole exchange, connecting included, has kTimeoutMs; the timer goes with the reply.
    QTimer::singleShot(kTimeoutMs, reply, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { Answered(reply); });
}

void ServerStatusWatcher::Answered(QNetworkReply* reply) {
    reply->deleteLater();
    if (m_reply == reply) m_reply = nullptr;
    const QVariant httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An HTTP error status (503 for degraded and down) still carries the health document;
    // only a reply without any status means that nothing answered.
    if (!httpStatus.isValid()) {
        SetLine(QLatin1String(kServerNotAnswering));
        return;
    }
    const QByteArray body = reply->read(kMaxAnswer);
    SetLine(HealthLine(body, httpStatus.toInt()));
}

void ServerStatusWatcher::SetLine(const QString& line) {
    if (line == m_line) return;
    m_line = line;
    emit lineChanged(line);
}

}  // namespace kestrins
