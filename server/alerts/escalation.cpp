// The escalation engine: the one-second alert tick, the overdue scan, and the watch on the
// local clock that keeps pending times in step when it moves back.
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "channel.h"
#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

constexpr short kDefaultResponseTime = 10;
// Local time that falls behind the steady clock by more than this has been moved back
// (summer time ending, the zone or the clock changed); less is the clock being trimmed.
constexpr qint64 kClockStepSeconds = 60;
// The most levels one transaction of the overdue scan escalates.
constexpr std::size_t kEscalationBatch = 200;
// How often a batch of levels looks for alert requests that have arrived.
constexpr std::chrono::microseconds kLookForRequestsEvery{1000};
// The least levels a batch escalates before a request that joined it may end it.
constexpr std::size_t kLeastBatchLevels = 16;

// A local date-time as the seconds its wall-clock reading stands for, the way stored times are
// compared: 01:30 after the clocks went back reads earlier than 01:45 before, although it is
// later.
qint64 WallClockSeconds(const QDateTime& local) {
    return QDateTime(local.date(), local.time(), Qt::UTC).toSecsSinceEpoch();
}

}  // namespace

void KestrinServer::timAlert_Timer() {
    timAlert.stop();
    try {
        WatchLocalTime();
        ModemState = CurrentModemState();
        if (m_repliesArrived.exchange(false)) IncomingPending = true;
        // Pages go on while any modem works; the overdue levels wait for one otherwise, as
        // their pages could not go out.
        const bool pagesGo = PagesCanGo();
        LeadershipStep(pagesGo);
        IncomingStep();
        RefreshResponseTime();
        // With several servers on one database only the leader scans.
        if (pagesGo && Leads()) EscalateOverdueAlerts();
        // The leader watches the heartbeats, from the moment it leads.
        WatchModemsDown();
        if (Leads()) {
            WatchHeartbeats();
            OnCallStep();
        } else {
            m_heartbeatsWatchedFrom.reset();
        }
    } catch (...) {
        LogCaughtFailure();
    }
    // A tick never leaves the timer off: a failure is logged and the next tick tries again.
    if (!m_stopping && DataStoreIsOpen()) timAlert.start();
}

bool KestrinServer::PagesCanGo() const {
    return CurrentModemState() == kModemReady;
}

short KestrinServer::CurrentModemState() const {
    if (m_channels.Empty()) return ModemState;
    return m_channels.Works(kSmsChannel) ? kModemReady : kModemInitialise;
}

void KestrinServer::MessagesQueued() {
    OutgoingPending = true;
    if (m_wakeDue) return;
    m_wakeDue = true;
    // After the handler that queued them has returned, and with it their commit.
    QTimer::singleShot(0, this, [this] {
        m_wakeDue = false;
        OutgoingPending = false;
        m_channels.WakeAll();
    });
}

void KestrinServer::WatchLocalTime() {
    const QDateTime now = Clock::Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    qint64 movedBack = 0;
    // What the move is, so that the servers of one database that all see it apply it once.
    QString key;
    if (!m_lastTickTime.isValid()) {
        // The first tick: times stored by an earlier run may lie ahead of local time now.
        if (const auto newest = m_store.NewestAlertTime()) {
            movedBack = WallClockSeconds(*newest) - WallClockSeconds(now);
            key = QStringLiteral("newest alert at ") + FormatDateTime(*newest);
        }
    } else {
        // Local time falls back when the zone's offset from UTC shrinks (summer time ends) or
        // when the clock itself is set back against the steady clock. Steps forward need
        // nothing: pending times only fall due sooner.
        const qint64 zoneBack = m_lastTickTime.offsetFromUtc() - now.offsetFromUtc();
        const qint64 elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(steadyNow - m_lastTickSteady).count();
        const qint64 clockBack = elapsed - m_lastTickTime.secsTo(now);
        movedBack = std::max<qint64>(0, zoneBack) + std::max<qint64>(0, clockBack);
        // Every server of the zone sees its change in the same hour of UTC; a clock set back
        // is this machine's own.
        key = zoneBack > kClockStepSeconds
                  ? QStringLiteral("zone UTC%1 to UTC%2 at %3 UTC")
                        .arg(m_lastTickTime.offsetFromUtc())
                        .arg(now.offsetFromUtc())
                        .arg(now.toUTC().toString(QStringLiteral("yyyy-MM-dd hh:00")))
                  : QStringLiteral("clock of %1 at %2").arg(ServerId(), FormatDateTime(now));
    }
    m_lastTickTime = now;
    m_lastTickSteady = steadyNow;
    if (movedBack <= kClockStepSeconds) return;
    AlertStore::Shifted shifted;
    try {
        shifted = m_store.ShiftPendingTimes(movedBack, key);
    } catch (const DataError& e) {
        LogEvent(LogLevel::Error,
                 QStringLiteral("Local time moved back by %1 s, but the pending times could "
                                "not be moved with it: ")
                         .arg(movedBack) +
                     e.Message());
        return;
    }
    switch (shifted) {
        case AlertStore::Shifted::AlreadyDone:
            LogEvent(LogLevel::Debug,
                     QStringLiteral("Local time moved back by %1 s (%2): the pending times were "
                                    "moved already")
                         .arg(QString::number(movedBack), key));
            return;
        case AlertStore::Shifted::Done:
            break;
    }
    MessagesQueued();
    LogEvent(LogLevel::Notice, QStringLiteral("Local time moved back by %1 s: queued messages and "
                                              "waiting alerts were moved back with it")
                                   .arg(movedBack));
}

void KestrinServer::EscalateOverdueAlerts() {
    // Overdue: waited strictly more than the response time.
    const qint64 global = qint64(ResponseTime) * 60;
    const std::vector<OverdueLevel> overdue = m_store.OverdueLevels(global);
    // Many levels falling due together (an hour after a storm of alerts) are escalated in a
    // few transactions of at most kEscalationBatch levels, so that they cost a few commits to
    // disk instead of one each. Each level moves on as a whole or not at all within its batch
    // (a savepoint): a failure leaves the row overdue and the next tick takes it up again, and
    // one bad row does not hold up the others.
    //
    // Alert requests that arrive meanwhile join the batch that is open, each in a savepoint of
    // its own, and are answered with its commit. A batch that holds a request commits once
    // that request may have waited kStoredRequestWaitMs (one found at the start of a batch may
    // have arrived during the last commit, and is counted from before it) and the batch has
    // escalated kLeastBatchLevels. So a request waits for a few levels and one commit, not for
    // a whole batch and then a commit of its own, and the levels still move on by a good step
    // per commit while requests keep coming.
    using SteadyClock = std::chrono::steady_clock;
    SteadyClock::time_point lastLook = SteadyClock::now();
    // When the oldest request the open batch holds may have arrived.
    constexpr SteadyClock::time_point kNone = SteadyClock::time_point::max();
    SteadyClock::time_point oldestRequest = kNone;
    const auto lookForRequests = [&] {
        const SteadyClock::time_point now = SteadyClock::now();
        if (StoreArrivedRequests() > 0 && oldestRequest == kNone) oldestRequest = lastLook;
        lastLook = now;
    };
    // Meanwhile the batches take every request (FlushRequests leaves them alone); what is left
    // at the end goes to the event loop's next flush.
    m_batchTakesRequests = true;
    struct HandBack {
        KestrinServer& server;
        ~HandBack() {
            server.m_batchTakesRequests = false;
            // A batch given up half-way (rolled back) owes its requests their answer.
            if (!server.m_storedRequests.empty()) server.AnswerStoredRequests(false, {});
            if (!server.m_pendingRequests.empty()) server.ScheduleFlush(0);
        }
    } handBack{*this};
    std::size_t next = 0;
    while (next < overdue.size()) {
        // Another program that holds the database, or a begin that fails: the levels stay
        // overdue for the next tick, which does not wait for it either.
        const auto waitForNextTick = [&](LogLevel level, const QString& why) {
            LogEvent(level, QStringLiteral("%1 overdue levels wait for the next tick: %2")
                                .arg(QString::number(overdue.size() - next), why));
        };
        std::unique_ptr<Transaction> opened;
        try {
            opened = std::make_unique<Transaction>(m_store.Db(), /*waitForLock=*/false);
        } catch (const DataError& e) {
            waitForNextTick(LogLevel::Error, e.Message());
            return;
        }
        Transaction& batch = *opened;
        if (!batch.Begun()) {
            waitForNextTick(LogLevel::Warning,
                            QStringLiteral("the database is held by another program"));
            return;
        }
        // The lead is checked in the batch's own transaction, and held until it commits.
        bool leads = false;
        try {
            leads = StillLeads();
        } catch (...) {
            LogCaughtFailure();
        }
        if (!leads) {
            batch.Rollback();
            return;
        }
        oldestRequest = kNone;
        lookForRequests();
        const std::size_t first = next;
        std::vector<std::pair<const OverdueLevel*, AlertStore::Escalated>> done;
        const std::size_t end = std::min(overdue.size(), next + kEscalationBatch);
        for (; next < end; ++next) {
            try {
                done.emplace_back(&overdue[next], m_store.EscalateLevel(overdue[next]));
            } catch (...) {
                LogCaughtFailure();
            }
            if (SteadyClock::now() - lastLook < kLookForRequestsEvery) continue;
            lookForRequests();
            if (oldestRequest != kNone && next + 1 - first >= kLeastBatchLevels &&
                SteadyClock::now() - oldestRequest >=
                    std::chrono::milliseconds(kStoredRequestWaitMs)) {
                ++next;
                break;
            }
        }
        QString error;
        try {
            batch.Commit();
        } catch (const DataError& e) {
            error = e.Message();
        }
        const bool committed = error.isEmpty();
        AnswerStoredRequests(committed, error);
        if (!committed) {
            LogEvent(LogLevel::Error,
                     QStringLiteral("Unable to commit %1 escalations; they are tried again at "
                                    "the next tick: %2")
                         .arg(QString::number(done.size()), error));
            return;
        }
        for (const auto& [row, escalated] : done) ReportEscalation(*row, escalated);
    }
}

void KestrinServer::ReportEscalation(const OverdueLevel& row, const AlertStore::Escalated& next) {
    const QString alert =
        QStringLiteral("Alert %1 for group %2").arg(QString::number(row.alertCode), row.group);
    if (next.stale) {
        LogEvent(LogLevel::Debug,
                 alert + QStringLiteral(": level %1 was answered, resolved or moved on before it "
                                        "could be escalated")
                             .arg(row.level));
        return;
    }
    WarnNobodyOnCall(row.group, next.gaps);
    if (next.held) {
        LogEvent(LogLevel::Notice,
                 alert + QStringLiteral(": level %1 expired while the group is in maintenance "
                                        "until %2; nobody is paged until then")
                             .arg(QString::number(row.level), MaintenanceEndText(*next.held)));
        return;
    }
    if (row.level == 0 && !next.ended) {
        MessagesQueued();
        LogEvent(LogLevel::Notice,
                 alert + QStringLiteral(" held through maintenance: level %1 paged, code %2, to %3")
                             .arg(QString::number(next.level), QString::number(next.responseCode),
                                  next.mobile));
        return;
    }
    ++m_metrics.escalations;
    if (next.ended) {
        ++m_metrics.unanswered;
        LogEvent(LogLevel::Warning,
                 alert + QStringLiteral(" ended unacknowledged after level %1").arg(row.level) +
                     (next.unansweredNotice ? QStringLiteral(": level 1 is told") : QString()));
        if (next.unansweredNotice) MessagesQueued();
        return;
    }
    if (next.restarted)
        LogEvent(LogLevel::Notice,
                 alert + QStringLiteral(" unanswered after level %1: starting again at level 1")
                             .arg(row.level));
    if (!next.queued) {
        WarnNotAPhoneNumber(alert, next.mobile, next.level);
        return;
    }
    MessagesQueued();
    LogEvent(LogLevel::Notice,
             alert + QStringLiteral(" escalated: level %1 expired, level %2 paged, code %3, to %4")
                         .arg(QString::number(row.level), QString::number(next.level),
                              QString::number(next.responseCode), next.mobile));
}

void KestrinServer::WarnNotAPhoneNumber(const QString& alert, const QString& mobile, qint64 level) {
    LogEvent(LogLevel::Warning, alert + QStringLiteral(": the mobile number '%1' at level %2 is "
                                                       "not a phone number; going on to the next "
                                                       "level")
                                            .arg(mobile, QString::number(level)));
}

short KestrinServer::ReadResponseTime() {
    const qint64 minutes = m_store.ReadResponseTime();
    m_storedResponseTime = minutes;
    if (minutes >= 1 && minutes <= 999) return short(minutes);
    LogEvent(LogLevel::Warning, QStringLiteral("The response time in the database, %1 minutes, is "
                                               "outside 1 to 999: %2 minutes are used")
                                    .arg(minutes)
                                    .arg(kDefaultResponseTime));
    return kDefaultResponseTime;
}

void KestrinServer::RefreshResponseTime() {
    // Read at every tick, so that the console's change applies within a second; said once
    // when it changes.
    if (m_store.ReadResponseTime() == m_storedResponseTime) return;
    ResponseTime = ReadResponseTime();
    LogEvent(LogLevel::Notice,
             QStringLiteral("The response time is now %1 minutes").arg(ResponseTime));
}

bool KestrinServer::QueueOutgoing(const QString& mobileNumber, const QString& messageText) {
    try {
        m_store.QueueMessage(mobileNumber, messageText);
    } catch (const DataError& e) {
        LogEvent(LogLevel::Error, QStringLiteral("A message to %1 could not be queued: %2")
                                      .arg(mobileNumber, e.Message()));
        return false;
    }
    MessagesQueued();
    return true;
}

}  // namespace kestrins
