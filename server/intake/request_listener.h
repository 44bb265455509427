#pragma once
// The TCP listener for alert requests and its ten connection slots. It admits a client
// only when its owner allows the address, hands each arrival on a connection to its owner
// as one request, and writes the answer back. It knows nothing of what a request means.
//
// Its owner may answer a request later than it arrived (the server stores the requests of one
// turn of the event loop together); answers go back in the order their requests came, and a
// request that arrives while its connection still waits for an answer waits behind it.
//
// It listens on IPv6 and IPv4 alike. A connection that has been quiet for kIdleMs (no data
// since it connected or since its last answer) is closed, so that idle clients cannot hold
// the slots. A client that finds every slot in use waits, in the order it came, for one to
// be freed; one that has waited kSlotWaitMs, or that finds kMostWaiting waiting already,
// hears the owner's BusyAnswer and is let go.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace kestrins {

// What the listener asks of its owner.
class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    // This machine's own address, or an address the owner lists.
    virtual bool IsClientAllowed(const QString& remoteAddress, const QString& localAddress) = 0;
    // The response bytes for one arrival.
    virtual QByteArray AnswerRequest(const QByteArray& request) = 0;
    // Takes one arrival: `answer` is called with the response bytes, at once or later. The
    // default answers at once with AnswerRequest.
    virtual void TakeRequest(const QByteArray& request,
                             std::function<void(const QByteArray&)> answer) {
        answer(AnswerRequest(request));
    }
    // What a client hears when every slot is in use, before it is disconnected.
    virtual QByteArray BusyAnswer() = 0;
};

class RequestListener : public QObject {
    Q_OBJECT
  public:
    static constexpr int kSlotCount = 10;
    static constexpr int kIdleMs = 30000;
    static constexpr int kSlotWaitMs = 1000;
    static constexpr int kMostWaiting = 100;

    explicit RequestListener(RequestHandler& handler, QObject* parent = nullptr);

    // Starts listening on every address (IPv4 only where the system has no IPv6); raises
    // ServiceError 10048, naming the port, on failure.
    void Start(quint16 port);
    // The port it listens on, 0 when it does not.
    quint16 Port() const;
    int OpenConnectionCount() const;

    // A client connected: admits it into a free slot or closes it.
    void ConnectionRequest();
    // Data arrived on slot `index` (1..10): the whole arrival is one request.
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
    // Lets `socket` wait for a slot, or refuses it when too many wait already.
    void WaitForSlot(QTcpSocket* socket);
    // Admits the connections that wait, oldest first, into the slots that are free.
    void AdmitWaiting();
    // Hands one request of `socket` to the owner.
    void Submit(QTcpSocket* socket, const QByteArray& request);
    // Writes the owner's answer, if the connection is still there, and hands on the next
    // request that waited behind it.
    void Deliver(const QPointer<QTcpSocket>& socket, const QByteArray& answer);

    // A connection whose request the owner has not answered yet, with the requests that
    // arrived on it meanwhile.
    struct Waiting {
        bool answering = false;
        QList<QByteArray> backlog;
    };
    QHash<const QTcpSocket*, Waiting> m_waiting;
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
