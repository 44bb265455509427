#pragma once
// Sending queued messages through one modem: the most urgent due message, part by part with
// its retries, and the bookkeeping of the outcome (sms-out.txt, the queue row, the level it
// paged, the counters), and the status reports that modem receives. The server's own modem
// and every further modem (ModemWorker) send through a Dispatcher of their own, each on its
// own connection to the database; the message references are drawn from one counter, so that
// a status report names one message whichever modem sent it.
#include <QChar>
#include <QString>
#include <atomic>

#include "alert_store.h"

namespace kestrins {

class ModemLink;
class ServerMetrics;

class Dispatcher {
  public:
    Dispatcher(ModemLink& link, AlertStore& store, ServerMetrics& metrics,
               std::atomic<int>& messageReference)
        : m_link(link), m_store(store), m_metrics(metrics), m_reference(messageReference) {}

    // Sends the most urgent due message of tboutqueue, then journals and deletes it. A modem
    // that cannot send (line closed, not registered, no signal) takes nothing.
    void SendNext();
    // Journals the outcome of message `code` ('C' sent, 'E' given up, with the reason) and
    // deletes its row.
    void RecordSendResult(qint64 code, QChar result, const QString& reason = {});
    // Gives a message up: journalled with its reason, and the level it paged fails, so that
    // the next level is notified at once.
    void GiveUp(const QueuedMessage& message, const QString& reason);
    // A page that will not arrive: its level fails and the next one is notified at once.
    void FailPagedLevel(qint64 responseCode, const QString& why);
    // The event-log line for a message that went out or was given up.
    void LogSendResult(const QueuedMessage& message, bool sent, const QString& reason = {});
    // The network reported on a message sent earlier (by any modem of this server).
    void ApplyStatusReport(const StatusReport& report);
    // The response code of the level a queued message pages; 0 for none.
    static qint64 LevelCodeOf(const QueuedMessage& message);
    // With several modems the event log says which one sent or failed.
    void NameModemInLog(bool on) { m_nameModem = on; }

  private:
    // The next message reference, from the counter all modems of this server share.
    int DrawReference();
    QString ThroughWhich() const;

    ModemLink& m_link;
    AlertStore& m_store;
    ServerMetrics& m_metrics;
    std::atomic<int>& m_reference;
    bool m_nameModem = false;
};

}  // namespace kestrins
