#pragma once
// Sending queued messages through one channel: the most urgent due message for it, and the
// bookkeeping of the outcome (sms-out.txt, the queue row, the level it paged, the counters),
// and the delivery reports the channel receives. Every channel instance (each modem) sends
// through a Dispatcher of its own, on its worker's thread and its own connection to the
// database. The dispatcher knows nothing of how a channel sends.
#include <QChar>
#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

#include "alert_store.h"
#include "channel.h"

namespace kestrins {

class ServerMetrics;

class Dispatcher {
  public:
    Dispatcher(Channel& channel, AlertStore& store, ServerMetrics& metrics)
        : m_channel(channel), m_store(store), m_metrics(metrics) {}

    // Takes the most urgent due message of tboutqueue for this channel and sends it; then
    // journals and deletes it, defers it or gives it up. A channel that cannot send now takes
    // nothing. True when a message was taken (whatever became of it): there may be more.
    //
    // The outcome of a send is committed before this channel sends anything else. When the
    // database cannot take it (another program holds it), the outcome is kept here and tried
    // again at every call, and nothing else is sent until it is committed: the message stays
    // taken meanwhile, so no channel sends it again.
    bool SendNext();
    // True while a send's outcome waits to be committed.
    bool HoldsUnrecordedOutcome() const { return m_unrecorded.has_value(); }
    // A page that will not arrive: its level fails and the next one is notified at once.
    void FailPagedLevel(qint64 responseCode, const QString& why);
    // What the event log says of a level that failed that way.
    static void LogFailedLevel(qint64 responseCode, const QString& why);
    // The network reported on a message sent earlier. A report that matches no part while a
    // send is under way (or its outcome waits to be recorded) may be for one of its early
    // parts: it is kept and matched once the outcome is recorded.
    void ApplyStatusReport(const StatusReport& report);
    // The response code of the level a queued message pages; 0 for none.
    static qint64 LevelCodeOf(const QueuedMessage& message);
    // With several channel instances the event log says which one sent or failed.
    void NameChannelInLog(bool on) { m_nameChannel = on; }

  private:
    struct Unrecorded {
        QueuedMessage message;
        SendOutcome outcome;
        QDateTime when;
    };
    // Commits what became of a message that was taken, then journals and logs it. Raises when
    // the database did not take it; nothing is journalled or logged then.
    void Record(const Unrecorded& sent);
    // Commits the outcome kept from an earlier call; false while the database still refuses.
    bool RecordKeptOutcome();
    // The sms-out.txt line for message `code` ('C' sent, 'E' given up, with the reason); empty
    // when the row is gone.
    QString JournalLine(qint64 code, QChar result, const QString& reason) const;
    // The event-log line for a message that went out or was given up: which alert level it
    // paged, when it is an alert's and the level still waits.
    QString Describe(const QueuedMessage& message) const;
    // What the journal and the log say of a message that a server had been sending when it
    // stopped: it may have gone out already.
    static QString PossibleDuplicate(const QueuedMessage& message);
    QString ThroughWhich() const;

    Channel& m_channel;
    AlertStore& m_store;
    ServerMetrics& m_metrics;
    bool m_nameChannel = false;
    std::optional<Unrecorded> m_unrecorded;
    bool m_sending = false;
    std::vector<StatusReport> m_earlyReports;
    bool m_toldUnrecorded = false;
};

}  // namespace kestrins
