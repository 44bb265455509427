// The escalation engine: the one-second alert tick and the overdue scan.
#include "datastore.h"
#include "eventlog.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

void KestrinServer::timAlert_Timer() {
    timAlert.stop();
    m_inAlertTick = true;
    try {
        if (ModemSupervisionStep()) {
            IncomingStep();
            EscalateOverdueAlerts();
            ModemTick();
        }
    } catch (...) {
        LogCaughtFailure();
    }
    m_inAlertTick = false;
    // A stop that arrived while this tick waited for the modem is completed now.
    if (m_stopping) {
        FinishStop();
        return;
    }
    // A tick never leaves the timer off: a failure is logged and the next tick tries again.
    if (DataStoreIsOpen()) timAlert.start();
}

void KestrinServer::EscalateOverdueAlerts() {
    // Overdue: waited strictly more than the response time.
    const std::vector<OverdueLevel> overdue = m_store.OverdueLevels(qint64(ResponseTime) * 60);
    for (const OverdueLevel& row : overdue) {
        // Each level moves on as a whole or not at all: a failure leaves the row overdue and
        // the next tick takes it up again. One bad row does not hold up the others.
        try {
            if (!m_store.EscalateLevel(row).ended) OutgoingPending = true;
        } catch (...) {
            LogCaughtFailure();
        }
    }
}

short KestrinServer::ReadResponseTime() {
    return m_store.ReadResponseTime();
}

bool KestrinServer::QueueOutgoing(const QString& mobileNumber, const QString& messageText) {
    if (!m_store.QueueMessage(mobileNumber, messageText)) return false;
    OutgoingPending = true;
    return true;
}

}  // namespace kestrins
