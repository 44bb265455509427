#pragma once
// The HTTP status endpoint: /health, /metrics, /alerts and /queue on a port of its own
// (StatusAddress:StatusPort), served by Qt's HTTP server in the server's event loop.
//
// It only reads. Each request costs at most one database read: the figures behind /health
// and /metrics are read at most once a second and shared by every scrape in between; /alerts
// and /queue read their rows when asked. A client cannot hold the endpoint: at most
// kMaxConnections connections are open at a time (more are closed at once) and each is closed
// kConnectionSeconds after it was accepted. The alert listener is not touched by any of this.

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <functional>
#include <memory>

#include "status_report.h"

class QHttpServer;
class QHttpServerRequest;

namespace kestrins {

// What the endpoint asks of the server.
class StatusSource {
  public:
    virtual ~StatusSource() = default;
    // The server, the database and the modems as they stand; the queue figures are left
    // for the endpoint to read.
    virtual StatusFacts CurrentFacts() = 0;
    // The store to read from; null when it is not open.
    virtual DataStore* OpenStore() = 0;
    virtual const ServerMetrics& Metrics() const = 0;
};

class StatusEndpoint : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxConnections = 16;
    static constexpr int kConnectionSeconds = 10;
    static constexpr int kMaxListRows = 1000;

    explicit StatusEndpoint(StatusSource& source, QObject* parent = nullptr);
    ~StatusEndpoint() override;

    // Listens on `address`:`port`. Empty on success, else why it could not.
    std::optional<QString> Start(const QHostAddress& address, quint16 port);
    void Stop();
    quint16 Port() const;
    // Connections accepted and not yet closed.
    int OpenConnections() const;

    // The facts with the queue figures, read from the database at most once a second.
    StatusFacts Facts();

  private:
    class LimitedServer;

    std::unique_ptr<QHttpServer> m_http;
    LimitedServer* m_tcp = nullptr;  // owned by m_http once bound
    StatusSource& m_source;
    std::optional<QueueFigures> m_figures;
    QString m_figuresError;
    qint64 m_figuresAt = 0;  // steady milliseconds of the last read
    bool m_figuresRead = false;
};

}  // namespace kestrins
