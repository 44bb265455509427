#pragma once
// Helpers for tests and benchmarks that run the real programs: waiting with a deadline while
// the event loop runs, a free loopback port, a child program whose standard output is
// collected line by line, and a program run to its end. The clients of the server's ports
// are in loopback_client.h.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <mutex>
#include <set>

namespace kestrins::test {

// Runs the event loop until `done` or `ms` milliseconds have passed; the last answer of done.
// The loop sleeps until something happens, and looks at `done` at least every 5 ms.
inline bool WaitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A port nothing listens on, for a server a test starts. It is taken below the kernel's range
// for outgoing connections (32768 and up): a port from that range may become the local end of
// another test's connection before the server binds it.
// One process never gets the same port twice, and test processes running side by side never
// get the same port either: each port given is claimed by a lock on a file named after it,
// held until the process ends, so a port probed free by one test and not yet bound by its
// server is passed over by the others.
inline quint16 FreePort() {
    static std::mutex mutex;
    static std::set<quint16> given;
    const std::lock_guard lock(mutex);
    const QByteArray claims = QDir::tempPath().toLocal8Bit() + "/kestrins-test-ports";
    ::mkdir(claims.constData(), 0777);
    const auto claim = [&](quint16 port) {
        const QByteArray file = claims + '/' + QByteArray::number(port);
        const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return true;  // no claims to be had: the probe alone decides
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open until the process ends
        ::close(fd);
        return false;
    };
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        if (given.count(port)) continue;
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, port) || !claim(port)) continue;
        given.insert(port);
        return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A child program whose standard output is collected line by line (trimmed). It is stopped
// (SIGTERM, then SIGKILL) when the object ends. `channels` decides where its output goes:
// by default both streams are kept, standard error for a failure message.
struct Program {
    QProcess process;
    QStringList lines;
    QByteArray partial;

    explicit Program(QProcess::ProcessChannelMode channels = QProcess::SeparateChannels) {
        process.setProcessChannelMode(channels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            partial += process.readAllStandardOutput();
            for (qsizetype nl; (nl = partial.indexOf('\n')) >= 0;) {
                lines << QString::fromUtf8(partial.left(nl)).trimmed();
                partial.remove(0, nl + 1);
            }
        });
    }
    ~Program() { Stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void Stop() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // True once the program has ended: it may have ended already while an event loop ran,
    // and waitForFinished says false for a process that is over.
    bool WaitForExit(int ms) {
        return process.state() == QProcess::NotRunning || process.waitForFinished(ms);
    }
    void KillHard() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    }
    // One line on the program's standard input.
    void Send(const QByteArray& line) {
        process.write(line + '\n');
        process.waitForBytesWritten(5000);
    }
    bool WaitForLine(const QString& line, int ms = 20000) {
        return WaitUntil([&] { return lines.contains(line); }, ms);
    }
    int Count(const std::function<bool(const QString&)>& match) const {
        int n = 0;
        for (const QString& l : lines)
            if (match(l)) ++n;
        return n;
    }
    int CountStarting(const QString& prefix) const {
        return Count([&](const QString& l) { return l.startsWith(prefix); });
    }
    int CountEndingWith(const QString& suffix) const {
        return Count([&](const QString& l) { return l.endsWith(suffix); });
    }
};

// This process's environment with KESTRINS_HOME set to `home`.
inline QProcessEnvironment HomeEnvironment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRINS_HOME"), home);
    return env;
}

// What a program run to its end left: its exit code (-1 when it did not end in time) and
// what it wrote.
struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs `program` in `env`, with `input` on its standard input, and waits up to `timeoutMs` for
// it to end; one that does not is killed, and its err says "(timed out)" (or why it could not
// start).
inline ProgramRun RunProgram(const QString& program, const QStringList& args,
                             const QProcessEnvironment& env, int timeoutMs = 30000,
                             const QByteArray& input = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    ProgramRun run;
    if (!p.waitForFinished(timeoutMs)) {
        if (p.error() == QProcess::FailedToStart) {
            run.err = QStringLiteral("(could not start %1: %2)").arg(program, p.errorString());
            return run;
        }
        p.kill();
        p.waitForFinished();
        run.err = QStringLiteral("(timed out)");
        return run;
    }
    run.exitCode = p.exitCode();
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

}  // namespace kestrins::test
