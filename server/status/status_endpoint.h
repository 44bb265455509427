#pragma once
// The HTTP status endpoint: /health, /metrics, /alerts and /queue on a port of its own
// (StatusAddress:StatusPort), served in the server's event loop.
//
// It only reads. Each request costs at most one database read: the figures behind /health
// and /metrics are read at most once a second and shared by every scrape in between; /alerts
// and /queue read their rows when asked.
//
// /health and /metrics are open to whoever reaches the port. /alerts and /queue hold the texts
// and the numbers of the people paged: they answer only a request that carries the token of
// status.token (Authorization: Bearer <token>), and even then never show a response code, and
// show numbers masked to their last three digits unless asked with numbers=1.
//
// A client cannot hold the endpoint or its memory: a request head is at most kMaxHeadBytes and
// must be complete within kHeadSeconds, a body is refused without being read, each answer ends
// its connection, at most kMaxConnections connections are open at a time and at most
// kMaxConnectionsPerAddress from one address (more are closed at once), and each is closed
// kConnectionSeconds after it was accepted. A Host header that names neither this machine nor
// a name of StatusHostNames is answered 421, so that a web page whose name was pointed at this
// address (DNS rebinding) reads nothing. The alert listener is not touched by any of this.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

#include "status_report.h"

namespace kestrins {

struct HttpRequestHead;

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

// Who may read what.
struct StatusAccess {
    // The token /alerts and /queue ask for; empty: none could be read, and they answer 401.
    QByteArray token;
    // Host names besides localhost and the endpoint's addresses (StatusHostNames).
    QStringList hostNames;
};

// One answer of the endpoint, before it is written.
struct StatusAnswer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;  // beyond the ones every answer has
};

class StatusEndpoint : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxConnections = 16;
    static constexpr int kMaxConnectionsPerAddress = 4;
    static constexpr int kConnectionSeconds = 10;
    static constexpr int kHeadSeconds = 5;
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr int kMaxListRows = 1000;

    explicit StatusEndpoint(StatusSource& source, QObject* parent = nullptr);
    ~StatusEndpoint() override;

    // Listens on `address`:`port`. Empty on success, else why it could not.
    std::optional<QString> Start(const QHostAddress& address, quint16 port,
                                 StatusAccess access = {});
    void Stop();
    quint16 Port() const;
    // Connections accepted and not yet closed.
    int OpenConnections() const;

    // The facts with the queue figures, read from the database at most once a second.
    StatusFacts Facts();

    // The answer to a request whose head was read whole on a connection that arrived at
    // `local`; a HEAD gets the GET's answer, and the body is left out when it is written.
    StatusAnswer Answer(const HttpRequestHead& request, const QHostAddress& local);

  private:
    class Listener;
    class Connection;

    StatusAnswer Route(const HttpRequestHead& request);

    Listener* m_listener = nullptr;
    StatusSource& m_source;
    StatusAccess m_access;
    QHostAddress m_bound;
    std::optional<QueueFigures> m_figures;
    QString m_figuresError;
    std::map<std::pair<QString, int>, bool> m_onCallGaps;
    qint64 m_figuresAt = 0;  // steady milliseconds of the last read
    bool m_figuresRead = false;
};

}  // namespace kestrins
