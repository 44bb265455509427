// Received messages: the SMS-DELIVER of a +CMT notification is decoded, joined with the
// earlier parts from the same sender in tbintemp, and moved into tbinqueue when complete.
#include "datastore.h"
#include "eventlog.h"
#include "pdu.h"
#include "server.h"

namespace kestrins {

void KestrinServer::DecodeIncomingMessage() {
    const QString notification = m_exchange.NotificationText;
    const QString pdu = PduOfNotification(notification);
    const DeliverResult decoded = DecodeDeliverPdu(pdu);
    if (!decoded.message) {
        LogServiceEvent(QStringLiteral("Received SMS dropped, %1: %2")
                            .arg(decoded.error, pdu.isEmpty() ? notification : pdu));
        return;
    }
    const DeliverMessage& m = *decoded.message;
    if (m.msgtype == kNotStored) return;  // reserved coding or too little data to keep

    try {
        const SqlParams sender{m.sender};
        if (m.partNumber == QLatin1String("01")) {
            // A new first part replaces whatever was left unfinished by the same sender.
            ExecuteSql(QStringLiteral("delete from tbintemp where msgfrom=?"), sender);
            if (!ExecuteSql(QStringLiteral("insert into tbintemp "
                                           "(msgfrom,msgcontent,msgtype,msgreqtype) "
                                           "values (?,?,?,?)"),
                            {m.sender, m.userData, m.msgtype, m.msgreqtype}))
                return;
        } else {
            ExecuteSql(QStringLiteral("update tbintemp set msgcontent=coalesce(msgcontent,'')||? "
                                      "where msgfrom=?"),
                       {m.userData, m.sender});
        }
        if (m.partNumber != m.partCount) return;

        // Complete: the move into tbinqueue is one transaction.
        if (!BeginTrans()) return;
        const double code = NextNumber(2);
        const bool moved =
            code >= 0 &&
            ExecuteSql(QStringLiteral("insert into tbinqueue "
                                      "(msgcode,msgfrom,msgcontent,msgtype,msgreqtype) "
                                      "select ?,msgfrom,msgcontent,msgtype,msgreqtype "
                                      "from tbintemp where msgfrom=?"),
                       {qint64(code), m.sender}) &&
            Store().RowsAffected() > 0 &&
            ExecuteSql(QStringLiteral("delete from tbintemp where msgfrom=?"), sender);
        if (moved && CommitTrans()) {
            IncomingPending = true;
        } else {
            Rollback();
        }
    } catch (const std::exception& e) {
        LogServiceEvent(QStringLiteral("Received SMS from %1 not stored: %2")
                            .arg(m.sender, QString::fromLocal8Bit(e.what())));
    }
}

}  // namespace kestrins
