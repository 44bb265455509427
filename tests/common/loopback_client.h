#pragma once
// The tests' one client of the server's two ports on the loopback address: the alert port
// (an XML request, answered by one <Response>) and the status endpoint (HTTP). Every wait
// has a time limit. A LoopbackConnection and the HTTP calls run this thread's events while
// they wait, so a server in the same process is served meanwhile; Exchange blocks and is for
// a server in another process, from any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

namespace kestrins::test {

namespace loopback {

// Runs this thread's events until `done` or `ms` milliseconds have passed; the last answer
// of done. (The fixtures have their own WaitUntil; this one keeps the header free of them.)
inline bool PumpUntil(const std::function<bool()>& done, int ms) {
    const QDeadlineTimer deadline(ms);
    QTimer wake;  // so that `done` is looked at every 5 ms
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace loopback

// One connection to `port` on `to`, from `from` when one is given; it collects what arrives
// and notes when the server closes it.
class LoopbackConnection {
  public:
    explicit LoopbackConnection(quint16 port,
                                const QHostAddress& to = QHostAddress(QHostAddress::LocalHost),
                                const QHostAddress& from = QHostAddress()) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        if (!from.isNull()) socket.bind(from, 0);
        socket.connectToHost(to, port);
    }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // Waits until the connection is up; false once it was refused or closed, or after `ms`.
    bool Connected(int ms = 5000) {
        loopback::PumpUntil(
            [this] {
                return socket.state() == QAbstractSocket::ConnectedState ||
                       socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
        return socket.state() == QAbstractSocket::ConnectedState;
    }
    void Send(const QByteArray& bytes) { socket.write(bytes); }
    // Waits until `done` holds of what arrived (or of the connection); its last answer.
    bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
        return loopback::PumpUntil(done, ms);
    }
    // The alert port's answer: a whole <Response> has arrived.
    bool Answered() const { return received.contains("</Response>"); }
    bool WaitForAnswer(int ms = 10000) {
        return WaitUntil([this] { return Answered(); }, ms);
    }
    bool WaitClosed(int ms = 5000) {
        return WaitUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; },
                         ms);
    }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;  // the connection was up and has ended
};

// The requests of the alert protocol that the tests send most: Status, and an Alert for the
// group OPS that the fixtures set up.
inline const QByteArray kStatusRequest = "<Request><Command>Status</Command></Request>";
inline QByteArray AlertRequest(const QString& message) {
    return (QStringLiteral("<Request><Command>Alert</Command><Group>OPS</Group><Message>") +
            message + QStringLiteral("</Message></Request>"))
        .toUtf8();
}

// One request of the alert protocol on a fresh connection to 127.0.0.1 (or `to`, from `from`
// when one is given): what arrived until the <Response> was whole, the server closed, or `ms`
// passed; "" when no connection was made.
inline QString AskAlertPort(quint16 port, const QByteArray& request, int ms = 10000,
                            const QHostAddress& to = QHostAddress(QHostAddress::LocalHost),
                            const QHostAddress& from = QHostAddress()) {
    LoopbackConnection connection(port, to, from);
    if (!connection.Connected()) return {};
    connection.Send(request);
    connection.WaitUntil([&] { return connection.Answered() || connection.closed; }, ms);
    return QString::fromUtf8(connection.received);
}

// An HTTP answer: its status, header lines and body.
struct HttpAnswer {
    int status = 0;  // 0: no answer (nothing listening, or closed without one)
    QByteArray headers;
    QByteArray body;

    // The value of the header `name` (any case), or "" when there is none.
    QByteArray Header(const QByteArray& name) const {
        for (const QByteArray& line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Whether `received` holds a whole HTTP answer: the headers and as much body as
// Content-Length says (none for the answer to HEAD).
inline bool HttpAnswerWhole(const QByteArray& received, bool head = false) {
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0) return false;
    if (head) return true;
    bool known = false;
    const qint64 length =
        HttpAnswer{0, received.left(end), {}}.Header("content-length").toLongLong(&known);
    return known && received.size() - end - 4 >= length;
}

// A blocking connection to 127.0.0.1:`port` whose every send and receive gives up after
// `timeoutMs`: its descriptor, or -1 when none was made.
inline int ConnectBlocking(quint16 port, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    ::close(fd);
    return -1;
}

// Writes all of `bytes` on the blocking connection `fd`; false when it failed on the way.
inline bool SendBlocking(int fd, const QByteArray& bytes) {
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n =
            ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

// Sends `bytes` on a fresh connection to 127.0.0.1:`port` and reads until `whole` holds of
// what arrived (by default: a whole <Response>), the server closed, or `timeoutMs` passed.
// Blocking; safe on any thread.
inline QByteArray Exchange(
    quint16 port, const QByteArray& bytes, int timeoutMs = 15000,
    const std::function<bool(const QByteArray&)>& whole = [](const QByteArray& received) {
        return received.contains("</Response>");
    }) {
    const int fd = ConnectBlocking(port, timeoutMs);
    if (fd < 0) return {};
    QByteArray response;
    if (SendBlocking(fd, bytes)) {
        char buffer[4096];
        while (!whole(response)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            response.append(buffer, n);
        }
    }
    ::close(fd);
    return response;
}

// Sends `request` as it stands (a test of malformed input writes its own) on a fresh
// connection to 127.0.0.1:`port` and reads until the answer is whole (HttpAnswerWhole) or
// the server closes (it may also keep the connection open afterwards). Nothing when no
// answer came within `ms`.
inline HttpAnswer HttpExchange(quint16 port, const QByteArray& request, int ms = 5000) {
    LoopbackConnection connection(port);
    if (!connection.Connected(3000)) return {};
    connection.Send(request);
    const bool head = request.startsWith("HEAD ");
    const QByteArray& received = connection.received;
    const auto complete = [&] {
        return connection.socket.state() == QAbstractSocket::UnconnectedState ||
               HttpAnswerWhole(received, head);
    };
    connection.WaitUntil(complete, ms);
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (!complete() || end < 0 || !received.startsWith("HTTP/1.1 ")) return {};
    HttpAnswer answer;
    answer.status = received.mid(9, 3).toInt();
    answer.headers = received.left(end);
    if (!head) answer.body = received.mid(end + 4);
    return answer;
}

// `method` `path` on a fresh connection that the answer ends, with `headers` (whole lines,
// each ending in CR LF) after the Host.
inline HttpAnswer HttpGet(quint16 port, const QByteArray& path, const QByteArray& method = "GET",
                          int ms = 5000, const QByteArray& headers = {}) {
    return HttpExchange(port,
                        method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                            "Connection: close\r\n\r\n",
                        ms);
}

// A POST of `body` (`type`, by default JSON) to `path` on a fresh connection that the answer
// ends, with `headers` (whole lines, each ending in CR LF) after the Host.
inline HttpAnswer HttpPost(quint16 port, const QByteArray& path, const QByteArray& body,
                           const QByteArray& headers = {},
                           const QByteArray& type = "application/json", int ms = 5000) {
    return HttpExchange(port,
                        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                            "Content-Type: " + type +
                            "\r\nContent-Length: " + QByteArray::number(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body,
                        ms);
}

// The header line that carries `token` to the status endpoint's lists.
inline QByteArray BearerHeader(const QByteArray& token) {
    return "Authorization: Bearer " + token + "\r\n";
}

}  // namespace kestrins::test
