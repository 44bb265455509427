// Alert requests, the server's side: the listener's handlers forward to RequestListener,
// the allow-list and the answer come from the store and request_answer.h.
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <vector>

#include "client_address.h"
#include "clock.h"
#include "eventlog.h"
#include "request_answer.h"
#include "request_protocol.h"
#include "server.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

namespace {

// How soon a flush that found the database held elsewhere tries again.
constexpr int kBusyRetryMs = 50;

qint64 SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void KestrinServer::StartListener(quint16 port) {
    m_requests.SetConnectionsPerClient(Settings.connectionsPerClient);
    m_requests.Start(port);
}

quint16 KestrinServer::ListenerPort() const {
    return m_requests.Port();
}

int KestrinServer::OpenConnectionCount() const {
    return m_requests.OpenConnectionCount();
}

void KestrinServer::sckServer_ConnectionRequest() {
    m_requests.ConnectionRequest();
}

void KestrinServer::sckServer_DataArrival(int index) {
    m_requests.DataArrival(index);
}

void KestrinServer::sckServer_Close(int index) {
    m_requests.Close(index);
}

std::optional<qint64> KestrinServer::AdmitClient(const QHostAddress& peer,
                                                 const QHostAddress& local) {
    const QHostAddress plain = PlainPeer(peer);
    const bool thisMachine = plain == PlainPeer(local);
    std::vector<ClientEntry> entries;
    try {
        entries = m_store.ClientEntries();
    } catch (const DataError& e) {
        LogServiceEvent(QStringLiteral("Unable to read the client address list: ") + e.Message());
        // This machine needs no entry, unless one holds it (with a token, say): then it waits
        // until the list can be read, as every other client does.
        const bool listed = std::any_of(m_clients.cbegin(), m_clients.cend(), [&](const auto& e) {
            const std::optional<ClientRange> range = ParseClientRange(e.address);
            return range && range->Contains(plain);
        });
        return thisMachine && !listed ? std::optional<qint64>(0) : std::nullopt;
    }
    // The most specific entry that holds the peer decides.
    const ClientEntry* best = nullptr;
    int bestPrefix = -1;
    QHash<qint64, ClientEntry> byId;
    for (const ClientEntry& entry : entries) {
        QString why;
        const std::optional<ClientRange> range = ParseClientRange(entry.address, &why);
        if (!range) {
            if (!m_ignoredClients.contains(entry.address)) {
                m_ignoredClients.insert(entry.address);
                LogEvent(LogLevel::Warning,
                         QStringLiteral("The client entry '%1' is ignored: it %2")
                             .arg(entry.address, why));
            }
            continue;
        }
        if (entry.id != 0) byId.insert(entry.id, entry);
        if (range->Contains(plain) && range->prefix > bestPrefix) {
            best = &entry;
            bestPrefix = range->prefix;
        }
    }
    m_clients = byId;
    if (best) return best->id;
    if (thisMachine) return 0;
    return std::nullopt;
}

QString KestrinServer::FindGroupMember(const QString& group, int level) {
    try {
        return m_store.LookupGroupMember(group, level);
    } catch (const DataError&) {
        LogCaughtFailure();
        return {};
    }
}

QByteArray KestrinServer::AnswerRequest(const QByteArray& bytes) {
    QElapsedTimer took;
    took.start();
    const RequestAnswer answer = kestrins::AnswerRequest(bytes, ContextFor({}), m_store);
    RecordAnswer(answer, double(took.nsecsElapsed()) / 1e9);
    return answer.wire;
}

RequestContext KestrinServer::ContextFor(const RequestOrigin& origin) {
    RequestContext context;
    context.modemState = CurrentModemState();
    context.now = Clock::Now();
    context.maxParts = Settings.maxParts;
    context.actor = origin.peer.isEmpty() ? QStringLiteral("this machine") : origin.peer;
    if (origin.integration) {
        // An integration pages its one group, and its keys are its own: its alerts are
        // recorded under minus its id, apart from every client entry's.
        const IntegrationEntry& integration = *origin.integration;
        ClientEntry entry;
        entry.id = -integration.id;
        entry.name = integration.name;
        entry.groups = QStringList{integration.group};
        entry.maxAlertsPerMinute = integration.maxAlertsPerMinute;
        context.client = entry;
        context.actor = integration.name;
        context.via = QStringLiteral("api");
        context.placeholders = false;
        if (entry.maxAlertsPerMinute > 0)
            context.withinRate = [this, id = entry.id, most = entry.maxAlertsPerMinute] {
                return m_alertRates[id].Take(most, SteadyMs());
            };
        return context;
    }
    if (origin.entry == 0) return context;
    const auto entry = m_clients.constFind(origin.entry);
    if (entry == m_clients.cend()) {
        // The entry that admitted the connection was removed since: nothing more is taken on
        // its word. No token hashes to an empty-looking hash of another length.
        ClientEntry gone;
        gone.id = origin.entry;
        gone.tokenHash = QStringLiteral("-");
        context.client = gone;
        return context;
    }
    context.client = *entry;
    context.actor = entry->Label();
    if (entry->maxAlertsPerMinute > 0)
        context.withinRate = [this, id = entry->id, most = entry->maxAlertsPerMinute] {
            return m_alertRates[id].Take(most, SteadyMs());
        };
    return context;
}

void KestrinServer::TakeRequest(const QByteArray& request, const RequestOrigin& origin,
                                std::function<void(const QByteArray&)> answer) {
    QueueRequest(request, origin, [answer = std::move(answer)](const RequestAnswer& answered) {
        answer(answered.wire);
    });
}

void KestrinServer::QueueRequest(const QByteArray& request, const RequestOrigin& origin,
                                 std::function<void(const RequestAnswer&)> answer) {
    if (!RequestWrites(request)) {
        QElapsedTimer took;
        took.start();
        const RequestAnswer answered =
            kestrins::AnswerRequest(request, ContextFor(origin), m_store);
        RecordAnswer(answered, double(took.nsecsElapsed()) / 1e9, origin.peer);
        answer(answered);
        return;
    }
    m_pendingRequests.push_back(
        {request, std::move(answer), std::chrono::steady_clock::now(), origin});
    // The requests that arrive in this turn of the event loop, or while a commit holds it,
    // go into the same transaction.
    ScheduleFlush(0);
}

void KestrinServer::ScheduleFlush(int ms) {
    if (m_flushDue) return;
    m_flushDue = true;
    QTimer::singleShot(ms, this, [this] {
        m_flushDue = false;
        FlushRequests();
    });
}

void KestrinServer::FlushRequests() {
    // The overdue scan's batch in progress takes them, and hands back what is left.
    if (m_batchTakesRequests) return;
    // What arrived while the last commit held the thread goes into this one.
    if (DataStoreIsOpen() && !m_store.Db().InTransaction()) {
        m_requests.GatherArrivals();
        m_api.GatherArrivals();
    }
    if (m_pendingRequests.empty()) return;
    // The requests of this flush; those that arrive while they are answered wait for the
    // next one.
    std::vector<PendingRequest> batch;
    const auto takeAll = [&] {
        batch.assign(std::make_move_iterator(m_pendingRequests.begin()),
                     std::make_move_iterator(m_pendingRequests.end()));
        m_pendingRequests.clear();
    };
    if (!DataStoreIsOpen()) {
        // Stopping: nothing can be stored any more.
        takeAll();
        for (PendingRequest& request : batch) Reply(request, StoreFailedAnswer(request.bytes, {}));
        return;
    }
    DataStore& db = m_store.Db();
    if (db.InTransaction()) {
        // A handler that holds a transaction let the event loop run: its transaction is not
        // this one's to commit.
        ScheduleFlush(kBusyRetryMs);
        return;
    }
    std::unique_ptr<Transaction> opened;
    try {
        opened = std::make_unique<Transaction>(db, /*waitForLock=*/false);
    } catch (const DataError&) {
        opened.reset();
    }
    if (!opened || !opened->Begun()) {
        if (opened) {
            // Another program holds the database: the requests wait, the event loop goes on,
            // and those that waited too long hear so and are not stored.
            const auto deadline =
                std::chrono::steady_clock::now() - std::chrono::milliseconds(kDatabaseBusyMs);
            std::deque<PendingRequest> waiting;
            for (PendingRequest& request : m_pendingRequests) {
                if (request.arrived > deadline)
                    waiting.push_back(std::move(request));
                else
                    batch.push_back(std::move(request));
            }
            m_pendingRequests.swap(waiting);
            if (!batch.empty())
                LogEvent(LogLevel::Warning,
                         QStringLiteral("The database is held by another program: %1 "
                                        "requests answered \"Database Busy\"")
                             .arg(batch.size()));
            for (PendingRequest& request : batch) Reply(request, DatabaseBusyAnswer(request.bytes));
            if (!m_pendingRequests.empty()) ScheduleFlush(kBusyRetryMs);
            return;
        }
        // Any other failure: each request on its own, as it would be answered alone.
        takeAll();
        for (PendingRequest& request : batch)
            Reply(request,
                  kestrins::AnswerRequest(request.bytes, ContextFor(request.origin), m_store));
        return;
    }
    StoreTakenRequests();
    QString error;
    try {
        opened->Commit();
    } catch (const DataError& e) {
        error = e.Message();
    }
    AnswerStoredRequests(error.isEmpty(), error);
    if (!m_pendingRequests.empty()) ScheduleFlush(0);
}

void KestrinServer::StoreTakenRequests() {
    DataStore& db = m_store.Db();
    std::deque<PendingRequest> taken;
    taken.swap(m_pendingRequests);
    for (PendingRequest& request : taken) {
        const RequestContext context = ContextFor(request.origin);
        std::unique_ptr<Transaction> one;
        RequestAnswer answer;
        try {
            one = std::make_unique<Transaction>(db);
        } catch (const DataError& e) {
            answer = StoreFailedAnswer(request.bytes, e.Message());
        }
        if (one) {
            try {
                answer = kestrins::AnswerRequest(request.bytes, context, m_store);
            } catch (...) {
                LogCaughtFailure();
                answer = StoreFailedAnswer(request.bytes, {});
            }
            // A request that failed takes back what it wrote, and only that.
            if (!answer.Wrote()) {
                one->Rollback();
            } else {
                try {
                    one->Commit();
                } catch (const DataError& e) {
                    answer = StoreFailedAnswer(request.bytes, e.Message());
                }
            }
        }
        m_storedRequests.push_back({std::move(request), std::move(answer)});
    }
}

int KestrinServer::StoreArrivedRequests() {
    const std::size_t before = m_storedRequests.size();
    m_requests.GatherArrivals();
    StoreTakenRequests();
    return int(m_storedRequests.size() - before);
}

void KestrinServer::AnswerStoredRequests(bool committed, const QString& error) {
    // Answering may let a client's next request in (the listener hands it over at once);
    // it waits for the next transaction.
    std::vector<StoredRequest> stored;
    stored.swap(m_storedRequests);
    for (StoredRequest& one : stored) {
        // Nothing of the transaction reached the disk.
        if (!committed && one.answer.Wrote())
            one.answer = StoreFailedAnswer(one.request.bytes, error);
        Reply(one.request, one.answer);
    }
}

void KestrinServer::Reply(PendingRequest& request, const RequestAnswer& answer) {
    RecordAnswer(
        answer,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - request.arrived).count(),
        request.origin.peer);
    request.answer(answer);
}

void KestrinServer::RecordAnswer(const RequestAnswer& answer, double seconds, const QString& peer) {
    m_metrics.CountRequest(answer.error.isEmpty() ? 0 : -1, seconds);
    if (answer.alertCreated) {
        MessagesQueued();
        ++m_metrics.alerts;
    }
    if (answer.absorbed) ++m_metrics.repeats;
    if (answer.resolved) ++m_metrics.resolved;
    if (answer.notified > 0) MessagesQueued();
    // Logged after the answer is composed, so that a slow log never delays it.
    if (answer.clientFault && !peer.isEmpty())
        LogClientFault(peer, answer.error);
    else if (!answer.error.isEmpty())
        LogServiceEvent(answer.error);
    // Who asked: the entry's name (or address) and the peer.
    QString from;
    if (!peer.isEmpty())
        from = QStringLiteral(" (from %1)")
                   .arg(answer.client.isEmpty() || answer.client == peer
                            ? peer
                            : answer.client + QLatin1Char(' ') + peer);
    if (answer.alertCreated) {
        const QString alert = QStringLiteral("Alert %1 for group %2")
                                  .arg(QString::number(answer.alertCode), answer.group);
        WarnNobodyOnCall(answer.group, answer.gaps);
        if (answer.hold) {
            ++m_metrics.held;
            LogEvent(LogLevel::Notice,
                     alert +
                         QStringLiteral(" accepted and held: the group is in maintenance "
                                        "until %1%2; nobody is paged until then")
                             .arg(MaintenanceEndText(*answer.hold),
                                  answer.hold->reason.isEmpty()
                                      ? QString()
                                      : QStringLiteral(" (%1)").arg(answer.hold->reason)) +
                         from);
        } else if (answer.unanswered) {
            ++m_metrics.unanswered;
            LogEvent(LogLevel::Error,
                     alert +
                         QStringLiteral(" ended Unanswered: nobody is on call at any level, "
                                        "and level 1 has no number of its own") +
                         from);
        } else {
            LogEvent(LogLevel::Info,
                     alert +
                         QStringLiteral(" accepted: level %1, code %2, to %3")
                             .arg(QString::number(answer.level),
                                  QString::number(answer.responseCode), answer.mobile) +
                         from);
            if (!IsValidMobileNumber(answer.mobile) && !answer.mobile.contains(QLatin1Char(',')))
                WarnNotAPhoneNumber(alert, answer.mobile, answer.level);
        }
    }
    const QString keyed = QStringLiteral("Alert %1 for group %2 (key '%3')")
                              .arg(QString::number(answer.alertCode), answer.group, answer.key);
    if (answer.absorbed)
        LogEvent(LogLevel::Info, keyed +
                                     QStringLiteral(" still waits: the request was counted, "
                                                    "nobody paged again") +
                                     from);
    if (answer.acknowledged) {
        ++m_metrics.acknowledgements;
        LogEvent(
            LogLevel::Notice,
            keyed +
                QStringLiteral(" acknowledged at level %1 by %2")
                    .arg(QString::number(answer.level),
                         answer.client.isEmpty() ? QStringLiteral("this machine") : answer.client) +
                (answer.notified > 0
                     ? QStringLiteral(": %1 people paged are told").arg(answer.notified)
                     : QString()) +
                from);
    }
    if (answer.resolved)
        LogEvent(
            LogLevel::Notice,
            keyed +
                QStringLiteral(" resolved by its client%1")
                    .arg(answer.notified > 0
                             ? QStringLiteral(": %1 people paged are told").arg(answer.notified)
                             : QString()) +
                from);
}

QByteArray KestrinServer::FramingAnswer(const char* description, const QString& peer) {
    m_metrics.CountRequest(-1, 0);
    LogClientFault(peer, QLatin1String(description));
    return EncodeResponse(ErrorResponse(QLatin1String(description)), false);
}

void KestrinServer::LogClientFault(const QString& peer, const QString& error) {
    TellUntoldFaults();
    if (m_clientFaults.Take(peer, SteadyMs())) {
        LogServiceEvent(error + QStringLiteral(" (from %1)").arg(peer));
        return;
    }
    TellFaultsLater();
}

void KestrinServer::TellFaultsLater() {
    if (m_faultsDue) return;
    // The counts are told once the minute of the first is over: the timer looks again until
    // none is left untold.
    m_faultsDue = true;
    QTimer::singleShot(FaultLog::kWindowMs / 4, this, [this] {
        m_faultsDue = false;
        TellUntoldFaults();
        if (m_clientFaults.HasUntold()) TellFaultsLater();
    });
}

void KestrinServer::TellUntoldFaults() {
    for (const FaultLog::Untold& untold : m_clientFaults.Due(SteadyMs()))
        LogEvent(LogLevel::Warning,
                 QStringLiteral("%1 more bad requests from %2 within a minute, not logged one "
                                "by one")
                     .arg(untold.count)
                     .arg(untold.peer));
}

QByteArray KestrinServer::BusyAnswer(const QString& peer, bool ownShare) {
    m_metrics.CountRequest(-1, 0);
    if (ownShare)
        LogEvent(LogLevel::Warning,
                 QStringLiteral("%1 holds the %2 connection slots one address may: a client "
                                "there was answered \"Server Busy\"")
                     .arg(peer)
                     .arg(Settings.connectionsPerClient));
    else
        LogEvent(LogLevel::Warning,
                 QStringLiteral("All %1 connection slots are in use: a client was "
                                "answered \"Server Busy\"")
                     .arg(RequestListener::kSlotCount));
    return EncodeResponse(ErrorResponse(QStringLiteral("Server Busy")), false);
}

}  // namespace kestrins
