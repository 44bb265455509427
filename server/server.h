#pragma once
// The alert server object: the fields that the subsystems share and their event handlers,
// as a façade over the objects that do the work:
//
//   KestrinServer ─┬─ RequestListener  (intake/)          the TCP listener, its ten slots
//                  ├─ AlertStore       (alerts/)          every statement on the server's tables
//                  ├─ Channels         (channels/)        every way out, each instance a worker
//                  │   └─ ModemWorker  (channels/gsm/)    one per modem: thread, ModemLink,
//                  │                                      Dispatcher, database connection
//                  ├─ StatusEndpoint   (status/)          /health, /metrics, /alerts, /queue
//                  └─ ApiEndpoint      (api/)             the events API: /v2/enqueue,
//                                                         /v1/alertmanager, /v1/heartbeat/
//
// Handlers are ordinary methods so that tests can call them directly. Each section below is
// implemented in the file named in its heading.
//
// Threads. The main thread runs the event loop: the listener and the requests, the alert tick
// (replies, the lead, the overdue scan, the heartbeats), the archive tick, the status endpoint,
// the events API and the stop signal. It never waits for a device and never runs an event loop
// inside a handler, so no handler re-enters another. Each modem runs on a thread of its own
// (ModemWorker): its waits block only that thread. What crosses between them:
//
//   main thread ──(commit to tboutqueue, then Channels::WakeAll: the worker's eventfd)──▶ worker
//   worker ──(commit to tbinqueue, then an atomic flag the tick reads)──▶ main thread
//   worker ──(atomics: works, the wait clock; facts under a lock)──▶ Status, /health, watchdog
//   stop: main thread sets each worker's stop flag (ends a wait within 50 ms), rings its
//         eventfd and joins its thread before the database is released.
//
// The overdue scan may hold the main thread for several transactions of levels; it reads the
// listener itself between levels (RequestListener::GatherArrivals), stores the requests that
// came in its open transaction and answers them with its commit.
//
// Several servers on one database server (alerts/cluster.cpp): each takes queued messages with
// a claim that expires (AlertStore::TakeNextDueMessage), takes each received reply out of
// tbinqueue with the statement that processes it, and writes a heartbeat row every few
// seconds. One of them leads: it alone runs the overdue scan and the archive. The lead is a
// session lock held on a connection of its own, asked for from the alert tick once a second;
// the database drops it when the leader's session ends. On the file there is one server: it
// always leads, and a lock file beside data.mdb keeps a second one from starting.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "alert_store.h"
#include "api_endpoint.h"
#include "channels.h"
#include "fault_log.h"
#include "modem_link.h"
#include "request_answer.h"
#include "request_listener.h"
#include "status_endpoint.h"

namespace kestrins {

// Settings of kestrins.ini beyond those the start-up sequence reads in its own order; read
// once, at start-up, by NTService1_Start.
struct SmtpRelay;

struct ServerSettings {
    bool ackFromAnySender = false;  // AckFromAnySender=1
    // CountryCode: digits of the country's calling code ("44"); empty keeps the comparison
    // of the last nine digits.
    QString countryCode;
    // MaxParts: the most SMS parts one alert text may take (1 to 255).
    int maxParts = 10;
    // MaxConnectionsPerClient: the most of the listener's slots one address holds (1 to 10).
    int connectionsPerClient = RequestListener::kDefaultConnectionsPerClient;
    // SimPin, SmsCentre, DeliveryReports: what the modem needs.
    ModemOptions modem;
    // FallbackEmail=1: while every modem is down, the pages waiting FallbackAfterMinutes go
    // by e-mail to the people of their numbers who have an address.
    bool fallbackEmail = false;
    int fallbackAfterMinutes = 2;
    // CallRingSeconds, CallAnswerSeconds, CallTones: how a modem places a call.
    CallSettings call;
    // CallModems: the modems that may place calls, as COMPort names them; empty: every one.
    QString callModems;
};

class KestrinServer : public QObject,
                      private RequestHandler,
                      private StatusSource,
                      private ApiHandler {
    Q_OBJECT
  public:
    explicit KestrinServer(QObject* parent = nullptr);
    ~KestrinServer() override;

    // ---- Service start and stop (service.cpp) -------------------------------------------
    // Runs the start-up sequence; true when it completed. A failure has been logged.
    bool NTService1_Start();
    // Stops the timers, ends every channel's thread and releases the database.
    void NTService1_Stop();
    short ReadResponseTime();
    // Takes the response time from the database again when it changed there (every tick).
    void RefreshResponseTime();
    // True once NTService1_Stop has run.
    bool Stopping() const { return m_stopping; }

    // ---- Request protocol (requests.cpp, request_listener.cpp, request_answer.cpp) ------
    // Starts listening for alert requests on every IPv4 address; raises on failure.
    void StartListener(quint16 port);
    // The port the listener is bound to (0 when it is not listening).
    quint16 ListenerPort() const;
    // A client connected to the listener: admits it into a free slot, or lets it wait for one.
    void sckServer_ConnectionRequest();
    // Data arrived on slot `index` (1..10): the requests it completes are taken.
    void sckServer_DataArrival(int index);
    // The peer of slot `index` closed its connection: the slot is freed.
    void sckServer_Close(int index);
    // The client entry that holds `peer` (the most specific one when several do; entries that
    // are no address are ignored with a warning, once); 0 for this machine's own address
    // when none does.
    std::optional<qint64> AdmitClient(const QHostAddress& peer, const QHostAddress& local) override;
    // What answering a request from `origin` depends on: its entry, its rate.
    RequestContext ContextFor(const RequestOrigin& origin);
    // The mobile number of the first member of `group` at `level`; empty when there is none
    // or the lookup failed.
    QString FindGroupMember(const QString& group, int level);
    // Answers one request on its own, in a transaction of its own: the response bytes.
    // Error responses are logged.
    QByteArray AnswerRequest(const QByteArray& request) override;
    // Takes one request from the listener. One that writes (Alert, Resolve) waits for the end
    // of this turn of the event loop, when FlushRequests stores it with the others that
    // arrived meanwhile; any other (Status) is answered at once.
    void TakeRequest(const QByteArray& request, const RequestOrigin& origin,
                     std::function<void(const QByteArray&)> answer) override;
    // The same for a request of any intake (the listener, the events API): `answer` is given
    // the whole answer.
    void QueueRequest(const QByteArray& request, const RequestOrigin& origin,
                      std::function<void(const RequestAnswer&)> answer);
    // Stores the requests taken so far in one transaction, each in a savepoint of its own so
    // that one that fails takes only itself back, and answers them all once the transaction
    // is committed. While another program holds the database they wait without holding up
    // the event loop; one that waited kDatabaseBusyMs is answered -1 "Database Busy" and is
    // never stored.
    void FlushRequests();
    static constexpr int kDatabaseBusyMs = 5000;
    // Work that holds a transaction open for many rows (the overdue scan's batches) takes the
    // requests that arrive meanwhile into it: StoreArrivedRequests reads what has arrived on
    // the listener and stores each writing request in a savepoint of its own, and
    // AnswerStoredRequests answers them once that transaction is committed (or tells them it
    // failed). Returns how many were stored.
    int StoreArrivedRequests();
    void AnswerStoredRequests(bool committed, const QString& error);
    int StoredRequestCount() const { return int(m_storedRequests.size()); }
    // A batch that holds a stored request commits once the request may have waited this long,
    // so that a request pays little more than one commit of the batch it joined.
    static constexpr int kStoredRequestWaitMs = 5;
    // Requests taken and not answered yet.
    int PendingRequestCount() const { return int(m_pendingRequests.size()); }
    // The answer for a client that finds every connection slot in use: -1 "Server Busy".
    QByteArray BusyAnswer(const QString& peer, bool ownShare) override;
    // The answer for input from `peer` that was no request: -1 with `description`.
    QByteArray FramingAnswer(const char* description, const QString& peer) override;
    // The number of connection slots in use.
    int OpenConnectionCount() const;
    // The counters and the event log of one answer, `seconds` after its request from `peer`
    // arrived.
    void RecordAnswer(const RequestAnswer& answer, double seconds, const QString& peer = {});
    // Logs a bad request from `peer`, or counts it when one from there was logged within the
    // minute; the counts are told when their minute is over.
    void LogClientFault(const QString& peer, const QString& error);
    void TellUntoldFaults();
    void TellFaultsLater();

    // ---- Escalation engine (escalation.cpp) ---------------------------------------------
    // One tick: replies, the lead, the overdue scan. The timer is enabled again on every
    // path.
    void timAlert_Timer();
    // Moves every level that waited longer than ResponseTime on to the next member, or ends
    // the alert when there is none; many levels go in a few transactions, each level whole
    // or not at all. Raises ServiceError when the scan itself fails.
    void EscalateOverdueAlerts();
    // The event log and the counters of a level that moved on, once its batch is committed.
    void ReportEscalation(const OverdueLevel& row, const AlertStore::Escalated& next);
    // Notices local time moving back (against the newest stored alert at the first tick,
    // against the steady clock after that) and moves the pending times back with it.
    void WatchLocalTime();
    // Queues one text message; true when it was queued (OutgoingPending is then set).
    bool QueueOutgoing(const QString& mobileNumber, const QString& messageText);
    // Messages were committed to tboutqueue: OutgoingPending is set, and once the handler that
    // queued them has returned every channel is woken to look at the queue.
    void MessagesQueued();
    // Whether pages can go out now: some SMS channel works (a server whose channels were not
    // started, as in tests that drive the handlers, goes by ModemState).
    bool PagesCanGo() const;
    // kModemReady while at least one modem is ready, kModemInitialise otherwise: what Status
    // answers.
    short CurrentModemState() const;

    // ---- Reply processing (replies.cpp) -------------------------------------------------
    // The reply step of the tick: a pass over tbinqueue while IncomingPending holds.
    void IncomingStep();
    // Takes every queued incoming message, oldest first: acknowledges, journals, deletes.
    void ProcessIncomingQueue();

    // ---- Outgoing queue (alerts/dispatcher.cpp; the sending is each channel's) ---------
    // Marks every queued message of this server as pending again (at start-up).
    void ResetQueueStatus();

    // ---- Several servers on one database (cluster.cpp) ----------------------------------
    // Takes the settings this needs (ClaimSeconds), names this server (its host and listener
    // port, and a random part new at each start) and, on a database server, writes its
    // heartbeat and readies the connection that asks for the lead. Called by
    // NTService1_Start once the store is open.
    void JoinServers(const QString& claimSeconds);
    // A server's name among the others: host and listener port for people to read, and a
    // random part made anew by each call ("host:8071/0a1b2c3d4e5f"), since clones and
    // containers share host names and ports.
    static QString NewServerIdentity(const QString& host, quint16 port);
    // Whether this server runs the overdue scan and the archive now: always on the file, and
    // for a server not started through NTService1_Start (tests that drive the handlers).
    bool Leads() const;
    // Inside an escalation batch's transaction: whether the epoch this server took with the
    // lead is still the lead's (held until the batch ends). A server that lost the lead gives
    // it up here. Always true on the file.
    bool StillLeads();
    // The lead step of the alert tick: asks for the lead once a second while another server
    // holds it, checks now and then that it still holds it, and gives it up while its modem
    // cannot page (`able` false), so that a server whose modems work leads.
    void LeadershipStep(bool able);
    // The heartbeat step of the archive tick: this server's row in tbservers every few
    // seconds (removed again by a clean stop).
    void HeartbeatStep();
    const QString& ServerId() const { return m_store.ServerIdentity(); }
    // Who leads and how many servers are alive, for /health; nullopt before JoinServers.
    // Raises when tbservers cannot be read.
    std::optional<ClusterFacts> ClusterNow();
    // Refuses a second server on the same data.mdb: an exclusive lock on data.mdb.lock held
    // until the process ends. The message when another server holds it (or the lock file
    // cannot be made), nothing when this server now holds it.
    static std::optional<QString> LockDataFile(const QString& dataPath);

    // ---- Archive and compaction (archive.cpp) -------------------------------------------
    void timArchive_Timer();
    // Compacts data.mdb, keeping the previous file as data-backup.mdb. False on failure
    // (already logged); the original file is then still data.mdb.
    bool CompactDataStore();
    // Puts data-backup.mdb back as data.mdb when data.mdb is missing (a compaction that was
    // cut short). True when it did.
    bool RestoreDataStoreFromBackup();

    // ---- Monitor link (monitor_link.cpp) ------------------------------------------------
    // Asks the monitoring program on `port` whether it holds the database and compacts the
    // database when it does not. False only when a compaction failed and left no data.mdb.
    bool CheckMonitorAndCompact(quint16 port);
    // The monitoring program's answer to "DBState" ("Connection Failed" when none answers).
    QString AskMonitorDbState(quint16 port);

    // ---- Channels (channels/; service.cpp starts them) ------------------------------------
    // Starts a ModemWorker for every modem COMPort lists (`devices`), with the Handshake and
    // SimPin values given for each. Called by NTService1_Start once the store is open and
    // the queue released.
    void StartModems(const QStringList& devices, const QString& handshakes, const QString& pins);
    // Starts the e-mail channel: one worker that sends every e-mail through `relay`, from
    // address `from`. Start-up calls it only when SmtpUrl is set.
    void StartEmail(const SmtpRelay& relay, const QString& from);
    // Ends every channel's thread (NTService1_Stop).
    void StopChannels();
    Channels& ChannelSet() { return m_channels; }

    // ---- Status endpoint (status.cpp; the work is StatusEndpoint's) ---------------------
    // ---- The events API (api/) ---------------------------------------------------------
    // Starts the events API on ApiAddress:ApiPort (port 0: none; an empty address: every
    // address), with TLS when a certificate and key are given (names relative to the home
    // directory). A certificate or key that cannot be used is the failure returned, which
    // stops the start; a port that cannot be had is logged and the server runs without the
    // API.
    std::optional<QString> StartApiEndpoint(const QString& address, quint16 port,
                                            const QString& certificate, const QString& privateKey);
    quint16 ApiPort() const;
    // The integration whose key `key` is; *failed when the integrations cannot be read.
    std::optional<IntegrationEntry> IntegrationOfKey(const QString& key, bool* failed);
    void TakeApiRequest(const ApiRequest& request,
                        std::function<void(const ApiResponse&)> respond) override;
    // The leading server's look at the heartbeats, once a tick.
    void WatchHeartbeats();
    // The leader's on-call step (oncall.cpp): releases the alerts of maintenance windows that
    // ended, and tells the people coming on call of schedules with hand-over notices.
    void OnCallStep();
    // Every modem down or off the network: said once, with the pages that wait; with
    // FallbackEmail=1 the leader sends them by e-mail after FallbackAfterMinutes.
    void WatchModemsDown();
    void ReleaseHeldAlerts(qint64 now);
    void SendHandoverNotices(qint64 now);
    // "nobody on call at level 2 of OPS", once for each level passed.
    static void WarnNobodyOnCall(const QString& group, const std::vector<qint64>& levels);
    // When the span of `window` that is on now ends, as the log says it.
    static QString MaintenanceEndText(const MaintenanceEntry& window);

    // Starts the HTTP status endpoint on StatusAddress:StatusPort (port 0: none), answering
    // for the names of StatusHostNames (`hostNames`) besides this machine's, with the token
    // of status.token, which is made first when it is missing. A failure is logged and paging
    // goes on without the endpoint, or without its lists when the token cannot be had.
    void StartStatusEndpoint(const QString& address, quint16 port, const QString& hostNames = {});
    // The port it listens on; 0 when it does not.
    quint16 StatusPort() const { return m_status.Port(); }
    StatusFacts CurrentFacts() override;
    DataStore* OpenStore() override;
    const ServerMetrics& Metrics() const override { return m_metrics; }
    ServerMetrics& Metrics() { return m_metrics; }

    AlertStore& Alerts() { return m_store; }

  private:
    // The objects the façade stands in front of; declared first so that the shared fields
    // below can refer into them.
    RequestListener m_requests;
    FaultLog m_clientFaults;
    bool m_faultsDue = false;
    // The client list as the last connection found it, by entry id; the entries that are no
    // address and were warned about; each entry's alerts of the last minute.
    QHash<qint64, ClientEntry> m_clients;
    QSet<QString> m_ignoredClients;
    QHash<qint64, MinuteCount> m_alertRates;
    AlertStore m_store;
    ServerMetrics m_metrics;
    std::atomic<int> m_messageReference = 0;  // shared by every modem
    // Set by a modem's thread when it stored a reply; the alert tick turns it into
    // IncomingPending.
    std::atomic<bool> m_repliesArrived = false;
    // The channels; after what they use, so that they stop first.
    Channels m_channels;
    StatusEndpoint m_status{*this};
    ApiEndpoint m_api{*this};
    // POST /v2/enqueue, /v1/alertmanager and /v1/heartbeat/<name>.
    void TakeEnqueue(const ApiRequest& request, std::function<void(const ApiResponse&)> respond);
    void TakeAlertmanager(const ApiRequest& request,
                          std::function<void(const ApiResponse&)> respond);
    void TakeHeartbeat(const ApiRequest& request, const QString& name,
                       std::function<void(const ApiResponse&)> respond);
    // The HTTP status and the outcome (kestrins_api_requests_total) of an event's answer.
    static std::pair<int, const char*> ApiStatusOf(const RequestAnswer& answer);
    // The integration whose key the request's Bearer authorization carries, of `kind` unless
    // that is null; otherwise the request is answered (503 when the integrations cannot be
    // read, else 401), counted and logged as `what` ("a beat") from its peer.
    std::optional<IntegrationEntry> BearerIntegration(
        const ApiRequest& request, const char* kind, const QString& what,
        const std::function<void(const ApiResponse&)>& respond);
    // A request of the API that was refused, logged as a client's fault (once a minute per
    // address).
    void LogApiRefusal(const QString& peer, const QString& what);
    // Since when (seconds since 1970) this server watches the heartbeats: from the first tick
    // it leads; none while it does not.
    std::optional<qint64> m_heartbeatsWatchedFrom;
    // Steady milliseconds of the on-call step's last run.
    qint64 m_onCallStepAt = -1;
    // Steady milliseconds since when no modem can send; none while one can.
    std::optional<qint64> m_modemsDownSince;
    qint64 m_startedSteady = -1;  // of the first look
    // The channels beyond SMS that start-up registered.
    bool m_emailChannel = false;
    bool m_callChannel = false;
    QString m_startedAt;

  public:
    // ---- Shared fields ------------------------------------------------------------------
    // kModemReady while at least one modem is ready, kModemInitialise otherwise (refreshed
    // by every tick from the channels once they are started).
    short ModemState = kModemInitialise;
    bool OutgoingPending = false;
    bool IncomingPending = false;
    int IncomingRounds = 0;
    short ResponseTime = 10;  // minutes
    std::atomic<int>& MessageReference = m_messageReference;
    short& LastConnectionSlot = m_requests.LastConnectionSlot;
    QString ComPortSetting;
    QString HandshakeSetting;
    int ArchiveTickCount = 0;
    ServerSettings Settings;

    QTimer timAlert;
    QTimer timArchive;

  private:
    // The warning for a member whose number cannot be sent to; the level is passed at once.
    static void WarnNotAPhoneNumber(const QString& alert, const QString& mobile, qint64 level);

    // Releases the lead, the endpoint and the database (NTService1_Stop).
    void FinishStop();

    // Requests taken from the listener and not answered yet (FlushRequests), and whether a
    // flush is already due.
    struct PendingRequest {
        QByteArray bytes;
        std::function<void(const RequestAnswer&)> answer;
        std::chrono::steady_clock::time_point arrived;
        RequestOrigin origin;
    };
    std::deque<PendingRequest> m_pendingRequests;
    bool m_flushDue = false;
    // Requests stored in the open transaction, waiting for its commit to be answered.
    struct StoredRequest {
        PendingRequest request;
        RequestAnswer answer;
    };
    std::vector<StoredRequest> m_storedRequests;
    // True while the overdue scan's batches take the requests (FlushRequests waits).
    bool m_batchTakesRequests = false;
    // Stores the taken requests in the open transaction (StoredRequest).
    void StoreTakenRequests();
    // Counts `answer` for `request`, timed from its arrival, and sends it.
    void Reply(PendingRequest& request, const RequestAnswer& answer);
    // Schedules FlushRequests after `ms` milliseconds unless one is due already.
    void ScheduleFlush(int ms);

    // The response time as last read from the database (before its range check).
    qint64 m_storedResponseTime = -1;
    bool m_stopping = false;
    bool m_wakeDue = false;
    // Several servers: the connection that holds the lead (on a database server, once
    // JoinServers ran), whether this server leads, and when the lead and the heartbeat were
    // last looked after.
    std::unique_ptr<DataStore> m_leadStore;
    std::optional<StoreOptions> m_leadOptions;
    bool m_leader = false;
    // The epoch taken with the lead: every escalation batch checks it (StillLeads), so that a
    // server that lost the lead without knowing it yet changes nothing.
    qint64 m_leadEpoch = 0;
    std::chrono::steady_clock::time_point m_lastLeadCheck;
    std::chrono::steady_clock::time_point m_lastHeartbeat;

    // Local and steady time at the last tick (WatchLocalTime).
    QDateTime m_lastTickTime;
    std::chrono::steady_clock::time_point m_lastTickSteady;
};

}  // namespace kestrins
