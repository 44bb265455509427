#pragma once
// The modem simulator as a child process of a test: started on a pseudo-terminal behind a
// symlink, its event lines collected as they arrive, control lines written to its stdin.
// Waits run the test's event loop (a server object in the same process keeps working) and
// always end at their deadline.

#include <QProcess>
#include <QStringList>
#include <functional>

#include "child_process.h"

#ifndef KESTRINS_MODEMSIM
#error "KESTRINS_MODEMSIM must name the simulator binary"
#endif

namespace kestrins::testing {

// Runs the event loop until `done` holds or `timeoutMs` passed; the final value of `done`.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    return test::WaitUntil(done, timeoutMs);
}

class ModemSimProcess {
  public:
    // Starts the simulator with its line behind `link`; true once it reported the line.
    bool Start(const QString& link, const QStringList& options = {}) {
        m_program.process.start(QStringLiteral(KESTRINS_MODEMSIM),
                                QStringList{QStringLiteral("--link"), link} + options);
        if (!m_program.process.waitForStarted(5000)) return false;
        return WaitFor([](const QString& l) { return l.startsWith(QLatin1String("PTY ")); },
                       5000) >= 0;
    }

    void Stop() { m_program.Stop(); }

    void Control(const QString& line) { m_program.Send(line.toUtf8()); }

    // Index of the first line at or after `from` that satisfies `match`, waiting up to
    // `timeoutMs`; -1 when none came.
    int WaitFor(const std::function<bool(const QString&)>& match, int timeoutMs, int from = 0) {
        int found = -1;
        PumpUntil(
            [&] {
                for (int i = from; i < m_program.lines.size(); ++i)
                    if (match(m_program.lines[i])) return (found = i) >= 0;
                return false;
            },
            timeoutMs);
        return found;
    }
    int WaitForLine(const QString& line, int timeoutMs, int from = 0) {
        return WaitFor([&](const QString& l) { return l == line; }, timeoutMs, from);
    }

    const QStringList& Lines() const { return m_program.lines; }
    int LineCount() const { return int(m_program.lines.size()); }
    // The AT commands received from line `from` on, without their "CMD " prefix.
    QStringList Commands(int from = 0) const {
        QStringList commands;
        for (int i = from; i < m_program.lines.size(); ++i)
            if (m_program.lines[i].startsWith(QLatin1String("CMD ")))
                commands << m_program.lines[i].mid(4);
        return commands;
    }

  private:
    // The simulator's complaints go straight to the test's stderr.
    test::Program m_program{QProcess::ForwardedErrorChannel};
};

}  // namespace kestrins::testing
