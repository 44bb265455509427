/*
 * Drives one modem from a thread whose event loop runs a timer. ModemWorker stays with its creator
 * and starts, stops and reports; its Runner is moved to the thread and builds the link, database
 * connection, store and dispatcher there. A tick first needs the database, then supervises the
 * modem, and only a working modem goes on to acknowledge, send and check indications. Publish
 * carries the results back to ModemWorker. Stop queues Finish and waits, and the thread ends only
 * when no tick is in progress.
 */
#include "modem_worker.h"

#include <QTimer>
#include <memory>

#include "alert_store.h"
#include "dispatcher.h"
#include "eventlog.h"
#include "service_error.h"

namespace kestrins {

namespace {

QString SimText(SimState sim) {
    switch (sim) {
        case SimState::Ready:
            return QStringLiteral("ready");
        case SimState::PinNeeded:
            return QStringLiteral("PIN wanted");
        case SimState::PinRefused:
            return QStringLiteral("PIN refused");
        case SimState::PukNeeded:
            return QStringLiteral("PUK wanted");
        // Leaves the switch for the common return, which also covers a value without a case. With
        // no default label, the compiler can warn when a new SimState is not handled.
        case SimState::Unknown:
            break;
    }
    return QStringLiteral("unknown");
}

}  // namespace

ModemFacts FactsOf(const ModemLink& link) {
    ModemFacts modem;
    modem.port = link.DeviceName();
    modem.open = link.SerialPortIsOpen();
    // A link whose state is still kModemReady does not count as ready while its line is closed.
    modem.ready = modem.open && link.State == kModemReady;
    modem.sim = SimText(link.Sim());
    modem.registration = link.Registration();
    modem.signal = link.Signal();
    return modem;
}

// Lives in the worker's thread: everything it holds is made, used and destroyed there.
class ModemWorker::Runner : public QObject, private ModemLinkOwner {
  public:
    Runner(ModemWorker& worker, Setup setup, ServerMetrics& metrics,
           std::atomic<int>& messageReference, std::function<void()> received)
        : m_worker(worker),
          m_setup(std::move(setup)),
          m_metrics(metrics),
          m_reference(messageReference),
          m_received(std::move(received)) {}

    // The thread started.
    void Begin() {
        // Made here and not in the constructor, which runs on the creating thread: the link and
        // the timer must belong to the thread whose events serve them.
        m_link = std::make_unique<ModemLink>(static_cast<ModemLinkOwner&>(*this));
        m_link->Configure(m_setup.comPort, m_setup.handshake);
        m_link->SetOptions(m_setup.options);
        m_link->TryOpenSerialPort();
        m_tick = std::make_unique<QTimer>();
        m_tick->setInterval(1000);
        QObject::connect(m_tick.get(), &QTimer::timeout, this, [this] { Tick(); });
        m_tick->start();
        Publish();
    }

    // The server stops: the line is closed, which ends a wait in progress; the thread ends
    // once the tick that waited has returned.
    void Finish() {
        m_stopping = true;
        if (m_tick) m_tick->stop();
        if (m_link) m_link->CloseSerialPort();
        // When m_inTick is set, this call arrived through the events that a wait inside Tick runs.
        // Destroying the link now would pull it from under the waiting code, so Tick calls End
        // itself once it is done.
        if (!m_inTick) End();
    }

  private:
    void Tick() {
        // Waits inside the tick run this thread's events, so a running timer could start a second
        // tick within the first. It is started again at the end: after a tick of 5 seconds the
        // next begins 6 seconds after the last began.
        m_tick->stop();
        m_inTick = true;
        try {
            if (OpenStore()) {
                const bool works = m_link->SupervisionStep();
                Publish(works);
                if (works) {
                    m_link->AcknowledgeStep();
                    m_dispatcher->SendNext();
                    m_link->IndicationStep();
                }
            }
        } catch (...) {
            LogCaughtFailure();
        }
        m_inTick = false;
        // End destroys the link and the timer, so nothing after it may touch them.
        if (m_stopping) {
            End();
            return;
        }
        Publish();
        m_tick->start();
    }

    // The worker's own connection, opened at the first tick and again after it was lost.
    bool OpenStore() {
        if (m_db) return true;
        try {
            m_db = DataStore::Open(m_setup.store);
        } catch (const DataStoreError& e) {
            // Only the first failure of a series is logged, although every tick tries again; a
            // successful open clears the flag.
            if (!m_storeFailed)
                LogEvent(LogLevel::Error,
                         QStringLiteral("The modem on %1 cannot reach the database: %2")
                             .arg(m_link->DeviceName(), QString::fromUtf8(e.what())));
            m_storeFailed = true;
            return false;
        }
        m_storeFailed = false;
        m_store = std::make_unique<AlertStore>(m_db.get());
        m_store->SetServerIdentity(m_setup.serverId, m_setup.claimSeconds);
        m_store->ShareQueue(true);
        m_link->GuardTransactionsOf(m_db.get());
        m_dispatcher = std::make_unique<Dispatcher>(*m_link, *m_store, m_metrics, m_reference);
        m_dispatcher->NameModemInLog(true);
        return true;
    }

    // Users go before what they use: the dispatcher refers to the link and the store, and both of
    // those were given the database connection. Quitting the event loop then releases the wait in
    // Stop.
    void End() {
        m_tick.reset();
        m_dispatcher.reset();
        m_link.reset();
        m_store.reset();
        m_db.reset();
        QThread::currentThread()->quit();
    }

    // Without an argument the last supervision result is kept and the facts are refreshed. The
    // current state still counts: if m_works is true but the link has left kModemReady, false is
    // published at once.
    void Publish(std::optional<bool> works = std::nullopt) {
        if (!m_link) return;
        if (works) m_works = *works;
        m_worker.Publish(FactsOf(*m_link), m_works && m_link->State == kModemReady);
    }

    // ModemLinkOwner
    void ModemMessageReceived(ModemLink& link, const DeliverMessage& m) override {
        try {
            if (m_store && m_store->StoreReceivedPart(m) && m_received) m_received();
        } catch (const std::exception& e) {
            LogServiceEvent(
                QStringLiteral("Received SMS from %1 on %2 not stored: %3")
                    .arg(m.sender, link.DeviceName(), QString::fromLocal8Bit(e.what())));
        }
    }
    void ModemStateChanged(ModemLink&, short) override { Publish(); }
    void ModemLineLost(ModemLink&) override { Publish(); }
    void ModemLineBack(ModemLink&) override { Publish(); }
    void ModemStatusReport(ModemLink&, const StatusReport& report) override {
        if (m_dispatcher) m_dispatcher->ApplyStatusReport(report);
    }

    ModemWorker& m_worker;
    const Setup m_setup;
    ServerMetrics& m_metrics;
    std::atomic<int>& m_reference;
    const std::function<void()> m_received;
    std::unique_ptr<DataStore> m_db;
    std::unique_ptr<AlertStore> m_store;
    std::unique_ptr<ModemLink> m_link;
    std::unique_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<QTimer> m_tick;
    bool m_inTick = false;
    bool m_stopping = false;
    bool m_works = false;
    bool m_storeFailed = false;
};

ModemWorker::ModemWorker(Setup setup, ServerMetrics& metrics, std::atomic<int>& messageReference,
                         std::function<void()> received) {
    // Read before setup is moved into the runner below.
    m_device = ModemLink::DeviceNameOf(setup.comPort);
    m_facts.port = m_device;
    m_runner = new Runner(*this, std::move(setup), metrics, messageReference, std::move(received));
    m_runner->moveToThread(&m_thread);
    // With m_runner as the context object, Begin runs on the new thread, before its event loop
    // takes up queued calls.
    QObject::connect(&m_thread, &QThread::started, m_runner, [this] { m_runner->Begin(); });
}

ModemWorker::~ModemWorker() {
    // After Stop the thread no longer runs, so the runner can be deleted from here.
    Stop();
    delete m_runner;
}

void ModemWorker::Start() {
    m_thread.setObjectName(QStringLiteral("modem ") + m_device);
    m_thread.start();
}

void ModemWorker::Stop() {
    // Covers a worker never started and a second Stop, where no event loop would take the queued
    // call.
    if (!m_thread.isRunning()) return;
    QMetaObject::invokeMethod(
        m_runner, [this] { m_runner->Finish(); }, Qt::QueuedConnection);
    m_thread.wait();
}

ModemFacts ModemWorker::Facts() const {
    const QMutexLocker lock(&m_mutex);
    return m_facts;
}

void ModemWorker::Publish(const ModemFacts& facts, bool works) {
    {
        const QMutexLocker lock(&m_mutex);
        m_facts = facts;
    }
    // Set outside the lock because it is atomic; a reader may briefly see new facts beside the
    // previous flag.
    m_works = works;
}

}  // namespace kestrins
