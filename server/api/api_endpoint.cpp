#include "api_endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "client_address.h"
#include "connection_limits.h"
#include "http_request.h"

namespace kestrins {

namespace {

// After an answer that ends its connection, what the client still sends (a refused body) is
// read and thrown away for at most this long, so that it reads the answer before the close.
constexpr int kLingerMilliseconds = 2000;
// The same for a connection refused beyond the limits, which has sent nothing yet.
constexpr int kRefusedLingerMilliseconds = 500;
// Qt reads no more than this from the system ahead of what a connection has taken.
constexpr qint64 kReadBufferBytes = 64 * 1024;

QByteArray ErrorBody(const QByteArray& message) {
    return QJsonDocument(QJsonObject{{"status", "error"}, {"message", QString::fromUtf8(message)}})
        .toJson(QJsonDocument::Compact);
}

QByteArray ErrorAnswer(int status, const QByteArray& message,
                       const std::vector<std::pair<QByteArray, QByteArray>>& headers = {}) {
    return HttpAnswerBytes(status, "application/json", ErrorBody(message), headers, false);
}

// What a refused head is told: the reader's reason, with the limit where there is one.
QByteArray RefusalText(int status, const QByteArray& reason) {
    switch (status) {
        case 411:
            return "Length Required: send the body with a Content-Length (a chunked body is "
                   "not taken)";
        case 413:
            return "Content Too Large: a body is at most " +
                   QByteArray::number(ApiEndpoint::kMaxBodyBytes) + " bytes";
        case 431:
            return "Request Header Fields Too Large: a request head is at most " +
                   QByteArray::number(ApiEndpoint::kMaxHeadBytes) + " bytes";
        default:
            return reason;
    }
}

// The contents of `path`, or why it cannot be read, naming it as `what`.
std::optional<QString> ReadWholeFile(const QString& path, const QString& what, QByteArray* data) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot read the %1 file %2: %3").arg(what, path, file.errorString());
    *data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("Cannot read the %1 file %2: %3").arg(what, path, file.errorString());
    return {};
}

// The server's side of TLS from a PEM certificate (then its chain) and a PEM private key; why
// not, naming the file, when they cannot be read or hold nothing of the kind.
std::optional<QString> LoadTls(const QString& certificateFile, const QString& keyFile,
                               QSslConfiguration* configuration) {
    if (certificateFile.isEmpty() || keyFile.isEmpty())
        return QStringLiteral(
                   "HTTPS needs both a certificate file and a private key file; only %1 is given")
            .arg(certificateFile.isEmpty() ? keyFile : certificateFile);
    if (!QSslSocket::supportsSsl())
        return QStringLiteral("HTTPS is not available: Qt finds no TLS library (%1)")
            .arg(QSslSocket::sslLibraryVersionString());
    QByteArray pem;
    if (auto error = ReadWholeFile(certificateFile, QStringLiteral("certificate"), &pem))
        return error;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(pem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull())
        return QStringLiteral("The certificate file %1 holds no PEM certificate")
            .arg(certificateFile);
    if (auto error = ReadWholeFile(keyFile, QStringLiteral("private key"), &pem)) return error;
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) break;
    }
    if (key.isNull())
        return QStringLiteral(
                   "The private key file %1 holds no PEM private key (RSA, EC or DSA, not "
                   "protected by a passphrase)")
            .arg(keyFile);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // senders prove who they are by their key
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    *configuration = tls;
    return {};
}

}  // namespace

// One accepted connection: its requests read one at a time, each handed to the handler and
// its answer written before the next is read.
class ApiEndpoint::Connection : public QObject {
  public:
    Connection(QTcpSocket* socket, QString peer, ApiHandler& handler, const TimeLimits& limits,
               const QSslConfiguration* tls)
        : QObject(socket),
          m_socket(socket),
          m_peer(std::move(peer)),
          m_handler(handler),
          m_limits(limits) {
        socket->setReadBufferSize(kReadBufferBytes);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &Connection::Expired);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::Read);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::Written);
        connect(socket, &QTcpSocket::disconnected, this, &Connection::Drop);
        // A look for input that found none (Gather) reports a time-out: nothing is wrong then.
        connect(socket, &QTcpSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError error) {
                    if (error != QAbstractSocket::SocketTimeoutError) Drop();
                });
        if (!tls) {
            Begin();
            return;
        }
        auto* ssl = static_cast<QSslSocket*>(socket);
        connect(ssl, &QSslSocket::encrypted, this, &Connection::Begin);
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &Connection::Written);
        ssl->setSslConfiguration(*tls);
        m_stage = Stage::Handshake;
        Arm(m_limits.handshake);
        ssl->startServerEncryption();
    }

    // Reads what has arrived already, as if its readyRead had come: a request that is whole
    // goes to the handler now. Only while the connection waits for a request or its body.
    void Gather() {
        if (m_stage == Stage::Head || m_stage == Stage::Body) m_socket->waitForReadyRead(0);
    }

  private:
    enum class Stage {
        Handshake,  // TLS, before the first request
        Head,       // waiting for a request head (idle until its first byte)
        Body,       // the head is read, its body is arriving
        Handling,   // the handler has the request
        Writing,    // the answer is going out
        Closing,    // the answer ended the connection; input is read and dropped
        Gone,
    };

    void Arm(int milliseconds) { m_timer.start(milliseconds); }

    // The connection is ready for its first request, whose head must come in time.
    void Begin() {
        if (m_stage != Stage::Handshake && m_stage != Stage::Head) return;
        m_stage = Stage::Head;
        m_headStarted = true;
        Arm(m_limits.head);
        Read();
    }

    void Expired() {
        switch (m_stage) {
            case Stage::Head:
                // Between requests a quiet connection just goes; a head begun and not ended
                // is told so.
                if (!m_headStarted) return Drop();
                return Fail(408, "Request Timeout: the request head did not arrive in time");
            case Stage::Body:
                return Fail(408, "Request Timeout: the body did not arrive in time");
            case Stage::Handling:
                return;
            default:  // a handshake or an answer not done in time, or the end of the linger
                return Drop();
        }
    }

    void Read() {
        if (m_stage == Stage::Closing) {
            m_socket->skip(m_socket->bytesAvailable());
            return;
        }
        if (m_stage == Stage::Head && !ReadHead()) return;
        if (m_stage == Stage::Body) ReadBody();
    }

    // Takes bytes up to the end of the head; true once it is read whole and the body is next.
    bool ReadHead() {
        if (m_buffer.size() <= kMaxHeadBytes)
            m_buffer += m_socket->read(kMaxHeadBytes + 1 - m_buffer.size());
        if (m_buffer.isEmpty()) return false;
        if (!m_headStarted) {
            m_headStarted = true;
            Arm(m_limits.head);
        }
        const HeadReading reading = ReadRequestHead(m_buffer, kMaxHeadBytes, kMaxBodyBytes);
        if (reading.outcome == HeadReading::Outcome::Incomplete) return false;
        if (reading.outcome == HeadReading::Outcome::Refused) {
            Fail(reading.status, RefusalText(reading.status, reading.reason));
            return false;
        }
        m_head = reading.head;
        m_bodyBytes = reading.bodyBytes;
        m_buffer.remove(0, reading.headBytes);
        if (const auto expect = m_head.Header("Expect")) {
            if (expect->compare("100-continue", Qt::CaseInsensitive) != 0) {
                Fail(417, "Expectation Failed: only 100-continue is understood");
                return false;
            }
            // The client waits for this before it sends the body.
            if (m_buffer.size() < m_bodyBytes) m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        m_stage = Stage::Body;
        Arm(m_limits.body);
        return true;
    }

    void ReadBody() {
        if (m_buffer.size() < m_bodyBytes)
            m_buffer += m_socket->read(m_bodyBytes - m_buffer.size());
        if (m_buffer.size() < m_bodyBytes) return;
        ApiRequest request;
        request.method = m_head.method;
        request.path = m_head.path;
        request.query = m_head.query;
        request.authorization = m_head.Header("Authorization").value_or(QByteArray());
        request.contentType = m_head.Header("Content-Type").value_or(QByteArray());
        request.body = m_buffer.left(m_bodyBytes);
        request.peer = m_peer;
        // Whatever came after the body is the next request's, read once this one is answered.
        m_buffer.remove(0, m_bodyBytes);
        m_stage = Stage::Handling;
        m_timer.stop();
        const quint64 serial = ++m_serial;
        QPointer<Connection> self(this);
        m_handler.TakeApiRequest(request, [self, serial](const ApiResponse& response) {
            if (self) self->Respond(serial, response);
        });
    }

    void Respond(quint64 serial, const ApiResponse& response) {
        if (m_stage != Stage::Handling || serial != m_serial) return;
        const bool keepAlive = KeepsConnection(m_head);
        Send(HttpAnswerBytes(response.status, "application/json", response.body, response.headers,
                             keepAlive, m_head.method != "HEAD"),
             !keepAlive);
    }

    void Fail(int status, const QByteArray& message) { Send(ErrorAnswer(status, message), true); }

    // `bytes` go out; the next request is read, or the connection ends, once they are written.
    void Send(const QByteArray& bytes, bool close) {
        m_close = close;
        m_stage = Stage::Writing;
        // A client that does not read its answer does not keep the connection.
        Arm(m_limits.idle);
        m_socket->write(bytes);
        // Out at once, and the next request read at once when the answer went whole: a client
        // that sends its next request as soon as it has its answer joins the next batch of
        // the server's commit instead of waiting for a turn of the event loop.
        m_socket->flush();
        Written();
    }

    void Written() {
        if (m_stage != Stage::Writing || m_socket->bytesToWrite() > 0) return;
        if (auto* ssl = qobject_cast<QSslSocket*>(m_socket); ssl && ssl->encryptedBytesToWrite())
            return;
        if (m_close) {
            // What the client still sends is read and dropped for a short while, so that it
            // reads the answer instead of a reset. A plain connection's sending side is closed
            // meanwhile, so that the client sees the answer end. A TLS connection is not: a
            // client's TLS library may take an end without close_notify for an error and drop
            // the answer; its client ends the connection once it has read the answer.
            m_stage = Stage::Closing;
            if (!qobject_cast<QSslSocket*>(m_socket))
                ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
            Arm(kLingerMilliseconds);
            Read();
            return;
        }
        m_stage = Stage::Head;
        m_headStarted = false;
        Arm(m_limits.idle);
        Read();
    }

    void Drop() {
        if (m_stage == Stage::Gone) return;
        m_stage = Stage::Gone;
        m_timer.stop();
        m_socket->abort();
        m_socket->deleteLater();
    }

    QTcpSocket* m_socket;
    const QString m_peer;
    ApiHandler& m_handler;
    const TimeLimits& m_limits;
    QTimer m_timer;
    Stage m_stage = Stage::Head;
    bool m_headStarted = false;
    bool m_close = false;
    QByteArray m_buffer;  // what was read and not yet taken by a request
    HttpRequestHead m_head;
    qsizetype m_bodyBytes = 0;
    quint64 m_serial = 0;  // of the request the handler has; an older answer is ignored
};

// Accepts at most kMaxConnections at a time, kMaxConnectionsPerAddress of them from one
// address, and refuses the others.
class ApiEndpoint::Listener : public QTcpServer {
  public:
    Listener(ApiHandler& handler, const TimeLimits& limits, std::optional<QSslConfiguration> tls,
             QObject* parent)
        : QTcpServer(parent), m_handler(handler), m_limits(limits), m_tls(std::move(tls)) {}
    // The connections go first, while the counts they leave are still here.
    ~Listener() override { qDeleteAll(findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)); }

    int OpenConnections() const { return m_places.Open(); }
    bool Tls() const { return m_tls.has_value(); }

    void GatherArrivals() {
        waitForNewConnection(0);
        // A connection that ended since is gone from the list; reading may end one (its peer
        // has gone), which then only leaves a null behind.
        m_connections.removeAll(nullptr);
        const QList<QPointer<Connection>> open = m_connections;
        for (const QPointer<Connection>& connection : open)
            if (connection) connection->Gather();
    }

  protected:
    void incomingConnection(qintptr descriptor) override {
        QTcpSocket* socket = m_tls ? new QSslSocket(this) : new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        const QString peer = PlainPeer(socket->peerAddress()).toString();
        if (!m_places.Take(peer)) {
            Refuse(socket);
            return;
        }
        connect(socket, &QObject::destroyed, this, [this, peer] { m_places.Release(peer); });
        m_connections.removeAll(nullptr);
        m_connections.append(
            new Connection(socket, peer, m_handler, m_limits, m_tls ? &*m_tls : nullptr));
    }

  private:
    // A plain connection beyond the limits hears 503 and is closed; a TLS one (which would
    // need a handshake first), or one while many are being refused already, is closed at once.
    void Refuse(QTcpSocket* socket) {
        if (m_tls || m_refusing >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++m_refusing;
        connect(socket, &QObject::destroyed, this, [this] { --m_refusing; });
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket] { socket->skip(socket->bytesAvailable()); });
        connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
            if (socket->bytesToWrite() == 0) ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kRefusedLingerMilliseconds, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->write(ErrorAnswer(503, "Service Unavailable: too many connections; try again",
                                  {{"Retry-After", "1"}}));
    }

    ApiHandler& m_handler;
    const TimeLimits& m_limits;
    const std::optional<QSslConfiguration> m_tls;
    ConnectionLimits m_places{kMaxConnections, kMaxConnectionsPerAddress};
    int m_refusing = 0;
    QList<QPointer<Connection>> m_connections;  // at most kMaxConnections and the ended ones
};

ApiEndpoint::ApiEndpoint(ApiHandler& handler, QObject* parent)
    : ApiEndpoint(handler, TimeLimits(), parent) {}

ApiEndpoint::ApiEndpoint(ApiHandler& handler, const TimeLimits& limits, QObject* parent)
    : QObject(parent), m_handler(handler), m_limits(limits) {}

ApiEndpoint::~ApiEndpoint() {
    Stop();
}

std::optional<QString> ApiEndpoint::Start(const QHostAddress& address, quint16 port,
                                          const QString& certificateFile,
                                          const QString& privateKeyFile) {
    Stop();
    std::optional<QSslConfiguration> tls;
    if (!certificateFile.isEmpty() || !privateKeyFile.isEmpty()) {
        QSslConfiguration configuration;
        if (auto error = LoadTls(certificateFile, privateKeyFile, &configuration)) return error;
        tls = configuration;
    }
    auto* listener = new Listener(m_handler, m_limits, std::move(tls), this);
    if (!listener->listen(address, port)) {
        const QString error = listener->errorString();
        delete listener;
        return QStringLiteral("Cannot listen on %1 port %2 for API requests: %3")
            .arg(address.toString())
            .arg(port)
            .arg(error);
    }
    m_listener = listener;
    return {};
}

std::optional<QString> ApiEndpoint::CheckCredentials(const QString& certificateFile,
                                                     const QString& privateKeyFile) {
    QSslConfiguration unused;
    return LoadTls(certificateFile, privateKeyFile, &unused);
}

void ApiEndpoint::Stop() {
    delete m_listener;
    m_listener = nullptr;
}

quint16 ApiEndpoint::Port() const {
    return m_listener ? m_listener->serverPort() : 0;
}

void ApiEndpoint::GatherArrivals() {
    if (m_listener) m_listener->GatherArrivals();
}

bool ApiEndpoint::Tls() const {
    return m_listener && m_listener->Tls();
}

int ApiEndpoint::OpenConnections() const {
    return m_listener ? m_listener->OpenConnections() : 0;
}

}  // namespace kestrins
