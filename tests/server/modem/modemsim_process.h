#pragma once
// The modem simulator as a child process of a test: started on a pseudo-terminal behind a
// symlink, its event lines collected as they arrive, control lines written to its stdin.
// Waits run the test's event loop (a server object in the same process keeps working) and
// always end at their deadline.

#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>

#ifndef KESTRINS_MODEMSIM
#error "KESTRINS_MODEMSIM must name the simulator binary"
#endif

namespace kestrins::testing {

// Runs the event loop until `done` holds or `timeoutMs` passed; the final value of `done`.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

class ModemSimProcess {
  public:
    ModemSimProcess() {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { Collect(); });
    }
    ~ModemSimProcess() { Stop(); }

    // Starts the simulator with its line behind `link`; true once it reported the line.
    bool Start(const QString& link, const QStringList& options = {}) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KESTRINS_MODEMSIM),
                        QStringList{QStringLiteral("--link"), link} + options);
        if (!m_process.waitForStarted(5000)) return false;
        return WaitFor([](const QString& l) { return l.startsWith(QLatin1String("PTY ")); },
                       5000) >= 0;
    }

    void Stop() {
        if (m_process.state() == QProcess::NotRunning) return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    void Control(const QString& line) {
        m_process.write(line.toUtf8() + '\n');
        m_process.waitForBytesWritten(2000);
    }

    // Index of the first line at or after `from` that satisfies `match`, waiting up to
    // `timeoutMs`; -1 when none came.
    int WaitFor(const std::function<bool(const QString&)>& match, int timeoutMs, int from = 0) {
        int found = -1;
        PumpUntil(
            [&] {
                for (int i = from; i < m_lines.size(); ++i)
                    if (match(m_lines[i])) return (found = i) >= 0;
                return false;
            },
            timeoutMs);
        return found;
    }
    int WaitForLine(const QString& line, int timeoutMs, int from = 0) {
        return WaitFor([&](const QString& l) { return l == line; }, timeoutMs, from);
    }

    const QStringList& Lines() const { return m_lines; }
    int LineCount() const { return int(m_lines.size()); }
    // The AT commands received from line `from` on, without their "CMD " prefix.
    QStringList Commands(int from = 0) const {
        QStringList commands;
        for (int i = from; i < m_lines.size(); ++i)
            if (m_lines[i].startsWith(QLatin1String("CMD "))) commands << m_lines[i].mid(4);
        return commands;
    }

  private:
    void Collect() {
        m_partial += m_process.readAllStandardOutput();
        for (qsizetype end; (end = m_partial.indexOf('\n')) >= 0;) {
            m_lines << QString::fromUtf8(m_partial.left(end));
            m_partial.remove(0, end + 1);
        }
    }

    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
};

}  // namespace kestrins::testing
