#pragma once
// The write an "Alert" request costs the store: the store's own alert creation (the four
// counter draws and the four inserts in one transaction) on a given connection. Its rate on
// a fresh file is the store's own limit, the ceiling for the server's alert intake.

#include "alert_store.h"
#include "datastore.h"

namespace kestrins::bench {

// The store's answer: ok false when nothing was written.
inline AlertIntakeStore::Created RunAlertTransaction(DataStore& db, const QString& group,
                                                     const QString& mobile,
                                                     const QString& message) {
    return AlertStore(&db).CreateAlert(group, message, mobile);
}

// Why an alert transaction wrote nothing, for the benchmark's message.
inline QString FailureOf(const AlertIntakeStore::Created& created) {
    return created.engineError.isEmpty()
               ? QStringLiteral("a counter draw, a later row or the commit failed")
               : created.engineError;
}

}  // namespace kestrins::bench
