// kestrins-modemsim: a GSM modem on a pseudo-terminal, for trying the alert server without a
// modem and for the tests that drive the real server.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <cstdio>

#include "simulator.h"

using namespace kestrins;

namespace {

// The handler writes to end 1 and a notifier in main watches end 0. The pair is global because a
// signal handler receives nothing but the signal number; both ends stay -1 until socketpair
// succeeds.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. Stopping
// the event loop is therefore left to the notifier on the other end. The byte's value carries no
// meaning.
void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// Control lines from one file descriptor (stdin, or the control FIFO), cut at line ends.
class ControlReader : public QObject {
  public:
    // The reader borrows both the descriptor and the simulator: it never closes `fd`, and `sim`
    // must outlive it.
    ControlReader(int fd, ModemSimulator& sim, QObject* parent)
        : QObject(parent), m_fd(fd), m_sim(sim), m_notifier(fd, QSocketNotifier::Read) {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { Read(); });
    }

  private:
    // Takes at most one read per activation, so a descriptor in blocking mode is not waited on.
    // Input beyond 4096 bytes leaves it readable and brings another activation.
    void Read() {
        char buffer[4096];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // A descriptor at end of input stays readable, so a notifier left enabled would fire
            // without pause.
            m_notifier.setEnabled(false);  // end of input: the simulator keeps running
            return;
        }
        // EAGAIN or EINTR only means nothing was read this time; the notifier stays enabled for
        // the next attempt.
        if (n < 0) return;
        // Bytes collect here until their line end arrives: after "abc\nde", "abc" is handled and
        // "de" waits for the next read. Decoding whole lines only also keeps a UTF-8 character
        // split between two reads intact.
        m_pending.append(buffer, n);
        for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(m_pending.left(end)).remove(QLatin1Char('\r'));
            // The line leaves the buffer before it is carried out, so a return from the loop below
            // cannot make it run twice.
            m_pending.remove(0, end + 1);
            // False from Control stops the loop at once; lines that came in the same read stay in
            // m_pending.
            if (!m_sim.Control(line)) return;
        }
    }

    int m_fd;
    ModemSimulator& m_sim;
    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrins-modemsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Plays a GSM modem in PDU mode on a pseudo-terminal. Point COMPort in kestrins.ini at\n"
            "the device it prints (or at --link). Every AT command received is shown as\n"
            "\"CMD <command>\", every SMS sent as \"SMS <number> <text>\", every call as\n"
            "\"CALL <number> <outcome> <seconds>\" when it ends.\n"
            "\n"
            "Control lines (on stdin or through --control):\n") +
        ModemSimulator::ControlHelp());
    parser.addHelpOption();
    const QCommandLineOption link(QStringLiteral("link"),
                                  QStringLiteral("Make <path> a symlink to the device."),
                                  QStringLiteral("path"));
    const QCommandLineOption control(
        QStringLiteral("control"),
        QStringLiteral("Create the FIFO <path> and read control lines from it as well."),
        QStringLiteral("path"));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Answer nothing."));
    const QCommandLineOption error(QStringLiteral("error"),
                                   QStringLiteral("Answer ERROR to every command."));
    const QCommandLineOption textMode(QStringLiteral("text-mode"),
                                      QStringLiteral("Start in text mode (+CMGF: 1)."));
    const QCommandLineOption siemens(QStringLiteral("siemens"),
                                     QStringLiteral("Report the manufacturer SIEMENS."));
    const QCommandLineOption factory(
        QStringLiteral("factory"),
        QStringLiteral("Start with the maker's settings (+CSMS: 0, +CNMI: 2,1,0,0,0), as a modem "
                       "out of its box, not those this server stored."));
    const QCommandLineOption slow(QStringLiteral("slow"),
                                  QStringLiteral("Wait <ms> milliseconds before each answer."),
                                  QStringLiteral("ms"));
    const QCommandLineOption number(
        QStringLiteral("number"),
        QStringLiteral("Sender of typed replies (default +447700900123)."),
        QStringLiteral("number"));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Show the SMS received, not every AT command."));
    const QCommandLineOption pin(QStringLiteral("pin"),
                                 QStringLiteral("The SIM is locked and asks for this PIN."),
                                 QStringLiteral("pin"));
    const QCommandLineOption creg(
        QStringLiteral("creg"),
        QStringLiteral("Registration at start: 1 home (default), 5 roaming, 2 searching, "
                       "3 denied, 0 not registered."),
        QStringLiteral("stat"));
    const QCommandLineOption csq(QStringLiteral("csq"),
                                 QStringLiteral("Signal at start: 0 to 31 (default 20), 99 none."),
                                 QStringLiteral("rssi"));
    const QCommandLineOption reportDelay(
        QStringLiteral("report-delay"),
        QStringLiteral("Milliseconds from a send to its status report (default 1000)."),
        QStringLiteral("ms"));
    parser.addOptions({link, control, silent, error, textMode, siemens, factory, slow, number,
                       quiet, pin, creg, csq, reportDelay});
    // Handles --help and unknown options itself by ending the process, so the code below sees only
    // options that parsed.
    parser.process(app);

    SimulatorOptions options;
    options.linkPath = parser.value(link);
    options.silent = parser.isSet(silent);
    options.error = parser.isSet(error);
    options.textMode = parser.isSet(textMode);
    options.siemens = parser.isSet(siemens);
    options.factory = parser.isSet(factory);
    options.quiet = parser.isSet(quiet);
    // A number option in [low, high]; false with a message when it is not one.
    const auto readNumber = [&](const QCommandLineOption& option, int low, int high, int& value) {
        // An option not given leaves `value` alone, which keeps the default from SimulatorOptions.
        if (!parser.isSet(option)) return true;
        bool ok = false;
        const int given = parser.value(option).toInt(&ok);
        if (!ok || given < low || given > high) {
            std::fprintf(stderr, "kestrins-modemsim: --%s needs a number from %d to %d\n",
                         qPrintable(option.names().constFirst()), low, high);
            return false;
        }
        value = given;
        return true;
    };
    // The first bad option ends the chain, so only one message is shown. Status 2 means a bad
    // option value, while failures in the setup further down return 1.
    if (!readNumber(slow, 0, kMaxDelayMs, options.slowMs) ||
        !readNumber(creg, kNotRegistered, kRoaming, options.registration) ||
        !readNumber(csq, 0, kNoSignal, options.rssi) ||
        !readNumber(reportDelay, 0, kMaxDelayMs, options.reportDelayMs))
        return 2;
    // The range check above is too wide for --csq: 40 lies between 0 and 99 and passes it, but
    // IsSignal accepts only 0 to 31 and kNoSignal.
    if (!IsSignal(options.rssi)) {
        std::fprintf(stderr, "kestrins-modemsim: --csq is 0 to 31, or 99 for no signal\n");
        return 2;
    }
    options.pin = parser.value(pin);
    // Without --pin the value is empty, which IsPin rejects, so the check applies only when the
    // option was given. An explicit empty PIN is refused.
    if (parser.isSet(pin) && !IsPin(options.pin)) {
        std::fprintf(stderr, "kestrins-modemsim: --pin is four to eight digits\n");
        return 2;
    }
    // Copying without this test would replace the default sender with an empty string.
    if (parser.isSet(number)) options.number = parser.value(number);

    // SIGTERM and SIGINT end the simulator cleanly (the link and the FIFO are removed).
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Installed only after the socket pair exists, so the handler has a valid descriptor to write
    // to.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // A signal that arrives before exec() is not lost: its byte waits in the socket and the
    // notifier fires once the loop runs.
    QSocketNotifier stop(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    // Declared before both readers, which hold a reference to it, so that it is destroyed after
    // them.
    ModemSimulator sim(options);
    // Queued, so quit() runs from the event loop after the emitting code has returned, and a
    // request made before exec() still takes effect.
    QObject::connect(&sim, &ModemSimulator::QuitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (!sim.OpenLine()) return 1;

    ControlReader fromStdin(STDIN_FILENO, sim, &app);

    const QString fifoPath = parser.value(control);
    int fifo = -1;
    std::unique_ptr<ControlReader> fromFifo;
    if (!fifoPath.isEmpty()) {
        const QByteArray path = QFile::encodeName(fifoPath);
        // Zeroed because a failed stat() leaves it unfilled: st_mode 0 is no FIFO, so the code
        // goes on to mkfifo. An existing FIFO is reused.
        struct stat st {};
        if (::stat(path.constData(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
            std::fprintf(stderr, "kestrins-modemsim: %s exists and is not a FIFO\n",
                         path.constData());
            return 1;
        }
        if (!S_ISFIFO(st.st_mode) && ::mkfifo(path.constData(), 0600) != 0) {
            std::perror("kestrins-modemsim: mkfifo");
            return 1;
        }
        // Opened for writing as well, so that the FIFO never reports end of input when a
        // writer closes it.
        fifo = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) {
            std::perror("kestrins-modemsim: open control FIFO");
            return 1;
        }
        // A second reader with its own m_pending, so half a line from stdin never mixes with half
        // a line from the FIFO.
        fromFifo = std::make_unique<ControlReader>(fifo, sim, &app);
    }

    const int status = app.exec();
    // The notifier must go before its descriptor is closed. Deleting the reader here also detaches
    // it from `app`, so it is not deleted twice.
    fromFifo.reset();
    if (fifo >= 0) {
        ::close(fifo);
        // Removes the FIFO even if it was there before the start.
        QFile::remove(fifoPath);
    }
    return status;
}
