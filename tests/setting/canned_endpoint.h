#pragma once
// A stand-in for the alert server's status endpoint on the loopback address: every request
// gets the same HTTP status and body, or (silent) no answer at all.

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>

namespace kestrins::test {

class CannedEndpoint {
  public:
    CannedEndpoint() {
        m_listening = m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { Serve(socket); });
        });
    }
    bool Listening() const { return m_listening; }
    quint16 Port() const { return m_server.serverPort(); }
    void Answer(int status, const QByteArray& body) {
        m_status = status;
        m_body = body;
    }
    void Silent() { m_silent = true; }
    // The request line of the last request answered.
    QByteArray FirstLine() const { return m_firstLine; }

  private:
    void Serve(QTcpSocket* socket) {
        QByteArray& request = m_requests[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n") || m_silent) return;
        m_firstLine = request.left(request.indexOf("\r\n"));
        m_requests.erase(socket);
        socket->write("HTTP/1.1 " + QByteArray::number(m_status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    bool m_listening = false;
    std::map<QTcpSocket*, QByteArray> m_requests;
    int m_status = 200;
    QByteArray m_body;
    bool m_silent = false;
    QByteArray m_firstLine;
};

}  // namespace kestrins::test
