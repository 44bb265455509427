// kestrins-nt: the alert server.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSocketNotifier>
#include <cstdio>

#include "api_service.h"
#include "datastore.h"
#include "eventlog.h"
#include "home.h"
#include "inifile.h"
#include "server.h"
#include "service_error.h"
#include "status_token.h"
#include "systemd_notify.h"
#include "systemd_unit.h"

using namespace kestrins;

namespace {

int g_signalPipe[2] = {-1, -1};

// The signal's number goes through the pipe; the event loop acts on it.
void OnSignal(int signal) {
    const char c = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

const char* const kUsage =
    "Usage: kestrins-nt [-c FILE] [option]\n"
    "\n"
    "Without an option the alert server runs in the foreground, as the service manager\n"
    "starts it. Files are read from and written to the home directory: $KESTRINS_HOME,\n"
    "else the directory of this program.\n"
    "\n"
    "  -c FILE       read the configuration from FILE instead of kestrins.ini in the home\n"
    "                directory; the database and the journals stay in the home directory\n"
    "  -debug        run in the foreground and copy every event-log entry to stderr\n"
    "  -install [-user NAME]\n"
    "                install and enable the systemd service KestrinServer\n"
    "                (kestrinserver.service; with -c FILE the service reads FILE). It runs\n"
    "                as the owner of the home directory, or as NAME; never as root unless\n"
    "                asked for by name (-user root)\n"
    "  -uninstall    disable and remove the systemd service\n"
    "  -initdb       create a new, empty data.mdb in the home directory (or the tables in\n"
    "                the empty database that DataStore in kestrins.ini names)\n"
    "  -checkconfig  read kestrins.ini and the database as start-up would, show the\n"
    "                settings in effect and every problem, and exit 0 when start-up would\n"
    "                succeed, 1 otherwise; no server starts\n"
    "  -help         show this text (also -h, --help)\n"
    "  -version      show the version\n"
    "\n"
    "SIGTERM and SIGINT stop the server; SIGHUP (after the journals were rotated) is\n"
    "logged and the server carries on.\n";

void PrintLine(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
}

// A DataStore value without any password in it.
QString ShownAddress(const QString& address) {
    StoreOptions options;
    options.path = address;
    return ShownStorePath(options);
}

// What the settings open to others, which start-up allows but an administrator should know.
QStringList ExposureWarnings(const KestrinsIni& ini) {
    QStringList warnings;
    const QHostAddress status(ini.Value(QStringLiteral("StatusAddress")).trimmed());
    if (ini.Value(QStringLiteral("StatusPort")).trimmed().toInt() != 0 && !status.isNull() &&
        !status.isLoopback())
        warnings << QStringLiteral(
                        "StatusAddress=%1 is not a loopback address: /health and /metrics are "
                        "then open to the network, and /alerts and /queue are protected by the "
                        "token of %2 only, without TLS; keep the port behind a firewall or a "
                        "TLS terminator")
                        .arg(status.toString(), StatusTokenPath());
    if (const std::optional<QString> plain = kestrins::PlainApiWarning(
            ini.Value(QStringLiteral("ApiAddress")), ini.Value(QStringLiteral("ApiPort")),
            ini.Value(QStringLiteral("ApiCertificate"))))
        warnings << *plain;
    return warnings;
}

// -checkconfig: the settings start-up would use, what it would find, and whether it would
// succeed. Nothing is changed and no server starts.
int CheckConfig() {
    QStringList warnings;
    QStringList errors;
    PrintLine(QStringLiteral("home directory: ") + HomeDir());
    KestrinsIni ini;
    try {
        ini = ReadKestrinsIni();
    } catch (const ServiceError& e) {
        PrintLine(QStringLiteral("error: ") + e.LogText());
        PrintLine(QStringLiteral("start-up would fail"));
        return 1;
    }
    PrintLine(QStringLiteral("configuration file: ") + ini.Path());
    warnings << ini.Warnings();

    for (const IniKey& key : KestrinsIniKeys()) {
        const QString name = QLatin1String(key.name);
        const QString value = ini.Value(name);
        const QString origin = ini.IsSet(name) ? QString() : QStringLiteral(" (default)");
        if (key.secret)
            PrintLine(name +
                      (value.isEmpty() ? QStringLiteral(": not set") : QStringLiteral(": set")));
        else if (name == QLatin1String("DataStore"))
            PrintLine(name + QLatin1Char('=') + ShownAddress(value) + origin);
        else
            PrintLine(name + QLatin1Char('=') + value + origin);
        if (const auto invalid = InvalidSettingMessage(name, value)) errors << *invalid;
    }
    const auto valid = [&ini](const char* key) {
        return !InvalidSettingMessage(QLatin1String(key), ini.Value(QLatin1String(key)));
    };

    try {
        StoreOptions options = ConfiguredStoreOptions();
        const bool onServer = IsServerStore(options);
        if (!onServer && !QFileInfo::exists(options.path) &&
            QFileInfo::exists(HomePath(QStringLiteral("data-backup.mdb")))) {
            PrintLine(QStringLiteral("database: %1 (missing; start-up puts data-backup.mdb back "
                                     "in its place)")
                          .arg(options.path));
        } else {
            try {
                options.busyTimeoutMs = 2000;
                const auto store = DataStore::Open(options);
                PrintLine(QStringLiteral("database: %1 (opens, schema %2)")
                              .arg(store->Path())
                              .arg(store->SchemaVersion()));
                if (const std::optional<QString> differs = store->TimeDisagreement())
                    errors << *differs;
            } catch (const DataError& e) {
                PrintLine(
                    QStringLiteral("database: %1 (cannot be opened)").arg(ShownStorePath(options)));
                errors << QString::fromUtf8(e.what());
            }
        }
    } catch (const DataError& e) {
        errors << QString::fromUtf8(e.what());
    }

    // The listener and the modem line are tried the way the server opens them.
    KestrinServer probe;
    if (valid("AlertServerPort")) {
        const quint16 port = quint16(ini.Value(QStringLiteral("AlertServerPort")).toDouble());
        try {
            probe.StartListener(port);
            PrintLine(QStringLiteral("listening port: %1 (free)").arg(port));
        } catch (const ServiceError& e) {
            PrintLine(QStringLiteral("listening port: %1 (cannot listen)").arg(port));
            errors << e.LogText();
        }
    }
    if (valid("COMPort") && valid("Handshake")) {
        const QStringList devices = SettingValues(ini.Value(QStringLiteral("COMPort")));
        const QString handshakes = ini.Value(QStringLiteral("Handshake"));
        const QString mismatch =
            SettingListMismatch(QStringLiteral("Handshake"), handshakes, devices.size());
        if (!mismatch.isEmpty()) errors << mismatch;
        // A link that only opens and closes its line hears nothing.
        struct Deaf : ModemLinkOwner {
            bool ModemMessageReceived(ModemLink&, const DeliverMessage&, Reception) override {
                return true;
            }
            void ModemStateChanged(ModemLink&, short) override {}
            void ModemLineLost(ModemLink&) override {}
            void ModemLineBack(ModemLink&) override {}
            void ModemStatusReport(ModemLink&, const StatusReport&) override {}
        } deaf;
        ModemLink modem(deaf);
        for (qsizetype i = 0; i < devices.size() && mismatch.isEmpty(); ++i) {
            modem.Configure(devices[i],
                            QString::number(HandshakeMode(SettingValueFor(handshakes, i))));
            try {
                modem.OpenSerialPort();
                modem.CloseSerialPort();
                PrintLine(QStringLiteral("modem device: %1 (exists, can be opened)")
                              .arg(modem.DeviceName()));
            } catch (const ServiceError& e) {
                // Not needed to start: the server waits for the modem.
                PrintLine(QStringLiteral("modem device: %1 (cannot be opened now)")
                              .arg(modem.DeviceName()));
                warnings << e.Description() + QStringLiteral(
                                                  "; the server starts without the modem and opens "
                                                  "it once it can");
            }
        }
    }
    if (valid("COMPort") && valid("SimPin")) {
        const QString mismatch =
            SettingListMismatch(QStringLiteral("SimPin"), ini.Value(QStringLiteral("SimPin")),
                                SettingValues(ini.Value(QStringLiteral("COMPort"))).size());
        if (!mismatch.isEmpty()) errors << mismatch;
    }
    if (valid("COMPort") && valid("CallModems")) {
        const QString mismatch = CallModemsMismatch(ini.Value(QStringLiteral("CallModems")),
                                                    ini.Value(QStringLiteral("COMPort")));
        if (!mismatch.isEmpty()) errors << mismatch;
    }
    // A counter tells whoever saw one page every later code; any phone may then guess it.
    if (valid("AckCodes") && ini.Value(QStringLiteral("AckFromAnySender")) == QLatin1String("1") &&
        SequentialAckCodes(ini.Value(QStringLiteral("AckCodes"))))
        warnings << QStringLiteral(
            "AckFromAnySender=1 with AckCodes=sequence: any phone that knows one code can "
            "acknowledge the next alerts with the codes that follow it");

    // E-mail: the relay and the mode in effect (the password shows above as set or not set).
    const QString smtpUrl = ini.Value(QStringLiteral("SmtpUrl")).trimmed();
    if (valid("SmtpUrl") && valid("SmtpStartTls") && !smtpUrl.isEmpty())
        PrintLine(QStringLiteral("e-mail relay: %1 (STARTTLS %2)")
                      .arg(smtpUrl, SmtpStartTlsName(EffectiveSmtpStartTls(
                                        smtpUrl, ini.Value(QStringLiteral("SmtpStartTls"))))));
    if (const auto problem = SmtpSettingsProblem(smtpUrl, ini.Value(QStringLiteral("SmtpFrom"))))
        errors << *problem;

    warnings << ExposureWarnings(ini);

    for (const QString& w : warnings) PrintLine(QStringLiteral("warning: ") + w);
    // One line each: a database server's message may run over several.
    for (const QString& e : errors) PrintLine(QStringLiteral("error: ") + e.simplified());
    PrintLine(errors.isEmpty() ? QStringLiteral("start-up would succeed")
                               : QStringLiteral("start-up would fail"));
    return errors.isEmpty() ? 0 : 1;
}

int InitDatabase() {
    // data.mdb, or the empty database on a server that DataStore in kestrins.ini names.
    StoreOptions options;
    try {
        options = ConfiguredStoreOptions();
    } catch (const DataError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const QString path = options.path;
    if (!IsServerStore(options) && QFileInfo::exists(path)) {
        std::fprintf(stderr, "%s already exists; it was left as it is\n", qPrintable(path));
        return 1;
    }
    QString created = path;
    try {
        options.create = true;
        created = DataStore::Open(options)->Path();
    } catch (const DataError& e) {
        std::fprintf(stderr, "Cannot create %s: %s\n",
                     IsServerStore(options) ? "the tables" : qPrintable(path), e.what());
        return 1;
    }
    std::printf("Created %s\n", qPrintable(created));
    // The status endpoint's token, kept when there is one.
    const StatusToken token = EnsureStatusToken(StatusTokenPath());
    if (!token.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(token.error));
        return 1;
    }
    if (token.created) std::printf("Created %s\n", qPrintable(StatusTokenPath()));
    return 0;
}

int RunService(QCoreApplication& app, bool debug) {
    SetEventLogEcho(debug);
    // SIGTERM and SIGINT are the stop event, SIGHUP asks for the journals to be reopened
    // (logrotate sends it); they reach the event loop through a pipe.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    KestrinServer server;
    // Under systemd: readiness, the watchdog and the stop are reported. The pings come from
    // the main loop, so a main thread that stops turning stops them; any modem whose one
    // command has waited longer than the watchdog's time-out counts as stuck too.
    const SystemdNotifier notifier;
    const WatchdogPinger watchdog(notifier, [&server, &notifier] {
        return server.ChannelSet().LongestWait() < notifier.WatchdogTimeout();
    });
    // A stop that arrives while start-up waits (the monitor check lets events run, before
    // the listener opens) is carried out once start-up has finished.
    bool running = false;
    bool stopRequested = false;
    QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
        char c = 0;
        if (::read(g_signalPipe[0], &c, 1) != 1) return;
        if (c == SIGHUP) {
            // The journals are opened for each line, so a rotated file is never written
            // after its rename; nothing else is held open.
            LogEvent(LogLevel::Notice, QStringLiteral("SIGHUP: reopening journals"));
            return;
        }
        stopRequested = true;
        if (!running) return;
        notifier.Send("STOPPING=1");
        server.NTService1_Stop();
        app.quit();
    });
    if (!server.NTService1_Start()) {
        server.NTService1_Stop();
        return 1;
    }
    int status = 0;
    if (stopRequested) {
        notifier.Send("STOPPING=1");
        server.NTService1_Stop();
    } else {
        notifier.Send("READY=1");
        running = true;
        status = app.exec();
    }
    // The stop has run to its end: the tick that was waiting has returned and the database
    // is released.
    LogEvent(LogLevel::Notice, QStringLiteral("Shut-down complete"));
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrins-nt"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRINS_VERSION));

    QStringList args = app.arguments();
    args.removeFirst();
    // -c FILE, before or after the option, names the configuration file.
    if (const qsizetype at = args.indexOf(QStringLiteral("-c")); at >= 0) {
        if (at + 1 >= args.size() || args.at(at + 1).isEmpty()) {
            std::fprintf(stderr,
                         "-c needs the name of the configuration file "
                         "(kestrins-nt -help lists the options)\n");
            return 2;
        }
        SetConfigFilePath(args.at(at + 1));
        args.remove(at, 2);
    }
    // -user NAME, with -install, names the user the service runs as.
    QString serviceUser;
    if (const qsizetype at = args.indexOf(QStringLiteral("-user")); at >= 0) {
        if (at + 1 >= args.size() || args.at(at + 1).isEmpty() ||
            args.at(at + 1).startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr,
                         "-user needs the name of the user the service runs as "
                         "(kestrins-nt -help lists the options)\n");
            return 2;
        }
        serviceUser = args.at(at + 1);
        args.remove(at, 2);
        if (args != QStringList{QStringLiteral("-install")}) {
            std::fprintf(stderr,
                         "-user goes with -install (kestrins-nt -help lists the options)\n");
            return 2;
        }
    }
    // The rest of the argument text is compared exactly, case significant.
    const QString option = args.join(QLatin1Char(' '));

    if (option == QLatin1String("-install")) {
        const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        const auto error = InstallService(
            exe, HomeDir(), ConfigFileNamed() ? ConfigFilePath() : QString(), serviceUser);
        if (!error) return 0;
        std::fprintf(stderr, "%s failed to install: %s\n", kServiceName, qPrintable(*error));
        return 1;
    }
    if (option == QLatin1String("-uninstall")) {
        const auto error = UninstallService();
        if (!error) return 0;
        std::fprintf(stderr, "%s failed to uninstall: %s\n", kServiceName, qPrintable(*error));
        return 1;
    }
    if (option == QLatin1String("-initdb")) return InitDatabase();
    if (option == QLatin1String("-checkconfig")) return CheckConfig();
    if (option == QLatin1String("-help") || option == QLatin1String("-h") ||
        option == QLatin1String("--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (option == QLatin1String("-version")) {
        std::printf("kestrins-nt %s\n", KESTRINS_VERSION);
        return 0;
    }
    if (option == QLatin1String("-debug")) return RunService(app, true);
    if (option.isEmpty()) return RunService(app, false);
    std::fprintf(stderr, "Invalid command option: %s (kestrins-nt -help lists the options)\n",
                 option.toUtf8().constData());
    return 2;
}
