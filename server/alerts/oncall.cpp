// The leader's on-call step: the alerts that maintenance windows held are let go when their
// window ends, and the people coming on call of a schedule with hand-over notices are told.
#include <QTimeZone>
#include <algorithm>

#include "clock.h"
#include "eventlog.h"
#include "oncall.h"
#include "roster.h"
#include "server.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

namespace {

// How often the step runs.
constexpr qint64 kOnCallStepMilliseconds = 5000;
// After a stop, only the hand-overs of this last span are told: a notice of yesterday's shift
// helps nobody.
constexpr qint64 kLatestNoticeSeconds = 3600;
// How far ahead a notice looks for the end of the shift it announces.
constexpr qint64 kNoticeHorizonSeconds = 60 * 86400;

// When `person`, on call from `from`, goes off call under `targets`: the start of the first
// stretch after `from` without them, or the end of the horizon.
qint64 OffCallAt(const OnCallBook& book, const std::vector<LevelTarget>& targets, qint64 person,
                 qint64 from) {
    const qint64 horizon = from + kNoticeHorizonSeconds;
    for (const OnCallBook::Stretch& stretch : book.Timeline(targets, from, horizon))
        if (std::find(stretch.people.begin(), stretch.people.end(), person) == stretch.people.end())
            return stretch.start;
    return horizon;
}

}  // namespace

void KestrinServer::WarnNobodyOnCall(const QString& group, const std::vector<qint64>& levels) {
    for (const qint64 level : levels)
        LogEvent(LogLevel::Warning,
                 QStringLiteral("nobody on call at level %1 of %2").arg(level).arg(group));
}

QString KestrinServer::MaintenanceEndText(const MaintenanceEntry& window) {
    const std::optional<Span> span = MaintenanceSpanAt(window, Clock::Now().toSecsSinceEpoch());
    return LocalMomentText(span ? span->end : window.end);
}

void KestrinServer::OnCallStep() {
    const qint64 steady = SteadyMilliseconds();
    if (m_onCallStepAt >= 0 && steady - m_onCallStepAt < kOnCallStepMilliseconds) return;
    m_onCallStepAt = steady;
    const qint64 now = Clock::Now().toSecsSinceEpoch();
    // Each part fails on its own: a failure is logged, and the other still runs.
    try {
        ReleaseHeldAlerts(now);
    } catch (...) {
        LogCaughtFailure();
    }
    try {
        SendHandoverNotices(now);
    } catch (...) {
        LogCaughtFailure();
    }
}

void KestrinServer::ReleaseHeldAlerts(qint64 now) {
    for (const AlertStore::Released& released : m_store.ReleaseHeldAlerts(now))
        LogEvent(LogLevel::Notice,
                 QStringLiteral("Alert %1 for group %2: the maintenance window is over; %3")
                     .arg(QString::number(released.alertCode), released.group,
                          released.dropped ? QStringLiteral("the alert is dropped, as the "
                                                            "window asks")
                                           : QStringLiteral("paging from level 1")));
}

void KestrinServer::SendHandoverNotices(qint64 now) {
    Roster roster(m_store.Db());
    std::optional<OnCallBook> book;
    for (const ScheduleEntry& schedule : roster.Schedules()) {
        if (!schedule.notices) continue;
        const std::optional<qint64> since = roster.NoticedUntil(schedule.id);
        // The first look only marks the moment: hand-overs before it are not news.
        if (!since) {
            roster.SetNoticedUntil(schedule.id, now);
            continue;
        }
        if (now <= *since) continue;
        if (!book) book = roster.LoadOnCallBook();
        const std::vector<LevelTarget> targets{{kTargetSchedule, schedule.id}};
        const qint64 from = std::max(*since, now - kLatestNoticeSeconds);
        int queued = 0;
        Transaction tx = m_store.Begin();
        for (const qint64 handover : book->Boundaries(targets, from, now)) {
            const std::vector<qint64> before = book->TargetsAt(targets, handover - 1);
            for (const qint64 person : book->TargetsAt(targets, handover)) {
                if (std::find(before.begin(), before.end(), person) != before.end()) continue;
                const std::optional<PersonEntry> entry = roster.FindPerson(person);
                const QString number = entry ? entry->FirstNumber() : QString();
                if (!IsValidMobileNumber(number)) continue;
                m_store.QueueMessage(
                    number, QStringLiteral("You are on call for %1 from %2 until %3")
                                .arg(schedule.name, LocalMomentText(handover, schedule.zone),
                                     LocalMomentText(OffCallAt(*book, targets, person, handover),
                                                     schedule.zone)));
                ++queued;
                LogEvent(LogLevel::Info,
                         QStringLiteral("Schedule %1: %2 is on call from %3; told by SMS")
                             .arg(schedule.name, entry->name.isEmpty() ? number : entry->name,
                                  LocalMomentText(handover, schedule.zone)));
            }
        }
        roster.SetNoticedUntil(schedule.id, now);
        tx.Commit();
        if (queued > 0) {
            m_metrics.handovers += queued;
            MessagesQueued();
        }
    }
}

}  // namespace kestrins
