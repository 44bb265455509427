// The server's side of its modem: the façade's modem handlers forward to the link, and the
// link's reports arrive here.
#include "eventlog.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

void KestrinServer::OpenSerialPort() {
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

void KestrinServer::ModemStatusReport(ModemLink&, const StatusReport& report) {
    try {
        const DeliveryUpdate update = m_store.ApplyStatusReport(report);
        if (!update.matched) {
            LogEvent(LogLevel::Warning,
                     QStringLiteral("A status report (reference %1, to %2, status %3) matched no "
                                    "sent message")
                         .arg(QString::number(report.messageReference), report.recipient,
                              QString::number(report.status)));
            return;
        }
        const QString what =
            QStringLiteral("Message %1 to %2").arg(QString::number(update.code), update.number);
        if (update.outcome == DeliveryOutcome::Delivered) {
            ++m_metrics.delivered;
            LogEvent(LogLevel::Info, what + QStringLiteral(" delivered"));
        } else if (update.outcome == DeliveryOutcome::Failed) {
            LogEvent(LogLevel::Warning,
                     what + QStringLiteral(" not delivered (status %1)").arg(report.status));
            FailPagedLevel(update.responseCode, QStringLiteral("was not delivered"));
        }
    } catch (...) {
        LogCaughtFailure();
    }
}

}  // namespace kestrins
