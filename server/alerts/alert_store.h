#pragma once
// The server's store: every statement the server runs on the alert tables (tbalert,
// tbalertlvl, tbalertnew) and the message queues (tboutqueue, tbinqueue, tbintemp). The
// groups, people and levels, the client address list and the response time are read through
// the shared Roster (roster.h). The handlers call the named operations below; no other file
// of the server writes SQL.
//
// Operations that change several rows run in one transaction (a savepoint when the caller
// already holds one) and leave nothing behind when they fail. Failures are raised as
// DataError (the statement, the engine and its message) unless an operation says
// otherwise.

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "datastore.h"
#include "pdu.h"
#include "reply_rules.h"
#include "request_protocol.h"
#include "roster.h"

namespace kestrins {

// One way a paged person is reached: through `channel` (kSmsContact, kCallContact,
// kEmailContact: tboutqueue.msgchannel) at `address`, `minutes` after the level was notified.
struct Delivery {
    QString channel;
    QString address;
    int minutes = 0;
    bool operator==(const Delivery&) const = default;
};

// Who a new alert of a group pages first.
struct FirstPage {
    // False: the group has no level to page, or its level 1 pages an empty number.
    bool hasLevels = false;
    qint64 level = 1;
    // Paged with the one response code of the level. A number that is not a phone number
    // (a level's own) gets no message: its level is overdue at once.
    QStringList numbers;
    // The people of a level that names targets, as recorded on the level (who was paged is
    // history); empty for a level's own number.
    QString paged;
    // What the people's notification rules ask: a row of each channel, due when the rule
    // says. Empty for a level's own number without a person: an SMS to it at once.
    std::vector<Delivery> deliveries;
    // Levels before it that name targets and had nobody on call: passed at once.
    std::vector<qint64> gaps;
    // Nobody on call at any level, and level 1 has no number of its own: the alert is stored
    // and ends Unanswered at once.
    bool unanswered = false;
    // A maintenance window of the group is on: the alert is stored and waits, paging nobody,
    // until the window ends.
    std::optional<MaintenanceEntry> hold;
};

// What answering an alert request needs of the store (request_answer.h).
class AlertIntakeStore {
  public:
    virtual ~AlertIntakeStore() = default;
    // Who a new alert of `group` pages now: the first level with somebody on call, after a
    // maintenance window that holds it. Raises DataError.
    virtual FirstPage PlanFirstPage(const QString& group) = 0;

    struct Created {
        bool ok = false;
        QString engineError;  // set when the alert row itself was refused
        qint64 alertCode = 0;
        qint64 responseCode = 0;
        // A keyed alert whose key began to wait in the meantime (another request took it at
        // the same moment): counted as a repeat of that one, whose code alertCode is.
        bool absorbed = false;
    };
    // Creates an alert waiting at `page.level` and queues its first message for each of
    // `page.numbers`, with one response code: the alert, response and level codes are drawn,
    // the alert rows and the queue rows are written in one transaction. A failure leaves the
    // drawn codes consumed and nothing else. A level whose only number is not a phone number
    // gets no message: it is overdue at once, so that the next tick goes on to the next level.
    // A held alert waits, paging nobody, until the release of its window
    // (AlertStore::ReleaseHeldAlerts); an unanswered one ends at once.
    // `client` is the client entry that raised it (0: this machine, or an entry of the old
    // list): keys are per entry.
    // `priority`: the queue priority of its pages, this level's and the later ones'
    // (SeverityPriority).
    virtual Created CreateAlert(const QString& group, const QString& message, const FirstPage& page,
                                const QString& key = {}, qint64 client = 0,
                                int priority = kDefaultPriority) = 0;

    // The alert of `group` with `key` from `client` that still waits takes one more request:
    // its count goes up by one. Its code; 0 when none waits. Raises DataError. An alert of an
    // earlier version, which knows no client, is any client's.
    virtual qint64 AbsorbRepeat(const QString& group, const QString& key, qint64 client = 0) = 0;

    struct Resolved {
        bool ok = false;     // false: the tables failed
        bool found = false;  // an alert of that group and key was waiting
        qint64 alertCode = 0;
        int notified = 0;  // "Resolved: <text>" messages queued
    };
    // Ends the waiting alert of `group` with `key`: its current level is marked Resolved and
    // nothing more is sent; with the group's Notify resolve on, everyone already paged is
    // told. One transaction.
    virtual Resolved ResolveAlert(const QString& group, const QString& key, qint64 client = 0) = 0;

    struct Acknowledged {
        bool ok = false;     // false: the tables failed
        bool found = false;  // a level of an alert of that group and key was waiting
        qint64 alertCode = 0;
        qint64 level = 0;
        qint64 responseCode = 0;
        int notified = 0;  // "<text>: acknowledged by <by>" messages queued
    };
    // Acknowledges the waiting level of the alert of `group` with `key`, as a reply with its
    // code would: marked Ack, by `by` through `via` ("request", "api"); with the group's
    // Confirm on, everyone already paged is told who acknowledged. One transaction.
    virtual Acknowledged AcknowledgeAlert(const QString& group, const QString& key, qint64 client,
                                          const QString& by, const QString& via) = 0;
};

// A level that waited longer than the response time.
struct OverdueLevel {
    qint64 responseCode = 0;
    qint64 levelCode = 0;
    qint64 alertCode = 0;
    QString group;
    qint64 level = 0;
    QString message;
};

// A waiting level found by its response code.
struct WaitingLevel {
    qint64 levelCode = 0;
    QString group;
    qint64 alertCode = 0;
    qint64 level = 0;
    QString message;
};

// The alert a level belongs to, as a page by e-mail describes it.
struct PagedLevel {
    QString group;
    qint64 level = 0;
    QString text;    // the alert's message
    QString raised;  // when the alert was raised, as stored
    QString key;     // the alert's key; empty for an alert raised without one
};

struct IncomingMessage {
    qint64 row = 0;
    QString from;
    QString content;
    qint64 type = 0;
    QString created;
};

// A queued outgoing message, as the dispatcher sends and journals it.
struct QueuedMessage {
    qint64 code = 0;
    int type = 0;
    QString number;
    QString content;          // as stored: packed septets (type 1), UTF-16 hex (type 5), data
    QString out;              // msgout as stored
    int tries = 0;            // rounds of attempts so far
    QString first;            // when the first round was made; empty before it
    qint64 responseCode = 0;  // of the alert level it pages; 0 for none
    // The server that had taken it last and stopped before its outcome was recorded: the
    // message may have gone out already. Empty for a message nobody was sending.
    QString maybeSentBy;
    // Which kind of row it is (tboutqueue.msgchannel; "sms" for a row without one).
    QString channel = QStringLiteral("sms");
};

// What a one-time attempt (a call) came to. It is stored whatever it was, and the row is
// done with: it is never tried again and never fails the level it was for.
struct AttemptRecord {
    QString outcome;  // "answered", "busy", "noanswer", "rejected", "failed"
    QString reason;   // why it failed, or what went wrong around it; empty else
    QDateTime start;  // when it began
    int seconds = 0;  // how long after the start the outcome was known
};

// What a status report changed.
struct DeliveryUpdate {
    bool matched = false;
    qint64 code = 0;  // the message (tboutqueue's msgcode when it was sent)
    QString number;
    qint64 responseCode = 0;
    // Delivered when every part is, Failed when a part is, else StillTrying.
    DeliveryOutcome outcome = DeliveryOutcome::StillTrying;
};

// One notified level of an old alert, as the archive writes it.
struct ArchivedLevel {
    QVariant created;
    QString group;
    QString message;
    QString level;
    QVariant outDate;
    QVariant ackDate;
    QString status;
};

class AlertStore : public AlertIntakeStore {
  public:
    // On `db`, or on the process-wide store when none is given.
    explicit AlertStore(DataStore* db = nullptr) : m_db(db) {}

    DataStore& Db() const { return m_db ? *m_db : Store(); }
    // Which channels besides SMS this server has: rules of the others are not carried out
    // (said once), and a person they would leave unreached gets an SMS at once.
    void SetChannels(bool calls, bool email) {
        m_calls = calls;
        m_email = email;
    }
    // A transaction (or savepoint) on this store for a handler that makes several
    // operations one.
    Transaction Begin() const { return Transaction(Db()); }

    // ---- Groups, members, clients, settings ---------------------------------------------
    // The mobile number of the first member of `group` at `level`: "" when there is none.
    QString LookupGroupMember(const QString& group, qint64 level);
    FirstPage PlanFirstPage(const QString& group) override;
    // True when `sender` is the mobile number of a member of `group` (SameMobileNumber).
    bool IsGroupMember(const QString& group, const QString& sender,
                       const QString& countryCode = {});
    // The level of alert `alertCode` that paged `sender` as one of the people it named
    // (a schedule's, a rotation's), if any.
    std::optional<qint64> PagedLevelOf(qint64 alertCode, const QString& sender,
                                       const QString& countryCode = {});
    // Whether `number` may hear of alert `alertCode` of `group` (an acknowledgement, a
    // resolve): a member of the group, or one of the people a level of the alert paged.
    bool MayHear(const QString& group, qint64 alertCode, const QString& number,
                 const QString& countryCode = {});
    // The level of `group` whose member `sender` is: `preferred` when it is among them, else
    // the lowest; nothing when `sender` is no member's.
    std::optional<qint64> MemberLevel(const QString& group, const QString& sender,
                                      const QString& countryCode, qint64 preferred);
    // The client list (Roster::Clients).
    std::vector<ClientEntry> ClientEntries();
    // tbalertnum.rsp_time, 10 when the row is missing.
    qint64 ReadResponseTime();
    // The group's own settings; the defaults when it has none or does not exist. Raises.
    GroupOptions ReadGroupOptions(const QString& group);
    // The numbers a page of alert `alertCode` went out to, each once, in the order sent.
    QStringList PagedNumbers(qint64 alertCode);

    // ---- Alerts -------------------------------------------------------------------------
    Created CreateAlert(const QString& group, const QString& message, const FirstPage& page,
                        const QString& key = {}, qint64 client = 0,
                        int priority = kDefaultPriority) override;
    // An alert paging `mobile` at level 1, as a group of numbers does.
    Created CreateAlert(const QString& group, const QString& message, const QString& mobile,
                        const QString& key = {}, qint64 client = 0,
                        int priority = kDefaultPriority);
    qint64 AbsorbRepeat(const QString& group, const QString& key, qint64 client = 0) override;
    Resolved ResolveAlert(const QString& group, const QString& key, qint64 client = 0) override;
    Acknowledged AcknowledgeAlert(const QString& group, const QString& key, qint64 client,
                                  const QString& by, const QString& via) override;
    // The waiting level of the alert of `group` with `key` from `client` (the newest, should
    // there be several), locked for the caller's transaction on a database server.
    struct KeyedWaiting {
        qint64 alertCode = 0, responseCode = 0, levelCode = 0, level = 0;
        QString text;
    };
    std::optional<KeyedWaiting> WaitingOfKey(const QString& group, const QString& key,
                                             qint64 client);
    // The queue priority of alert `alertCode`'s pages (kDefaultPriority for none).
    int AlertPriority(qint64 alertCode);
    // Every level that waited longer than its group's response time (`globalSeconds` for a
    // group without one of its own), in any order.
    std::vector<OverdueLevel> OverdueLevels(qint64 globalSeconds);

    struct Escalated {
        bool stale = false;      // the level no longer waited with that code: nothing changed
        bool ended = false;      // nobody at the next level and no round left: the alert ended
                                 // Unanswered
        bool restarted = false;  // a new round began at level 1
        bool unansweredNotice = false;  // "Unanswered: <text>" was queued for level 1
        QString mobile;                 // otherwise the numbers paged at the next level
        qint64 level = 0;               // the next level
        qint64 responseCode = 0;
        bool queued = false;       // false when the member's number is not a phone number
        std::vector<qint64> gaps;  // levels passed with nobody on call
        // A maintenance window of the group is on: the alert waits, paging nobody, until it
        // ends.
        std::optional<MaintenanceEntry> held;
    };
    // Moves an overdue level on as a whole: marks it Expired and either notifies the people
    // at the next level with somebody on call (levels that name targets and have nobody are
    // passed at once) with new codes, queueing the alert's text with the new response code
    // for each of them, or, after the last level, starts the group's next round at level 1,
    // or ends the alert Unanswered (telling level 1 when the group has Confirm on). A member
    // whose number is not a phone number gets a level that is overdue at once and no
    // message. While a maintenance window of the group is on, the alert is held instead. A
    // held alert released (level 0) goes to level 1.
    Escalated EscalateLevel(const OverdueLevel& row);

    // The alerts held by maintenance windows: those whose window is over (or removed) are
    // released: paged from level 1 at the next overdue scan, or, with the window's `drop`,
    // ended quietly (Dropped). One transaction.
    struct Released {
        qint64 alertCode = 0;
        QString group;
        bool dropped = false;
    };
    std::vector<Released> ReleaseHeldAlerts(qint64 now);
    // The waiting level with response code `code`, if any.
    std::optional<WaitingLevel> FindWaitingLevel(qint64 code);
    // The level that response code `code` paged (the newest one, should a finished level's
    // code have been handed out again), waiting or not, with its alert; nullopt for none.
    std::optional<PagedLevel> FindPagedLevel(qint64 code);
    // Marks level `levelCode` acknowledged now, by `by` through `via` ("sms", "request",
    // "api"), and ends the waiting of `code`; false (and nothing changed) when that level no
    // longer waits with that code.
    bool AcknowledgeLevel(qint64 levelCode, qint64 code, const QString& by = {},
                          const QString& via = {});

    // ---- Response codes and wrong codes (reply_codes.cpp) -------------------------------
    // How new levels' codes are made; random codes of 4 digits until start-up sets it.
    void SetResponseCodeRule(const ResponseCodeRule& rule) { m_codeRule = rule; }
    const ResponseCodeRule& CodeRule() const { return m_codeRule; }
    // The response code of a new level, drawn in the caller's transaction. Sequence: the next
    // value of the counter that no level in the tables has. Random: a code of the rule's digits
    // that no level in the tables has (waiting, or finished and still kept with its messages),
    // since the pages, the delivery reports and the alert history find a level's messages by its
    // code. On a database server the code is held for the caller's transaction, so that no other
    // server hands it out before that transaction's rows show it. Only when every code is
    // taken is one of a finished level used again (logged); when every code waits, raises
    // DataError.
    qint64 NewResponseCode();
    // The times (seconds since 1970) of the wrong codes counted for `sender`
    // (WrongCodeSender) after `since`, oldest first. On a database server the sender is
    // locked for the caller's transaction, so that two servers count its replies in turn.
    std::vector<qint64> WrongCodeTimes(const QString& sender, qint64 since);
    // Counts one wrong code of `sender` at `at`, and forgets every one kWrongCodeSeconds old.
    void RecordWrongCode(const QString& sender, qint64 at);
    // True when a page with response code `code` was sent to `sender` (a phone number).
    bool WasPagedWith(qint64 code, const QString& sender, const QString& countryCode);

    // Moves every pending time (queued messages' msgout, waiting levels' lvl_out_date) back
    // by `seconds`, in one transaction: after local time itself moved back by that much.
    // `key` names that event (the end of summer time at a given hour, say): an event already
    // recorded, by this server or another of the database, is not applied again.
    enum class Shifted { Done, AlreadyDone };
    Shifted ShiftPendingTimes(qint64 seconds, const QString& key);
    // The creation time of the newest alert, if there is any.
    std::optional<QDateTime> NewestAlertTime();

    // ---- Outgoing queue -----------------------------------------------------------------
    // Queues one text (packed into septets, or as UCS2 when it does not fit the GSM
    // alphabet), paging level `responseCode` when one is given.
    // `group`: the group the message is about, whose turn in the queue it takes.
    void QueueMessage(const QString& mobile, const QString& text, qint64 responseCode = 0,
                      const QString& group = {}, int priority = kDefaultPriority,
                      const QString& channel = {}, int delayMinutes = 0);
    // The SMS pages in the queue (of levels), due or not.
    qint64 WaitingPages();
    // Every modem is down: each SMS page due for `waitedSeconds` whose number is a person's
    // with an e-mail address goes to that address too, once; the SMS stays for when a modem
    // is back, unless the level is acknowledged meanwhile. How many e-mails were queued.
    int FallBackToEmail(qint64 waitedSeconds);
    // The turn in the queue of the next message of `group` (1 for none).
    qint64 NextTurn(const QString& group);
    // A round of attempts failed for a reason that may pass: the message is tried again
    // after 30 s, doubling with every round up to 10 minutes. The message as it now stands.
    void DeferMessage(const QueuedMessage& message, const QString& reason, const QDateTime& now);
    // Records the parts of a message that went out through `modem`, with the references the
    // network gave.
    void RecordSentParts(const QueuedMessage& message, const QList<int>& references,
                         const QString& modem);
    // Records what a call placed through `modem` for `message` came to (tbcall).
    void RecordCall(const QueuedMessage& message, const AttemptRecord& call, const QString& modem);
    // A message of another channel than SMS (an e-mail) that `through` gave up: recorded with
    // the level's pages, with its reason, so that the alert list shows it.
    void RecordGivenUp(const QueuedMessage& message, const QString& reason, const QString& through);
    // Applies a status report that `modem` received to the part it reports on (by reference
    // and number, among the parts that modem sent).
    DeliveryUpdate ApplyStatusReport(const StatusReport& report, const QString& modem);
    // A level whose message could not be delivered: marked Failed and overdue at once, so that
    // the next tick notifies the next level. False when the level no longer waits.
    bool FailLevel(qint64 responseCode);
    // The most urgent due message for `channel` (lowest priority value, then the earliest
    // time, among those with msgout up to `now`), taken with this server's claim; nullopt when
    // none is due. A claim lasts as long as its server's heartbeat: another server takes the
    // message over only once the holder's last heartbeat is ClaimSeconds old by the database's
    // clock. A message taken over from a server that stopped in the middle of sending it comes
    // back with maybeSentBy set.
    std::optional<QueuedMessage> TakeNextDueMessage(const QDateTime& now,
                                                    const QString& channel = QStringLiteral("sms"));
    // Gives a taken message back untouched: the channel went away before it could send it.
    void ReleaseMessage(qint64 code);
    // The queued message `code`, if it is still there.
    std::optional<QueuedMessage> FindQueuedMessage(qint64 code);
    void RemoveQueuedMessage(qint64 code);
    // Marks every queued message as pending again (at start-up). On the file, which serves one
    // server, every claim is released (remembering who was sending, see maybeSentBy); on a
    // database server the claims stay until their holders' heartbeats are old. A failure is
    // logged and start-up goes on.
    void ResetQueueStatus();

    // ---- Incoming queue -----------------------------------------------------------------
    std::optional<IncomingMessage> OldestIncoming();
    // Whether tbinqueue holds a message (one that another server is taking counts too).
    bool HasIncoming();
    void RemoveIncoming(qint64 row);
    // Takes the oldest received message out of tbinqueue within the caller's transaction: a
    // rollback puts it back. On a database server a message another server is taking is
    // passed over, so that each reply is processed once. nullopt when none is left.
    std::optional<IncomingMessage> TakeOldestIncoming();
    // Stores one part that `modem` received: a first part replaces what the same sender left
    // unfinished on that modem, a later part is appended; the last part moves the whole
    // message into tbinqueue. True when a message reached tbinqueue. One transaction;
    // raises when the part could not be stored.
    bool StoreReceivedPart(const DeliverMessage& m, const QString& modem);

    // ---- Archive ------------------------------------------------------------------------
    // Calls `row` for every notified level of the alerts created before `cutoff`, oldest
    // alert first.
    void ReadOldAlerts(const QString& cutoff, const std::function<void(const ArchivedLevel&)>& row);
    bool HasOldAlerts(const QString& cutoff);
    // Deletes the rows created before `cutoff` of the three alert tables in one
    // transaction, without waiting for another program's lock. False when it did not happen.
    bool PurgeOldAlerts(const QString& cutoff);

    // ---- Several servers on one database -------------------------------------------------
    // The name this server's claims and heartbeat carry, and how long a claim keeps a taken
    // message from the other servers.
    void SetServerIdentity(const QString& id, qint64 claimSeconds);
    const QString& ServerIdentity() const { return m_serverId; }
    qint64 ClaimSeconds() const { return m_claimSeconds; }

    // Leadership, on a connection of its own: a session lock that the database releases when
    // the session ends (the process or its machine died). TryLead: true when this session
    // holds it now; HoldsLead: whether it still does; Resign gives it up. Raise on failure.
    bool TryLead();
    bool HoldsLead();
    void Resign();
    // Called by a server that just took the lead: the next epoch of the lead, recorded with
    // this server as its holder. Raises when the database refuses (a deposed leader's batch
    // still holds the epoch: the lead is asked for again later).
    qint64 TakeLeadEpoch();
    // Within the caller's transaction: whether `epoch` is still the lead's, holding it until
    // the transaction ends, so that no other server takes the lead in the meantime.
    bool StillLeads(qint64 epoch);

    struct ServerRow {
        QString host;
        qint64 pid = 0;
        QString started;
        bool leader = false;
    };
    // The database's clock as whole seconds since 1970, as an SQL expression: the one clock
    // that every server of a database shares.
    QString DatabaseEpoch() const;
    // Records that this server is alive at `now`.
    void Heartbeat(const ServerRow& row, const QDateTime& now);
    // Removes this server's row: it stopped.
    void LeaveServers();
    struct Cluster {
        QString leader;  // the server that leads, empty when none seen lately
        int alive = 0;   // servers seen within `aliveSeconds`
    };
    Cluster ReadCluster(qint64 aliveSeconds);

  private:
    // A row that should be there and is not: ServiceError kStatementFailed.
    [[noreturn]] void Fail(const QString& what) const;
    void Execute(const QString& sql, const SqlParams& params);

    // Takes `code` for a new level when no level in the tables (in tbalertnew only, with
    // `waitingOnly`) has it; on a database server it is then held for this transaction,
    // unless another transaction holds it. Never waits for a lock.
    bool ClaimCode(qint64 code, bool waitingOnly);
    // A free code in [first, last] that ClaimCode takes, found by reading the codes in use
    // and walking past them from a random place; nothing when none is left.
    std::optional<qint64> FreeCodeAfterScan(qint64 first, qint64 last, bool waitingOnly);

    // How `person`, paged at a level, is reached by their rules.
    std::vector<Delivery> ReachOf(Roster& roster, const Roster::PagedPerson& person);
    // Queues the page of level `responseCode` for each of `deliveries`.
    void QueueDeliveries(const std::vector<Delivery>& deliveries, const QString& text,
                         qint64 responseCode, const QString& group, int priority);
    // The rows of level `responseCode` that rules still owe and no channel has taken: the
    // level was acknowledged or passed on.
    void CancelOwedDeliveries(qint64 responseCode);

    DataStore* m_db = nullptr;
    bool m_calls = false;
    bool m_email = false;
    bool m_toldNoCalls = false;
    bool m_toldNoEmail = false;
    ResponseCodeRule m_codeRule;
    bool m_codesReused = false;  // said once that finished levels' codes are used again
    QString m_serverId;
    qint64 m_claimSeconds = 120;
};

}  // namespace kestrins
