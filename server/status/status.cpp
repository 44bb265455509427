// The status endpoint's view of the server: its facts and the store it reads.
#include "channel.h"
#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "http_request.h"
#include "server.h"
#include "service_error.h"
#include "status_token.h"

namespace kestrins {

void KestrinServer::StartStatusEndpoint(const QString& address, quint16 port,
                                        const QString& hostNames) {
    m_startedAt = FormatDateTime(Clock::Now());
    if (port == 0) return;
    StatusAccess access;
    access.hostNames = StatusHostNameList(hostNames);
    const StatusToken token = EnsureStatusToken(StatusTokenPath());
    if (!token.error.isEmpty())
        LogEvent(LogLevel::Error,
                 token.error + QStringLiteral(": /alerts and /queue of the status endpoint "
                                              "refuse every request until the server is "
                                              "started with a token"));
    else if (token.created)
        LogEvent(
            LogLevel::Notice,
            QStringLiteral("Created %1, the token of /alerts and /queue").arg(StatusTokenPath()));
    access.token = token.token;
    if (const auto failure = m_status.Start(QHostAddress(address), port, std::move(access)))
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
    facts.modems = m_channels.Facts(kSmsChannel);
    return facts;
}

}  // namespace kestrins
