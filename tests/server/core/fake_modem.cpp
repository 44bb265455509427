/*
 * Plays a modem behind a pseudo-terminal pair. The constructor opens the pair and starts a thread,
 * which sleeps in poll until bytes arrive on the master side or the destructor writes to a pipe.
 * Arriving bytes collect in a buffer, are cut into commands at CR or Ctrl-Z, recorded, and
 * answered by the current script. The command list and the script are shared with the test's
 * thread under one mutex; the buffer is used by the modem thread alone.
 */
#include "fake_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace kestrins::test {

FakeModem::FakeModem() {
    char name[128] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Raw mode stops the terminal layer from echoing the modem's answers back, turning CR into a
    // newline, or holding input until a line ends.
    termios raw{};
    ::tcgetattr(m_slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_slave, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_path = QString::fromLocal8Bit(name);
    m_script = &FakeModem::DefaultAnswer;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Started last, since Run uses the descriptors and the script set above.
    m_thread = std::thread([this] { Run(); });
}

FakeModem::~FakeModem() {
    m_stop = true;
    // poll has no timeout, so the flag alone would go unnoticed until the next command. The join
    // precedes the closes because the thread still uses these descriptors.
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::close(m_master);
    ::close(m_slave);
}

void FakeModem::Run() {
    while (!m_stop) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) OnReadable();
    }
}

void FakeModem::SetScript(Script script) {
    const QMutexLocker lock(&m_mutex);
    m_script = std::move(script);
}

QStringList FakeModem::Commands() const {
    // A list of its own, not one that shares its array with the modem thread's list: the
    // modem thread grows that array in place once it is no longer shared, and ThreadSanitizer
    // cannot see Qt's check for sharing.
    const QMutexLocker lock(&m_mutex);
    QStringList copy;
    copy.reserve(m_commands.size());
    for (const QString& command : m_commands)
        copy.append(QString(command.constData(), command.size()));
    return copy;
}

void FakeModem::ClearCommands() {
    const QMutexLocker lock(&m_mutex);
    m_commands.clear();
}

QByteArray FakeModem::DefaultAnswer(const QString& command) {
    if (command.startsWith(QLatin1String("AT+CMGS="))) return "\r\n> ";
    if (!command.startsWith(QLatin1String("AT"))) return "\r\n+CMGS: 7\r\n\r\nOK\r\n";
    return "\r\nOK\r\n";
}

QStringList FakeModem::Pdus() const {
    QStringList pdus;
    for (const QString& c : Commands())
        if (!c.startsWith(QLatin1String("AT"))) pdus << c;
    return pdus;
}

int FakeModem::CountOf(const QString& prefix) const {
    int n = 0;
    for (const QString& c : Commands())
        if (c.startsWith(prefix)) ++n;
    return n;
}

void FakeModem::OnReadable() {
    char chunk[4096];
    // The master is non-blocking, so read fails once it is drained and the loop ends.
    for (;;) {
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n <= 0) break;
        m_buffer.append(chunk, n);
        // ESC leaves message entry on a real modem; outside it, it is ignored.
        m_buffer.replace('\x1b', QByteArray());
    }
    for (;;) {
        qsizetype end = -1;
        for (qsizetype i = 0; i < m_buffer.size(); ++i) {
            if (m_buffer[i] == '\r' || m_buffer[i] == '\x1A') {
                end = i;
                break;
            }
        }
        if (end < 0) break;
        const QString command = QString::fromLatin1(m_buffer.left(end)).trimmed();
        // Bytes after the terminator stay for the next turn; an unfinished command waits for the
        // next read.
        m_buffer.remove(0, end + 1);
        if (command.isEmpty()) continue;
        Script script;
        {
            const QMutexLocker lock(&m_mutex);
            m_commands << command;
            // Copied so that the script runs without the lock and may itself call Commands or
            // SetScript, which would otherwise deadlock.
            script = m_script;
        }
        const QByteArray answer = script(command);
        if (!answer.isEmpty()) {
            [[maybe_unused]] const ssize_t written =
                ::write(m_master, answer.constData(), size_t(answer.size()));
        }
    }
}

}  // namespace kestrins::test
