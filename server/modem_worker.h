#pragma once
// A further modem of the server, in a thread of its own. The thread holds the modem's
// ModemLink, a connection of its own to the database and a one-second tick of its own: the
// supervision step, the owed AT+CNMA, one message from the shared queue, the indication
// check. Its waits for the modem run only its own thread's events, so it sends while the
// server's own modem (and every other worker) sends too.
//
// What crosses the threads: the queue and the replies go through the database (each message
// is taken with a claim); a received reply tells the server through a queued call (`received`);
// the counters are atomic; the modem's facts are copied under a lock at every tick. Nothing
// else is shared.
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>

#include "datastore.h"
#include "modem_link.h"
#include "status_report.h"

namespace kestrins {

// The facts /health and /metrics show of one modem.
ModemFacts FactsOf(const ModemLink& link);

class ModemWorker {
  public:
    struct Setup {
        QString comPort;    // as COMPort names it
        QString handshake;  // "0" to "3"
        ModemOptions options;
        StoreOptions store;
        QString serverId;  // the claims this server's modems make
        qint64 claimSeconds = 120;
    };
    // `received` runs on the worker's thread whenever a reply reached tbinqueue.
    ModemWorker(Setup setup, ServerMetrics& metrics, std::atomic<int>& messageReference,
                std::function<void()> received);
    ~ModemWorker();
    ModemWorker(const ModemWorker&) = delete;
    ModemWorker& operator=(const ModemWorker&) = delete;

    // Starts the thread; the modem is opened and initialised by its first ticks.
    void Start();
    // Closes the line (which ends a wait in progress), lets the tick return, ends the thread
    // and waits for it.
    void Stop();

    const QString& Device() const { return m_device; }
    // As of the worker's last tick.
    ModemFacts Facts() const;
    // Ready at the last supervision step: it can send.
    bool Works() const { return m_works.load(); }

  private:
    class Runner;
    friend class Runner;
    void Publish(const ModemFacts& facts, bool works);

    QString m_device;
    QThread m_thread;
    Runner* m_runner = nullptr;
    mutable QMutex m_mutex;
    ModemFacts m_facts;
    std::atomic<bool> m_works = false;
};

}  // namespace kestrins
