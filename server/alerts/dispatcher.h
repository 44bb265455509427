#pragma once
// Sending queued messages through one channel: the most urgent due message for it, and the
// bookkeeping of the outcome (sms-out.txt, the queue row, the level it paged, the counters),
// and the delivery reports the channel receives. Every channel instance (each modem) sends
// through a Dispatcher of its own, on its worker's thread and its own connection to the
// database. The dispatcher knows nothing of how a channel sends.
#include <QChar>
#include <QString>

#include "alert_store.h"

namespace kestrins {

class Channel;
class ServerMetrics;
struct SendOutcome;

class Dispatcher {
  public:
    Dispatcher(Channel& channel, AlertStore& store, ServerMetrics& metrics)
        : m_channel(channel), m_store(store), m_metrics(metrics) {}

    // Takes the most urgent due message of tboutqueue for this channel and sends it; then
    // journals and deletes it, defers it or gives it up. A channel that cannot send now takes
    // nothing. True when a message was taken (whatever became of it): there may be more.
    bool SendNext();
    // Journals the outcome of message `code` ('C' sent, 'E' given up, with the reason) and
    // deletes its row.
    void RecordSendResult(qint64 code, QChar result, const QString& reason = {});
    // Gives a message up: journalled with its reason, and the level it paged fails, so that
    // the next level is notified at once.
    void GiveUp(const QueuedMessage& message, const SendOutcome& outcome);
    // A page that will not arrive: its level fails and the next one is notified at once.
    void FailPagedLevel(qint64 responseCode, const QString& why);
    // The network reported on a message sent earlier.
    void ApplyStatusReport(const StatusReport& report);
    // The response code of the level a queued message pages; 0 for none.
    static qint64 LevelCodeOf(const QueuedMessage& message);
    // With several channel instances the event log says which one sent or failed.
    void NameChannelInLog(bool on) { m_nameChannel = on; }

  private:
    // What became of a message that was taken: the outcome of its send, recorded.
    void Record(const QueuedMessage& message, const SendOutcome& outcome, const QDateTime& now);
    // The event-log line for a message that went out or was given up.
    void LogSendResult(const QueuedMessage& message, const SendOutcome& outcome);
    QString ThroughWhich() const;

    Channel& m_channel;
    AlertStore& m_store;
    ServerMetrics& m_metrics;
    bool m_nameChannel = false;
};

}  // namespace kestrins
