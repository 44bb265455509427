#pragma once
// One HTTP request on a fresh loopback connection, for the tests of the status endpoint.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

#include "child_process.h"

namespace kestrins::test {

struct HttpAnswer {
    int status = 0;  // 0: no answer (nothing listening, or closed without one)
    QByteArray body;
};

// Sends `method` `path` and reads until the whole answer is in: the headers and as much body
// as Content-Length says (the server may keep the connection open afterwards).
inline HttpAnswer HttpGet(quint16 port, const QByteArray& path, const QByteArray& method = "GET") {
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), port);
    if (!WaitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3000))
        return {};
    socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto complete = [&] {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0 || socket.state() == QAbstractSocket::UnconnectedState)
            return socket.state() == QAbstractSocket::UnconnectedState;
        const QByteArray headers = received.left(end).toLower();
        const qsizetype at = headers.indexOf("content-length:");
        if (at < 0) return false;
        const qsizetype lineEnd = headers.indexOf("\r\n", at);
        const qint64 length =
            headers.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
        return received.size() - end - 4 >= length;
    };
    if (!WaitUntil(complete, 5000) || !received.startsWith("HTTP/1.1 ")) return {};
    HttpAnswer answer;
    answer.status = received.mid(9, 3).toInt();
    answer.body = received.mid(received.indexOf("\r\n\r\n") + 4);
    return answer;
}

}  // namespace kestrins::test
