// Received messages: the SMS-DELIVER of a +CMT notification is decoded and handed to the
// owner, which stores it and joins the parts of a concatenated message.
#include "eventlog.h"
#include "modem_link.h"

namespace kestrins {

void ModemLink::DecodeIncomingMessage() {
    const QString notification = m_exchange.NotificationText;
    const QString pdu = PduOfNotification(notification);
    const DeliverResult decoded = DecodeDeliverPdu(pdu);
    if (!decoded.message) {
        LogServiceEvent(QStringLiteral("Received SMS dropped, %1: %2")
                            .arg(decoded.error, pdu.isEmpty() ? notification : pdu));
        return;
    }
    if (decoded.message->msgtype == kNotStored) return;  // reserved coding or too little data
    m_owner.ModemMessageReceived(*this, *decoded.message);
}

}  // namespace kestrins
