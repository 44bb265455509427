// Throughput of pages through several modems: the real kestrins-nt with 1, 2 and 3 simulated
// modems, each answering every command after --delay ms, and two servers of one modem each on
// one PostgreSQL database (when KESTRINS_TEST_PG names a server). Each run queues the same
// number of single-part alerts per modem and times them from the first request to the final
// answer of the last send. The first table sets the rate against the limit the modems allow
// (a send is two round trips: AT+CMGS=<length>, then the PDU); the second gives the commands
// the modems received per SMS while the pages went out, by name, so that any command besides
// AT+CMGS and its PDU shows.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "child_process.h"
#include "loopback_client.h"
#include "pg_test_db.h"
#include "temp_home.h"

using namespace kestrins;
using namespace kestrins::test;

namespace {

QString g_server = QStringLiteral(KESTRINS_NT_BIN);
QString g_simulator = QStringLiteral(MODEMSIM_BIN);

constexpr int kRoundTripsPerSend = 2;     // AT+CMGS=<length>, then the PDU and its Ctrl-Z
constexpr int kMaxDelayMs = 3600 * 1000;  // what the simulator's "slow" takes
constexpr double kGoal = 0.95;            // of the limit

[[noreturn]] void Fail(const QString& why) {
    std::fprintf(stderr, "kestrins-modem-bench: %s\n", qPrintable(why));
    std::exit(1);
}

// Commands by the name the simulator counts them under ("AT+CMGS", "PDU", ...).
using CommandCounts = std::map<QString, int>;

// A simulator that notes when each SMS went out, and counts the commands it received.
struct Modem {
    QProcess process;
    QByteArray partial;
    QString link;
    std::vector<qint64> sentAt;       // ms since the run's clock started
    std::optional<QByteArray> stats;  // the last "STATS ..." line
    const QElapsedTimer& clock;

    Modem(const QString& path, const QElapsedTimer& runClock) : link(path), clock(runClock) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            partial += process.readAllStandardOutput();
            for (qsizetype nl; (nl = partial.indexOf('\n')) >= 0;) {
                if (partial.startsWith("SMS ")) sentAt.push_back(clock.elapsed());
                if (partial.startsWith("STATS")) stats = partial.left(nl).trimmed();
                partial.remove(0, nl + 1);
            }
        });
        process.start(g_simulator, {QStringLiteral("--link"), link, QStringLiteral("--quiet")});
        if (!WaitUntil([&] { return QFileInfo::exists(link); }, 10000))
            Fail(QStringLiteral("the simulator made no line at ") + link);
    }
    ~Modem() {
        process.terminate();
        process.waitForFinished(5000);
    }
    qint64 Elapsed() const { return clock.elapsed(); }
    void Control(const QByteArray& line) {
        process.write(line + '\n');
        process.waitForBytesWritten(2000);
    }
    // The commands received since the last "stats reset".
    CommandCounts Commands() {
        stats.reset();
        Control("stats");
        if (!WaitUntil([&] { return stats.has_value(); }, 10000))
            Fail(QStringLiteral("the simulator at %1 did not answer \"stats\"").arg(link));
        const QList<QByteArray> words = stats->split(' ');
        CommandCounts counts;
        for (qsizetype i = 1; i + 1 < words.size(); i += 2)
            counts[QString::fromLatin1(words[i])] += words[i + 1].toInt();
        return counts;
    }
};

// One kestrins-nt in a home of its own, with `modems` simulators.
struct Server {
    std::unique_ptr<TempHome> home;
    std::vector<std::unique_ptr<Modem>> modems;
    QProcess process;
    quint16 port = FreePort();
    quint16 statusPort = FreePort();

    Server(std::unique_ptr<TempHome> h, int modemCount, const QElapsedTimer& clock)
        : home(std::move(h)) {
        QStringList links;
        for (int i = 0; i < modemCount; ++i) {
            modems.push_back(
                std::make_unique<Modem>(home->File(QStringLiteral("modem%1").arg(i)), clock));
            links << modems.back()->link;
        }
        home->WriteFile(QStringLiteral("kestrins.ini"),
                        QStringLiteral("AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=%3\r\n"
                                       "Handshake=NONE\r\nStatusPort=%4\r\nApiPort=0\r\n")
                                .arg(FreePort())
                                .arg(port)
                                .arg(links.join(QLatin1Char(',')))
                                .arg(statusPort)
                                .toUtf8() +
                            home->StoreIni());
        process.setProcessEnvironment(HomeEnvironment(home->Path()));
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(g_server, {QStringLiteral("-debug")});
        if (!process.waitForStarted(5000)) Fail(QStringLiteral("kestrins-nt did not start"));
    }
    ~Server() {
        process.terminate();
        process.waitForFinished(10000);
    }
    // Every modem ready, as /health says.
    bool Ready() {
        return WaitUntil(
            [&] {
                const QJsonArray list = QJsonDocument::fromJson(HttpGet(statusPort, "/health").body)
                                            .object()
                                            .value(QLatin1String("modems"))
                                            .toArray();
                if (list.size() != qsizetype(modems.size())) return false;
                for (const QJsonValue& m : list)
                    if (!m.toObject().value(QLatin1String("ready")).toBool()) return false;
                return true;
            },
            60000);
    }
};

void AddGroup(const TempHome& home) {
    auto db = home.Open();
    db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('OPS')"));
    db->ExecuteSql(QStringLiteral(
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('OPS',1,'+447700900123')"));
}

struct RunResult {
    double perMinute = 0;
    int sent = 0;            // single-part SMS, one per alert
    CommandCounts commands;  // what every modem received from the first request to the last SMS
};

// Sends `alerts` alerts spread over the servers' listeners once every modem is ready and
// answers after `delayMs`, and waits for every SMS. The rate runs from the first request to
// the final answer of the last send, which the simulator gives `delayMs` after its PDU.
RunResult Run(std::vector<std::unique_ptr<Server>>& servers, int alerts, int delayMs) {
    for (auto& server : servers)
        if (!server->Ready()) Fail(QStringLiteral("the modems did not become ready"));
    int modemCount = 0;
    for (auto& server : servers)
        for (auto& modem : server->modems) {
            modem->Control("reports off");
            modem->Control("slow " + QByteArray::number(delayMs));
            ++modemCount;
        }
    WaitUntil([] { return false; }, 500);
    for (auto& server : servers)
        for (auto& modem : server->modems) {
            modem->sentAt.clear();
            modem->Control("stats reset");
        }
    const qint64 start = servers.front()->modems.front()->Elapsed();
    for (int i = 0; i < alerts; ++i) {
        const QByteArray request =
            "<Request><Command>Alert</Command><Group>OPS</Group><Message>Page " +
            QByteArray::number(i) + "</Message></Request>";
        if (!Exchange(servers[std::size_t(i) % servers.size()]->port, request)
                 .contains("<Code>0</Code>"))
            Fail(QStringLiteral("alert %1 was not accepted").arg(i));
    }
    std::vector<qint64> all;
    const auto sent = [&] {
        all.clear();
        for (auto& server : servers)
            for (auto& modem : server->modems)
                all.insert(all.end(), modem->sentAt.begin(), modem->sentAt.end());
        return int(all.size());
    };
    // Three times the send's round trips, and a second more for each, before giving up.
    const int perSend = 3 * kRoundTripsPerSend * delayMs + 1000;
    if (!WaitUntil([&] { return sent() >= alerts; }, alerts * perSend / modemCount + 30000))
        Fail(QStringLiteral("only %1 of %2 messages went out").arg(sent()).arg(alerts));
    RunResult result;
    result.sent = int(all.size());
    for (auto& server : servers)
        for (auto& modem : server->modems)
            for (const auto& [name, count] : modem->Commands()) result.commands[name] += count;
    const double minutes =
        double(*std::max_element(all.begin(), all.end()) + delayMs - start) / 60000.0;
    result.perMinute = minutes > 0 ? double(result.sent) / minutes : 0;
    return result;
}

// How soon a page leaves an idle modem: alerts one at a time to one server whose modem answers
// at once, each timed from its OK to the simulator's SMS line (which comes after the send's two
// round trips, so it bounds the moment the send began). Milliseconds, in order.
std::vector<qint64> FirstPageLatencies(Server& server, int alerts) {
    if (!server.Ready()) Fail(QStringLiteral("the modem did not become ready"));
    Modem& modem = *server.modems.front();
    modem.Control("reports off");
    modem.Control("slow 0");
    // A command sent before "slow 0" took effect is still answered a second late: the modem is
    // idle once that answer is out.
    WaitUntil([] { return false; }, 1500);
    std::vector<qint64> latencies;
    for (int i = 0; i < alerts; ++i) {
        // Idle again: no send in progress, nothing queued.
        WaitUntil([] { return false; }, 300);
        const std::size_t before = modem.sentAt.size();
        const QByteArray request =
            "<Request><Command>Alert</Command><Group>OPS</Group><Message>First " +
            QByteArray::number(i) + "</Message></Request>";
        if (!Exchange(server.port, request).contains("<Code>0</Code>"))
            Fail(QStringLiteral("alert %1 was not accepted").arg(i));
        const qint64 answered = modem.Elapsed();
        if (!WaitUntil([&] { return modem.sentAt.size() > before; }, 10000))
            Fail(QStringLiteral("the page of alert %1 did not go out").arg(i));
        latencies.push_back(modem.sentAt.back() - answered);
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

// What one modem can carry in a minute when every answer takes `delayMs`; 0 without a delay.
double LimitPerModem(int delayMs) {
    return delayMs > 0 ? 60000.0 / (kRoundTripsPerSend * delayMs) : 0;
}

// "AT+CMGS 1.00, PDU 1.00, AT 0.10": commands per SMS, the most frequent first.
QString PerSms(const CommandCounts& counts, int sent) {
    std::vector<std::pair<QString, int>> list(counts.begin(), counts.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    QStringList parts;
    for (const auto& [name, count] : list)
        parts << QStringLiteral("%1 %2").arg(name).arg(double(count) / sent, 0, 'f', 2);
    return parts.join(QLatin1String(", "));
}

// A table in the benchmarks' style: a blank line, the head, its rule, then the rows; each
// column as wide as its widest cell.
void PrintTable(const QStringList& head, const std::vector<QStringList>& rows) {
    std::vector<qsizetype> widths;
    for (const QString& cell : head) widths.push_back(cell.size());
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size() && i < qsizetype(widths.size()); ++i)
            widths[std::size_t(i)] = std::max(widths[std::size_t(i)], row[i].size());
    const auto line = [&](const QStringList& cells) {
        QString text = QStringLiteral("|");
        for (std::size_t i = 0; i < widths.size(); ++i)
            text += QLatin1Char(' ') + cells.value(qsizetype(i)).leftJustified(widths[i]) +
                    QStringLiteral(" |");
        std::printf("%s\n", qPrintable(text));
    };
    std::printf("\n");
    line(head);
    QString rule = QStringLiteral("|");
    for (const qsizetype width : widths) rule += QString(width + 2, QLatin1Char('-')) + '|';
    std::printf("%s\n", qPrintable(rule));
    for (const QStringList& row : rows) line(row);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("SMS per minute through 1, 2 and 3 simulated modems in one server, and "
                       "through two servers on one PostgreSQL database (KESTRINS_TEST_PG), "
                       "against the limit the modems' answer delay allows; and the modem "
                       "commands per SMS, by name."));
    options.addHelpOption();
    options.addOption({QStringLiteral("per-modem"),
                       QStringLiteral("Messages per modem in each run (default 12)."),
                       QStringLiteral("n"), QStringLiteral("12")});
    options.addOption({QStringLiteral("delay"),
                       QStringLiteral("Milliseconds every modem waits before each answer "
                                      "(default 1000; 0 answers at once)."),
                       QStringLiteral("ms"), QStringLiteral("1000")});
    options.addOption({QStringLiteral("server"), QStringLiteral("The kestrins-nt binary."),
                       QStringLiteral("path"), g_server});
    options.addOption({QStringLiteral("simulator"), QStringLiteral("The kestrins-modemsim binary."),
                       QStringLiteral("path"), g_simulator});
    options.process(app);
    g_server = options.value(QStringLiteral("server"));
    g_simulator = options.value(QStringLiteral("simulator"));
    const int perModem = std::max(3, options.value(QStringLiteral("per-modem")).toInt());
    bool delayOk = false;
    const int delayMs = options.value(QStringLiteral("delay")).toInt(&delayOk);
    if (!delayOk || delayMs < 0 || delayMs > kMaxDelayMs)
        Fail(QStringLiteral("--delay needs milliseconds from 0 to %1").arg(kMaxDelayMs));

    QElapsedTimer clock;
    clock.start();
    struct Row {
        QString setup;
        int modems;
        RunResult result;
    };
    std::vector<Row> rows;
    std::vector<qint64> latencies;
    for (int modems = 1; modems <= 3; ++modems) {
        std::fprintf(stderr, "%d modem%s in one server...\n", modems, modems > 1 ? "s" : "");
        auto home = std::make_unique<TempHome>();
        AddGroup(*home);
        std::vector<std::unique_ptr<Server>> servers;
        servers.push_back(std::make_unique<Server>(std::move(home), modems, clock));
        rows.push_back({QStringLiteral("%1 modem%2, one server (file)")
                            .arg(modems)
                            .arg(modems > 1 ? QStringLiteral("s") : QString()),
                        modems, Run(servers, perModem * modems, delayMs)});
        if (modems == 1) latencies = FirstPageLatencies(*servers.front(), 20);
    }
    std::unique_ptr<ScratchDatabase> database;
    if (const auto pg = TestServer()) {
        std::fprintf(stderr, "two servers of one modem each on PostgreSQL...\n");
        database = std::make_unique<ScratchDatabase>(*pg);
        auto first = std::make_unique<TempHome>(database->Options());
        auto second = std::make_unique<TempHome>(*first, TempHome::SameDatabase{});
        AddGroup(*first);
        std::vector<std::unique_ptr<Server>> servers;
        servers.push_back(std::make_unique<Server>(std::move(first), 1, clock));
        servers.push_back(std::make_unique<Server>(std::move(second), 1, clock));
        rows.push_back({QStringLiteral("2 servers of 1 modem, one PostgreSQL database"), 2,
                        Run(servers, perModem * 2, delayMs)});
    }

    if (delayMs > 0)
        std::printf(
            "\nPages through several modems (every modem command answered after %d ms: "
            "%d round trips, %d ms, per send)\n",
            delayMs, kRoundTripsPerSend, kRoundTripsPerSend * delayMs);
    else
        std::printf("\nPages through several modems (every modem command answered at once)\n");
    std::vector<QStringList> rates;
    std::vector<QStringList> commands;
    for (const Row& row : rows) {
        const double limit = LimitPerModem(delayMs) * row.modems;
        QStringList cells{row.setup, QString::number(row.result.perMinute, 'f', 1)};
        if (limit > 0) {
            const double ratio = row.result.perMinute / limit;
            cells << QString::number(limit, 'f', 1) << QString::number(ratio, 'f', 2)
                  << QStringLiteral(">= %1").arg(kGoal, 0, 'f', 2)
                  << (ratio >= kGoal ? QStringLiteral("yes") : QStringLiteral("NO"));
        } else {
            cells << QStringLiteral("-");
        }
        rates.push_back(cells);
        int total = 0;
        for (const auto& [name, count] : row.result.commands) total += count;
        commands.push_back({row.setup, QString::number(double(total) / row.result.sent, 'f', 2),
                            PerSms(row.result.commands, row.result.sent)});
    }
    PrintTable({QStringLiteral("Setup"), QStringLiteral("SMS per minute"), QStringLiteral("Limit"),
                QStringLiteral("Ratio"), QStringLiteral("Goal"), QStringLiteral("Met")},
               rates);
    std::printf(
        "\nCommands the modems received per single-part SMS, from the first request to the "
        "last SMS\n");
    PrintTable(
        {QStringLiteral("Setup"), QStringLiteral("Commands per SMS"), QStringLiteral("By command")},
        commands);
    const auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, std::size_t(p * double(latencies.size())))];
    };
    std::printf(
        "\nFirst page of an idle modem (one modem answering at once, %d alerts one at a time), "
        "from the alert's OK to the SMS at the modem\n",
        int(latencies.size()));
    PrintTable({QStringLiteral("Median"), QStringLiteral("90th percentile"),
                QStringLiteral("Slowest"), QStringLiteral("Goal"), QStringLiteral("Met")},
               {{QStringLiteral("%1 ms").arg(percentile(0.5)),
                 QStringLiteral("%1 ms").arg(percentile(0.9)),
                 QStringLiteral("%1 ms").arg(latencies.back()), QStringLiteral("< 100 ms"),
                 latencies.back() < 100 ? QStringLiteral("yes") : QStringLiteral("NO")}});
    if (rows.size() < 4)
        std::printf(
            "\n(two servers: skipped, KESTRINS_TEST_PG is not set; eval \"$(scripts/"
            "pg-test-cluster.sh)\" sets it)\n");
    return 0;
}
