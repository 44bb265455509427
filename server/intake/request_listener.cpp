// The listener, its connection slots and the framing of requests.
#include "request_listener.h"

#include <malloc.h>
#include <sys/socket.h>
#include <algorithm>
#include <cctype>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "client_address.h"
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

void RequestListener::SetConnectionsPerClient(int most) {
    m_connectionsPerClient = std::clamp(most, 1, kSlotCount);
}

void RequestListener::ConnectionRequest() {
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        if (!socket) break;
        ++m_connectionsSinceTrim;
        const QString peer = PlainPeer(socket->peerAddress()).toString();
        const std::optional<qint64> entry =
            m_handler.AdmitClient(socket->peerAddress(), socket->localAddress());
        if (!entry) {
            // Not on the allow-list: no answer, and the connection does not linger.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setProperty("peer", peer);
        socket->setProperty("entry", *entry);
        // Those that wait for a slot go first; those still waiting afterwards may take none.
        AdmitWaiting();
        if (!MayTakeSlot(peer)) {
            // A slot whose peer has gone is as good as free; a connection that waited may
            // take it.
            for (int i = 1; i <= kSlotCount; ++i)
                if (m_slots[i] && PeerHasClosed(m_slots[i])) Close(i);
        }
        if (!MayTakeSlot(peer)) {
            WaitForSlot(socket);
            continue;
        }
        Admit(socket, NextFreeSlot());
    }
}

int RequestListener::NextFreeSlot() const {
    for (int step = 1; step <= kSlotCount; ++step) {
        const int candidate = (LastConnectionSlot + step - 1) % kSlotCount + 1;
        if (!m_slots[candidate]) return candidate;
    }
    return 0;
}

int RequestListener::SlotsHeldBy(const QString& peer) const {
    int held = 0;
    for (int i = 1; i <= kSlotCount; ++i)
        if (m_slots[i] && m_slots[i]->property("peer").toString() == peer) ++held;
    return held;
}

bool RequestListener::MayTakeSlot(const QString& peer) const {
    return NextFreeSlot() != 0 && SlotsHeldBy(peer) < m_connectionsPerClient;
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
    for (qsizetype i = 0; i < m_slotQueue.size() && NextFreeSlot() != 0;) {
        const QPointer<QTcpSocket> socket = m_slotQueue.at(i);
        if (socket && socket->state() == QAbstractSocket::ConnectedState &&
            !MayTakeSlot(socket->property("peer").toString())) {
            ++i;  // its address holds all it may; those behind it may go first
            continue;
        }
        m_slotQueue.removeAt(i);
        if (!socket) continue;
        socket->disconnect(this);
        delete socket->findChild<QTimer*>(QStringLiteral("slot-wait"));
        if (socket->state() != QAbstractSocket::ConnectedState) {
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(0);
        Admit(socket, NextFreeSlot());
    }
}

void RequestListener::Admit(QTcpSocket* socket, int slot) {
    LastConnectionSlot = short(slot);
    m_slots[slot] = socket;
    m_connections[socket].origin = {socket->property("peer").toString(),
                                    socket->property("entry").toLongLong()};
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
    auto* incomplete = new QTimer(socket);
    incomplete->setObjectName(QStringLiteral("incomplete"));
    incomplete->setSingleShot(true);
    incomplete->setInterval(kIncompleteMs);
    connect(incomplete, &QTimer::timeout, this, [this, socket] { Incomplete(socket); });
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
    const QString peer = socket->property("peer").toString();
    socket->write(m_handler.BusyAnswer(peer, NextFreeSlot() != 0));
}

void RequestListener::DataArrival(int index) {
    if (index < 1 || index > kSlotCount || !m_slots[index]) return;
    Frame(m_slots[index]);
}

namespace {

// Input that can never become a request: after white space (and a byte order mark), a
// request starts with "<".
bool CannotBeARequest(const QByteArray& input) {
    qsizetype i = input.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < input.size() && std::isspace(static_cast<unsigned char>(input[i]))) ++i;
    return i < input.size() && input[i] != '<';
}

}  // namespace

void RequestListener::Frame(QTcpSocket* socket) {
    const auto found = m_connections.find(socket);
    if (found == m_connections.end()) return;
    Connection& connection = *found;
    const QByteArray arrived = socket->readAll();
    // A connection that is being closed reads nothing more.
    if (connection.closing || arrived.isEmpty()) return;
    connection.input += arrived;
    QList<Item> items;
    for (qsizetype end = RequestEnd(connection.input); end >= 0 && end <= kMaxRequestBytes;
         end = RequestEnd(connection.input)) {
        items.append({connection.input.left(end), {}, false});
        connection.input.remove(0, end);
    }
    auto* incomplete = socket->findChild<QTimer*>(QStringLiteral("incomplete"));
    if (connection.input.size() > kMaxRequestBytes || RequestEnd(connection.input) >= 0) {
        items.append({{}, m_handler.FramingAnswer(kRequestTooLarge, connection.origin.peer), true});
        connection.input.clear();
    } else if (CannotBeARequest(connection.input)) {
        // Answered at once, as it is whatever follows.
        items.append(
            {{}, m_handler.FramingAnswer(kInvalidRequestFormat, connection.origin.peer), false});
        connection.input.clear();
    } else if (IsBlank(connection.input)) {
        connection.input.clear();
    }
    // The time a request may take to arrive runs from its first byte.
    if (connection.input.isEmpty())
        incomplete->stop();
    else if (!incomplete->isActive() || !items.isEmpty())
        incomplete->start();
    for (Item& item : items) Enqueue(socket, std::move(item));
}

void RequestListener::Incomplete(QTcpSocket* socket) {
    const auto found = m_connections.find(socket);
    if (found == m_connections.end() || found->input.isEmpty()) return;
    found->input.clear();
    Enqueue(socket,
            {{}, m_handler.FramingAnswer(kInvalidRequestFormat, found->origin.peer), false});
}

void RequestListener::Enqueue(QTcpSocket* socket, Item item) {
    const auto found = m_connections.find(socket);
    if (found == m_connections.end() || found->closing) return;
    found->backlog.append(std::move(item));
    Pump(socket);
}

void RequestListener::Pump(QTcpSocket* socket) {
    const QPointer<QTcpSocket> guard(socket);
    for (;;) {
        // Any answer may close the connection: it is looked up afresh each time.
        if (!guard) return;
        const auto found = m_connections.find(socket);
        if (found == m_connections.end() || found->pumping || found->answering || found->closing ||
            found->backlog.isEmpty())
            return;
        Item item = found->backlog.takeFirst();
        if (item.request.isEmpty()) {
            Write(socket, item.answer, false, item.closes);
            continue;
        }
        found->answering = true;
        // An owner that answers at once comes back through Deliver; the loop goes on with
        // the next request instead of Deliver calling back into it.
        found->pumping = true;
        m_handler.TakeRequest(item.request, found->origin,
                              [this, guard](const QByteArray& answer) { Deliver(guard, answer); });
        const auto after = m_connections.find(socket);
        if (after == m_connections.end()) return;
        after->pumping = false;
    }
}

void RequestListener::Deliver(const QPointer<QTcpSocket>& socket, const QByteArray& answer) {
    // Closed meanwhile: its slot is free and nobody reads the answer.
    if (!socket || !m_connections.contains(socket.data())) return;
    if (!Write(socket.data(), answer, true, false)) return;
    const auto found = m_connections.find(socket.data());
    found->answering = false;
    if (!found->pumping) Pump(socket.data());
}

bool RequestListener::Write(QTcpSocket* socket, const QByteArray& answer, bool request,
                            bool closes) {
    socket->write(answer);
    // A client that has gone fails the write, and the connection is closed (Close) before
    // flush returns: look for it again afterwards.
    socket->flush();
    const auto found = m_connections.find(socket);
    if (found == m_connections.end()) return false;
    // The connection counts as idle again from the answer to a request on; answers to
    // input that was none do not keep it.
    if (request)
        if (auto* idle = socket->findChild<QTimer*>(QStringLiteral("idle"))) idle->start();
    if (closes) {
        found->closing = true;
        found->backlog.clear();
        // A client that never reads its answer cannot keep the slot.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        socket->disconnectFromHost();
    }
    return true;
}

void RequestListener::GatherArrivals() {
    if (m_listener && m_listener->isListening()) m_listener->waitForNewConnection(0);
    for (int i = 1; i <= kSlotCount; ++i) {
        // A connection waiting for its answer keeps what follows for later anyway; reading
        // may close a connection whose peer has gone, so the slot is looked at afresh.
        QTcpSocket* socket = m_slots[i];
        if (!socket) continue;
        const auto connection = m_connections.constFind(socket);
        if (connection != m_connections.cend() && connection->answering) continue;
        socket->waitForReadyRead(0);
    }
}

void RequestListener::Close(int index) {
    if (index < 1 || index > kSlotCount || !m_slots[index]) return;
    QTcpSocket* socket = m_slots[index];
    m_slots[index] = nullptr;
    m_connections.remove(socket);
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
