#pragma once
// Helpers for tests and benchmarks that run the real programs: waiting with a deadline while
// the event loop runs, a free loopback port, one request on a fresh TCP connection, and a
// child program whose standard output is collected line by line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <functional>

namespace kestrins::test {

// Runs the event loop until `done` or `ms` milliseconds have passed; the last answer of done.
inline bool WaitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

inline quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Sends `bytes` on a fresh connection to 127.0.0.1:`port` and reads until a whole response
// arrived, the server closed, or `timeoutMs` passed. Blocking; safe on any thread.
inline QByteArray Exchange(quint16 port, const QByteArray& bytes, int timeoutMs = 15000) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
        char buffer[4096];
        while (!response.contains("</Response>")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            response.append(buffer, n);
        }
    }
    ::close(fd);
    return response;
}

// A child program whose standard output is collected line by line. It is stopped (SIGTERM,
// then SIGKILL) when the object ends.
struct Program {
    QProcess process;
    QStringList lines;
    QByteArray partial;

    Program() {
        process.setProcessChannelMode(QProcess::SeparateChannels);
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

}  // namespace kestrins::test
