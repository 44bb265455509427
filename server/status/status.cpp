// The status endpoint's view of the server: its facts and the store it reads.
#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

void KestrinServer::StartStatusEndpoint(const QString& address, quint16 port) {
    m_startedAt = FormatDateTime(Clock::Now());
    if (port == 0) return;
    if (const auto failure = m_status.Start(QHostAddress(address), port))
        LogEvent(LogLevel::Error, *failure + QStringLiteral(": alerts are paged all the same, "
                                                            "but the server cannot be watched"));
}

DataStore* KestrinServer::OpenStore() {
    return DataStoreIsOpen() ? &Store() : nullptr;
}

StatusFacts KestrinServer::CurrentFacts() {
    StatusFacts facts;
    facts.version = QStringLiteral(KESTRINS_VERSION);
    facts.started = m_startedAt;
    facts.stopping = m_stopping;
    facts.databaseOpen = DataStoreIsOpen();
    if (facts.databaseOpen) {
        facts.commits = Store().CommitCount();
        facts.location = Store().Path();
        facts.engine = facts.location.startsWith(QLatin1String("postgres"))
                           ? QStringLiteral("postgresql")
                           : QStringLiteral("file");
    }
    if (facts.databaseOpen) {
        try {
            facts.cluster = ClusterNow();
        } catch (const ServiceError& e) {
            facts.databaseError = e.Description();
        }
    }
    facts.modems = m_channels.Facts();
    return facts;
}

}  // namespace kestrins
