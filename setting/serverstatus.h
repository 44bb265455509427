#pragma once
// The alert server's state as the console's status bar shows it. The console asks the
// server's status endpoint (GET /health, see docs/status-endpoint.md) every few seconds, in
// the background, and turns the answer into one line: "Server: ok", "Server: degraded: ...",
// "Server: down: ...", or "server not answering" when nothing answers in time.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kestrins {

class KestrinsIni;

// Where the status endpoint is, or why there is none to ask.
struct StatusEndpoint {
    QUrl url;         // http://address:port/health; empty when there is nothing to ask
    QString problem;  // what the status bar says instead (turned off, a setting is wrong)
};

// The endpoint that the server's StatusAddress and StatusPort settings open. An address that
// listens everywhere (0.0.0.0, ::) is asked on 127.0.0.1; StatusPort=0 turns it off.
StatusEndpoint StatusEndpointOf(const KestrinsIni& ini);
// The same for kestrins.ini of the home directory; no file means every setting's default.
StatusEndpoint ConfiguredStatusEndpoint();

// The status bar's line for what /health answered (any HTTP status: 503 carries a body too).
QString HealthLine(const QByteArray& body, int httpStatus);

// The line when nothing answered.
inline constexpr const char* kServerNotAnswering = "server not answering";

// Asks the endpoint now and then every kPollMs while started. One request at a time; a request
// that has no answer after kTimeoutMs is given up.
class ServerStatusWatcher : public QObject {
    Q_OBJECT
  public:
    static constexpr int kPollMs = 5000;
    static constexpr int kTimeoutMs = 2000;

    explicit ServerStatusWatcher(QObject* parent = nullptr);
    ~ServerStatusWatcher() override;

    void Start(const StatusEndpoint& endpoint);
    void Stop();
    // Asks at once (unless a request is still on its way).
    void PollNow();
    QString Line() const { return m_line; }

  signals:
    void lineChanged(const QString& line);

  private:
    void Answered(QNetworkReply* reply);
    void SetLine(const QString& line);

    QNetworkAccessManager* m_network = nullptr;
    QTimer* m_timer = nullptr;
    QPointer<QNetworkReply> m_reply;
    QUrl m_url;
    QString m_line;
};

}  // namespace kestrins
