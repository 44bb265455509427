#pragma once
// One channel instance (a modem) on a thread of its own. The thread holds the channel, a
// connection of its own to the database, a Dispatcher and a one-second tick: the channel's
// supervision, its housekeeping, then the queue. A worker that finishes a send takes the next
// due message at once, and a worker woken by the server (a message was committed) looks at
// the queue within a turn of its event loop; the tick also looks once a second, for what
// other servers on a shared database queued.
//
// What crosses the threads: the queue and the replies go through the database (each message
// is taken with a claim); Wake and Stop write the worker's eventfd, which its own loop reads;
// `repliesStored` runs on the worker's thread and must only set something atomic for the
// server; the counters are atomic; the channel's facts are copied under a lock; Works and the
// wait clock are atomic. Nothing else is shared.
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "datastore.h"
#include "status_report.h"

namespace kestrins {

class Channel;

class ChannelWorker {
  public:
    struct Setup {
        StoreOptions store;
        QString serverId;  // the claims this server's channels make
        qint64 claimSeconds = 120;
        bool nameInLog = false;  // several instances: the log says which one sent
    };
    // `repliesStored` runs on the worker's thread whenever a reply reached tbinqueue.
    ChannelWorker(std::unique_ptr<Channel> channel, Setup setup, ServerMetrics& metrics,
                  std::function<void()> repliesStored);
    // Kinds of channel derive from it, and the registry owns them through this class.
    virtual ~ChannelWorker();
    ChannelWorker(const ChannelWorker&) = delete;
    ChannelWorker& operator=(const ChannelWorker&) = delete;

    // Starts the thread and waits (a few seconds at most) until the channel has had its first
    // look at its device; it initialises at its first ticks.
    void Start();
    // Interrupts a wait in progress, lets the step that waited return, ends the thread and
    // waits for it.
    void Stop();
    // A message for this channel was committed: look at the queue now.
    void Wake();

    QString Kind() const { return m_kind; }
    QString Name() const { return m_name; }
    // As of the worker's last step.
    ModemFacts Facts() const;
    // Up and answering as of its last step (a modem initialised), whether or not the network
    // takes messages this moment.
    bool Works() const { return m_works.load(); }
    // How long the command in progress has waited; zero when none waits.
    std::chrono::steady_clock::duration Waiting() const;

  private:
    class Runner;
    friend class Runner;
    void Publish(const ModemFacts& facts, bool works);
    // Rings the worker's bell: its thread wakes and looks at the stop flag and the queue.
    void Ring();

    const QString m_kind;
    const QString m_name;
    std::unique_ptr<Channel> m_channel;
    QThread m_thread;
    Runner* m_runner = nullptr;
    mutable QMutex m_mutex;
    ModemFacts m_facts;
    std::atomic<bool> m_works = false;
    std::atomic<bool> m_wakeQueued = false;
    QSemaphore m_begun;
    std::mutex m_ended;  // orders the thread's last use of the runner before its deletion
    int m_bell = -1;     // an eventfd: Wake and Stop write it, the worker's loop reads it
    std::atomic<qint64> m_waitClock = 0;
    std::atomic<bool> m_stopRequested = false;
};

}  // namespace kestrins
