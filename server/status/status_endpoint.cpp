#include "status_endpoint.h"

#include <sys/socket.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>

#include "client_address.h"
#include "clock.h"
#include "connection_limits.h"
#include "http_request.h"
#include "oncall_report.h"
#include "roster.h"
#include "status_token.h"

namespace kestrins {

namespace {

constexpr qint64 kFiguresMilliseconds = 1000;
// The longest span of hand-overs /oncall lists.
constexpr qint64 kMaxOnCallSpan = 60 * 86400;
// After its answer a connection is read and thrown away for at most this long, so that a
// client still sending (a refused body) reads the answer before the connection closes.
constexpr int kLingerMilliseconds = 2000;

StatusAnswer Json(const QJsonDocument& document, int status = 200) {
    return {status, "application/json", document.toJson(QJsonDocument::Compact) + '\n', {}};
}

StatusAnswer Error(const QString& text, int status) {
    return Json(QJsonDocument(QJsonObject{{"error", text}}), status);
}

// The bytes of `answer` on the wire; without the body for HEAD, which is told the GET's length.
QByteArray Written(const StatusAnswer& answer, bool head) {
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    for (const auto& [name, value] : answer.headers) headers.emplace_back(name, value);
    return HttpAnswerBytes(answer.status, answer.contentType, answer.body, headers, false, !head);
}

}  // namespace

// One accepted connection: reads one request head, answers it and closes.
class StatusEndpoint::Connection : public QObject {
  public:
    Connection(QTcpSocket* socket, StatusEndpoint& endpoint)
        : QObject(socket), m_socket(socket), m_endpoint(endpoint) {
        // Qt reads no more than this from the system, so a client's flood stays in its own
        // socket buffers.
        socket->setReadBufferSize(kMaxHeadBytes + 1);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::Read);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::Written);
        connect(socket, &QTcpSocket::disconnected, this, &Connection::Drop);
        connect(socket, &QTcpSocket::errorOccurred, this, &Connection::Drop);
        QTimer::singleShot(kHeadSeconds * 1000, this, [this] {
            if (!m_answered) Send(Error(QStringLiteral("the request did not arrive in time"), 408));
        });
        QTimer::singleShot(kConnectionSeconds * 1000, this, &Connection::Drop);
        Read();
    }

  private:
    void Read() {
        if (m_answered) {
            m_socket->skip(m_socket->bytesAvailable());
            return;
        }
        m_received += m_socket->read(kMaxHeadBytes + 1 - m_received.size());
        const HeadReading reading = ReadRequestHead(m_received, kMaxHeadBytes);
        switch (reading.outcome) {
            case HeadReading::Outcome::Incomplete:
                return;
            case HeadReading::Outcome::Refused:
                m_head = false;
                Send(Error(QString::fromLatin1(reading.reason), reading.status));
                return;
            case HeadReading::Outcome::Complete:
                m_head = reading.head.method == "HEAD";
                Send(m_endpoint.Answer(reading.head, m_socket->localAddress()));
                return;
        }
    }

    void Send(const StatusAnswer& answer) {
        m_answered = true;
        m_received.clear();
        m_socket->write(kestrins::Written(answer, m_head));
        Written();
        // What the client sends meanwhile is read and dropped.
        if (m_socket->bytesAvailable() > 0) Read();
    }

    // Once the answer has gone out, the sending side is closed: the client sees the end of
    // the answer while whatever it still sends is read and dropped, for a short while.
    void Written() {
        if (!m_answered || m_halfClosed || m_socket->bytesToWrite() > 0) return;
        m_halfClosed = true;
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        QTimer::singleShot(kLingerMilliseconds, this, &Connection::Drop);
    }

    void Drop() {
        m_socket->abort();
        m_socket->deleteLater();
    }

    QTcpSocket* m_socket;
    StatusEndpoint& m_endpoint;
    QByteArray m_received;
    bool m_answered = false;
    bool m_head = false;
    bool m_halfClosed = false;
};

// Accepts at most kMaxConnections at a time, kMaxConnectionsPerAddress of them from one
// address; a connection beyond either is closed at once.
class StatusEndpoint::Listener : public QTcpServer {
  public:
    explicit Listener(StatusEndpoint& endpoint) : QTcpServer(&endpoint), m_endpoint(endpoint) {}
    // The connections go first, while the counts they leave are still here.
    ~Listener() override { qDeleteAll(findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)); }

    int OpenConnections() const { return m_places.Open(); }

  protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const QString peer = PlainPeer(socket->peerAddress()).toString();
        if (!m_places.Take(peer)) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        connect(socket, &QObject::destroyed, this, [this, peer] { m_places.Release(peer); });
        new Connection(socket, m_endpoint);
    }

  private:
    StatusEndpoint& m_endpoint;
    ConnectionLimits m_places{kMaxConnections, kMaxConnectionsPerAddress};
};

StatusEndpoint::StatusEndpoint(StatusSource& source, QObject* parent)
    : QObject(parent), m_source(source) {}

StatusEndpoint::~StatusEndpoint() {
    Stop();
}

std::optional<QString> StatusEndpoint::Start(const QHostAddress& address, quint16 port,
                                             StatusAccess access) {
    Stop();
    auto* listener = new Listener(*this);
    if (!listener->listen(address, port)) {
        const QString error = listener->errorString();
        delete listener;
        return QStringLiteral("Cannot listen on %1 port %2 for status requests: %3")
            .arg(address.toString())
            .arg(port)
            .arg(error);
    }
    m_listener = listener;
    m_access = std::move(access);
    m_bound = address;
    return {};
}

void StatusEndpoint::Stop() {
    // The listener and its connections go together: nothing is answered once the server goes.
    delete m_listener;
    m_listener = nullptr;
}

int StatusEndpoint::OpenConnections() const {
    return m_listener ? m_listener->OpenConnections() : 0;
}

quint16 StatusEndpoint::Port() const {
    return m_listener ? m_listener->serverPort() : 0;
}

StatusAnswer StatusEndpoint::Answer(const HttpRequestHead& request, const QHostAddress& local) {
    const std::optional<QByteArray> host = request.Header("Host");
    if (host && !HostNamesThisEndpoint(*host, local, m_bound, m_access.hostNames))
        return Error(QStringLiteral("this endpoint does not answer for that host name; list it "
                                    "in StatusHostNames"),
                     421);
    StatusAnswer answer = Route(request);
    if (answer.status == 405 || answer.status == 404)
        answer.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
    return answer;
}

StatusAnswer StatusEndpoint::Route(const HttpRequestHead& request) {
    const bool readable = request.method == "GET" || request.method == "HEAD";
    const QByteArray& path = request.path;
    const bool lists = path == "/alerts" || path == "/queue" || path == "/oncall";
    if (path != "/health" && path != "/metrics" && !lists)
        return Error(
            readable ? QStringLiteral("no such path") : QStringLiteral("only GET and HEAD"),
            readable ? 404 : 405);
    if (!readable) return Error(QStringLiteral("only GET and HEAD"), 405);

    if (path == "/health") {
        const Health health = AssessHealth(Facts());
        return Json(QJsonDocument(health.json), health.httpStatus);
    }
    if (path == "/metrics")
        return {200,
                "text/plain; version=0.0.4; charset=utf-8",
                m_source.Metrics().Render(Facts()),
                {}};

    // The lists: only with the token.
    const QByteArray authorization = request.Header("Authorization").value_or(QByteArray());
    const bool bearer = authorization.size() > 7 &&
                        authorization.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0;
    if (m_access.token.isEmpty() || !bearer ||
        !SameSecret(authorization.mid(7).trimmed(), m_access.token)) {
        StatusAnswer refused =
            Error(QStringLiteral("%1 needs the token of %2 in the home directory "
                                 "(Authorization: Bearer <token>)")
                      .arg(QString::fromLatin1(path), QLatin1String(kStatusTokenFile)),
                  401);
        refused.headers.append(
            qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer realm=\"kestrins\"")));
        return refused;
    }

    const QUrlQuery query(QString::fromLatin1(request.query));
    const auto item = [&query](const char* key) {
        return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
    };
    const bool fullNumbers = item("numbers") == QLatin1String("1");
    DataStore* store = m_source.OpenStore();
    if (path == "/alerts") {
        const QString state = item("state");
        if (!state.isEmpty() && state != QLatin1String("open") && state != QLatin1String("all"))
            return Error(QStringLiteral("state must be open or all"), 400);
        int limit = 50;
        if (query.hasQueryItem(QStringLiteral("limit"))) {
            bool ok = false;
            limit = item("limit").toInt(&ok);
            if (!ok || limit < 1 || limit > kMaxListRows)
                return Error(
                    QStringLiteral("limit must be a number from 1 to %1").arg(kMaxListRows), 400);
        }
        if (!store) return Error(QStringLiteral("the database is not open"), 503);
        try {
            const auto alerts = ReadRecentAlerts(
                *store, state == QLatin1String("all") ? AlertFilter::All : AlertFilter::Open,
                limit);
            return Json(QJsonDocument(AlertsJson(alerts)));
        } catch (const DataError& e) {
            return Error(QStringLiteral("the alerts cannot be read: ") + e.Message(), 503);
        }
    }
    if (path == "/oncall") {
        const qint64 now = Clock::Now().toSecsSinceEpoch();
        std::optional<qint64> at = now;
        if (query.hasQueryItem(QStringLiteral("at"))) at = ParseLocalMoment(item("at"), QString());
        if (!at)
            return Error(QStringLiteral("at must be a local date and time (yyyy-MM-dd HH:mm) or "
                                        "ISO 8601 with an offset"),
                         400);
        std::optional<qint64> next = 0;
        if (query.hasQueryItem(QStringLiteral("next"))) next = ParseInterval(item("next"));
        if (!next || *next < 0 || *next > kMaxOnCallSpan)
            return Error(QStringLiteral("next must be an interval such as 7d, at most 60d"), 400);
        if (!store) return Error(QStringLiteral("the database is not open"), 503);
        try {
            Roster roster(*store);
            QString error;
            const auto reports = BuildOnCallReports(roster, item("group"), *at, *next, &error);
            if (!reports) return Error(error, 404);
            return {200, "application/json", OnCallJson(*reports, !fullNumbers), {}};
        } catch (const DataError& e) {
            return Error(QStringLiteral("who is on call cannot be read: ") + e.Message(), 503);
        }
    }
    if (!store) return Error(QStringLiteral("the database is not open"), 503);
    try {
        return Json(QJsonDocument(QueueJson(ReadQueue(*store, kMaxListRows),
                                            fullNumbers ? Numbers::Full : Numbers::Masked)));
    } catch (const DataError& e) {
        return Error(QStringLiteral("the queue cannot be read: ") + e.Message(), 503);
    }
}

namespace {

// Every level that names targets, and whether nobody is on call there now.
std::map<std::pair<QString, int>, bool> ReadOnCallGaps(DataStore& store) {
    std::map<std::pair<QString, int>, bool> gaps;
    Roster roster(store);
    const qint64 now = Clock::Now().toSecsSinceEpoch();
    std::optional<OnCallBook> book;
    for (const GroupEntry& group : roster.Groups()) {
        if (roster.LevelTargets(group.code).empty()) continue;
        if (!book) book = roster.LoadOnCallBook();
        for (const Roster::LevelResolution& level : roster.ResolveLevels(group.code, now, &*book)) {
            if (!level.targeted) continue;
            gaps[{group.code, level.level}] = NobodyToPage(level.people);
        }
    }
    return gaps;
}

}  // namespace

StatusFacts StatusEndpoint::Facts() {
    StatusFacts facts = m_source.CurrentFacts();
    DataStore* store = m_source.OpenStore();
    const qint64 now = SteadyMilliseconds();
    if (store && (!m_figuresRead || now - m_figuresAt >= kFiguresMilliseconds)) {
        try {
            m_figures = ReadQueueFigures(*store, Clock::Now());
            m_figuresError.clear();
            m_onCallGaps = ReadOnCallGaps(*store);
        } catch (const DataError& e) {
            // No figures while the tables cannot be read; /health says why.
            m_figures.reset();
            m_figuresError = e.Message();
        }
        m_figuresAt = now;
        m_figuresRead = true;
    }
    if (store) {
        facts.onCallGaps = m_onCallGaps;
        facts.queue = m_figures;
        if (!m_figures) facts.databaseError = m_figuresError;
    }
    return facts;
}

}  // namespace kestrins
