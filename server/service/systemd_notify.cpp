#include "systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace kestrins {

namespace {

// A whole number from the environment; nothing when it is missing or not a number.
std::optional<unsigned long long> EnvNumber(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0') return std::nullopt;
    return value;
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // A path or an abstract name; anything else (too long, relative) is not a socket of
    // systemd's.
    if (socket && (socket[0] == '/' || socket[0] == '@') &&
        std::strlen(socket) < sizeof(sockaddr_un::sun_path))
        m_socket = QByteArray(socket);
    const auto usec = EnvNumber("WATCHDOG_USEC");
    const auto pid = EnvNumber("WATCHDOG_PID");
    if (usec && *usec > 0 && (!pid || *pid == static_cast<unsigned long long>(::getpid())))
        m_watchdog = std::chrono::microseconds(*usec);
}

bool SystemdNotifier::Send(const QByteArray& message) const {
    if (!Active()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_socket.constData(), size_t(m_socket.size()));
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(m_socket.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = ::sendto(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == message.size();
}

WatchdogPinger::WatchdogPinger(const SystemdNotifier& notifier, std::function<bool()> progressing,
                               QObject* parent)
    : QObject(parent), m_notifier(notifier), m_progressing(std::move(progressing)) {
    const auto timeout = notifier.WatchdogTimeout();
    if (!notifier.Active() || timeout.count() == 0) return;
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 2);
    m_timer.setInterval(std::max<qint64>(1, half.count()));
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_progressing()) m_notifier.Send("WATCHDOG=1");
    });
    m_timer.start();
}

}  // namespace kestrins
