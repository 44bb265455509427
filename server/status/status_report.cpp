#include "status_report.h"

#include "registration.h"

#include <QJsonValue>
#include <cmath>

namespace kestrins {

namespace {

QJsonValue TimeOrNull(const QString& when) {
    return when.isEmpty() ? QJsonValue() : QJsonValue(when);
}

QJsonValue TextOrNull(const QString& text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonObject ModemJson(const ModemFacts& modem) {
    return {{"port", modem.port},
            {"open", modem.open},
            {"ready", modem.ready},
            {"sim", modem.sim},
            {"registered", IsRegistered(modem.registration)},
            {"registration", RegistrationWord(modem.registration)},
            {"signal_csq", modem.signal < 0 ? QJsonValue() : QJsonValue(modem.signal)}};
}

// Why a modem keeps pages from going out, in words; nothing when it is fine.
QStringList ModemProblems(const ModemFacts& modem, bool several) {
    const QString which = several ? QStringLiteral(" %1").arg(modem.port) : QString();
    QStringList problems;
    if (!modem.open) {
        problems << QStringLiteral("the modem%1 is not connected (device %2 is not open)")
                        .arg(which, modem.port);
        return problems;
    }
    if (modem.sim == QLatin1String("PIN wanted") || modem.sim == QLatin1String("PIN refused") ||
        modem.sim == QLatin1String("PUK wanted"))
        problems << QStringLiteral("the modem%1's SIM is locked (%2)").arg(which, modem.sim);
    else if (!modem.ready)
        problems << QStringLiteral(
                        "the modem%1 is not ready (it is being initialised or does "
                        "not answer)")
                        .arg(which);
    if (modem.ready && !IsRegistered(modem.registration) && modem.registration >= 0)
        problems << QStringLiteral("the modem%1 is not registered on the network (%2)")
                        .arg(which, RegistrationWord(modem.registration));
    if (modem.ready && (modem.signal == 99 || modem.signal == 0))
        problems << QStringLiteral("the modem%1 has no signal").arg(which);
    return problems;
}

QString Minutes(qint64 seconds) {
    const qint64 minutes = seconds / 60;
    return minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes);
}

void AppendMetric(QByteArray& out, const char* name, const char* type, const char* help) {
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

// A label value with its backslashes, quotes and line feeds escaped.
QByteArray LabelValue(const QString& value) {
    QByteArray escaped;
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

QByteArray Number(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return QByteArray::number(qint64(value));
    return QByteArray::number(value, 'g', 12);
}

}  // namespace

Health AssessHealth(const StatusFacts& facts) {
    Health health;
    QStringList down;
    if (facts.stopping) down << QStringLiteral("the server is stopping");
    if (!facts.databaseOpen)
        down << QStringLiteral("the database is not open");
    else if (!facts.databaseError.isEmpty())
        down << QStringLiteral("the database cannot be read: %1").arg(facts.databaseError);

    QStringList degraded;
    if (facts.modems.empty()) degraded << QStringLiteral("no modem is configured");
    for (const ModemFacts& modem : facts.modems)
        degraded << ModemProblems(modem, facts.modems.size() > 1);
    if (facts.queue && facts.queue->oldestSeconds > kQueueTooOldSeconds)
        degraded << QStringLiteral("the oldest queued message has waited %1")
                        .arg(Minutes(facts.queue->oldestSeconds));

    health.reasons = down + degraded;
    health.status = !down.isEmpty()       ? QStringLiteral("down")
                    : !degraded.isEmpty() ? QStringLiteral("degraded")
                                          : QStringLiteral("ok");
    health.httpStatus = health.status == QLatin1String("ok") ? 200 : 503;

    QJsonArray modems;
    for (const ModemFacts& modem : facts.modems) modems.append(ModemJson(modem));
    QJsonObject queue;
    if (facts.queue)
        queue = {{"messages", facts.queue->messages},
                 {"oldest_seconds", facts.queue->oldestSeconds},
                 {"alerts_waiting", facts.queue->alertsWaiting}};
    health.json = {
        {"status", health.status},
        {"reasons", QJsonArray::fromStringList(health.reasons)},
        {"server",
         QJsonObject{
             {"version", facts.version}, {"started", facts.started}, {"stopping", facts.stopping}}},
        {"database",
         QJsonObject{
             {"open", facts.databaseOpen}, {"engine", facts.engine}, {"location", facts.location}}},
        {"modem", facts.modems.empty() ? QJsonValue() : QJsonValue(modems.first())},
        {"modems", modems},
        {"queue", facts.queue ? QJsonValue(queue) : QJsonValue()},
    };
    if (facts.cluster)
        health.json.insert(QStringLiteral("servers"),
                           QJsonObject{{"this", facts.cluster->server},
                                       {"leads", facts.cluster->leads},
                                       {"leader", facts.cluster->leader.isEmpty()
                                                      ? QJsonValue()
                                                      : QJsonValue(facts.cluster->leader)},
                                       {"alive", facts.cluster->alive}});
    return health;
}

namespace {

// Who acknowledged a level: a client's or integration's name as it is, a member's number
// masked as every number of the alert list is.
QJsonValue AcknowledgedBy(const AlertLevelView& level) {
    if (level.ackBy.isEmpty()) return QJsonValue();
    return level.ackVia == QLatin1String("sms") ? MaskedNumber(level.ackBy) : level.ackBy;
}

// The people a level paged by schedule, rotation or person, their numbers masked.
QJsonArray PagedJson(const AlertLevelView& level) {
    QJsonArray paged;
    for (const AlertLevelView::Paged& person : level.paged)
        paged.append(QJsonObject{{"name", TextOrNull(person.name)},
                                 {"number", MaskedNumber(person.number)}});
    return paged;
}

// The calls placed for a level, their numbers masked.
QJsonArray CallsJson(const AlertLevelView& level) {
    QJsonArray calls;
    for (const AlertLevelView::Call& call : level.calls)
        calls.append(QJsonObject{{"number", MaskedNumber(call.number)},
                                 {"outcome", call.outcome},
                                 {"reason", TextOrNull(call.reason)},
                                 {"started", TimeOrNull(call.start)},
                                 {"seconds", call.seconds}});
    return calls;
}

}  // namespace

QJsonArray AlertsJson(const std::vector<AlertView>& alerts) {
    QJsonArray list;
    for (const AlertView& alert : alerts) {
        QJsonArray levels;
        for (const AlertLevelView& level : alert.levels)
            levels.append(QJsonObject{{"level", level.level},
                                      {"paged", PagedJson(level)},
                                      {"code", QJsonValue()},
                                      {"status", TextOrNull(level.status)},
                                      {"notified", TimeOrNull(level.notified)},
                                      {"sent", TimeOrNull(level.sent)},
                                      {"delivered", TimeOrNull(level.delivered)},
                                      {"failed", TimeOrNull(level.failed)},
                                      {"failed_reason", TextOrNull(level.failedReason)},
                                      {"acknowledged", TimeOrNull(level.acknowledged)},
                                      {"acknowledged_by", AcknowledgedBy(level)},
                                      {"acknowledged_via", TextOrNull(level.ackVia)},
                                      {"expired", TimeOrNull(level.expired)},
                                      {"calls", CallsJson(level)}});
        list.append(QJsonObject{{"alert", alert.alertCode},
                                {"group", alert.group},
                                {"text", alert.text},
                                {"created", TimeOrNull(alert.created)},
                                {"level", alert.level},
                                {"state", alert.state},
                                {"key", TextOrNull(alert.key)},
                                {"count", alert.count},
                                {"levels", levels}});
    }
    return list;
}

QJsonArray QueueJson(const std::vector<QueuedView>& queue, Numbers numbers) {
    QJsonArray list;
    for (const QueuedView& message : queue)
        list.append(QJsonObject{
            {"code", message.code},
            {"number", numbers == Numbers::Full ? message.number : MaskedNumber(message.number)},
            {"created", TimeOrNull(message.created)},
            {"next_try", TimeOrNull(message.nextTry)},
            {"tries", message.tries},
            {"last_reason", TextOrNull(message.lastReason)},
            {"response_code", message.responseCode == 0 ? QJsonValue(0) : QJsonValue()}});
    return list;
}

void ServerMetrics::CountRequest(int code, double seconds) {
    ++m_requests[code];
    for (size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) ++m_bucketCounts[i];
    ++m_durationCount;
    m_durationSum += seconds;
}

QByteArray ServerMetrics::Render(const StatusFacts& facts) const {
    QByteArray out;
    const auto gauge = [&out](const char* name, const char* help) {
        AppendMetric(out, name, "gauge", help);
    };
    const auto counter = [&out](const char* name, const char* help, qint64 value) {
        AppendMetric(out, name, "counter", help);
        out += QByteArray(name) + ' ' + QByteArray::number(value) + '\n';
    };

    gauge("kestrins_build_info", "The server's version.");
    out += "kestrins_build_info{version=\"" + LabelValue(facts.version) + "\"} 1\n";
    gauge("kestrins_degraded", "1 when /health says degraded or down.");
    out += QByteArray("kestrins_degraded ") +
           (AssessHealth(facts).status == QLatin1String("ok") ? "0" : "1") + '\n';

    const auto perModem = [&](const char* name, const char* help, auto value) {
        gauge(name, help);
        for (const ModemFacts& modem : facts.modems)
            out += QByteArray(name) + "{modem=\"" + LabelValue(modem.port) + "\"} " +
                   Number(value(modem)) + '\n';
    };
    perModem("kestrins_modem_ready", "1 when the modem is initialised and answering.",
             [](const ModemFacts& m) { return m.ready && m.open ? 1.0 : 0.0; });
    perModem("kestrins_modem_registered", "1 when the modem is registered on a network.",
             [](const ModemFacts& m) { return IsRegistered(m.registration) ? 1.0 : 0.0; });
    perModem("kestrins_modem_signal_csq", "The modem's signal (+CSQ: 0 to 31, 99 unknown).",
             [](const ModemFacts& m) { return m.signal < 0 ? 99.0 : double(m.signal); });

    if (facts.queue) {
        gauge("kestrins_queue_messages", "Messages waiting in the outgoing queue.");
        out += "kestrins_queue_messages " + Number(double(facts.queue->messages)) + '\n';
        gauge("kestrins_queue_oldest_seconds", "How long the oldest queued message has waited.");
        out += "kestrins_queue_oldest_seconds " + Number(double(facts.queue->oldestSeconds)) + '\n';
        gauge("kestrins_alerts_waiting", "Alerts waiting for an acknowledgement.");
        out += "kestrins_alerts_waiting " + Number(double(facts.queue->alertsWaiting)) + '\n';
    }

    counter("kestrins_alerts_total", "Alerts accepted.", alerts);
    counter("kestrins_escalations_total", "Levels that ran out of time and moved on.", escalations);
    counter("kestrins_acknowledgements_total", "Alerts acknowledged.", acknowledgements);
    counter("kestrins_alerts_repeated_total",
            "Requests taken by an alert of the same key that still waited.", repeats);
    counter("kestrins_alerts_resolved_total", "Alerts resolved by their client.", resolved);
    counter("kestrins_alerts_unanswered_total", "Alerts that ended with nobody answering.",
            unanswered);
    counter("kestrins_alerts_held_total",
            "Alerts that came while their group was in maintenance, held unpaged.", held);
    counter("kestrins_handover_notices_total",
            "Hand-over notices queued for people coming on call.", handovers);
    counter("kestrins_messages_sent_total", "Messages the modem sent.", sent);
    counter("kestrins_messages_failed_total", "Messages given up.", failed);
    counter("kestrins_messages_delivered_total", "Messages reported delivered.", delivered);
    AppendMetric(out, "kestrins_replies_refused_total", "counter",
                 "Replies with a code that acknowledged nothing, by reason.");
    for (std::size_t i = 0; i < refusedReplies.size(); ++i)
        out += QByteArray("kestrins_replies_refused_total{reason=\"") + kRefusedReplyReasons[i] +
               "\"} " + QByteArray::number(refusedReplies[i].load()) + '\n';
    AppendMetric(out, "kestrins_calls_total", "counter",
                 "Calls placed through the modems, by what they came to.");
    for (std::size_t i = 0; i < calls.size(); ++i)
        out += QByteArray("kestrins_calls_total{outcome=\"") + kCallOutcomeNames[i] + "\"} " +
               QByteArray::number(calls[i].load()) + '\n';
    if (facts.commits >= 0)
        counter("kestrins_db_commits_total",
                "Transactions the server's own connection committed (requests, escalation, "
                "replies).",
                facts.commits);

    AppendMetric(out, "kestrins_oncall_gaps", "gauge",
                 "1 while a level that names schedules, rotations or people has nobody on call.");
    for (const auto& [level, gap] : facts.onCallGaps)
        out += "kestrins_oncall_gaps{group=\"" + LabelValue(level.first) + "\",level=\"" +
               QByteArray::number(level.second) + "\"} " + (gap ? "1" : "0") + '\n';

    AppendMetric(out, "kestrins_requests_total", "counter", "Alert requests by answer code.");
    // Both codes are always shown, so that a rate over them exists from the start.
    std::map<int, qint64> requests = m_requests;
    requests.try_emplace(0, 0);
    requests.try_emplace(-1, 0);
    for (const auto& [code, count] : requests)
        out += "kestrins_requests_total{code=\"" + QByteArray::number(code) + "\"} " +
               QByteArray::number(count) + '\n';

    AppendMetric(out, "kestrins_api_requests_total", "counter",
                 "Requests of the events API by integration and outcome.");
    for (const auto& [labels, count] : m_apiRequests)
        out += "kestrins_api_requests_total{integration=\"" + LabelValue(labels.first) +
               "\",outcome=\"" + labels.second + "\"} " + QByteArray::number(count) + '\n';
    AppendMetric(out, "kestrins_heartbeats_missed_total", "counter",
                 "Heartbeats that went missing, by heartbeat.");
    for (const auto& [name, count] : m_missedHeartbeats)
        out += "kestrins_heartbeats_missed_total{name=\"" + LabelValue(name) + "\"} " +
               QByteArray::number(count) + '\n';

    AppendMetric(out, "kestrins_request_duration_seconds", "histogram",
                 "Time taken to answer an alert request.");
    for (size_t i = 0; i < kBuckets.size(); ++i)
        out += "kestrins_request_duration_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} " +
               QByteArray::number(m_bucketCounts[i]) + '\n';
    out += "kestrins_request_duration_seconds_bucket{le=\"+Inf\"} " +
           QByteArray::number(m_durationCount) + '\n';
    out += "kestrins_request_duration_seconds_sum " + QByteArray::number(m_durationSum, 'g', 12) +
           '\n';
    out += "kestrins_request_duration_seconds_count " + QByteArray::number(m_durationCount) + '\n';
    return out;
}

void ServerMetrics::CountApiRequest(const QString& integration, const char* outcome) {
    ++m_apiRequests[{integration, QByteArray(outcome)}];
}

void ServerMetrics::CountCall(const QString& outcome) {
    std::size_t i = 0;
    while (i + 1 < calls.size() && outcome != QLatin1String(kCallOutcomeNames[i])) ++i;
    ++calls[i];
}

void ServerMetrics::CountMissedHeartbeat(const QString& name) {
    ++m_missedHeartbeats[name];
}

}  // namespace kestrins
