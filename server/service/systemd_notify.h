#pragma once
// Telling systemd how the service is doing, in its notification protocol: one datagram per
// message to the AF_UNIX socket that $NOTIFY_SOCKET names (a name starting with '@' is in the
// abstract namespace). The server sends READY=1 once start-up is complete, WATCHDOG=1 from its
// event loop while it makes progress, and STOPPING=1 when it begins to stop. Without
// $NOTIFY_SOCKET (started by hand, or by a service manager that does not ask) nothing is sent.

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace kestrins {

class SystemdNotifier {
  public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment.
    SystemdNotifier();

    bool Active() const { return !m_socket.isEmpty(); }
    // Sends one message ("READY=1", "WATCHDOG=1", "STOPPING=1", "STATUS=..."); false when it
    // could not be sent or there is nobody to send it to.
    bool Send(const QByteArray& message) const;
    // The watchdog's time-out when the service manager asked for pings (WATCHDOG_USEC set,
    // and WATCHDOG_PID, when set, naming this process); zero otherwise.
    std::chrono::microseconds WatchdogTimeout() const { return m_watchdog; }

  private:
    QByteArray m_socket;
    std::chrono::microseconds m_watchdog{0};
};

// Pings the watchdog at half its time-out, from the event loop, as long as `progressing` says
// the server is not stuck. A loop that does not run sends nothing, and neither does one that
// `progressing` finds stuck, so the service manager restarts the service either way.
class WatchdogPinger : public QObject {
  public:
    WatchdogPinger(const SystemdNotifier& notifier, std::function<bool()> progressing,
                   QObject* parent = nullptr);

  private:
    const SystemdNotifier& m_notifier;
    std::function<bool()> m_progressing;
    QTimer m_timer;
};

}  // namespace kestrins
