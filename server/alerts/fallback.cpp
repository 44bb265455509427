// When every modem is down or off its network: the event log says so once, with the pages
// that wait, and with FallbackEmail=1 the leader sends those pages by e-mail too.
#include <chrono>

#include "channel.h"
#include "clock.h"
#include "eventlog.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

constexpr qint64 kStartUpGraceMilliseconds = 60000;

}  // namespace

void KestrinServer::WatchModemsDown() {
    if (m_channels.Empty()) return;
    const qint64 now = SteadyMilliseconds();
    if (m_startedSteady < 0) m_startedSteady = now;
    if (m_channels.Reaches(kSmsChannel)) {
        if (m_modemsDownSince)
            LogEvent(LogLevel::Notice, QStringLiteral("A modem reaches its network again: the "
                                                      "waiting pages go out"));
        m_modemsDownSince.reset();
        return;
    }
    // At start-up the modems are still being initialised: they are down when one is up and
    // off its network, or after a minute without any up.
    if (!m_channels.UpButOffNetwork(kSmsChannel) &&
        now - m_startedSteady < kStartUpGraceMilliseconds)
        return;
    if (!m_modemsDownSince) {
        m_modemsDownSince = now;
        qint64 waiting = 0;
        try {
            waiting = m_store.WaitingPages();
        } catch (...) {
            LogCaughtFailure();
        }
        LogEvent(LogLevel::Error,
                 QStringLiteral("Every modem is down or off its network: %1 page%2 wait%3")
                         .arg(waiting)
                         .arg(waiting == 1 ? QString() : QStringLiteral("s"))
                         .arg(waiting == 1 ? QStringLiteral("s") : QString()) +
                     (Settings.fallbackEmail && m_emailChannel
                          ? QStringLiteral("; they go by e-mail after %1 minutes")
                                .arg(Settings.fallbackAfterMinutes)
                          : QString()));
    }
    if (!Settings.fallbackEmail || !m_emailChannel || !Leads()) return;
    const qint64 after = qint64(Settings.fallbackAfterMinutes) * 60;
    if (now - *m_modemsDownSince < after * 1000) return;
    const int queued = m_store.FallBackToEmail(after);
    if (queued == 0) return;
    LogEvent(LogLevel::Warning,
             QStringLiteral("Every modem is still down: %1 page%2 sent by e-mail as well")
                 .arg(queued)
                 .arg(queued == 1 ? QString() : QStringLiteral("s")));
    MessagesQueued();
}

}  // namespace kestrins
