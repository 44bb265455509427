#include "http_get.h"

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <optional>

namespace kestrins::client {

namespace {

// The body length the headers announce; nullopt when they name none.
std::optional<qint64> ContentLength(const QByteArray& headers) {
    for (const QByteArray& line : headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
            bool ok = false;
            const qint64 length = line.mid(colon + 1).trimmed().toLongLong(&ok);
            if (ok && length >= 0) return length;
        }
    }
    return std::nullopt;
}

int Remaining(const QDeadlineTimer& deadline) {
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

}  // namespace

// One request on a connection of its own, in this thread: QNetworkAccessManager would run
// HTTP on a thread of its own for a single question.
HttpAnswer HttpGet(const QUrl& url, int timeoutMs, const QByteArray& bearerToken) {
    const QDeadlineTimer deadline(timeoutMs);
    const QString timedOut = QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0);
    HttpAnswer answer;

    QTcpSocket socket;
    // The endpoint is on the server's own network; a proxy of the environment is not meant
    // for it.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(url.host(), quint16(url.port(80)));
    if (!socket.waitForConnected(Remaining(deadline))) {
        answer.error = deadline.hasExpired() ? timedOut : socket.errorString();
        return answer;
    }
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    const QByteArray authorization =
        bearerToken.isEmpty() ? QByteArray() : "Authorization: Bearer " + bearerToken + "\r\n";
    socket.write("GET " + target +
                 " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1() +
                 "\r\nAccept: application/json\r\n" + authorization + "Connection: close\r\n\r\n");

    // The answer is complete once the body the headers announce is in, or when the server
    // closes the connection (it may also keep it open after the answer).
    QByteArray received;
    qsizetype headersEnd = -1;
    for (;;) {
        received += socket.readAll();
        if (headersEnd < 0) headersEnd = received.indexOf("\r\n\r\n");
        if (headersEnd >= 0) {
            const auto length = ContentLength(received.left(headersEnd));
            if (length && received.size() - headersEnd - 4 >= *length) {
                received.truncate(headersEnd + 4 + *length);
                break;
            }
        }
        if (socket.state() == QAbstractSocket::UnconnectedState) break;
        if (deadline.hasExpired()) {
            answer.error = timedOut;
            return answer;
        }
        if (!socket.waitForReadyRead(Remaining(deadline)) &&
            socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            answer.error = socket.errorString();
            return answer;
        }
    }

    // "HTTP/1.1 200 OK": the status code is the second word of the first line.
    const QList<QByteArray> statusLine = received.left(received.indexOf("\r\n")).split(' ');
    if (headersEnd < 0 || statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/")) {
        answer.error = received.isEmpty()
                           ? QStringLiteral("the connection closed without an answer")
                           : QStringLiteral("the answer is not HTTP");
        return answer;
    }
    answer.status = statusLine[1].toInt();
    answer.body = received.mid(headersEnd + 4);
    if (answer.status == 0) answer.error = QStringLiteral("the answer is not HTTP");
    return answer;
}

}  // namespace kestrins::client
