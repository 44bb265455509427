// Received messages: the SMS-DELIVER of a +CMT notification, and the messages the modem
// stored instead of pushing them, are decoded and handed to the owner, which stores them and
// joins the parts of a concatenated message. Nothing is acknowledged or deleted before the
// owner has it on the disk.
#include "eventlog.h"
#include "modem_link.h"

namespace kestrins {

namespace {

constexpr float kStorageTimeLimit = 4;
constexpr float kListTimeLimit = 20;  // a full store of long messages at 9600 baud
constexpr int kStoredRetryTicks = 10;

}  // namespace

void ModemLink::DecodeIncomingMessage() {
    const QString notification = m_exchange.NotificationText;
    const QString pdu = PduOfNotification(notification);
    if (!TakeReceivedPdu(pdu.isEmpty() ? notification : pdu, ModemLinkOwner::Reception::Pushed))
        m_exchange.AckPending = false;  // the network delivers it again
}

bool ModemLink::TakeReceivedPdu(const QString& pdu, ModemLinkOwner::Reception how) {
    const DeliverResult decoded = DecodeDeliverPdu(pdu);
    if (decoded.message) {
        if (decoded.message->msgtype == kNotStored) return true;  // reserved coding, no data
        return m_owner.ModemMessageReceived(*this, *decoded.message, how);
    }
    const bool stored = how == ModemLinkOwner::Reception::Stored;
    // A modem whose reports were routed to its store keeps them beside the messages.
    if (stored) {
        if (const StatusReportResult report = DecodeStatusReportPdu(pdu); report.report) {
            m_owner.ModemStatusReport(*this, *report.report);
            return true;
        }
    }
    LogServiceEvent(QStringLiteral("%1 SMS dropped, %2: %3")
                        .arg(stored ? QStringLiteral("Stored") : QStringLiteral("Received"),
                             decoded.error, pdu));
    return true;
}

void ModemLink::ReadStoredMessages() {
    m_exchange.StoredWaiting = false;
    m_storedRetryTicks = 0;
    if (m_storeRefused) return;
    if (!SendModemCommand(QStringLiteral("AT+CPMS?\r"), kStorageTimeLimit)) {
        if (m_exchange.ErrorReceived && SerialPortIsOpen()) {
            m_storeRefused = true;
            LogEvent(LogLevel::Info, QStringLiteral("Modem on %1 has no message store (AT+CPMS? "
                                                    "refused); replies come only as pushed")
                                         .arg(DeviceName()));
        }
        return;
    }
    StorageUse use = ParseStorageUse(m_exchange.InfoText);
    if (use.read.isEmpty()) return;
    // Messages are stored where <mem3> says and read where <mem1> says: the two are made one.
    if (use.read != use.received) {
        if (!SendModemCommand(QStringLiteral("AT+CPMS=\"%1\"\r").arg(use.received),
                              kStorageTimeLimit))
            return;
        use.used = AnswerField(m_exchange.InfoText, QStringLiteral("+CPMS"), 0);
    }
    if (use.used == 0) return;
    if (!SendModemCommand(QStringLiteral("AT+CMGL=4\r"), kListTimeLimit)) return;
    const QList<ListedMessage> listed = ParseMessageList(m_exchange.InfoText);
    for (const ListedMessage& message : listed) {
        if (message.stat > 1) continue;  // a message to send, not one received
        if (!TakeReceivedPdu(message.pdu, ModemLinkOwner::Reception::Stored)) {
            m_storedRetryTicks = kStoredRetryTicks;  // it stays in the modem until stored
            return;
        }
        const CommandOutcome deleted =
            SendModemCommand(QStringLiteral("AT+CMGD=%1\r").arg(message.index), kStorageTimeLimit);
        if (!deleted)
            LogEvent(LogLevel::Warning,
                     QStringLiteral("Modem on %1 did not delete stored message %2 (%3); it is "
                                    "read again at the next look")
                         .arg(DeviceName())
                         .arg(message.index)
                         .arg(deleted.Reason()));
    }
}

}  // namespace kestrins
