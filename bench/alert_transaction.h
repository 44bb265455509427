#pragma once
// The write an "Alert" request costs the store: the four counter draws and the four inserts
// in one transaction, done straight through the data layer. Its rate on a fresh file is the
// store's own limit, the ceiling for the server's alert intake.

#include "datastore.h"
#include "pdu.h"
#include "request_protocol.h"

namespace kestrins::bench {

inline bool RunAlertTransaction(DataStore& db, const QString& group, const QString& mobile,
                                const QString& message) {
    if (!db.BeginTrans()) return false;
    const qint64 alertCode = db.NextAlertCode();
    const qint64 responseCode = db.NextResponseCode();
    const qint64 levelCode = db.NextLevelCode();
    const qint64 outCode = qint64(db.NextOutCode());
    const bool written =
        alertCode >= 0 && responseCode >= 0 && levelCode >= 0 && outCode >= 0 &&
        db.ExecuteSql(QStringLiteral("insert into tbalert (alr_code,grp_code,msg_text,usr_lvl) "
                                     "values (?,?,?,1)"),
                      {alertCode, group, message}) &&
        db.ExecuteSql(QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl) "
                                     "values (?,?,?,1)"),
                      {levelCode, responseCode, alertCode}) &&
        db.ExecuteSql(QStringLiteral("insert into tbalertnew "
                                     "(rsp_code,alr_code,lvl_code,grp_code,msg_text,usr_lvl) "
                                     "values (?,?,?,?,?,1)"),
                      {responseCode, alertCode, levelCode, group, message}) &&
        db.ExecuteSql(QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent) "
                                     "values (?,?,?)"),
                      {outCode, mobile, PackSeptets(LevelMessageText(responseCode, message))});
    if (!written) {
        db.Rollback();
        return false;
    }
    return db.CommitTrans();
}

}  // namespace kestrins::bench
