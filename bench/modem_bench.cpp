// Throughput of pages through several modems: the real kestrins-nt with 1, 2 and 3 simulated
// modems (each answering a second after every command, so a send takes 2 s), and two servers
// of one modem each on one PostgreSQL database (when KESTRINS_TEST_PG names a server). Each
// run queues the same number of alerts per modem and times them from the first request to
// the last message out; the table gives SMS per minute and the ratio to one modem.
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
#include <memory>
#include <vector>

#include "child_process.h"
#include "http_get.h"
#include "pg_test_db.h"
#include "temp_home.h"

using namespace kestrins;
using namespace kestrins::test;

namespace {

QString g_server = QStringLiteral(KESTRINS_NT_BIN);
QString g_simulator = QStringLiteral(MODEMSIM_BIN);

[[noreturn]] void Fail(const QString& why) {
    std::fprintf(stderr, "kestrins-modem-bench: %s\n", qPrintable(why));
    std::exit(1);
}

// A simulator that notes when each SMS went out.
struct Modem {
    QProcess process;
    QByteArray partial;
    QString link;
    std::vector<qint64> sentAt;  // ms since the run's clock started
    const QElapsedTimer& clock;

    Modem(const QString& path, const QElapsedTimer& runClock) : link(path), clock(runClock) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            partial += process.readAllStandardOutput();
            for (qsizetype nl; (nl = partial.indexOf('\n')) >= 0;) {
                if (partial.startsWith("SMS ")) sentAt.push_back(clock.elapsed());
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
                                       "Handshake=NONE\r\nStatusPort=%4\r\n")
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

// Sends `alerts` alerts spread over the servers' listeners once every modem is ready and slow,
// waits for every SMS, and gives SMS per minute from the first to the last.
double Run(std::vector<std::unique_ptr<Server>>& servers, int alerts) {
    for (auto& server : servers)
        if (!server->Ready()) Fail(QStringLiteral("the modems did not become ready"));
    int modemCount = 0;
    for (auto& server : servers)
        for (auto& modem : server->modems) {
            modem->Control("reports off");
            modem->Control("slow 1000");
            modem->sentAt.clear();
            ++modemCount;
        }
    WaitUntil([] { return false; }, 500);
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
    if (!WaitUntil([&] { return sent() >= alerts; }, alerts * 6000 / modemCount + 30000))
        Fail(QStringLiteral("only %1 of %2 messages went out").arg(sent()).arg(alerts));
    const double minutes = double(*std::max_element(all.begin(), all.end()) - start) / 60000.0;
    return minutes > 0 ? double(all.size()) / minutes : 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("SMS per minute through 1, 2 and 3 simulated modems in one server, and "
                       "through two servers on one PostgreSQL database (KESTRINS_TEST_PG)."));
    options.addHelpOption();
    options.addOption({QStringLiteral("per-modem"),
                       QStringLiteral("Messages per modem in each run (default 12)."),
                       QStringLiteral("n"), QStringLiteral("12")});
    options.addOption({QStringLiteral("server"), QStringLiteral("The kestrins-nt binary."),
                       QStringLiteral("path"), g_server});
    options.addOption({QStringLiteral("simulator"), QStringLiteral("The kestrins-modemsim binary."),
                       QStringLiteral("path"), g_simulator});
    options.process(app);
    g_server = options.value(QStringLiteral("server"));
    g_simulator = options.value(QStringLiteral("simulator"));
    const int perModem = std::max(3, options.value(QStringLiteral("per-modem")).toInt());

    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<QString, double>> rows;
    std::vector<int> counts;
    for (int modems = 1; modems <= 3; ++modems) {
        std::fprintf(stderr, "%d modem%s in one server...\n", modems, modems > 1 ? "s" : "");
        auto home = std::make_unique<TempHome>();
        AddGroup(*home);
        std::vector<std::unique_ptr<Server>> servers;
        servers.push_back(std::make_unique<Server>(std::move(home), modems, clock));
        rows.emplace_back(QStringLiteral("%1 modem%2, one server (file)")
                              .arg(modems)
                              .arg(modems > 1 ? QStringLiteral("s") : QString()),
                          Run(servers, perModem * modems));
        counts.push_back(modems);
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
        rows.emplace_back(QStringLiteral("2 servers of 1 modem, one PostgreSQL database"),
                          Run(servers, perModem * 2));
        counts.push_back(2);
    }

    std::printf(
        "\nPages through several modems (every modem command answered after 1 s: 2 s "
        "per send)\n\n");
    std::printf("| Setup | SMS per minute | Ratio to one modem | Goal |\n|---|---|---|---|\n");
    const double one = rows.front().second;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double ratio = one > 0 ? rows[i].second / one : 0;
        const double goal = 0.9 * counts[i];
        if (i == 0)
            std::printf("| %s | %.1f | 1.00 | (the base) |\n", qPrintable(rows[i].first),
                        rows[i].second);
        else
            std::printf("| %s | %.1f | %.2f | >= %.1f: %s |\n", qPrintable(rows[i].first),
                        rows[i].second, ratio, goal, ratio >= goal ? "met" : "NOT met");
    }
    if (rows.size() < 4)
        std::printf(
            "\n(two servers: skipped, KESTRINS_TEST_PG is not set; eval \"$(scripts/"
            "pg-test-cluster.sh)\" sets it)\n");
    return 0;
}
