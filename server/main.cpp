// kestrins-nt: the alert server.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cstdio>

#include "datastore.h"
#include "eventlog.h"
#include "home.h"
#include "server.h"
#include "systemd_unit.h"

using namespace kestrins;

namespace {

// Turns the single command-line option into one action: installing or removing the service,
// creating the store, printing text, or running the alert server in the foreground. Failures are
// printed to stderr and end in a non-zero exit code. In the running server a stop signal travels
// from the handler through this descriptor pair to a socket notifier, which stops the server and
// ends the event loop. The pair must exist before the handlers are installed, and end 1 is written
// while end 0 is read.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so the
// real work is left to the notifier in RunService.
void OnStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

const char* const kUsage =
    "Usage: kestrins-nt [option]\n"
    "\n"
    "Without an option the alert server runs in the foreground, as the service manager\n"
    "starts it. Files are read from and written to the home directory: $KESTRINS_HOME,\n"
    "else the directory of this program.\n"
    "\n"
    "  -debug      run in the foreground and copy every event-log entry to stderr\n"
    "  -install    install and enable the systemd service KestrinServer\n"
    "  -uninstall  disable and remove the systemd service\n"
    "  -initdb     create a new, empty data.mdb in the home directory (or the tables in\n"
    "              the empty database that DataStore in kestrins.ini names)\n"
    "  -help       show this text\n"
    "  -version    show the version\n";

int InitDatabase() {
    // data.mdb, or the empty database on a server that DataStore in kestrins.ini names.
    StoreOptions options;
    try {
        options = ConfiguredStoreOptions();
    } catch (const DataStoreError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const QString path = options.path;
    // The file test applies only to a file store; for a server store any refusal has to come from
    // DataStore::Open.
    if (!IsServerStore(options) && QFileInfo::exists(path)) {
        std::fprintf(stderr, "%s already exists; it was left as it is\n", qPrintable(path));
        return 1;
    }
    QString created = path;
    try {
        options.create = true;
        created = DataStore::Open(options)->Path();
    } catch (const DataStoreError& e) {
        std::fprintf(stderr, "Cannot create %s: %s\n",
                     IsServerStore(options) ? "the tables" : qPrintable(path), e.what());
        return 1;
    }
    std::printf("Created %s\n", qPrintable(created));
    return 0;
}

int RunService(QCoreApplication& app, bool debug) {
    SetEventLogEcho(debug);
    // SIGTERM and SIGINT are the stop event; they reach the event loop through a pipe.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    KestrinServer server;
    // A stop that arrives while start-up waits (the monitor check lets events run) is
    // carried out once start-up has finished.
    bool running = false;
    bool stopRequested = false;
    // Declared after server, so it is destroyed first and its lambda cannot run on a destroyed
    // server.
    QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        // The byte must be taken out, or the notifier would fire again at once.
        [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &c, 1);
        stopRequested = true;
        // quit() has no effect before exec() runs, so an early stop is only remembered here.
        // Example: SIGTERM during start-up sets stopRequested, and once NTService1_Start returns
        // true the check below stops the server and returns 0.
        if (!running) return;
        server.NTService1_Stop();
        app.quit();
    });
    if (!server.NTService1_Start()) {
        // A failed start is also followed by a stop, and the exit code is 1.
        server.NTService1_Stop();
        return 1;
    }
    if (stopRequested) {
        server.NTService1_Stop();
        return 0;
    }
    running = true;
    return app.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrins-nt"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRINS_VERSION));

    // The whole argument text is compared exactly, case significant.
    QStringList args = app.arguments();
    args.removeFirst();
    // Joining makes extra arguments spoil the match: "-debug x" equals no option and ends in exit
    // code 2.
    const QString option = args.join(QLatin1Char(' '));

    if (option == QLatin1String("-install")) {
        // The link gives the absolute path of the running program, however it was started.
        const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        const QString error = InstallService(exe, HomeDir());
        if (error.isEmpty()) return 0;
        std::fprintf(stderr, "%s failed to install: %s\n", kServiceName, qPrintable(error));
        return 1;
    }
    if (option == QLatin1String("-uninstall")) {
        const QString error = UninstallService();
        if (error.isEmpty()) return 0;
        std::fprintf(stderr, "%s failed to uninstall: %s\n", kServiceName, qPrintable(error));
        return 1;
    }
    if (option == QLatin1String("-initdb")) return InitDatabase();
    if (option == QLatin1String("-help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (option == QLatin1String("-version")) {
        std::printf("kestrins-nt %s\n", KESTRINS_VERSION);
        return 0;
    }
    if (option == QLatin1String("-debug")) return RunService(app, true);
    if (option.isEmpty()) return RunService(app, false);
    std::fprintf(stderr, "Invalid command option\n");
    return 2;
}
