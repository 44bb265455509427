// The listener, its connection slots and the framing of one request per arrival.
#include "request_listener.h"

#include <malloc.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "request_protocol.h"
#include "service_error.h"

namespace kestrins {

namespace {

// A connection whose peer has closed while the close is still waiting to be handled: its
// slot is as good as free. A client that closes and at once connects again must not find all
// ten slots held by connections that are already gone.
bool PeerHasClosed(QTcpSocket* socket) {
    if (socket->state() != QAbstractSocket::ConnectedState) return true;
    if (socket->bytesAvailable() > 0) return false;
    char byte;
    return ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

QString Ipv4Text(const QHostAddress& address) {
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

RequestListener::RequestListener(RequestHandler& handler, QObject* parent)
    : QObject(parent), m_handler(handler) {}

void RequestListener::Start(quint16 port) {
    if (!m_listener) {
        m_listener = new QTcpServer(this);
        connect(m_listener, &QTcpServer::newConnection, this, &RequestListener::ConnectionRequest);
    }
    // Both families on one socket; a system without IPv6 gets IPv4 alone.
    if (!m_listener->listen(QHostAddress::Any, port) &&
        !m_listener->listen(QHostAddress::AnyIPv4, port))
        throw ServiceError(
            10048,
            QStringLiteral("%1: port %2").arg(m_listener->errorString(), QString::number(port)));
}

quint16 RequestListener::Port() const {
    return (m_listener && m_listener->isListening()) ? m_listener->serverPort() : 0;
}

int RequestListener::OpenConnectionCount() const {
    int count = 0;
    for (int i = 1; i <= kSlotCount; ++i)
        if (m_slots[i]) ++count;
    return count;
}

void RequestListener::ConnectionRequest() {
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        if (!socket) break;
        ++m_connectionsSinceTrim;
        const QString peer = Ipv4Text(socket->peerAddress());
        const QString local = Ipv4Text(socket->localAddress());
        if (!m_handler.IsClientAllowed(peer, local)) {
            // Not on the allow-list: no answer, and the connection does not linger.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Those that wait for a slot go first.
        AdmitWaiting();
        int slot = m_slotQueue.isEmpty() ? NextFreeSlot() : 0;
        // A slot whose peer has gone is as good as free; a connection that waited may take it.
        for (int step = 1; step <= kSlotCount && slot == 0 && m_slotQueue.isEmpty(); ++step) {
            const int candidate = (LastConnectionSlot + step - 1) % kSlotCount + 1;
            if (m_slots[candidate] && PeerHasClosed(m_slots[candidate])) {
                Close(candidate);
                if (!m_slots[candidate]) slot = candidate;
            }
        }
        if (slot == 0) {
            WaitForSlot(socket);
            continue;
        }
        Admit(socket, slot);
    }
}

int RequestListener::NextFreeSlot() const {
    for (int step = 1; step <= kSlotCount; ++step) {
        const int candidate = (LastConnectionSlot + step - 1) % kSlotCount + 1;
        if (!m_slots[candidate]) return candidate;
    }
    return 0;
}

void RequestListener::WaitForSlot(QTcpSocket* socket) {
    m_slotQueue.removeAll(QPointer<QTcpSocket>());
    if (m_slotQueue.size() >= kMostWaiting) {
        Refuse(socket);
        return;
    }
    // What it sends meanwhile waits in its buffer, bounded by the largest request.
    socket->setReadBufferSize(kMaxRequestBytes + 1);
    auto* wait = new QTimer(socket);
    wait->setObjectName(QStringLiteral("slot-wait"));
    wait->setSingleShot(true);
    connect(wait, &QTimer::timeout, this, [this, socket] {
        m_slotQueue.removeAll(socket);
        socket->disconnect(this);
        Refuse(socket);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (m_slotQueue.removeAll(socket) > 0) socket->deleteLater();
    });
    wait->start(kSlotWaitMs);
    m_slotQueue.append(socket);
}

void RequestListener::AdmitWaiting() {
    while (!m_slotQueue.isEmpty()) {
        const int slot = NextFreeSlot();
        if (slot == 0) return;
        const QPointer<QTcpSocket> socket = m_slotQueue.takeFirst();
        if (!socket) continue;
        socket->disconnect(this);
        delete socket->findChild<QTimer*>(QStringLiteral("slot-wait"));
        if (socket->state() != QAbstractSocket::ConnectedState) {
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(0);
        Admit(socket, slot);
    }
}

void RequestListener::Admit(QTcpSocket* socket, int slot) {
    LastConnectionSlot = short(slot);
    m_slots[slot] = socket;
    auto* idle = new QTimer(socket);
    idle->setObjectName(QStringLiteral("idle"));
    idle->setSingleShot(true);
    idle->setInterval(kIdleMs);
    connect(idle, &QTimer::timeout, this, [this, socket] {
        for (int i = 1; i <= kSlotCount; ++i) {
            if (m_slots[i] != socket) continue;
            // The abort may close the slot already (and give it to a connection that
            // waited): only this socket's slot is closed here.
            socket->abort();
            if (m_slots[i] == socket) Close(i);
        }
    });
    idle->start();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        for (int i = 1; i <= kSlotCount; ++i)
            if (m_slots[i] == socket) DataArrival(i);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        for (int i = 1; i <= kSlotCount; ++i)
            if (m_slots[i] == socket) Close(i);
    });
    // Data that arrived before the slot was wired up.
    if (socket->bytesAvailable() > 0) DataArrival(slot);
}

void RequestListener::Refuse(QTcpSocket* socket) {
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0) socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A client that never reads its answer cannot keep the socket.
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    socket->write(m_handler.BusyAnswer());
}

void RequestListener::DataArrival(int index) {
    if (index < 1 || index > kSlotCount || !m_slots[index]) return;
    QTcpSocket* socket = m_slots[index];
    const QByteArray request = socket->readAll();
    if (request.isEmpty()) return;
    Waiting& waiting = m_waiting[socket];
    if (waiting.answering) {
        waiting.backlog << request;
        return;
    }
    Submit(socket, request);
}

void RequestListener::Submit(QTcpSocket* socket, const QByteArray& request) {
    m_waiting[socket].answering = true;
    // The connection may be gone by the time the answer is ready.
    m_handler.TakeRequest(request, [this, guard = QPointer<QTcpSocket>(socket)](
                                       const QByteArray& answer) { Deliver(guard, answer); });
}

void RequestListener::Deliver(const QPointer<QTcpSocket>& socket, const QByteArray& answer) {
    // Closed meanwhile: its slot is free and nobody reads the answer.
    if (!socket || !m_waiting.contains(socket.data())) return;
    socket->write(answer);
    // A client that has gone fails the write, and the connection is closed (Close) before
    // flush returns: look for it again afterwards.
    socket->flush();
    const auto waiting = m_waiting.find(socket.data());
    if (waiting == m_waiting.end()) return;
    // The connection counts as idle again from its answer on.
    if (auto* idle = socket->findChild<QTimer*>(QStringLiteral("idle"))) idle->start();
    waiting->answering = false;
    if (!waiting->backlog.isEmpty()) Submit(socket.data(), waiting->backlog.takeFirst());
}

void RequestListener::GatherArrivals() {
    if (m_listener && m_listener->isListening()) m_listener->waitForNewConnection(0);
    for (int i = 1; i <= kSlotCount; ++i) {
        // A connection waiting for its answer keeps what follows for later anyway; reading
        // may close a connection whose peer has gone, so the slot is looked at afresh.
        QTcpSocket* socket = m_slots[i];
        if (!socket) continue;
        const auto waiting = m_waiting.constFind(socket);
        if (waiting != m_waiting.cend() && waiting->answering) continue;
        socket->waitForReadyRead(0);
    }
}

void RequestListener::Close(int index) {
    if (index < 1 || index > kSlotCount || !m_slots[index]) return;
    QTcpSocket* socket = m_slots[index];
    m_slots[index] = nullptr;
    m_waiting.remove(socket);
    socket->disconnect(this);
    socket->deleteLater();
    AdmitWaiting();
    if (m_connectionsSinceTrim >= kTrimAfterConnections && OpenConnectionCount() == 0)
        TrimWhenIdle();
}

void RequestListener::TrimWhenIdle() {
    m_connectionsSinceTrim = 0;
    // A second later, when the sockets closed meanwhile have been deleted; the C library
    // keeps what a storm's thousands of connections freed unless asked to return it.
    QTimer::singleShot(1000, this, [this] {
#ifdef __GLIBC__
        if (OpenConnectionCount() == 0) ::malloc_trim(0);
#endif
    });
}

}  // namespace kestrins
