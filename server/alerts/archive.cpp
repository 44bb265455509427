// Archive and maintenance: alerts older than a month are exported to events.txt and
// purged; data.mdb is compacted at start-up when the monitoring program does not hold it.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "home.h"
#include "jetdate.h"
#include "journal.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

const QString kDataFile = QStringLiteral("data.mdb");
const QString kBackupFile = QStringLiteral("data-backup.mdb");

// Alerts created before this moment are old: the current date, midnight, one month back.
QString ArchiveCutoff() {
    return FormatDateTime(
        *DateAdd(QStringLiteral("m"), -1, QDateTime(Clock::Now().date(), QTime(0, 0))));
}

QString Quoted(const QString& field) {
    return QLatin1Char('"') + field + QLatin1Char('"');
}

QString StampField(const QVariant& value) {
    const QDateTime d = ParseDateTime(FieldText(value));
    return d.isValid() ? FormatDateTime(d) : QString();
}

// Appends the old alerts, one line per notified level, to events.txt in the current
// directory. False when the file could not be written or the query failed.
bool ExportOldAlerts(AlertStore& store, const QString& cutoff) {
    QByteArray out;
    try {
        store.ReadOldAlerts(cutoff, [&out](const ArchivedLevel& level) {
            const QStringList fields = {
                StampField(level.created),
                level.group,
                level.message,
                level.level,
                StampField(level.outDate),
                StampField(level.ackDate),
                level.status,
            };
            QStringList quoted;
            for (const QString& f : fields) quoted << Quoted(f);
            out += quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
        });
    } catch (const DataError& e) {
        LogServiceEvent(QStringLiteral("Error 3078: cannot read the alerts to archive: ") +
                        e.Message());
        return false;
    }
    if (out.isEmpty()) return true;
    // Owner-only, like the journals: it holds phone numbers' alerts and their texts.
    QFile file(QStringLiteral("events.txt"));
    if (!OpenOwnerOnlyForAppend(file)) {
        LogServiceEvent(QStringLiteral("Error 75: cannot open events.txt: ") + file.errorString());
        return false;
    }
    if (file.write(out) != out.size() || !file.flush()) {
        LogServiceEvent(QStringLiteral("Error 61: cannot write events.txt: ") + file.errorString());
        return false;
    }
    return true;
}

// Removes a database file together with the journal files the engine may keep beside it.
bool RemoveDatabaseFile(const QString& path) {
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    return !QFileInfo::exists(path) || QFile::remove(path);
}

}  // namespace

void KestrinServer::timArchive_Timer() {
    timArchive.stop();
    try {
        HeartbeatStep();
        // With several servers on one database only the leader archives.
        if (Leads()) {
            // The cutoff is taken once, so the export and the purge see the same rows.
            const QString cutoff = ArchiveCutoff();
            ++ArchiveTickCount;
            bool exportDue = ArchiveTickCount > 86400;
            // Old alerts are never purged before they have been exported: rows become old at
            // midnight, and the first tick after it exports them before it deletes them.
            if (!exportDue && m_store.HasOldAlerts(cutoff)) exportDue = true;
            if (exportDue) {
                if (ExportOldAlerts(m_store, cutoff)) {
                    if (ArchiveTickCount > 86400) ArchiveTickCount = 1;
                    m_store.PurgeOldAlerts(cutoff);
                }
                // A failed export keeps the rows for the next tick.
            } else {
                m_store.PurgeOldAlerts(cutoff);
            }
        }
    } catch (...) {
        LogCaughtFailure(FailureStyle::Bracketed, QStringLiteral("Archive: "));
    }
    if (!m_stopping) timArchive.start();
}

bool KestrinServer::RestoreDataStoreFromBackup() {
    const QString data = HomePath(kDataFile);
    const QString backup = HomePath(kBackupFile);
    if (QFileInfo::exists(data) || !QFileInfo::exists(backup)) return false;
    if (!QFile::rename(backup, data)) {
        LogServiceEvent(QStringLiteral("Error 75: %1 is missing and %2 could not be put back in "
                                       "its place")
                            .arg(data, backup));
        return false;
    }
    LogEvent(LogLevel::Warning,
             QStringLiteral("%1 was missing: restored it from %2").arg(data, backup));
    return true;
}

bool KestrinServer::CompactDataStore() {
    const QString data = HomePath(kDataFile);
    const QString backup = HomePath(kBackupFile);
    const QString fresh = HomePath(QStringLiteral("data-compact.mdb"));
    // Compaction is maintenance: a failure that leaves the database where it was is a warning,
    // and the server goes on with the database as it is.
    auto fail = [](int number, const QString& description) {
        LogEvent(LogLevel::Warning,
                 QStringLiteral("Error %1: %2; compaction skipped").arg(number).arg(description));
        return false;
    };
    try {
        StoreOptions options = ConfiguredStoreOptions();
        if (IsServerStore(options)) {
            // A database server keeps no file to copy: its tables are compacted in place.
            options.busyTimeoutMs = 2000;
            auto store = DataStore::Open(options);
            try {
                store->CompactInPlace();
            } catch (const DataError& e) {
                return fail(3049, QStringLiteral("Cannot compact the database: ") + e.Message());
            }
            return true;
        }
    } catch (const DataError& e) {
        return fail(e.Number(), QString::fromLocal8Bit(e.what()));
    }
    RestoreDataStoreFromBackup();
    if (!QFileInfo::exists(data)) {
        LogServiceEvent(QStringLiteral("Error 3024: Could not find file '%1'.").arg(data));
        return false;
    }

    // Copy into a fresh file first: the engine reads through its own journal, so nothing
    // committed is lost, and data.mdb stays untouched until the copy is complete.
    RemoveDatabaseFile(fresh);
    try {
        StoreOptions options;
        options.path = data;
        options.busyTimeoutMs = 2000;
        auto store = DataStore::Open(options);
        try {
            store->CompactInto(fresh);
        } catch (const DataError& e) {
            store.reset();
            RemoveDatabaseFile(fresh);
            return fail(3049, QStringLiteral("Cannot compact %1: %2").arg(data, e.Message()));
        }
    } catch (const DataError& e) {
        RemoveDatabaseFile(fresh);
        return fail(e.Number(), QString::fromLocal8Bit(e.what()));
    }
    // The engine removes its journal when the last connection closes: a journal that is
    // still there means another program (the console, say) has the database open.
    if (QFileInfo::exists(data + QStringLiteral("-wal"))) {
        RemoveDatabaseFile(fresh);
        return fail(3356, QStringLiteral("%1 is opened by another program").arg(data));
    }
    // data.mdb is whole, so the previous backup is no longer the only copy of anything.
    if (!RemoveDatabaseFile(backup)) {
        RemoveDatabaseFile(fresh);
        return fail(75, QStringLiteral("Cannot delete %1").arg(backup));
    }
    if (!QFile::rename(data, backup)) {
        RemoveDatabaseFile(fresh);
        return fail(75, QStringLiteral("Cannot rename %1 to %2").arg(data, backup));
    }
    QFile::remove(data + QStringLiteral("-shm"));
    if (!QFile::rename(fresh, data)) {
        RemoveDatabaseFile(fresh);
        // Put the original back; should that fail too, the data is only in the backup.
        if (!QFile::rename(backup, data)) {
            LogServiceEvent(QStringLiteral("Error 75: Cannot move the compacted database into "
                                           "place, and %1 is now missing: the data is in %2")
                                .arg(data, backup));
            return false;
        }
        return fail(75, QStringLiteral("Cannot move the compacted database into place"));
    }
    return true;
}

}  // namespace kestrins
