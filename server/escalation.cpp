// The escalation engine: the one-second alert tick and the overdue scan.
#include <vector>

#include "datastore.h"
#include "eventlog.h"
#include "pdu.h"
#include "request_protocol.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

// Engine error number for a statement that did not run.
constexpr int kQueryFailed = 3078;

struct OverdueLevel {
    qint64 responseCode = 0;
    qint64 levelCode = 0;
    qint64 alertCode = 0;
    QString group;
    qint64 level = 0;
    QString message;
};

[[noreturn]] void FailStatement(const QString& what) {
    throw ServiceError(kQueryFailed, what + QStringLiteral(": ") + Store().LastError());
}

void Execute(const QString& sql, const SqlParams& params, const char* what) {
    if (!ExecuteSql(sql, params)) FailStatement(QLatin1String(what));
}

}  // namespace

void KestrinServer::timAlert_Timer() {
    timAlert.stop();
    try {
        if (ModemSupervisionStep()) {
            IncomingStep();
            EscalateOverdueAlerts();
            ModemTick();
        }
    } catch (const ServiceError& e) {
        LogServiceEvent(e.LogText());
    } catch (const DataStoreError& e) {
        LogServiceEvent(QStringLiteral("[%1] %2").arg(e.Number()).arg(QString::fromUtf8(e.what())));
    } catch (const std::exception& e) {
        LogServiceEvent(QStringLiteral("[5] ") + QString::fromUtf8(e.what()));
    } catch (...) {
        LogServiceEvent(QStringLiteral("[5] Unexpected error in the alert tick"));
    }
    // A tick never leaves the timer off: a failure is logged and the next tick tries again.
    // The one exception is a service that was stopped while this tick waited for the modem.
    if (DataStoreIsOpen()) timAlert.start();
}

void KestrinServer::EscalateOverdueAlerts() {
    // Overdue: waited strictly more than the response time. Written as a comparison of
    // lvl_out_date with a fixed moment so that the index on lvl_out_date finds the rows.
    const qint64 seconds = qint64(ResponseTime) * 60;
    std::vector<OverdueLevel> overdue;
    {
        auto records = OpenRecords(
            QStringLiteral("select rsp_code,lvl_code,alr_code,grp_code,usr_lvl,msg_text "
                           "from tbalertnew where lvl_out_date < dateadd('s', ?, Now())"),
            {-seconds});
        if (!records) FailStatement(QStringLiteral("Unable to read waiting alerts"));
        for (; !records->Eof(); records->MoveNext()) {
            OverdueLevel row;
            row.responseCode = records->Field(QStringLiteral("rsp_code")).toLongLong();
            row.levelCode = records->Field(QStringLiteral("lvl_code")).toLongLong();
            row.alertCode = records->Field(QStringLiteral("alr_code")).toLongLong();
            row.group = records->Text(QStringLiteral("grp_code"));
            row.level = records->Field(QStringLiteral("usr_lvl")).toLongLong();
            row.message = records->Text(QStringLiteral("msg_text"));
            overdue.push_back(row);
        }
        records->Close();
    }

    for (const OverdueLevel& row : overdue) {
        // Each level moves on as a whole or not at all: a failure leaves the row overdue and
        // the next tick takes it up again.
        if (!BeginTrans()) FailStatement(QStringLiteral("Unable to begin a transaction"));
        try {
            const qint64 newResponse = NextResponseCode();
            const qint64 newLevel = NextLevelCode();
            if (newResponse < 0 || newLevel < 0)
                FailStatement(QStringLiteral("Unable to draw a response code"));
            const qint64 nextLevel = row.level + 1;

            const std::optional<QString> member = LookupGroupMember(row.group, nextLevel);
            if (!member) FailStatement(QStringLiteral("Unable to read group members"));
            const QString mobile = *member;

            Execute(QStringLiteral("update tbalertlvl set lvl_sts='Expired' "
                                   "where rsp_code=? and lvl_code=?"),
                    {row.responseCode, row.levelCode}, "Unable to expire an alert level");

            if (mobile.isEmpty()) {
                // Nobody at the next level: the alert ends here.
                Execute(QStringLiteral("delete from tbalertnew where rsp_code=?"),
                        {row.responseCode}, "Unable to end an alert");
            } else {
                Execute(QStringLiteral("update tbalert set usr_lvl=? where alr_code=?"),
                        {nextLevel, row.alertCode}, "Unable to escalate an alert");
                Execute(
                    QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl) "
                                   "values (?,?,?,?)"),
                    {newLevel, newResponse, row.alertCode, nextLevel},
                    "Unable to record an alert level");
                Execute(QStringLiteral("update tbalertnew set usr_lvl=?, rsp_code=?, lvl_code=?, "
                                       "lvl_out_date=Now() where rsp_code=?"),
                        {nextLevel, newResponse, newLevel, row.responseCode},
                        "Unable to escalate an alert");
                if (!QueueOutgoing(mobile, LevelMessageText(newResponse, row.message)))
                    FailStatement(QStringLiteral("Unable to queue an alert message"));
            }
            if (!CommitTrans()) FailStatement(QStringLiteral("Unable to commit an escalation"));
        } catch (const ServiceError& e) {
            Rollback();
            // One bad row does not hold up the others.
            LogServiceEvent(e.LogText());
        }
    }
}

bool KestrinServer::QueueOutgoing(const QString& mobileNumber, const QString& messageText) {
    if (!BeginTrans()) return false;
    const double code = NextNumber(1);
    const bool queued =
        code >= 0 &&
        ExecuteSql(
            QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent) values (?,?,?)"),
            {qint64(code), mobileNumber.isEmpty() ? QVariant() : QVariant(mobileNumber),
             PackSeptets(messageText)});
    if (!queued) {
        Rollback();
        return false;
    }
    if (!CommitTrans()) {
        Rollback();
        return false;
    }
    OutgoingPending = true;
    return true;
}

}  // namespace kestrins
