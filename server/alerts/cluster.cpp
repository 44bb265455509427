// Several servers on one database server: the name a server's claims and heartbeat carry,
// the lead (who runs the overdue scan and the archive), the heartbeat row, and the lock file
// that keeps a second server off data.mdb.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <map>

#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

using namespace std::chrono_literals;

// A server that does not lead asks for the lead this often; the leader checks that it still
// holds it this often.
constexpr auto kLeadTryInterval = 1s;
constexpr auto kLeadCheckInterval = 2s;
// A server writes its heartbeat row this often; /health counts the servers seen within
// kAliveSeconds.
constexpr auto kHeartbeatInterval = 5s;
constexpr qint64 kAliveSeconds = 30;

}  // namespace

QString KestrinServer::NewServerIdentity(const QString& host, quint16 port) {
    const quint64 random = QRandomGenerator::system()->generate64() & 0xffffffffffffULL;
    return host + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') +
           QStringLiteral("%1").arg(random, 12, 16, QLatin1Char('0'));
}

void KestrinServer::JoinServers(const QString& claimSeconds) {
    // A server that restarts is a new holder whose predecessor's claims lapse with its
    // heartbeat.
    m_store.SetServerIdentity(NewServerIdentity(QHostInfo::localHostName(), ListenerPort()),
                              claimSeconds.toLongLong());
    m_leader = false;
    m_leadStore.reset();
    m_leadOptions.reset();
    if (Store().IsServer()) {
        m_leadOptions = ConfiguredStoreOptions();
        // The heartbeat row exists before any modem takes a message with this identity: a
        // claim whose holder has no fresh heartbeat is free for the others.
        m_lastHeartbeat = {};
        HeartbeatStep();
    }
}

bool KestrinServer::Leads() const {
    return !m_leadOptions || m_leader;
}

bool KestrinServer::StillLeads() {
    if (!m_leadOptions) return true;
    if (m_store.StillLeads(m_leadEpoch)) return true;
    LogEvent(LogLevel::Debug, QStringLiteral("The lead's epoch %1 has passed to another server: "
                                             "this server's escalation batch changes nothing")
                                  .arg(m_leadEpoch));
    // The lead session is given up, so that the next tick asks afresh.
    m_leader = false;
    m_leadStore.reset();
    m_lastHeartbeat = {};
    LogEvent(LogLevel::Notice, QStringLiteral("This server (%1) no longer leads").arg(ServerId()));
    return false;
}

void KestrinServer::LeadershipStep(bool able) {
    if (!m_leadOptions) return;
    const auto now = std::chrono::steady_clock::now();
    const bool wasLeader = m_leader;
    try {
        if (!able) {
            // A server that cannot page leaves the lead to one that can.
            if (m_leader) {
                m_leader = false;
                AlertStore(m_leadStore.get()).Resign();
            }
        } else if (m_leader) {
            if (now - m_lastLeadCheck >= kLeadCheckInterval) {
                m_lastLeadCheck = now;
                // A connection that was lost and made again holds no lock.
                m_leader = AlertStore(m_leadStore.get()).HoldsLead();
            }
        } else if (now - m_lastLeadCheck >= kLeadTryInterval) {
            m_lastLeadCheck = now;
            if (!m_leadStore) {
                StoreOptions options = *m_leadOptions;
                options.busyTimeoutMs = 1000;
                m_leadStore = DataStore::Open(options);
            }
            AlertStore lead(m_leadStore.get());
            lead.SetServerIdentity(ServerId(), m_store.ClaimSeconds());
            m_leader = lead.TryLead();
            if (m_leader) {
                m_leadEpoch = lead.TakeLeadEpoch();
                if (m_leadEpoch == 0) {
                    m_leader = false;
                    lead.Resign();
                }
            }
        }
    } catch (const DataError& e) {
        m_leader = false;
        m_leadStore.reset();
        LogEvent(LogLevel::Error,
                 QStringLiteral("Cannot reach the database to ask for the lead: ") + e.what());
    } catch (...) {
        m_leader = false;
        m_leadStore.reset();
        LogCaughtFailure(FailureStyle::Bracketed, QStringLiteral("Lead: "));
    }
    if (m_leader == wasLeader) return;
    // The heartbeat row says it at once.
    m_lastHeartbeat = {};
    LogEvent(LogLevel::Notice,
             m_leader ? QStringLiteral("This server (%1) now leads: it runs the escalation scan "
                                       "and the archive")
                            .arg(ServerId())
                      : QStringLiteral("This server (%1) no longer leads").arg(ServerId()));
}

void KestrinServer::HeartbeatStep() {
    if (!m_leadOptions || !DataStoreIsOpen()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastHeartbeat < kHeartbeatInterval) return;
    m_lastHeartbeat = now;
    AlertStore::ServerRow row;
    row.host = QHostInfo::localHostName();
    row.pid = QCoreApplication::applicationPid();
    row.started = m_startedAt;
    row.leader = m_leader;
    try {
        m_store.Heartbeat(row, Clock::Now());
    } catch (...) {
        LogCaughtFailure(FailureStyle::Bracketed, QStringLiteral("Heartbeat: "));
    }
}

std::optional<ClusterFacts> KestrinServer::ClusterNow() {
    if (ServerId().isEmpty()) return std::nullopt;
    ClusterFacts cluster;
    cluster.server = ServerId();
    cluster.leads = Leads();
    if (!m_leadOptions) {
        cluster.leader = cluster.server;
        cluster.alive = 1;
        return cluster;
    }
    const AlertStore::Cluster seen = m_store.ReadCluster(kAliveSeconds);
    cluster.leader = cluster.leads ? cluster.server : seen.leader;
    cluster.alive = seen.alive;
    return cluster;
}

std::optional<QString> KestrinServer::LockDataFile(const QString& dataPath) {
    const QString lockPath = QFileInfo(dataPath).absoluteFilePath() + QStringLiteral(".lock");
    // The lock belongs to the open file, so a second open in this process would refuse this
    // process itself: each file is locked once and kept for the life of the process.
    static std::map<QString, int> held;
    if (held.count(lockPath)) return {};
    const int fd =
        ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("Cannot make the lock file %1: %2")
            .arg(lockPath, QString::fromLocal8Bit(std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return QStringLiteral(
                       "Another kestrins-nt is already running on %1 (it holds %2). "
                       "The file serves one server; several servers need a "
                       "PostgreSQL database (docs/postgresql.md)")
                .arg(QFileInfo(dataPath).absoluteFilePath(), lockPath);
        return QStringLiteral("Cannot lock %1: %2")
            .arg(lockPath, QString::fromLocal8Bit(std::strerror(error)));
    }
    held[lockPath] = fd;
    return {};
}

}  // namespace kestrins
