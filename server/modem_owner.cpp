// The server's side of its modem: the façade's modem handlers forward to the link, and the
// link's reports arrive here.
#include "eventlog.h"
#include "inifile.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

void KestrinServer::OpenSerialPort() {
    // Port, handshake and options are handed over anew before each open, so the link is given the
    // values in force at that moment.
    m_modem.Configure(ComPortSetting, HandshakeSetting);
    m_modem.SetOptions(Settings.modem);
    m_modem.OpenSerialPort();
}

void KestrinServer::CloseSerialPort() {
    m_modem.CloseSerialPort();
}

bool KestrinServer::SerialPortIsOpen() const {
    return m_modem.SerialPortIsOpen();
}

bool KestrinServer::ModemSupervisionStep() {
    return m_modem.SupervisionStep();
}

// The order matters: an owed acknowledgement goes out before dispatching can occupy the modem, and
// the indication check comes last. An exception in one step skips those after it.
void KestrinServer::ModemTick() {
    m_modem.AcknowledgeStep();
    DispatchStep();
    m_modem.IndicationStep();
}

bool KestrinServer::SendModemCommand(const QString& command, float seconds) {
    return m_modem.SendModemCommand(command, seconds);
}

float KestrinServer::AwaitFinalResult(float seconds) {
    return m_modem.AwaitFinalResult(seconds);
}

void KestrinServer::InitialiseModem() {
    m_modem.Configure(ComPortSetting, HandshakeSetting);
    m_modem.SetOptions(Settings.modem);
    m_modem.InitialiseModem();
}

void KestrinServer::CheckIndicationMode() {
    m_modem.CheckIndicationMode();
}

void KestrinServer::MSComm1_OnComm() {
    m_modem.MSComm1_OnComm();
}

void KestrinServer::ModemDataArrived(const QString& chunk) {
    m_modem.ModemDataArrived(chunk);
}

void KestrinServer::DecodeIncomingMessage() {
    m_modem.DecodeIncomingMessage();
}

// A failure to store ends here as a log entry instead of travelling back into the link that is
// making this call. IncomingPending is raised only when the store answers true, so a part that was
// not stored starts no pass over the queue.
void KestrinServer::ModemMessageReceived(ModemLink&, const DeliverMessage& m) {
    try {
        if (m_store.StoreReceivedPart(m)) IncomingPending = true;
    } catch (const std::exception& e) {
        LogServiceEvent(QStringLiteral("Received SMS from %1 not stored: %2")
                            .arg(m.sender, QString::fromLocal8Bit(e.what())));
    }
}

void KestrinServer::ModemStateChanged(ModemLink&, short state) {
    if (state != kModemReady) return;
    // A modem that has just become ready looks at both queues at once.
    OutgoingPending = true;
    IncomingPending = true;
    DispatchCount = 1;
}

void KestrinServer::ModemLineLost(ModemLink&) {}

void KestrinServer::ModemLineBack(ModemLink&) {}

void KestrinServer::StartFurtherModems(const QStringList& devices, const QString& handshakes,
                                       const QString& pins) {
    // Earlier workers are stopped first, so a second call replaces them instead of adding to them.
    StopFurtherModems();
    if (devices.size() < 2) return;
    // The modems share the queue: each message is taken with a claim, and the log says
    // which modem sent it.
    m_store.ShareQueue(true);
    m_dispatcher.NameModemInLog(true);
    // Entry 0 is the server's own modem, so counting starts at 1: three devices give two workers.
    // The same index picks the handshake and the PIN, which ties those lists to the devices by
    // position.
    for (qsizetype i = 1; i < devices.size(); ++i) {
        ModemWorker::Setup setup;
        setup.comPort = devices[i];
        setup.handshake = QString::number(HandshakeMode(SettingValueFor(handshakes, i)));
        setup.options = Settings.modem;
        setup.options.simPin = SettingValueFor(pins, i);
        setup.store = ConfiguredStoreOptions();
        setup.serverId = m_store.ServerIdentity();
        setup.claimSeconds = m_store.ClaimSeconds();
        // A reply another modem stored is processed by this server's next tick.
        auto received = [this] {
            // The callback runs on the worker's thread. The queued call moves the write to the
            // server's thread, where the flag is used.
            QMetaObject::invokeMethod(
                this, [this] { IncomingPending = true; }, Qt::QueuedConnection);
        };
        // The worker is kept in m_workers before it starts, so StopFurtherModems can reach every
        // running thread. The counters and the message reference are passed by reference and must
        // outlive it.
        m_workers.push_back(std::make_unique<ModemWorker>(std::move(setup), m_metrics,
                                                          m_messageReference, received));
        m_workers.back()->Start();
    }
}

void KestrinServer::StopFurtherModems() {
    // Each Stop waits for its thread to end, one worker after another; the objects are destroyed
    // only after that.
    for (const auto& worker : m_workers) worker->Stop();
    m_workers.clear();
}

bool KestrinServer::AnyFurtherModemWorks() const {
    for (const auto& worker : m_workers)
        if (worker->Works()) return true;
    return false;
}

void KestrinServer::ModemStatusReport(ModemLink&, const StatusReport& report) {
    m_dispatcher.ApplyStatusReport(report);
}

}  // namespace kestrins
