#pragma once
// The TCP listener for alert requests and its ten connection slots. It admits a client
// only when its owner allows the address, frames what arrives on a connection into requests,
// hands each to its owner and writes the answer back. It knows nothing of what a request
// means.
//
// Framing: a request ends with its "</Request>" end tag. What arrives is kept until then, so a
// request may come in pieces, and several requests in one arrival are taken one by one. Input
// that does not complete a request within kIncompleteMs of its first byte is answered "Invalid
// Request Format" and dropped; input past kMaxRequestBytes is answered "Request Too Large" and
// the connection closed.
//
// Its owner may answer a request later than it arrived (the server stores the requests of one
// turn of the event loop together); answers go back in the order their requests came, and a
// request that arrives while its connection still waits for an answer waits behind it.
//
// It listens on IPv6 and IPv4 alike. A connection that has completed no request for kIdleMs
// (since it connected or since its last answer) is closed, whatever else it sent, so that
// idle clients cannot hold the slots; one address holds at most MaxConnectionsPerClient of
// them. A client that finds no slot it may take waits, in the order it came, for one to be
// freed; one that has waited kSlotWaitMs, or that finds kMostWaiting waiting already, hears
// the owner's BusyAnswer and is let go.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <optional>

#include "roster.h"

class QHostAddress;
class QTcpServer;
class QTcpSocket;

namespace kestrins {

// Where a request came from: the peer's address (an IPv4-mapped one as IPv4) and the client
// entry its owner admitted it by (0 for this machine or an entry of the old list).
struct RequestOrigin {
    QString peer;
    qint64 entry = 0;
    // The integration of the events API that sent it; none for a request of this port.
    std::optional<IntegrationEntry> integration = std::nullopt;
};

// What the listener asks of its owner.
class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    // The client entry that admits `peer` connected to `local` (0: this machine itself);
    // nothing when it may not connect.
    virtual std::optional<qint64> AdmitClient(const QHostAddress& peer,
                                              const QHostAddress& local) = 0;
    // The response bytes for one request.
    virtual QByteArray AnswerRequest(const QByteArray& request) = 0;
    // Takes one request: `answer` is called with the response bytes, at once or later. The
    // default answers at once with AnswerRequest.
    virtual void TakeRequest(const QByteArray& request, const RequestOrigin& origin,
                             std::function<void(const QByteArray&)> answer) {
        Q_UNUSED(origin);
        answer(AnswerRequest(request));
    }
    // What a client from `peer` hears when no slot it may take came free, before it is
    // disconnected: every slot was in use, or (`ownShare`) its address held all it may.
    virtual QByteArray BusyAnswer(const QString& peer, bool ownShare) = 0;
    // What a client hears for input that is not a request: kInvalidRequestFormat when it
    // did not complete in time, kRequestTooLarge when it grew past the largest request.
    virtual QByteArray FramingAnswer(const char* description, const QString& peer) = 0;
};

class RequestListener : public QObject {
    Q_OBJECT
  public:
    static constexpr int kSlotCount = 10;
    static constexpr int kIdleMs = 30000;
    static constexpr int kSlotWaitMs = 1000;
    static constexpr int kMostWaiting = 100;
    static constexpr int kIncompleteMs = 5000;
    static constexpr int kDefaultConnectionsPerClient = 3;

    explicit RequestListener(RequestHandler& handler, QObject* parent = nullptr);

    // Starts listening on every address (IPv4 only where the system has no IPv6); raises
    // ServiceError 10048, naming the port, on failure.
    void Start(quint16 port);
    // The port it listens on, 0 when it does not.
    quint16 Port() const;
    int OpenConnectionCount() const;
    // The most slots one address may hold (1 to kSlotCount).
    void SetConnectionsPerClient(int most);

    // A client connected: admits it into a free slot or closes it.
    void ConnectionRequest();
    // Data arrived on slot `index` (1..10): the requests it completes are handed on.
    void DataArrival(int index);
    // The peer of slot `index` closed its connection: the slot is freed.
    void Close(int index);
    // Takes in, without waiting, what has arrived and not been read yet: new connections
    // and the requests on every connection that is not waiting for an answer. For work that
    // holds the thread (a commit, a batch of levels) and wants the requests that came
    // meanwhile without running the event loop.
    void GatherArrivals();

    // The slot used last; the next connection takes the next free slot after it.
    short LastConnectionSlot = 0;

  private:
    // Admits `socket` into `slot`: its handlers and its idle timer.
    void Admit(QTcpSocket* socket, int slot);
    // Answers "busy" and lets the connection go once the answer is written.
    void Refuse(QTcpSocket* socket);
    // The next free slot in rotation order after the one used last; 0 when all are in use.
    int NextFreeSlot() const;
    // The slots that connections from `peer` hold.
    int SlotsHeldBy(const QString& peer) const;
    // Whether a connection from `peer` may take a slot now.
    bool MayTakeSlot(const QString& peer) const;
    // Lets `socket` wait for a slot, or refuses it when too many wait already.
    void WaitForSlot(QTcpSocket* socket);
    // Admits the connections that wait, oldest first, into the slots that are free and that
    // their address may still take.
    void AdmitWaiting();
    // Takes the whole requests out of what `socket` has sent.
    void Frame(QTcpSocket* socket);
    // The input of `socket` that did not complete in time is answered and dropped.
    void Incomplete(QTcpSocket* socket);
    // One thing to answer on a connection: a request for the owner, or the listener's own
    // answer to input that was no request (then `closes` when the connection ends with it).
    struct Item {
        QByteArray request;
        QByteArray answer;
        bool closes = false;
    };
    // Answers `item` in turn: at once, or after the answer the connection waits for.
    void Enqueue(QTcpSocket* socket, Item item);
    // Goes through the items of `socket` until one waits for the owner's answer.
    void Pump(QTcpSocket* socket);
    // The owner's answer to the request `socket` waits for, if the connection is still there.
    void Deliver(const QPointer<QTcpSocket>& socket, const QByteArray& answer);
    // Writes an answer; `request` when it answers a request (which counts as activity),
    // `closes` when the connection ends with it. False when the connection is gone.
    bool Write(QTcpSocket* socket, const QByteArray& answer, bool request, bool closes);

    // What the listener keeps of each connection in a slot: the input that has not made a
    // whole request yet, and the requests behind the one whose answer it waits for.
    struct Connection {
        RequestOrigin origin;
        QByteArray input;
        bool answering = false;
        bool pumping = false;
        bool closing = false;
        QList<Item> backlog;
    };
    QHash<const QTcpSocket*, Connection> m_connections;
    int m_connectionsPerClient = kDefaultConnectionsPerClient;
    // Connections waiting for a slot, oldest first.
    QList<QPointer<QTcpSocket>> m_slotQueue;

    // Connections taken or refused since the heap was last given back to the system: after
    // a storm of them, once every slot is free again, the memory they took is returned.
    int m_connectionsSinceTrim = 0;
    static constexpr int kTrimAfterConnections = 1000;
    void TrimWhenIdle();

    RequestHandler& m_handler;
    QTcpServer* m_listener = nullptr;
    std::array<QTcpSocket*, kSlotCount + 1> m_slots{};  // 1..10 are connections; 0 stays empty
};

}  // namespace kestrins
