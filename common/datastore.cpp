// The engine-independent half of the data layer: transaction nesting, the process-wide
// store, the counter draws and the statement text helpers.
#include "datastore.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "backends.h"
#include "clock.h"
#include "eventlog.h"
#include "home.h"
#include "inifile.h"
#include "schema.h"
#include "service_error.h"

namespace kestrins {

QString Records::Text(const QString& name) const {
    return FieldText(Field(name));
}

void DataStore::Raise(const QString& statement) const {
    throw DataError(EngineName(), m_errorCode, statement,
                    m_error.isEmpty() ? QStringLiteral("The statement failed") : m_error);
}

std::unique_ptr<Records> DataStore::OpenRecords(const QString& sql, const SqlParams& params) {
    m_errorCode.clear();
    auto records = QueryStatement(sql, params);
    if (!records) Raise(sql);
    return records;
}

void DataStore::ExecuteSql(const QString& sql, const SqlParams& params) {
    m_errorCode.clear();
    if (!ExecuteStatement(sql, params)) Raise(sql);
}

void DataStore::CompactInto(const QString& target) {
    m_errorCode.clear();
    if (!CompactFile(target)) Raise(QStringLiteral("vacuum into"));
}

void DataStore::CompactInPlace() {
    m_errorCode.clear();
    if (!CompactTables()) Raise(QStringLiteral("vacuum"));
}

void DataStore::Began(bool ok) {
    if (!ok)
        Raise(m_depth == 0 ? QStringLiteral("begin")
                           : QStringLiteral("savepoint sp%1").arg(m_depth));
    ++m_depth;
}

void DataStore::BeginTrans() {
    m_errorCode.clear();
    Began(m_depth == 0 ? BeginOuter()
                       : ExecTransactionStatement(QStringLiteral("savepoint sp%1").arg(m_depth)));
}

bool DataStore::TryBeginTrans() {
    m_busy = false;
    if (m_depth > 0) {
        BeginTrans();
        return true;
    }
    m_errorCode.clear();
    const bool ok = BeginOuterNoWait(m_busy);
    if (!ok && m_busy) return false;
    Began(ok);
    return true;
}

void DataStore::CommitTrans() {
    m_errorCode.clear();
    if (m_depth == 0) {
        m_error = QStringLiteral("No transaction is open");
        Raise(QStringLiteral("commit"));
    }
    if (m_depth > 1) {
        const QString release = QStringLiteral("release savepoint sp%1").arg(m_depth - 1);
        if (!ExecTransactionStatement(release)) Raise(release);
        --m_depth;
        return;
    }
    m_depth = 0;
    if (m_commitDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_commitDelayMs));
    if (!CommitOuter()) Raise(QStringLiteral("commit"));
    ++m_commits;
}

void DataStore::Rollback() {
    if (m_depth == 0) return;
    if (m_depth > 1) {
        const QString savepoint = QStringLiteral("savepoint sp%1").arg(m_depth - 1);
        if (ExecTransactionStatement(QStringLiteral("rollback to ") + savepoint))
            ExecTransactionStatement(QStringLiteral("release ") + savepoint);
    } else {
        RollbackOuter();
    }
    --m_depth;
    RolledBack();
}

qint64 DataStore::NextNumber(int kind) {
    switch (kind) {
        case 1:
            return DrawCounter("tbnumbers", "msgcode", 999999999);
        case 2:
            return DrawCounter("tbnumbers", "incode", 999999999);
        case 3:
            return DrawCounter("tbnumbers", "outcode", 999999999);
        default:
            return DrawCounter("tbnumbers", "msgcode", 0);
    }
}

qint64 DataStore::DrawCounter(const char* table, const char* column, qint64 limit) {
    const QString first =
        QStringLiteral(" where rowid=(select min(rowid) from %1)").arg(QLatin1String(table));
    const QString sql = limit > 0 ? QStringLiteral(
                                        "update %1 set %2=case when %2+1>%3 then 1 else %2+1 end%4 "
                                        "returning %2 as v")
                                        .arg(QLatin1String(table), QLatin1String(column),
                                             QString::number(limit), first)
                                  : QStringLiteral("update %1 set %2=%2%3 returning 0 as v")
                                        .arg(QLatin1String(table), QLatin1String(column), first);
    m_errorCode.clear();
    auto records = limit > 0 ? RunDraw(sql) : QueryStatement(sql, {});
    if (!records) Raise(sql);
    const QVariant value = records->Eof() ? QVariant() : records->Field(QStringLiteral("v"));
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    if (!ok || value.isNull()) {
        m_error = QStringLiteral("%1.%2 has no number to draw from")
                      .arg(QLatin1String(table), QLatin1String(column));
        Raise(sql);
    }
    // Step to the end so that the update is complete before the statement is released.
    records->MoveNext();
    return n;
}

qint64 DataStore::NextOutCode() {
    return DrawCounter("tbnumbers", "outcode", 999999999);
}
qint64 DataStore::NextResponseCode() {
    return DrawCounter("tbalertnum", "rsp_code", 999999);
}
qint64 DataStore::NextAlertCode() {
    return DrawCounter("tbalertnum", "alr_code", 999999);
}
qint64 DataStore::NextLevelCode() {
    return DrawCounter("tbalertnum", "lvl_code", 999999);
}

namespace {

std::unique_ptr<DataStore>& TheStore() {
    static std::unique_ptr<DataStore> store;
    return store;
}

std::function<void(const QString&, const QString&)>& FailureHandler() {
    static std::function<void(const QString&, const QString&)> handler;
    return handler;
}

}  // namespace

std::unique_ptr<DataStore> DataStore::Open(const StoreOptions& options) {
    const bool server = IsServerStore(options);
    auto store = server ? OpenServerStore(options) : OpenFileStore(options);
    store->m_server = server;
    store->m_commitDelayMs = std::max(0, options.commitDelayMs);
    store->Upgrade(options.create);
    return store;
}

namespace {

// Several programs may open one database server at once: the reading and applying of the
// steps is one at a time, under a session lock of the schema's own.
constexpr qint64 kSchemaLockClass = 0x4b455953;  // "KEYS", as the keyed alerts' locks
constexpr qint64 kSchemaLockKey = -1;

class SchemaLock {
  public:
    explicit SchemaLock(DataStore& store) : m_store(store.IsServer() ? &store : nullptr) {
        if (!m_store) return;
        try {
            m_store->OpenRecords(QStringLiteral("select pg_advisory_lock(?, ?) is null as v"),
                                 {kSchemaLockClass, kSchemaLockKey});
        } catch (const DataError& e) {
            throw DataError(
                3035,
                QStringLiteral("Cannot bring %1 up to date: %2").arg(store.Path(), e.Message()));
        }
    }
    ~SchemaLock() {
        if (!m_store) return;
        try {
            m_store->OpenRecords(QStringLiteral("select pg_advisory_unlock(?, ?) as v"),
                                 {kSchemaLockClass, kSchemaLockKey});
        } catch (const DataError&) {
            // The session's end releases it anyway.
        }
    }
    SchemaLock(const SchemaLock&) = delete;
    SchemaLock& operator=(const SchemaLock&) = delete;

  private:
    DataStore* m_store;
};

}  // namespace

int DataStore::SchemaVersion() {
    auto records = OpenRecords(QStringLiteral("select max(version) as v from tbschema"));
    return records->Eof() ? 0 : records->Field(QStringLiteral("v")).toInt();
}

void DataStore::Upgrade(bool create) {
    const SchemaEngine engine = m_server ? SchemaEngine::Server : SchemaEngine::File;
    const std::vector<SchemaStep>& steps = SchemaSteps();
    const int latest = LatestSchemaVersion();
    // A probe is a statement that fails while its step is missing.
    const auto present = [this](const QString& probe) {
        try {
            OpenRecords(probe);
            return true;
        } catch (const DataError&) {
            return false;
        }
    };
    const auto failed = [this](const QString& what, const QString& error) {
        return DataError(
            3035, QStringLiteral("Cannot bring %1 up to date: %2: %3").arg(Path(), what, error));
    };
    const QString ledgerProbe = QStringLiteral("select version from tbschema where 1=0");
    const QString record =
        QStringLiteral("insert into tbschema (version, applied_at) values (?, ?)");
    const SchemaLock lock(*this);

    // The steps the database has: from its ledger, or, in a database made before the ledger
    // existed, from the probes (each step whose probe succeeds is there).
    std::vector<bool> has(steps.size(), false);
    int from = 0;
    if (present(ledgerProbe)) {
        from = SchemaVersion();
        // Nothing is written to a database that a newer program made: it may hold what this
        // one would undo.
        if (from > latest)
            throw DataError(3051, QStringLiteral("%1 was made by a newer version (schema %2; "
                                                 "this program knows up to %3)")
                                      .arg(Path())
                                      .arg(from)
                                      .arg(latest));
        for (size_t i = 0; i < steps.size(); ++i) has[i] = steps[i].version <= from;
    } else {
        const bool tables = present(QLatin1String(steps.front().probe));
        if (!tables && !create)
            throw DataError(3035,
                            QStringLiteral("%1 holds none of this program's tables").arg(Path()));
        bool leading = true;
        for (size_t i = 0; tables && i < steps.size(); ++i) {
            has[i] = present(QLatin1String(steps[i].probe));
            leading = leading && has[i];
            if (leading) from = steps[i].version;
        }
        try {
            Transaction ledger(*this);
            ExecuteSql(SchemaLedgerSql(engine));
            for (size_t i = 0; i < steps.size(); ++i)
                if (has[i]) ExecuteSql(record, {steps[i].version, QVariant()});
            ledger.Commit();
        } catch (const DataError& e) {
            // Rolled back by now. Another program opening the file at the same moment may
            // have made it meanwhile: then its ledger is read as any other.
            if (!present(ledgerProbe))
                throw failed(QStringLiteral("the ledger tbschema"), e.Message());
            Upgrade(create);
            return;
        }
    }
    const auto recorded = [this](int version) {
        try {
            return !OpenRecords(QStringLiteral("select version from tbschema where version=?"),
                                {version})
                        ->Eof();
        } catch (const DataError&) {
            return false;
        }
    };

    const QString now = FormatDateTime(Clock::Now());
    bool applied = false;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (has[i]) continue;
        try {
            Transaction tx(*this);
            for (const QString& statement : SchemaStepSql(steps[i], engine)) ExecuteSql(statement);
            ExecuteSql(record, {steps[i].version, now});
            tx.Commit();
        } catch (const DataError& e) {
            // Rolled back before looking (the guard ended with its scope): the step's own
            // statements must not count as done.
            if (recorded(steps[i].version)) continue;  // another program applied it meanwhile
            throw failed(QStringLiteral("step %1").arg(steps[i].version), e.Message());
        }
        applied = true;
    }
    if (applied && from > 0)
        LogEvent(LogLevel::Notice,
                 QStringLiteral("Database upgraded from schema %1 to %2").arg(from).arg(latest));
}

StoreOptions ConfiguredStoreOptions() {
    // A console run without kestrins.ini works on data.mdb; a file that is there but cannot be
    // read, or a file named with -c that is missing, is an error rather than a silent switch
    // to another database.
    KestrinsIni ini;
    try {
        ini = ReadKestrinsIni();
    } catch (const ServiceError& e) {
        if (e.Number() != 53 || ConfigFileNamed()) throw DataError(e.Number(), e.Description());
    }
    StoreOptions options;
    const QString address = ini.Value(QStringLiteral("DataStore"));
    options.path = address.isEmpty() ? HomePath(QStringLiteral("data.mdb")) : address;
    if (!address.isEmpty() && !IsServerStore(options))
        throw DataError(3044, QStringLiteral("Invalid DataStore in kestrins.ini: expected "
                                             "postgresql://host[:port]/dbname"));
    // Without a DataStorePassword line a database server gets no password from us: libpq then
    // finds one itself (~/.pgpass, PGPASSWORD) or the server needs none (peer, trust). The
    // file ignores the password; it keeps the built-in value.
    // A slow disk, for tests and benchmarks: not a setting of kestrins.ini.
    options.commitDelayMs = qEnvironmentVariableIntValue(kCommitDelayVariable);
    if (ini.IsSet(QStringLiteral("DataStorePassword")))
        options.password = ini.Value(QStringLiteral("DataStorePassword"));
    else if (!IsServerStore(options))
        options.password = QString::fromLatin1(kDefaultStorePassword);
    return options;
}

void OpenDataStore() {
    OpenDataStore(ConfiguredStoreOptions());
}

void OpenDataStore(const StoreOptions& options) {
    TheStore() = DataStore::Open(options);
}
void CloseDataStore() {
    TheStore().reset();
}
bool DataStoreIsOpen() {
    return TheStore() != nullptr;
}

DataStore& Store() {
    if (!TheStore()) throw DataError(91, QStringLiteral("The database is not open"));
    return *TheStore();
}

void SetQueryFailureHandler(std::function<void(const QString&, const QString&)> handler) {
    FailureHandler() = std::move(handler);
}

void ReportQueryFailure(const QString& sql, const QString& error) {
    if (FailureHandler()) FailureHandler()(sql, error);
}

std::unique_ptr<Records> OpenRecords(const QString& sql, const SqlParams& params) {
    try {
        return Store().OpenRecords(sql, params);
    } catch (const DataError& e) {
        if (FailureHandler()) FailureHandler()(sql, e.Message());
        throw;
    }
}

void ExecuteSql(const QString& sql, const SqlParams& params) {
    Store().ExecuteSql(sql, params);
}
void BeginTrans() {
    Store().BeginTrans();
}
void CommitTrans() {
    Store().CommitTrans();
}
void Rollback() {
    if (TheStore()) TheStore()->Rollback();
}
bool TransactionOpen() {
    return TheStore() && TheStore()->InTransaction();
}
qint64 NextNumber(int kind) {
    return Store().NextNumber(kind);
}
qint64 NextOutCode() {
    return Store().NextOutCode();
}
qint64 NextResponseCode() {
    return Store().NextResponseCode();
}
qint64 NextAlertCode() {
    return Store().NextAlertCode();
}
qint64 NextLevelCode() {
    return Store().NextLevelCode();
}

Transaction::Transaction(DataStore& store) : m_store(&store) {
    m_nested = store.InTransaction();
    store.BeginTrans();
    m_begun = true;
}

Transaction::Transaction(DataStore& store, bool waitForLock) : m_store(&store) {
    m_nested = store.InTransaction();
    if (waitForLock)
        store.BeginTrans();
    else if (!store.TryBeginTrans())
        return;
    m_begun = true;
}

Transaction::Transaction() : Transaction(Store()) {
    m_processWide = true;
}

Transaction::~Transaction() {
    Rollback();
}

bool Transaction::Begun() const {
    return m_begun;
}

DataStore* Transaction::TakeStore() {
    if (!m_begun || m_done) return nullptr;
    m_done = true;
    // A closed process-wide store took its transaction with it.
    if (m_processWide && TheStore().get() != m_store) return nullptr;
    return m_store;
}

void Transaction::Commit() {
    DataStore* store = TakeStore();
    if (!store) {
        if (m_begun) return;  // the process-wide store was closed meanwhile
        throw DataError(kStatementFailed, QStringLiteral("No transaction is open"));
    }
    try {
        store->CommitTrans();
    } catch (const DataError&) {
        // A savepoint that could not be released is still open: undo it, so that the guard
        // leaves the levels around it as it found them. A failed outer commit has ended
        // already.
        if (m_nested) store->Rollback();
        throw;
    }
}

void Transaction::Rollback() {
    if (DataStore* store = TakeStore()) store->Rollback();
}

QString QuoteSql(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("''"));
    return out;
}

QString SqlValue(const QString& value) {
    if (value.isEmpty()) return QStringLiteral("NULL");
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

QString FieldText(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return {};
    return value.toString();
}

}  // namespace kestrins
