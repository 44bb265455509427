// Heartbeats: a monitoring system, a cron job or anything else that should keep running
// beats through the events API; when no beat comes for its interval and a tenth, its group
// gets an alert keyed "heartbeat/<name>", and the next beat resolves it. Only the leading
// server watches, from the moment it leads: a restart or a change of leader never counts as
// a missed beat before a whole interval has passed.

#include "api_service.h"
#include "clock.h"
#include "eventlog.h"
#include "request_answer.h"
#include "request_protocol.h"
#include "roster.h"
#include "server.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

namespace {

QString HeartbeatKey(const QString& name) {
    return QStringLiteral("heartbeat/") + name;
}

}  // namespace

qint64 HeartbeatDue(const HeartbeatEntry& heartbeat, qint64 watchedFrom) {
    return std::max(heartbeat.lastBeat.value_or(watchedFrom), watchedFrom) + heartbeat.everySeconds;
}

qint64 HeartbeatDeadline(const HeartbeatEntry& heartbeat, qint64 watchedFrom) {
    // A tenth of the interval, rounded up, as grace.
    return HeartbeatDue(heartbeat, watchedFrom) + (heartbeat.everySeconds + 9) / 10;
}

void KestrinServer::TakeHeartbeat(const ApiRequest& request, const QString& name,
                                  std::function<void(const ApiResponse&)> respond) {
    const std::optional<IntegrationEntry> integration =
        BearerIntegration(request, nullptr, QStringLiteral("a beat"), respond);
    if (!integration) return;
    DataStore& db = m_store.Db();
    try {
        Roster roster(db);
        const std::optional<HeartbeatEntry> heartbeat = roster.FindHeartbeat(name);
        if (!heartbeat || heartbeat->group.compare(integration->group, Qt::CaseInsensitive) != 0) {
            // A key of another group learns nothing of this group's heartbeats.
            m_metrics.CountApiRequest(integration->name, "not_found");
            LogApiRefusal(request.peer, QStringLiteral("a beat of %1 for '%2', which is no "
                                                       "heartbeat of its group")
                                            .arg(integration->name, EscapeControls(name)));
            respond(JsonAnswer(404, QStringLiteral("error"),
                               QStringLiteral("No heartbeat of group %1 is named '%2'")
                                   .arg(integration->group, name)));
            return;
        }
        if (db.InTransaction()) {
            m_metrics.CountApiRequest(integration->name, "busy");
            respond(DatabaseBusyResponse());
            return;
        }
        Transaction tx(db, /*waitForLock=*/false);
        if (!tx.Begun()) {
            m_metrics.CountApiRequest(integration->name, "busy");
            respond(DatabaseBusyResponse());
            return;
        }
        const qint64 now = Clock::Now().toSecsSinceEpoch();
        roster.RecordBeat(heartbeat->name, now);
        AlertIntakeStore::Resolved resolved;
        if (heartbeat->missedSince)
            resolved = m_store.ResolveAlert(heartbeat->group, HeartbeatKey(heartbeat->name), 0);
        tx.Commit();
        m_metrics.CountApiRequest(integration->name, "accepted");
        if (heartbeat->missedSince)
            LogEvent(LogLevel::Notice,
                     QStringLiteral("Heartbeat %1 beats again (from %2 %3)%4")
                         .arg(heartbeat->name, integration->name, request.peer,
                              resolved.found
                                  ? QStringLiteral(": alert %1 resolved").arg(resolved.alertCode)
                                  : QString()));
        if (resolved.notified > 0) MessagesQueued();
        if (resolved.found) ++m_metrics.resolved;
        respond(JsonAnswer(200, QStringLiteral("success"), QStringLiteral("Beat recorded")));
    } catch (const DataError& e) {
        LogServiceEvent(QStringLiteral("Unable to record a beat of %1: ").arg(name) + e.Message());
        m_metrics.CountApiRequest(integration->name, "failed");
        respond(
            JsonAnswer(500, QStringLiteral("error"), QStringLiteral("Unable to record the beat")));
    }
}

void KestrinServer::WatchHeartbeats() {
    const qint64 now = Clock::Now().toSecsSinceEpoch();
    if (!m_heartbeatsWatchedFrom) m_heartbeatsWatchedFrom = now;
    DataStore& db = m_store.Db();
    Roster roster(db);
    for (const HeartbeatEntry& heartbeat : roster.Heartbeats()) {
        if (heartbeat.missedSince) continue;
        const qint64 deadline = HeartbeatDeadline(heartbeat, *m_heartbeatsWatchedFrom);
        if (now < deadline) continue;
        const QString since = FormatDateTime(
            QDateTime::fromSecsSinceEpoch(HeartbeatDue(heartbeat, *m_heartbeatsWatchedFrom)));
        const QByteArray xml = EventRequestXml(
            "Alert", heartbeat.group, HeartbeatKey(heartbeat.name),
            QStringLiteral("Heartbeat %1 missed since %2").arg(heartbeat.name, since));
        RequestAnswer answer;
        {
            Transaction tx(db);
            // Marked first, and only while it has not beaten since it was read (a beat that
            // another server took meanwhile): then nothing is raised. Missed once, whatever
            // becomes of the alert: a group with nobody to page is said once, not every tick.
            if (!roster.MarkMissedUnlessBeaten(heartbeat, now)) continue;
            RequestContext context = ContextFor({});
            context.placeholders = false;
            answer = kestrins::AnswerRequest(xml, context, m_store);
            tx.Commit();
        }
        m_metrics.CountMissedHeartbeat(heartbeat.name);
        if (answer.alertCreated) {
            ++m_metrics.alerts;
            MessagesQueued();
        }
        LogEvent(answer.error.isEmpty() ? LogLevel::Warning : LogLevel::Error,
                 QStringLiteral("Heartbeat %1 of group %2 missed since %3: %4")
                     .arg(heartbeat.name, heartbeat.group, since,
                          answer.error.isEmpty()
                              ? QStringLiteral("alert %1 raised").arg(answer.alertCode)
                              : QStringLiteral("no alert could be raised (%1)").arg(answer.error)));
    }
}

}  // namespace kestrins
