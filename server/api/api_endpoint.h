#pragma once
// The HTTP(S) listener of the events API (ApiAddress:ApiPort), served in the server's event
// loop. It knows no path: every whole request goes to the ApiHandler, whose answer it writes.
//
// HTTP/1.1 with keep-alive (HTTP/1.0 keeps the connection only when asked to). The requests of
// one connection are answered in order and one at a time: the next one is read only once the
// answer to the one before has been written, so a client that sends without reading fills
// only its own socket buffers.
//
// A client cannot hold the listener or its memory: a head is at most kMaxHeadBytes and must be
// complete within kHeadSeconds (408), a body is at most kMaxBodyBytes (413, refused unread,
// and the connection closed) and must arrive within kBodySeconds of its head (408); a body is
// taken only by its Content-Length (a chunked one is answered 411). A connection that sends
// nothing for kIdleSeconds between requests is closed, and so is one whose TLS handshake is
// not done within kHandshakeSeconds. At most kMaxConnections connections are open at a time,
// kMaxConnectionsPerAddress of them from one address; a plain connection beyond either is
// answered 503 and closed, a TLS one closed at once (answering it would take the handshake
// that the limit is there to spare).

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kestrins {

struct ApiRequest {
    QByteArray method;         // "POST", "GET", ...
    QByteArray path;           // without the query: "/v2/enqueue"
    QByteArray query;          // after '?', empty for none
    QByteArray authorization;  // the Authorization header's value, empty for none
    QByteArray contentType;
    QByteArray body;
    QString peer;  // the peer address as text (IPv4-mapped IPv6 shown as IPv4)
};

struct ApiResponse {
    int status = 200;
    QByteArray body;                                         // JSON, sent as application/json
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // e.g. Retry-After
};

// What the endpoint asks of the server.
class ApiHandler {
  public:
    virtual ~ApiHandler() = default;
    // On the main thread. `respond` may be called now or later (after a commit), once, on the
    // main thread; calling it after the connection went away does nothing.
    virtual void TakeApiRequest(const ApiRequest& request,
                                std::function<void(const ApiResponse&)> respond) = 0;
};

class ApiEndpoint : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxConnections = 64;
    static constexpr int kMaxConnectionsPerAddress = 16;
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 512000;
    static constexpr int kHeadSeconds = 5;
    static constexpr int kBodySeconds = 10;
    static constexpr int kIdleSeconds = 60;
    static constexpr int kHandshakeSeconds = 5;

    // How long each step may take, in milliseconds; a test makes them short.
    struct TimeLimits {
        int head = kHeadSeconds * 1000;
        int body = kBodySeconds * 1000;
        int idle = kIdleSeconds * 1000;
        int handshake = kHandshakeSeconds * 1000;
    };

    explicit ApiEndpoint(ApiHandler& handler, QObject* parent = nullptr);
    ApiEndpoint(ApiHandler& handler, const TimeLimits& limits, QObject* parent = nullptr);
    ~ApiEndpoint() override;

    // Listens on `address`:`port` (QHostAddress::Any: every address, IPv4 and IPv6). With a
    // certificate file and a private key file (PEM; the certificate file may go on with its
    // chain) it speaks HTTPS, with neither plain HTTP. Empty on success, else why it could not,
    // naming the file when one is missing, unreadable or not what it should hold.
    std::optional<QString> Start(const QHostAddress& address, quint16 port,
                                 const QString& certificateFile = {},
                                 const QString& privateKeyFile = {});
    // Whether a certificate file and a private key file make a TLS configuration: why not,
    // naming the file, when they do not (Start says the same).
    static std::optional<QString> CheckCredentials(const QString& certificateFile,
                                                   const QString& privateKeyFile);
    // Takes the connections and the requests that have arrived by now, at once: the handler is
    // given each request that is whole. The server calls it just before it stores a batch of
    // requests, so that those that came meanwhile share the batch's commit.
    void GatherArrivals();
    // Closes the listener and every connection; answers still to come go nowhere.
    void Stop();
    quint16 Port() const;
    bool Tls() const;
    // Connections accepted and not yet closed (the ones refused beyond the limits not counted).
    int OpenConnections() const;

  private:
    class Listener;
    class Connection;

    ApiHandler& m_handler;
    const TimeLimits m_limits;
    Listener* m_listener = nullptr;
};

}  // namespace kestrins
