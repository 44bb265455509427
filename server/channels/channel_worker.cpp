#include "channel_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <memory>

#include "alert_store.h"
#include "channel.h"
#include "dispatcher.h"
#include "eventlog.h"
#include "service_error.h"

namespace kestrins {

// Lives in the worker's thread: everything it holds is made, used and destroyed there.
class ChannelWorker::Runner : public QObject, private ChannelHost {
  public:
    Runner(ChannelWorker& worker, Setup setup, ServerMetrics& metrics,
           std::function<void()> repliesStored)
        : m_worker(worker),
          m_setup(std::move(setup)),
          m_metrics(metrics),
          m_repliesStored(std::move(repliesStored)) {}

    // The thread started.
    void Begin() {
        // Wake and Stop reach this thread through the worker's eventfd: a write there from any
        // thread, read here by the thread's own loop, with no object shared between them.
        m_bell = std::make_unique<QSocketNotifier>(m_worker.m_bell, QSocketNotifier::Read);
        QObject::connect(m_bell.get(), &QSocketNotifier::activated, this, [this] { Rung(); });
        Channel().Begin(*this);
        m_tick = std::make_unique<QTimer>();
        m_tick->setInterval(1000);
        QObject::connect(m_tick.get(), &QTimer::timeout, this, [this] { Tick(); });
        m_tick->start();
        Publish();
        m_worker.m_begun.release();
    }

    // The bell rang: the server stops, or wants the queue looked at.
    void Rung() {
        std::uint64_t rings = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_worker.m_bell, &rings, sizeof rings);
        if (Stopping()) {
            Finish();
            return;
        }
        Pump();
    }

    // The server stops. Any wait in progress has been interrupted, so this runs promptly.
    void Finish() {
        m_bell.reset();
        m_tick.reset();
        Guarded([this] { Channel().End(); });
        m_dispatcher.reset();
        m_store.reset();
        m_db.reset();
        m_works = false;
        Publish();
        // The last the thread does with this object; Stop takes the same lock after the
        // thread has ended, before the object is deleted (an order ThreadSanitizer can see,
        // which QThread::wait is not).
        { const std::lock_guard ended(m_worker.m_ended); }
        QThread::currentThread()->quit();
    }

    // Sends due messages one after the other while the channel can; between two sends the
    // event loop turns once, so that Stop and what the channel receives are not held up.
    void Pump() {
        m_worker.m_wakeQueued = false;
        if (Stopping() || !m_dispatcher || !m_works) return;
        bool more = false;
        Guarded([&] { more = m_dispatcher->SendNext(); });
        Publish();
        if (more && !Stopping()) m_worker.Wake();
    }

  private:
    class Channel& Channel() {
        return *m_worker.m_channel;
    }
    bool Stopping() const { return m_worker.m_stopRequested.load(); }

    void Tick() {
        Guarded([this] {
            if (!OpenStore()) return;
            // A tick that initialised the channel does nothing else, but what it queued may
            // go at once.
            const bool supervised = Channel().Supervise();
            m_works = Channel().CanSendNow();
            if (supervised) Channel().IdleStep();
        });
        Publish();
        Pump();
    }

    // A failure nothing else handled is logged; the worker goes on with its next step.
    static void Guarded(const std::function<void()>& step) {
        try {
            step();
        } catch (...) {
            LogCaughtFailure();
        }
    }

    // The worker's own connection, opened at the first tick and again after it was lost.
    bool OpenStore() {
        if (m_db) return true;
        try {
            m_db = DataStore::Open(m_setup.store);
        } catch (const DataError& e) {
            if (!m_storeFailed)
                LogEvent(LogLevel::Error,
                         QStringLiteral("The %1 channel on %2 cannot reach the database: %3")
                             .arg(m_worker.Kind(), m_worker.Name(), QString::fromUtf8(e.what())));
            m_storeFailed = true;
            return false;
        }
        m_storeFailed = false;
        m_store = std::make_unique<AlertStore>(m_db.get());
        m_store->SetServerIdentity(m_setup.serverId, m_setup.claimSeconds);
        m_dispatcher = std::make_unique<Dispatcher>(Channel(), *m_store, m_metrics);
        m_dispatcher->NameChannelInLog(m_setup.nameInLog);
        return true;
    }

    // Works: the channel is up and answering (a modem initialised), even while it waits for
    // the network; whether it can send this moment is the dispatcher's question.
    void Publish() {
        const ModemFacts facts = Channel().Facts();
        m_worker.Publish(facts, facts.ready);
    }

    // ChannelHost
    AlertStore& Store() override {
        if (!OpenStore()) throw DataError(91, QStringLiteral("The database is not open"));
        return *m_store;
    }
    void RepliesStored() override {
        if (m_repliesStored) m_repliesStored();
    }
    void DeliveryReported(const StatusReport& report) override {
        if (m_dispatcher) m_dispatcher->ApplyStatusReport(report);
    }
    void BecameReady() override {
        m_works = true;
        Publish();
        m_worker.Wake();
        // Replies may have waited in the modem while it was away.
        RepliesStored();
    }
    const std::atomic<bool>& StopRequested() const override { return m_worker.m_stopRequested; }
    std::atomic<qint64>& WaitClock() override { return m_worker.m_waitClock; }

    ChannelWorker& m_worker;
    const Setup m_setup;
    ServerMetrics& m_metrics;
    const std::function<void()> m_repliesStored;
    std::unique_ptr<DataStore> m_db;
    std::unique_ptr<AlertStore> m_store;
    std::unique_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<QTimer> m_tick;
    std::unique_ptr<QSocketNotifier> m_bell;
    bool m_works = false;
    bool m_storeFailed = false;
};

ChannelWorker::ChannelWorker(std::unique_ptr<class Channel> channel, Setup setup,
                             ServerMetrics& metrics, std::function<void()> repliesStored)
    : m_kind(channel->Kind()), m_name(channel->Name()), m_channel(std::move(channel)) {
    m_facts = m_channel->Facts();
    m_bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_bell < 0) throw ServiceError(errno, QStringLiteral("Cannot make a worker's eventfd"));
    m_runner = new Runner(*this, std::move(setup), metrics, std::move(repliesStored));
    m_runner->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::started, m_runner, [this] { m_runner->Begin(); });
}

ChannelWorker::~ChannelWorker() {
    Stop();
    delete m_runner;
    ::close(m_bell);
}

void ChannelWorker::Start() {
    m_thread.setObjectName(m_kind + QLatin1Char(' ') + m_name);
    m_thread.start();
    // The channel's first look at its device is logged before start-up says it is complete.
    m_begun.tryAcquire(1, 5000);
}

void ChannelWorker::Ring() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_bell, &one, sizeof one);
}

void ChannelWorker::Stop() {
    if (!m_thread.isRunning()) return;
    m_stopRequested = true;
    Ring();
    m_thread.wait();
    const std::lock_guard ended(m_ended);
}

void ChannelWorker::Wake() {
    if (!m_thread.isRunning() || m_wakeQueued.exchange(true)) return;
    Ring();
}

ModemFacts ChannelWorker::Facts() const {
    const QMutexLocker lock(&m_mutex);
    return m_facts;
}

std::chrono::steady_clock::duration ChannelWorker::Waiting() const {
    const qint64 since = m_waitClock.load();
    if (since == 0) return {};
    return std::chrono::steady_clock::now().time_since_epoch() -
           std::chrono::steady_clock::duration(since);
}

void ChannelWorker::Publish(const ModemFacts& facts, bool works) {
    {
        const QMutexLocker lock(&m_mutex);
        m_facts = facts;
    }
    m_works = works;
}

}  // namespace kestrins
