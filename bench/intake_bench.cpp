// Alert intake through the real programs: kestrins-nt with the modem simulator answering
// slowly (every modem command takes seconds, so a send is always outstanding), and clients
// on loopback that send one "Alert" per connection. Measures alerts per second and the
// response times with 1 and with 10 clients, and beside them the events API with 10 clients
// that keep their HTTP connections open (Events v2 triggers of one integration), with the
// commits per alert of both; the store's own limit for the same write on a fresh file, and
// the server's resident size idle and after many alerts. Then a storm (10,000
// alerts from 50 clients, more than the ten slots) against the same server, and the server in
// this process on a slow disk (every commit waits --commit-delay ms): commits per alert,
// intake against the single-commit rate, and a tick that escalates 1,000 levels while
// requests arrive. With --micro it also reads the Google Benchmark results of
// kestrins-micro-bench. Prints the tables with their goals.
#include <signal.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "alert_transaction.h"
#include "child_process.h"
#include "clock.h"
#include "datastore.h"
#include "loopback_client.h"
#include "roster.h"
#include "server.h"

namespace kestrins::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;
using kestrins::test::Exchange;
using kestrins::test::FreePort;

// Puts load on an alert server and prints the measured figures beside their goals. main seeds a
// database, starts the server and the modem simulator as child processes and sends alerts from
// client threads, one connection per request. The slow-disk part runs the server inside this
// process instead, so the main thread must serve events while clients block elsewhere. Results
// collect in plain structs and become table rows at the end. The runs share one server and
// database, so their order affects the memory figures. Set-up and store failures end the process
// here with status 1.
[[noreturn]] void Fail(const QString& why) {
    std::fprintf(stderr, "intake benchmark: %s\n", qPrintable(why));
    std::exit(1);
}

// Polls about every 20 ms. The condition is tested before the clock, so it runs at least once even
// with a limit of 0, and a slow condition can carry the wait past `ms`, since the deadline is
// looked at only between calls.
bool WaitUntil(const std::function<bool()>& done, int ms) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (SteadyClock::now() > deadline) return false;
        QThread::msleep(20);
    }
    return true;
}

// One request on a fresh connection, as a client does it: the response, or "" on failure.
QByteArray Ask(quint16 port, const QByteArray& request) {
    return Exchange(port, request, 10000);
}

// Names the group OPS, which both main and RunSlowDisk insert into their databases before a client
// sends this.
const QByteArray kAlert =
    "<Request><Command>Alert</Command><Group>OPS</Group>"
    "<Message>Boiler pressure low %d %t</Message></Request>";
const QByteArray kStatus = "<Request><Command>Status</Command></Request>";

// Latencies cover the accepted alerts alone; the rejected and unanswered ones appear just in
// `failed`. Rate likewise counts accepted alerts, over the wall time of the whole run, and gives 0
// for a run that never took place.
struct IntakeResult {
    int clients = 0;
    int answered = 0;
    int failed = 0;
    double seconds = 0;
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
    double Rate() const { return seconds > 0 ? answered / seconds : 0; }
};

// Takes the nearest rank without interpolating, so the input must be sorted ascending. With 100
// values and p = 0.99 the index is 0.99 * 99 + 0.5 = 98.51, cut to 98, the second largest. With 20
// values it is 19.31, cut to 19, so the p99 of a short run is its maximum.
double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t at = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[at];
}

// What `clients` clients did in `seconds`: the response times of the accepted alerts, by client.
IntakeResult Summarise(int clients, double seconds,
                       const std::vector<std::vector<double>>& latencies, int failed) {
    IntakeResult result;
    result.clients = clients;
    result.seconds = seconds;
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    result.answered = int(all.size());
    result.failed = failed;
    result.p50 = Percentile(all, 0.50);
    result.p99 = Percentile(all, 0.99);
    result.max = all.empty() ? 0 : all.back();
    return result;
}

// `total` alerts sent by `clients` threads at once, each one request per connection.
IntakeResult RunClients(quint16 port, int clients, int total) {
    std::atomic<int> remaining{total};
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = SteadyClock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (remaining.fetch_sub(1) > 0) {
                const auto t0 = SteadyClock::now();
                const QByteArray response = Ask(port, kAlert);
                const double ms =
                    std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
                if (response.contains("<Code>0</Code>"))
                    latencies[size_t(c)].push_back(ms);
                else if (++failed <= 3)
                    std::fprintf(stderr, "failed answer after %.1f ms: [%s]\n", ms,
                                 response.left(200).constData());
            }
        });
    for (auto& t : threads) t.join();
    return Summarise(clients, std::chrono::duration<double>(SteadyClock::now() - start).count(),
                     latencies, failed);
}

// One GET of /metrics on a fresh connection, read to the end of its body (the status server
// keeps the connection open afterwards); ScrapeOnce: true for a whole 200 answer with them.
QByteArray Metrics(quint16 port) {
    return Exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5000,
                    [](const QByteArray& r) { return kestrins::test::HttpAnswerWhole(r); });
}
bool ScrapeOnce(quint16 port) {
    const QByteArray answer = Metrics(port);
    return answer.startsWith("HTTP/1.1 200") && answer.contains("kestrins_alerts_total");
}

// `RunClients` while a scraper reads /metrics ten times a second, as a monitoring system
// that scrapes too often would.
struct ScrapedIntake {
    // The load thread fills this member and the scraper thread the two counters, so they never
    // write the same field.
    IntakeResult intake;
    int scrapes = 0;
    int failedScrapes = 0;
};
ScrapedIntake RunClientsWhileScraped(quint16 port, quint16 statusPort, int clients, int total) {
    std::atomic<bool> scraping{true};
    ScrapedIntake result;
    std::thread scraper([&] {
        // The flag is tested between scrapes, so the scraper always finishes the one in hand. The
        // pause follows the scrape, which makes ten a second the upper bound.
        while (scraping) {
            if (ScrapeOnce(statusPort))
                ++result.scrapes;
            else
                ++result.failedScrapes;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    result.intake = RunClients(port, clients, total);
    scraping = false;
    // Must come before the return: it is what makes the scraper's plain counters complete and
    // readable here.
    scraper.join();
    return result;
}

// ---- The events API: clients that keep their connection, as monitoring senders do -------

// One HTTP/1.1 connection to the events API on 127.0.0.1, kept open from one request to the
// next and opened again when the server closes it. Blocking, for a thread of its own.
class KeepAliveClient {
  public:
    explicit KeepAliveClient(quint16 port) : m_port(port) {}
    ~KeepAliveClient() { Close(); }
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // POSTs the JSON `body` to `path`: the answer's status and body; status 0 when none came.
    // A request that found its kept connection closed before any answer is sent once more on
    // a new one, as HTTP clients do.
    std::pair<int, QByteArray> Post(const QByteArray& path, const QByteArray& body) {
        const QByteArray request = "POST " + path +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\n\r\n" + body;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool kept = m_fd >= 0;
            if (!kept && !Connect()) return {0, {}};
            bool answered = false;
            if (kestrins::test::SendBlocking(m_fd, request)) {
                auto answer = ReadAnswer(&answered);
                if (answer.first != 0) return answer;
            }
            Close();
            if (!kept || answered) break;
            ++reconnects;
        }
        return {0, {}};
    }

    int reconnects = 0;

  private:
    bool Connect() {
        m_fd = kestrins::test::ConnectBlocking(m_port, 10000);
        return m_fd >= 0;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }
    // Reads one answer (the head and Content-Length bytes of body); *any is set once a byte
    // of it came.
    std::pair<int, QByteArray> ReadAnswer(bool* any) {
        char chunk[4096];
        for (;;) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const kestrins::test::HttpAnswer head{0, m_buffer.left(end), {}};
                const qint64 length = head.Header("content-length").toLongLong();
                if (m_buffer.size() - end - 4 >= length) {
                    const int status = m_buffer.mid(9, 3).toInt();
                    const QByteArray body = m_buffer.mid(end + 4, length);
                    const bool closing = head.Header("connection").toLower() == "close";
                    m_buffer.remove(0, end + 4 + length);
                    if (closing) Close();
                    return {status, body};
                }
            }
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return {0, {}};
            *any = true;
            m_buffer.append(chunk, n);
        }
    }

    quint16 m_port;
    int m_fd = -1;
    QByteArray m_buffer;
};

// An Events v2 trigger of the integration `key` with a dedup key no other trigger of the run
// has, so that every one is an alert of its own.
QByteArray ApiTrigger(const QString& key) {
    static std::atomic<qint64> serial{0};
    return QJsonDocument(
               QJsonObject{
                   {QStringLiteral("routing_key"), key},
                   {QStringLiteral("event_action"), QStringLiteral("trigger")},
                   {QStringLiteral("dedup_key"), QStringLiteral("bench/%1").arg(++serial)},
                   {QStringLiteral("payload"),
                    QJsonObject{{QStringLiteral("summary"), QStringLiteral("Boiler pressure low")},
                                {QStringLiteral("source"), QStringLiteral("bench")},
                                {QStringLiteral("severity"), QStringLiteral("error")}}}})
        .toJson(QJsonDocument::Compact);
}

// `total` triggers sent by `clients` threads at once, each on its own kept connection.
IntakeResult RunApiClients(quint16 apiPort, const QString& key, int clients, int total,
                           int* reconnects) {
    std::atomic<int> remaining{total};
    std::atomic<int> failed{0};
    std::atomic<int> reopened{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = SteadyClock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            KeepAliveClient client(apiPort);
            while (remaining.fetch_sub(1) > 0) {
                const QByteArray body = ApiTrigger(key);
                const auto t0 = SteadyClock::now();
                const auto [status, answer] = client.Post("/v2/enqueue", body);
                const double ms =
                    std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
                if (status == 202)
                    latencies[size_t(c)].push_back(ms);
                else if (++failed <= 3)
                    std::fprintf(stderr, "failed API answer %d after %.1f ms: [%s]\n", status, ms,
                                 answer.left(200).constData());
            }
            reopened += client.reconnects;
        });
    for (auto& t : threads) t.join();
    *reconnects = reopened;
    return Summarise(clients, std::chrono::duration<double>(SteadyClock::now() - start).count(),
                     latencies, failed);
}

// The server's own commits so far (kestrins_db_commits_total on /metrics); -1 when it could
// not be read.
qint64 ServerCommits(quint16 statusPort) {
    for (const QByteArray& line : Metrics(statusPort).split('\n'))
        if (line.startsWith("kestrins_db_commits_total "))
            return line.mid(int(sizeof "kestrins_db_commits_total")).trimmed().toLongLong();
    return -1;
}

// `run` between two readings of the server's commits: what it did, and its commits per
// accepted alert (-1 when the counter could not be read).
struct CountedIntake {
    IntakeResult intake;
    double commitsPerAlert = -1;
};
CountedIntake WithCommits(quint16 statusPort, const std::function<IntakeResult()>& run) {
    CountedIntake counted;
    const qint64 before = ServerCommits(statusPort);
    counted.intake = run();
    const qint64 after = ServerCommits(statusPort);
    if (before >= 0 && after >= before && counted.intake.answered > 0)
        counted.commitsPerAlert = double(after - before) / counted.intake.answered;
    return counted;
}

// Resident size of a process in MB.
double ResidentMb(qint64 pid) {
    // The kernel gives VmRSS in kB, so a line with 20480 kB becomes 20 MB.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

// The store's limit: alert transactions on a fresh file for `seconds`.
double StoreLimit(const QString& path, double seconds) {
    StoreOptions options;
    options.path = path;
    options.create = true;
    auto db = DataStore::Open(options);
    const QString message = QStringLiteral("Boiler pressure low 01/02/2024 10:11:12");
    int done = 0;
    const auto start = SteadyClock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        const auto created = RunAlertTransaction(*db, QStringLiteral("OPS"),
                                                 QStringLiteral("+447700900123"), message);
        if (!created.ok) Fail(QStringLiteral("store transaction failed: ") + FailureOf(created));
        ++done;
        elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    }
    return done / elapsed;
}

class Programs {
  public:
    explicit Programs(const QString& home) : m_home(home) {}
    ~Programs() {
        // The server is asked first, so its modem is still there while it shuts down. A process
        // that was not started is skipped, as in a run of the slow-disk part alone. SIGTERM leaves
        // ten seconds for an orderly end before the process is killed.
        for (QProcess* p : {&m_server, &m_modem}) {
            if (p->state() == QProcess::NotRunning) continue;
            ::kill(pid_t(p->processId()), SIGTERM);
            if (!p->waitForFinished(10000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    void Start(quint16 port, quint16 statusPort, quint16 apiPort, const QString& simulator,
               const QString& server) {
        const QString link = m_home + QStringLiteral("/modem");
        QFile ini(m_home + QStringLiteral("/kestrins.ini"));
        if (!ini.open(QIODevice::WriteOnly)) Fail(QStringLiteral("cannot write kestrins.ini"));
        // The storm's clients are all this host: it may take every slot, as many hosts would.
        ini.write(QStringLiteral("AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=%3\r\n"
                                 "Handshake=NONE\r\nStatusPort=%4\r\n"
                                 "MaxConnectionsPerClient=10\r\n"
                                 // Every alert of a round waits: ten thousand of them need
                                 // more response codes than four digits give.
                                 "AckCodeDigits=6\r\n"
                                 "ApiPort=%5\r\nApiAddress=127.0.0.1\r\n")
                      .arg(FreePort())
                      .arg(port)
                      .arg(link)
                      .arg(statusPort)
                      .arg(apiPort)
                      .toUtf8());
        ini.close();

        // Both programs write to files: nobody needs to read them while clients run.
        m_modem.setStandardOutputFile(m_home + QStringLiteral("/modem.out"));
        m_modem.start(simulator, {QStringLiteral("--link"), link});
        if (!m_modem.waitForStarted(5000) ||
            !WaitUntil([&] { return ModemOutput().startsWith("PTY "); }, 10000))
            Fail(QStringLiteral("the modem simulator did not start"));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRINS_HOME"), m_home);
        m_server.setProcessEnvironment(env);
        m_server.setStandardOutputFile(QProcess::nullDevice());
        m_server.setStandardErrorFile(m_home + QStringLiteral("/server.err"));
        m_server.start(server, {QStringLiteral("-debug")});
        if (!m_server.waitForStarted(5000)) Fail(QStringLiteral("kestrins-nt did not start"));
        if (!WaitUntil([&] { return Ask(port, kStatus).contains("Waiting For Alert..."); }, 60000))
            Fail(QStringLiteral("kestrins-nt did not get the modem ready; see ") + m_home +
                 QStringLiteral("/server.err"));
    }

    // The simulator reads a command per line. QProcess buffers writes and normally sends them from
    // the event loop, which does not run here, so the wait is what pushes the line out.
    void ModemControl(const QByteArray& line) {
        m_modem.write(line + '\n');
        m_modem.waitForBytesWritten(2000);
    }
    QByteArray ModemOutput() const {
        // Reads the file from its start at each call, so the beginning of the output can be tested
        // however often the caller polls. A file that does not exist yet reads as empty.
        QFile f(m_home + QStringLiteral("/modem.out"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    qint64 ServerPid() const { return m_server.processId(); }
    bool ServerRunning() const { return m_server.state() == QProcess::Running; }

  private:
    QString m_home;
    QProcess m_modem;
    QProcess m_server;
};

// Removes the queued messages and ends the waiting alerts, as if the modem had sent them
// all and everybody had answered, then lets the server run a few ticks.
void DrainQueue(const QString& dbPath) {
    StoreOptions options;
    options.path = dbPath;
    options.busyTimeoutMs = 20000;
    try {
        auto db = DataStore::Open(options);
        db->ExecuteSql(QStringLiteral("delete from tboutqueue"));
        db->ExecuteSql(QStringLiteral("delete from tbalertnew"));
    } catch (const DataError& e) {
        Fail(QStringLiteral("cannot empty the queue: ") + e.Description());
    }
    QThread::sleep(5);
}

// ---- Slow disk: the server in this process, on a store whose every commit waits ------------

// Runs `work` on a thread of its own while this thread serves the server's events.
template <typename Work>
void WhileServing(Work work) {
    // `work` blocks on answers from a server whose events this thread delivers, so running it here
    // would stall both. Declared outside the worker because the worker sets it and the loop below
    // polls it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    QTimer wake;  // so that the wait for events notices the end
    // WaitForMoreEvents sleeps until something happens, and a finished worker raises no event. The
    // 5 ms timer bounds how long the end goes unnoticed.
    wake.start(5);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
}

// Holds the slow-disk results beside the cost of a single commit, so the report can express times
// as multiples of a commit and stay comparable between delays.
struct SlowDisk {
    int delayMs = 0;
    double commitMs = 0;         // the store's single commit (alert transaction), ms
    IntakeResult one, ten;       // intake with 1 and with 10 clients
    double commitsPerAlert = 0;  // 10 clients
    int tickLevels = 0;          // levels escalated by the tick
    qint64 tickCommits = 0;
    double tickMs = 0;
    IntakeResult duringTick;  // requests that overlapped the tick
    double loadedTickMs = 0;  // the same tick while ten clients send
};

// Levels falling overdue together and requests arriving meanwhile, on a store whose every
// commit waits `delayMs` (the slow disk of a small box by the modem).
SlowDisk RunSlowDisk(const QString& dir, int delayMs, int alerts, int tickLevels) {
    SlowDisk r;
    r.delayMs = delayMs;
    {
        StoreOptions options;
        options.path = dir + QStringLiteral("/slow-limit.mdb");
        options.create = true;
        options.commitDelayMs = delayMs;
        auto db = DataStore::Open(options);
        const int n = std::max(20, 1000 / std::max(1, delayMs));
        const auto start = SteadyClock::now();
        for (int i = 0; i < n; ++i) {
            const auto created =
                RunAlertTransaction(*db, QStringLiteral("OPS"), QStringLiteral("+447700900123"),
                                    QStringLiteral("Boiler pressure low"));
            if (!created.ok)
                Fail(QStringLiteral("store transaction failed: ") + FailureOf(created));
        }
        r.commitMs =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() / n;
    }
    StoreOptions options;
    options.path = dir + QStringLiteral("/slow.mdb");
    options.create = true;
    options.commitDelayMs = delayMs;
    OpenDataStore(options);
    ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('OPS')"));
    ExecuteSql(
        QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values "
                       "('OPS',1,'+447700900123'),('OPS',2,'+447700900456')"));
    {
        KestrinServer server;
        server.ModemState = 4;
        server.StartListener(0);
        const quint16 port = server.ListenerPort();
        WhileServing([&] { r.one = RunClients(port, 1, std::max(20, alerts / 10)); });
        const qint64 before = Store().CommitCount();
        WhileServing([&] { r.ten = RunClients(port, 10, alerts); });
        r.commitsPerAlert =
            r.ten.answered > 0 ? double(Store().CommitCount() - before) / r.ten.answered : 0;

        // `tickLevels` waiting levels fall overdue together: the tick alone, then the same
        // again while ten clients keep sending.
        const auto fallOverdue = [&] {
            ExecuteSql(QStringLiteral("delete from tbalertnew"));
            BeginTrans();
            for (int i = 0; i < tickLevels; ++i) server.AnswerRequest(kAlert);
            CommitTrans();
            ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
                       {FormatDateTime(Clock::Now().addSecs(-3600))});
        };
        fallOverdue();
        {
            const qint64 commitsBefore = Store().CommitCount();
            const qint64 escalationsBefore = server.Metrics().escalations;
            const auto start = SteadyClock::now();
            server.EscalateOverdueAlerts();
            r.tickMs =
                std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
            r.tickCommits = Store().CommitCount() - commitsBefore;
            r.tickLevels = int(server.Metrics().escalations - escalationsBefore);
        }
        fallOverdue();
        std::atomic<bool> sending{true};
        std::mutex lock;
        std::vector<std::pair<SteadyClock::time_point, SteadyClock::time_point>> requests;
        std::atomic<int> failed{0};
        SteadyClock::time_point tickStart, tickEnd;
        std::vector<std::thread> clients;
        for (int c = 0; c < 10; ++c)
            clients.emplace_back([&] {
                while (sending) {
                    const auto t0 = SteadyClock::now();
                    const bool ok = Ask(port, kAlert).contains("<Code>0</Code>");
                    const auto t1 = SteadyClock::now();
                    if (!ok) ++failed;
                    std::lock_guard<std::mutex> guard(lock);
                    requests.emplace_back(t0, t1);
                }
            });
        const auto serveFor = [](int ms) {
            const auto until = SteadyClock::now() + std::chrono::milliseconds(ms);
            while (SteadyClock::now() < until)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        };
        serveFor(300);
        tickStart = SteadyClock::now();
        server.EscalateOverdueAlerts();
        tickEnd = SteadyClock::now();
        r.loadedTickMs = std::chrono::duration<double, std::milli>(tickEnd - tickStart).count();
        serveFor(300);
        sending = false;
        WhileServing([&] {
            for (auto& t : clients) t.join();
        });
        std::vector<double> overlapping;
        for (const auto& [t0, t1] : requests)
            if (t1 > tickStart && t0 < tickEnd)
                overlapping.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::sort(overlapping.begin(), overlapping.end());
        r.duringTick.answered = int(overlapping.size());
        r.duringTick.failed = failed;
        r.duringTick.p50 = Percentile(overlapping, 0.5);
        r.duringTick.p99 = Percentile(overlapping, 0.99);
        r.duringTick.max = overlapping.empty() ? 0 : overlapping.back();
    }
    CloseDataStore();
    return r;
}

// ---- A storm: 10,000 alerts from 50 clients against the real server ----------------------

struct Storm {
    int sent = 0;
    int accepted = 0;     // answered OK
    int refused = 0;      // answered -1 for another reason than "Server Busy"
    int unanswered = 0;   // no answer at all
    int busyRetries = 0;  // "Server Busy" heard and sent again
    qint64 stored = 0;    // alerts in the database afterwards
    double p50 = 0, p99 = 0, max = 0;
    double seconds = 0;
};

// `total` alerts from `clients` at once, one per connection; a client that hears "Server
// Busy" (the ten slots are taken) sends the same alert again, and its time counts from the
// first try.
Storm RunStorm(quint16 port, int clients, int total) {
    Storm storm;
    std::atomic<int> remaining{total};
    std::atomic<int> accepted{0}, refused{0}, unanswered{0}, retries{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = SteadyClock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (remaining.fetch_sub(1) > 0) {
                // Set once per alert, outside the retry loop, so three busy answers of 2 ms and a
                // final one of 5 ms give a latency of about 11 ms.
                const auto t0 = SteadyClock::now();
                for (;;) {
                    const QByteArray response = Ask(port, kAlert);
                    if (response.contains("Server Busy")) {
                        // Keeps the same ticket and asks again at once. Taking a new ticket would
                        // drop this alert from the totals.
                        ++retries;
                        continue;
                    }
                    if (response.contains("<Code>0</Code>")) {
                        ++accepted;
                        latencies[size_t(c)].push_back(
                            std::chrono::duration<double, std::milli>(SteadyClock::now() - t0)
                                .count());
                    } else if (response.isEmpty()) {
                        ++unanswered;
                    } else {
                        ++refused;
                    }
                    break;
                }
            }
        });
    for (auto& t : threads) t.join();
    storm.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    storm.sent = total;
    storm.accepted = accepted;
    storm.refused = refused;
    storm.unanswered = unanswered;
    storm.busyRetries = retries;
    storm.p50 = Percentile(all, 0.5);
    storm.p99 = Percentile(all, 0.99);
    storm.max = all.empty() ? 0 : all.back();
    return storm;
}

qint64 CountRows(const QString& dbPath, const QString& table) {
    StoreOptions options;
    options.path = dbPath;
    options.busyTimeoutMs = 20000;
    auto db = DataStore::Open(options);
    auto r = db->OpenRecords(QStringLiteral("select count(*) as n from ") + table);
    return !r->Eof() ? r->Field(QStringLiteral("n")).toLongLong() : -1;
}

struct MicroResult {
    double realTime = -1;  // in the benchmark's own time unit
    QString unit;
    double itemsPerSecond = -1;
};

// The micro results are optional: no path, an unreadable file or invalid JSON gives an empty
// table, and the report then leaves those rows out.
QHash<QString, MicroResult> ReadMicro(const QString& path) {
    QHash<QString, MicroResult> results;
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return results;
    const QJsonArray list = QJsonDocument::fromJson(file.readAll())["benchmarks"].toArray();
    for (const QJsonValue& v : list) {
        const QJsonObject o = v.toObject();
        MicroResult r;
        r.realTime = o["real_time"].toDouble();
        r.unit = o["time_unit"].toString();
        // Benchmarks that report no item rate lack this key, so the default of -1 keeps them apart
        // from a measured rate of 0.
        r.itemsPerSecond = o["items_per_second"].toDouble(-1);
        results.insert(o["name"].toString(), r);
    }
    return results;
}

// 2,500,000 ns and 2,500 us both give 2.5. A value already in ms needs no change and takes the
// last return.
double Milliseconds(const MicroResult& r) {
    if (r.unit == QLatin1String("ns")) return r.realTime / 1e6;
    if (r.unit == QLatin1String("us")) return r.realTime / 1e3;
    if (r.unit == QLatin1String("s")) return r.realTime * 1e3;
    return r.realTime;
}

// The columns of a results table, wide enough for the longest text each holds.
constexpr int kMeasureWidth = 44, kResultWidth = 40, kGoalWidth = 22, kMetWidth = 4;

// printf pads a short text to the column width but does not cut a long one, so a text beyond its
// width shifts the rest of its line.
void Cells(const QString& what, const QString& value, const QString& goal, const char* met) {
    std::printf("| %-*s | %-*s | %-*s | %-*s |\n", kMeasureWidth, qPrintable(what), kResultWidth,
                qPrintable(value), kGoalWidth, qPrintable(goal), kMetWidth, met);
}

// The head of a results table, in the columns Row fills.
void TableHead() {
    std::printf("\n");
    Cells(QStringLiteral("Measure"), QStringLiteral("Result"), QStringLiteral("Goal"), "Met");
    // The 2 covers the blanks that Cells prints on both sides of a column, so the rule lines up
    // with the rows.
    std::printf("|%s|%s|%s|%s|\n", QByteArray(kMeasureWidth + 2, '-').constData(),
                QByteArray(kResultWidth + 2, '-').constData(),
                QByteArray(kGoalWidth + 2, '-').constData(),
                QByteArray(kMetWidth + 2, '-').constData());
}

// `met` has three states: the default -1 leaves the cell empty for rows without a goal, 0 prints
// NO and anything above prints yes. A bool condition passes straight in as 0 or 1.
void Row(const QString& what, const QString& value, const QString& goal = {}, int met = -1) {
    Cells(what, value, goal, met < 0 ? "" : met ? "yes" : "NO");
}

}  // namespace
}  // namespace kestrins::bench

int main(int argc, char** argv) {
    using namespace kestrins::bench;
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral(
        "Alert intake, store limit and memory of kestrins-nt against the modem simulator."));
    options.addHelpOption();
    options.addOption({QStringLiteral("alerts-1"), QStringLiteral("Alerts sent by one client."),
                       QStringLiteral("n"), QStringLiteral("1000")});
    options.addOption({QStringLiteral("alerts-10"),
                       QStringLiteral("Alerts sent by ten clients at once."), QStringLiteral("n"),
                       QStringLiteral("3000")});
    options.addOption({QStringLiteral("memory-alerts"),
                       QStringLiteral("Alerts per round of the memory measurement."),
                       QStringLiteral("n"), QStringLiteral("10000")});
    options.addOption({QStringLiteral("slow"),
                       QStringLiteral("Milliseconds the modem takes to answer each command."),
                       QStringLiteral("ms"), QStringLiteral("2000")});
    options.addOption({QStringLiteral("commit-delay"),
                       QStringLiteral("Milliseconds every commit waits in the slow-disk runs."),
                       QStringLiteral("ms"), QStringLiteral("20")});
    options.addOption({QStringLiteral("slow-alerts"),
                       QStringLiteral("Alerts sent by ten clients on the slow disk."),
                       QStringLiteral("n"), QStringLiteral("500")});
    options.addOption({QStringLiteral("tick-levels"),
                       QStringLiteral("Levels falling overdue in one tick on the slow disk."),
                       QStringLiteral("n"), QStringLiteral("1000")});
    options.addOption({QStringLiteral("storm-alerts"), QStringLiteral("Alerts of the storm."),
                       QStringLiteral("n"), QStringLiteral("10000")});
    options.addOption({QStringLiteral("storm-clients"),
                       QStringLiteral("Clients sending the storm at once."), QStringLiteral("n"),
                       QStringLiteral("50")});
    options.addOption({QStringLiteral("only"),
                       QStringLiteral("Runs one part alone: storm or slow-disk."),
                       QStringLiteral("part")});
    options.addOption({QStringLiteral("micro"),
                       QStringLiteral("JSON results of kestrins-micro-bench to add to the table."),
                       QStringLiteral("file")});
    options.addOption({QStringLiteral("server"), QStringLiteral("The kestrins-nt binary."),
                       QStringLiteral("path"), QStringLiteral(KESTRINS_NT_BIN)});
    options.addOption({QStringLiteral("simulator"), QStringLiteral("The kestrins-modemsim binary."),
                       QStringLiteral("path"), QStringLiteral(MODEMSIM_BIN)});
    options.process(app);
    const QString only = options.value(QStringLiteral("only"));
    if (!only.isEmpty() && only != QLatin1String("storm") && only != QLatin1String("slow-disk"))
        Fail(QStringLiteral("--only takes storm or slow-disk"));
    const bool runAll = only.isEmpty();
    const bool runStorm = runAll || only == QLatin1String("storm");
    const bool runSlowDisk = runAll || only == QLatin1String("slow-disk");

    QTemporaryDir dir;
    if (!dir.isValid()) Fail(QStringLiteral("no temporary directory"));
    const QString dbPath = dir.filePath(QStringLiteral("data.mdb"));
    QString apiKey;
    {
        kestrins::StoreOptions create;
        create.path = dbPath;
        create.create = true;
        auto db = kestrins::DataStore::Open(create);
        db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('OPS')"));
        db->ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values "
                           "('OPS',1,'+447700900123')"));
        db->ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values "
                           "('OPS',2,'+447700900456')"));
        // The one integration every API client sends with, as a monitoring system would.
        kestrins::IntegrationEntry integration;
        integration.name = QStringLiteral("bench");
        integration.group = QStringLiteral("OPS");
        integration.kind = QString::fromLatin1(kestrins::kIntegrationEvents);
        const kestrins::SaveOutcome made =
            kestrins::Roster(*db).AddIntegration(integration, &apiKey);
        if (!made.Ok()) Fail(QStringLiteral("cannot make the integration: ") + made.error);
    }

    const quint16 port = FreePort();
    const quint16 statusPort = FreePort();
    const quint16 apiPort = FreePort();
    Programs programs(dir.path());
    double idleMb = 0;
    IntakeResult one, ten, unscraped;
    CountedIntake xmlTen, apiTen;
    int apiReconnects = 0;
    ScrapedIntake scraped;
    double limitBefore = 0, limitAfter = 0, limit = 0;
    int round = 0;
    double afterFirstMb = 0, drainedFirstMb = 0, afterSecondMb = 0, drainedSecondMb = 0;
    if (runStorm) {
        std::fprintf(stderr, "starting kestrins-nt and the modem simulator...\n");
        programs.Start(port, statusPort, apiPort, options.value(QStringLiteral("simulator")),
                       options.value(QStringLiteral("server")));
        QThread::sleep(3);
        idleMb = ResidentMb(programs.ServerPid());

        // From here every modem command takes seconds: the dispatcher always has one outstanding.
        programs.ModemControl("slow " + options.value(QStringLiteral("slow")).toLatin1());
        RunClients(port, 1, 50);  // warm-up, and the first message is on its way
    }
    if (runAll) {
        // The store's limit is taken before and after the intake runs, on fresh files: the
        // disk's commit time drifts with whatever else the machine does.
        std::fprintf(stderr, "store limit...\n");
        limitBefore = StoreLimit(dir.filePath(QStringLiteral("limit-1.mdb")), 3);
        std::fprintf(stderr, "one client...\n");
        one = RunClients(port, 1, options.value(QStringLiteral("alerts-1")).toInt());
        // The XML intake and the API intake back to back, the same number of alerts from ten
        // clients each, so that both see the same disk and nearly the same queue.
        const int tenRound = options.value(QStringLiteral("alerts-10")).toInt();
        std::fprintf(stderr, "ten clients...\n");
        xmlTen = WithCommits(statusPort, [&] { return RunClients(port, 10, tenRound); });
        ten = xmlTen.intake;
        std::fprintf(stderr, "ten API clients on kept connections...\n");
        apiTen = WithCommits(statusPort, [&] {
            return RunApiClients(apiPort, apiKey, 10, tenRound, &apiReconnects);
        });
        DrainQueue(dbPath);
        std::fprintf(stderr, "store limit...\n");
        limitAfter = StoreLimit(dir.filePath(QStringLiteral("limit-2.mdb")), 3);
        limit = (limitBefore + limitAfter) / 2;

        // The same load without and then with a scraper, back to back, so that both see the
        // same disk and the same queue.
        std::fprintf(stderr, "ten clients, then ten clients while /metrics is scraped...\n");
        const int scrapeRound = options.value(QStringLiteral("alerts-10")).toInt();
        unscraped = RunClients(port, 10, scrapeRound);
        scraped = RunClientsWhileScraped(port, statusPort, 10, scrapeRound);

        std::fprintf(stderr, "memory...\n");
        round = options.value(QStringLiteral("memory-alerts")).toInt();
        const int sentSoFar = 2 * scrapeRound;  // since the queue was drained
        RunClients(port, 10, std::max(0, round - sentSoFar));
        afterFirstMb = ResidentMb(programs.ServerPid());
        DrainQueue(dbPath);
        drainedFirstMb = ResidentMb(programs.ServerPid());
        RunClients(port, 10, round);
        afterSecondMb = ResidentMb(programs.ServerPid());
        DrainQueue(dbPath);
        drainedSecondMb = ResidentMb(programs.ServerPid());
    }

    // A storm on the disk itself: every alert answered, none lost, and the memory back once
    // the queue drained.
    double beforeStormMb = 0, afterStormMb = 0, drainedStormMb = 0;
    Storm storm;
    qint64 stormStored = 0;
    if (runStorm) {
        std::fprintf(stderr, "storm...\n");
        beforeStormMb = ResidentMb(programs.ServerPid());
        const qint64 alertsBeforeStorm = CountRows(dbPath, QStringLiteral("tbalert"));
        storm = RunStorm(port, options.value(QStringLiteral("storm-clients")).toInt(),
                         options.value(QStringLiteral("storm-alerts")).toInt());
        stormStored = CountRows(dbPath, QStringLiteral("tbalert")) - alertsBeforeStorm;
        afterStormMb = ResidentMb(programs.ServerPid());
        DrainQueue(dbPath);
        drainedStormMb = ResidentMb(programs.ServerPid());
        if (!programs.ServerRunning()) Fail(QStringLiteral("kestrins-nt stopped during the run"));
    }

    SlowDisk slow;
    if (runSlowDisk) {
        std::fprintf(stderr, "slow disk...\n");
        slow = RunSlowDisk(dir.path(), options.value(QStringLiteral("commit-delay")).toInt(),
                           options.value(QStringLiteral("slow-alerts")).toInt(),
                           options.value(QStringLiteral("tick-levels")).toInt());
    }

    const QString modemSlow = options.value(QStringLiteral("slow"));
    if (runAll) {
        TableHead();
        for (const IntakeResult* r : {&one, &ten}) {
            const double ratio = limit > 0 ? r->Rate() / limit : 0;
            Row(QStringLiteral("Alert intake, %1 client(s), modem %2 ms/cmd")
                    .arg(r->clients)
                    .arg(modemSlow),
                QStringLiteral("%1 alerts/s (%2 failed)").arg(r->Rate(), 0, 'f', 0).arg(r->failed));
            Row(QStringLiteral("  response time p50 / p99 / max"),
                QStringLiteral("%1 / %2 / %3 ms")
                    .arg(r->p50, 0, 'f', 1)
                    .arg(r->p99, 0, 'f', 1)
                    .arg(r->max, 0, 'f', 1),
                QStringLiteral("p99 < 20 ms"), r->p99 < 20 && r->failed == 0);
            Row(QStringLiteral("  intake / store limit"),
                QStringLiteral("%1").arg(ratio, 0, 'f', 2), QStringLiteral(">= 0.50"),
                ratio >= 0.5);
        }
        const IntakeResult& api = apiTen.intake;
        Row(QStringLiteral("API intake, 10 kept conn., modem %1 ms/cmd").arg(modemSlow),
            QStringLiteral("%1 alerts/s (%2 failed, %3 reconnects)")
                .arg(api.Rate(), 0, 'f', 0)
                .arg(api.failed)
                .arg(apiReconnects));
        Row(QStringLiteral("  response time p50 / p99 / max"),
            QStringLiteral("%1 / %2 / %3 ms")
                .arg(api.p50, 0, 'f', 1)
                .arg(api.p99, 0, 'f', 1)
                .arg(api.max, 0, 'f', 1),
            QStringLiteral("p99 < 20 ms"), api.p99 < 20 && api.failed == 0);
        const double apiRatio = ten.Rate() > 0 ? api.Rate() / ten.Rate() : 0;
        Row(QStringLiteral("  API / XML intake, 10 clients"),
            QStringLiteral("%1").arg(apiRatio, 0, 'f', 2), QStringLiteral(">= 0.80"),
            apiRatio >= 0.8);
        // Every commit of the server counts, the dispatcher's too; the modem's slowness keeps
        // those few, and both intakes see the same.
        Row(QStringLiteral("  commits per alert, API / XML"),
            QStringLiteral("%1 / %2")
                .arg(apiTen.commitsPerAlert, 0, 'f', 3)
                .arg(xmlTen.commitsPerAlert, 0, 'f', 3),
            QStringLiteral("API <= 1.10 x XML"),
            apiTen.commitsPerAlert >= 0 && xmlTen.commitsPerAlert > 0 &&
                apiTen.commitsPerAlert <= 1.1 * xmlTen.commitsPerAlert);
        const double scrapedRatio = unscraped.p99 > 0 ? scraped.intake.p99 / unscraped.p99 : 0;
        Row(QStringLiteral("Intake p99, 10 clients, /metrics scraped 10/s"),
            QStringLiteral("%1 ms (unscraped %2 ms, %3 scrapes)")
                .arg(scraped.intake.p99, 0, 'f', 1)
                .arg(unscraped.p99, 0, 'f', 1)
                .arg(scraped.scrapes),
            QStringLiteral("<= 1.10 x unscraped"),
            scrapedRatio <= 1.1 && scraped.failedScrapes == 0 && scraped.intake.failed == 0);
        Row(QStringLiteral("Store limit (alert transaction, fresh file)"),
            QStringLiteral("%1 transactions/s (%2 / %3)")
                .arg(limit, 0, 'f', 0)
                .arg(limitBefore, 0, 'f', 0)
                .arg(limitAfter, 0, 'f', 0));

        const auto micro = ReadMicro(options.value(QStringLiteral("micro")));
        // Results by the start of their name; Google Benchmark appends the run's settings.
        auto find = [&](const char* name) {
            for (auto it = micro.begin(); it != micro.end(); ++it)
                if (it.key() == QLatin1String(name) ||
                    it.key().startsWith(QLatin1String(name) + '/'))
                    return it.value();
            return MicroResult{};
        };
        auto ms = [&](const char* name) { return Milliseconds(find(name)); };
        auto rate = [&](const char* name) { return find(name).itemsPerSecond; };
        if (!micro.isEmpty()) {
            Row(QStringLiteral("Tick, 100,000 waiting, none overdue"),
                QStringLiteral("%1 ms").arg(ms("BM_Tick/0"), 0, 'f', 3), QStringLiteral("< 5 ms"),
                ms("BM_Tick/0") < 5);
            // Rows without a goal: a time in ms, or a rate in `unit`, to `digits` places.
            struct MicroRow {
                const char* what;
                const char* name;
                const char* unit;  // nullptr: milliseconds
                int digits;
            };
            static constexpr MicroRow kRows[] = {
                {"Tick, 100,000 waiting, 1% (1,000) overdue", "BM_Tick/100", nullptr, 1},
                {"Dispatcher selection, 100,000 queued, due", "BM_DispatchSelection/1", nullptr, 3},
                {"Dispatcher selection, 100,000 queued, none due", "BM_DispatchSelection/0",
                 nullptr, 3},
                {"Store limit (Google Benchmark)", "BM_AlertTransaction", "transactions/s", 0},
                {"PDU encode (SMS-SUBMIT of a stored text)", "BM_PduEncode", "messages/s", 0},
                {"Septet packing (text queued)", "BM_PackSeptets", "messages/s", 0},
                {"PDU decode (SMS-DELIVER and its text)", "BM_PduDecode", "messages/s", 0},
                {"Who is on call (schedule, 3 rules, 4 overrides)", "BM_OnCallTargetsAt",
                 "resolutions/s", 0},
                {"On-call timeline of 14 days", "BM_OnCallTimeline", nullptr, 3},
            };
            for (const MicroRow& r : kRows)
                Row(QLatin1String(r.what),
                    r.unit ? QStringLiteral("%1 %2")
                                 .arg(rate(r.name), 0, 'f', r.digits)
                                 .arg(QLatin1String(r.unit))
                           : QStringLiteral("%1 ms").arg(ms(r.name), 0, 'f', r.digits));
        }
        Row(QStringLiteral("Resident size idle"), QStringLiteral("%1 MB").arg(idleMb, 0, 'f', 1),
            QStringLiteral("< 40 MB"), idleMb < 40);
        Row(QStringLiteral("Resident size after %1 alerts").arg(round),
            QStringLiteral("%1 MB").arg(afterFirstMb, 0, 'f', 1));
        Row(QStringLiteral("  after the queue drained"),
            QStringLiteral("%1 MB").arg(drainedFirstMb, 0, 'f', 1));
        Row(QStringLiteral("  after %1 more alerts and a drain").arg(round),
            QStringLiteral("%1 MB (peak %2)")
                .arg(drainedSecondMb, 0, 'f', 1)
                .arg(afterSecondMb, 0, 'f', 1),
            QStringLiteral("no growth (< 1 MB)"), drainedSecondMb - drainedFirstMb < 1.0);
    }

    // Alert storms on slow disks: every commit waits `delay` ms, except in the storm.
    const double commitRate = slow.commitMs > 0 ? 1000 / slow.commitMs : 0;
    std::printf(
        "\nAlert storms on slow disks (commit delay %d ms; single commit %.1f ms, %.1f/s)\n",
        slow.delayMs, slow.commitMs, commitRate);
    TableHead();
    if (runSlowDisk) {
        Row(QStringLiteral("Commits per accepted alert, 10 clients"),
            QStringLiteral("%1 (%2 alerts)")
                .arg(slow.commitsPerAlert, 0, 'f', 3)
                .arg(slow.ten.answered),
            QStringLiteral("<= 0.2"), slow.commitsPerAlert <= 0.2 && slow.ten.failed == 0);
        const double intakeRatio = commitRate > 0 ? slow.ten.Rate() / commitRate : 0;
        Row(QStringLiteral("Intake 10 clients / single-commit rate"),
            QStringLiteral("%1 (%2 alerts/s; 1 client %3/s)")
                .arg(intakeRatio, 0, 'f', 2)
                .arg(slow.ten.Rate(), 0, 'f', 0)
                .arg(slow.one.Rate(), 0, 'f', 0),
            QStringLiteral(">= 2"), intakeRatio >= 2);
        Row(QStringLiteral("Intake p99, 10 clients, %1 ms commit delay").arg(slow.delayMs),
            QStringLiteral("%1 ms (p50 %2; 1 client p99 %3)")
                .arg(slow.ten.p99, 0, 'f', 1)
                .arg(slow.ten.p50, 0, 'f', 1)
                .arg(slow.one.p99, 0, 'f', 1),
            QStringLiteral("< 60 ms"), slow.ten.p99 < 60);
        Row(QStringLiteral("Commits in a tick escalating %1 levels").arg(slow.tickLevels),
            QString::number(slow.tickCommits), QStringLiteral("<= 10"),
            slow.tickCommits <= 10 && slow.tickLevels > 0);
        const double tickRatio = slow.commitMs > 0 ? slow.tickMs / slow.commitMs : 0;
        Row(QStringLiteral("That tick's time / single-commit time"),
            QStringLiteral("%1 (%2 ms)").arg(tickRatio, 0, 'f', 1).arg(slow.tickMs, 0, 'f', 0),
            QStringLiteral("<= 20"), tickRatio <= 20);
        Row(QStringLiteral("Request p99 while that tick runs"),
            QStringLiteral("%1 ms = %2 x commit (%3 req.)")
                .arg(slow.duringTick.p99, 0, 'f', 1)
                .arg(slow.commitMs > 0 ? slow.duringTick.p99 / slow.commitMs : 0, 0, 'f', 2)
                .arg(slow.duringTick.answered),
            QStringLiteral("< 2 x commit"),
            slow.duringTick.p99 < 2 * slow.commitMs && slow.duringTick.failed == 0);
        // The same ten clients without the tick, and how long the tick took among them.
        Row(QStringLiteral("  without the tick; the tick under that load"),
            QStringLiteral("p99 %1 ms = %2 x commit; %3 ms")
                .arg(slow.ten.p99, 0, 'f', 1)
                .arg(slow.commitMs > 0 ? slow.ten.p99 / slow.commitMs : 0, 0, 'f', 2)
                .arg(slow.loadedTickMs, 0, 'f', 0));
    }
    if (runStorm) {
        const bool stormWhole = storm.accepted == storm.sent && stormStored == storm.accepted;
        Row(QStringLiteral("Storm: %1 alerts, %2 clients, modem %3 ms")
                .arg(storm.sent)
                .arg(options.value(QStringLiteral("storm-clients")))
                .arg(modemSlow),
            QStringLiteral("%1 OK, %2 refused, %3 unanswered")
                .arg(storm.accepted)
                .arg(storm.refused)
                .arg(storm.unanswered),
            QStringLiteral("every one answered OK"), storm.accepted == storm.sent);
        Row(QStringLiteral("  stored / answered OK"),
            QStringLiteral("%1 / %2").arg(stormStored).arg(storm.accepted),
            QStringLiteral("none lost"), stormWhole);
        Row(QStringLiteral("  response p50 / p99 / max (disk itself)"),
            QStringLiteral("%1 / %2 / %3 ms")
                .arg(storm.p50, 0, 'f', 1)
                .arg(storm.p99, 0, 'f', 1)
                .arg(storm.max, 0, 'f', 1),
            QStringLiteral("p99 < 50 ms"), storm.p99 < 50);
        Row(QStringLiteral("  \"Server Busy\" retries; alerts/s"),
            QStringLiteral("%1; %2")
                .arg(storm.busyRetries)
                .arg(storm.sent / storm.seconds, 0, 'f', 0));
        Row(QStringLiteral("  resident size before / peak / drained"),
            QStringLiteral("%1 / %2 / %3 MB")
                .arg(beforeStormMb, 0, 'f', 1)
                .arg(afterStormMb, 0, 'f', 1)
                .arg(drainedStormMb, 0, 'f', 1),
            QStringLiteral("drained within 10%"), drainedStormMb <= beforeStormMb * 1.10);
    }
    return 0;
}
