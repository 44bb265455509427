#include "status_endpoint.h"

#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include "clock.h"

namespace kestrins {

namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponder::StatusCode;

constexpr qint64 kFiguresMilliseconds = 1000;

qint64 SteadyMilliseconds() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// The answer, without its body for HEAD.
QHttpServerResponse Answer(const QHttpServerRequest& request, const QByteArray& mimeType,
                           const QByteArray& body, Status status = Status::Ok) {
    QHttpServerResponse response(mimeType, request.method() == Method::Head ? QByteArray() : body,
                                 status);
    response.addHeader("Cache-Control", "no-store");
    return response;
}

QHttpServerResponse Json(const QHttpServerRequest& request, const QJsonDocument& document,
                         Status status = Status::Ok) {
    return Answer(request, "application/json", document.toJson(QJsonDocument::Compact) + '\n',
                  status);
}

QHttpServerResponse Error(const QHttpServerRequest& request, const QString& text, Status status) {
    return Json(request, QJsonDocument(QJsonObject{{"error", text}}), status);
}

}  // namespace

// Accepts at most kMaxConnections at a time and closes each after kConnectionSeconds.
class StatusEndpoint::LimitedServer : public QTcpServer {
  public:
    using QTcpServer::QTcpServer;

  protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (m_open >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++m_open;
        connect(socket, &QObject::destroyed, this, [this] { --m_open; });
        QTimer::singleShot(kConnectionSeconds * 1000, socket, [socket] { socket->abort(); });
        addPendingConnection(socket);
    }

  public:
    int OpenConnections() const { return m_open; }

  private:
    int m_open = 0;
};

StatusEndpoint::StatusEndpoint(StatusSource& source, QObject* parent)
    : QObject(parent), m_source(source) {}

StatusEndpoint::~StatusEndpoint() = default;

std::optional<QString> StatusEndpoint::Start(const QHostAddress& address, quint16 port) {
    Stop();
    auto http = std::make_unique<QHttpServer>();
    auto* tcp = new LimitedServer(http.get());
    if (!tcp->listen(address, port))
        return QStringLiteral("Cannot listen on %1 port %2 for status requests: %3")
            .arg(address.toString())
            .arg(port)
            .arg(tcp->errorString());
    http->bind(tcp);

    const auto get = Method::Get | Method::Head;
    http->route("/health", get, [this](const QHttpServerRequest& request) {
        const Health health = AssessHealth(Facts());
        return Json(request, QJsonDocument(health.json),
                    health.httpStatus == 200 ? Status::Ok : Status::ServiceUnavailable);
    });
    http->route("/metrics", get, [this](const QHttpServerRequest& request) {
        return Answer(request, "text/plain; version=0.0.4; charset=utf-8",
                      m_source.Metrics().Render(Facts()));
    });
    http->route("/alerts", get, [this](const QHttpServerRequest& request) {
        const QUrlQuery query = request.query();
        const QString state = query.queryItemValue(QStringLiteral("state"));
        if (!state.isEmpty() && state != QLatin1String("open") && state != QLatin1String("all"))
            return Error(request, QStringLiteral("state must be open or all"), Status::BadRequest);
        int limit = 50;
        if (query.hasQueryItem(QStringLiteral("limit"))) {
            bool ok = false;
            limit = query.queryItemValue(QStringLiteral("limit")).toInt(&ok);
            if (!ok || limit < 1 || limit > kMaxListRows)
                return Error(
                    request,
                    QStringLiteral("limit must be a number from 1 to %1").arg(kMaxListRows),
                    Status::BadRequest);
        }
        DataStore* store = m_source.OpenStore();
        if (!store)
            return Error(request, QStringLiteral("the database is not open"),
                         Status::ServiceUnavailable);
        try {
            const auto alerts = ReadRecentAlerts(
                *store, state == QLatin1String("all") ? AlertFilter::All : AlertFilter::Open,
                limit);
            return Json(request, QJsonDocument(AlertsJson(alerts)));
        } catch (const DataError& e) {
            return Error(request, QStringLiteral("the alerts cannot be read: ") + e.Message(),
                         Status::ServiceUnavailable);
        }
    });
    http->route("/queue", get, [this](const QHttpServerRequest& request) {
        DataStore* store = m_source.OpenStore();
        if (!store)
            return Error(request, QStringLiteral("the database is not open"),
                         Status::ServiceUnavailable);
        try {
            return Json(request, QJsonDocument(QueueJson(ReadQueue(*store, kMaxListRows))));
        } catch (const DataError& e) {
            return Error(request, QStringLiteral("the queue cannot be read: ") + e.Message(),
                         Status::ServiceUnavailable);
        }
    });
    http->setMissingHandler([](const QHttpServerRequest& request,
                               QHttpServerResponder&& responder) {
        const bool readable = request.method() == Method::Get || request.method() == Method::Head;
        const QJsonObject error{{"error", readable ? QStringLiteral("no such path")
                                                   : QStringLiteral("only GET and HEAD")}};
        responder.write(QJsonDocument(error),
                        {{"Allow", "GET, HEAD"}, {"Cache-Control", "no-store"}},
                        readable ? Status::NotFound : Status::MethodNotAllowed);
    });
    m_http = std::move(http);
    m_tcp = tcp;
    return {};
}

void StatusEndpoint::Stop() {
    // The listener first: no connection is accepted while the server goes.
    if (m_tcp) m_tcp->close();
    m_http.reset();
    m_tcp = nullptr;
}

int StatusEndpoint::OpenConnections() const {
    return m_tcp ? m_tcp->OpenConnections() : 0;
}

quint16 StatusEndpoint::Port() const {
    return m_tcp ? m_tcp->serverPort() : 0;
}

StatusFacts StatusEndpoint::Facts() {
    StatusFacts facts = m_source.CurrentFacts();
    DataStore* store = m_source.OpenStore();
    const qint64 now = SteadyMilliseconds();
    if (store && (!m_figuresRead || now - m_figuresAt >= kFiguresMilliseconds)) {
        try {
            m_figures = ReadQueueFigures(*store, Clock::Now());
            m_figuresError.clear();
        } catch (const DataError& e) {
            // No figures while the tables cannot be read; /health says why.
            m_figures.reset();
            m_figuresError = e.Message();
        }
        m_figuresAt = now;
        m_figuresRead = true;
    }
    if (store) {
        facts.queue = m_figures;
        if (!m_figures) facts.databaseError = m_figuresError;
    }
    return facts;
}

}  // namespace kestrins
