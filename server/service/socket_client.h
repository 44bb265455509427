#pragma once
// clsSocketClient: one request to another program over TCP, through the socket component
// created by name ("Tethra.Winsock"). Sends "<Request>" + request + "</Request>", waits for
// one reply in the response envelope and gives its description.

#include <QString>
#include <memory>

class QSocketNotifier;

namespace tethra {
class Winsock;
}

namespace kestrins {

class clsSocketClient {
  public:
    // Creates the socket object by name; raises tethra::WinsockError when it cannot.
    clsSocketClient();
    ~clsSocketClient();
    clsSocketClient(const clsSocketClient&) = delete;
    clsSocketClient& operator=(const clsSocketClient&) = delete;

    QString LocalIP() const;
    QString RemoteHost() const;
    void SetRemoteHost(const QString& host);
    QString RemotePort() const;
    // Raises ServiceError 13 (type mismatch) when the text is not a number.
    void SetRemotePort(const QString& port);

    // One exchange: the reply's description; "Connection Failed" when no connection was made
    // within 2 seconds; "ERROR" for an unusable reply; the empty text for another code or
    // no reply within 5 seconds.
    QString SendRequest(const QString& request);

    // How a reply's text is read (pure; also used by the data-arrival handler).
    struct Reply {
        bool ok = false;      // code "0" with a description
        bool failed = false;  // unusable, or another code
        QString text;         // the description, "ERROR", or unchanged
    };
    static Reply ParseReply(const QByteArray& data);

  private:
    void sckClient_DataArrival(int bytesTotal);
    bool WaitForResponse(float seconds);
    void PumpEvents();

    std::shared_ptr<tethra::Winsock> sckClient;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QString ResponseText;
    bool ResponseOk = false;
    bool ResponseFailed = false;
};

}  // namespace kestrins
