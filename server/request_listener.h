#pragma once
// The TCP listener for alert requests and its ten connection slots. It admits a client
// only when its owner allows the address, hands each arrival on a connection to its owner
// as one request, and writes the answer back. It knows nothing of what a request means.
//
// It listens on IPv6 and IPv4 alike. A connection that has been quiet for kIdleMs (no data
// since it connected or since its last answer) is closed, so that idle clients cannot hold
// the slots; a client that finds every slot in use hears the owner's BusyAnswer.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <array>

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
    // What a client hears when every slot is in use, before it is disconnected.
    virtual QByteArray BusyAnswer() = 0;
};

class RequestListener : public QObject {
    Q_OBJECT
  public:
    static constexpr int kSlotCount = 10;
    static constexpr int kIdleMs = 30000;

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

    // The slot used last; the next connection takes the next free slot after it.
    short LastConnectionSlot = 0;

  private:
    // Admits `socket` into `slot`: its handlers and its idle timer.
    void Admit(QTcpSocket* socket, int slot);
    // Answers "busy" and lets the connection go once the answer is written.
    void Refuse(QTcpSocket* socket);

    RequestHandler& m_handler;
    QTcpServer* m_listener = nullptr;
    std::array<QTcpSocket*, kSlotCount + 1> m_slots{};  // 1..10 are connections; 0 stays empty
};

}  // namespace kestrins
