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

bool DataStore::NoTransaction() {
    m_error = QStringLiteral("No transaction is open");
    return false;
}

bool DataStore::BeginTrans() {
    const bool ok = m_depth == 0
                        ? BeginOuter()
                        : ExecTransactionStatement(QStringLiteral("savepoint sp%1").arg(m_depth));
    if (ok) ++m_depth;
    return ok;
}

bool DataStore::TryBeginTrans() {
    m_busy = false;
    if (m_depth > 0) return BeginTrans();
    if (!BeginOuterNoWait(m_busy)) return false;
    ++m_depth;
    return true;
}

bool DataStore::CommitTrans() {
    if (m_depth == 0) return NoTransaction();
    if (m_depth > 1) {
        if (!ExecTransactionStatement(QStringLiteral("release savepoint sp%1").arg(m_depth - 1)))
            return false;
        --m_depth;
        return true;
    }
    m_depth = 0;
    if (m_commitDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_commitDelayMs));
    if (!CommitOuter()) return false;
    ++m_commits;
    return true;
}

bool DataStore::Rollback() {
    if (m_depth == 0) return NoTransaction();
    bool ok;
    if (m_depth > 1) {
        const QString savepoint = QStringLiteral("savepoint sp%1").arg(m_depth - 1);
        ok = ExecTransactionStatement(QStringLiteral("rollback to ") + savepoint) &&
             ExecTransactionStatement(QStringLiteral("release ") + savepoint);
    } else {
        ok = RollbackOuter();
    }
    --m_depth;
    RolledBack();
    return ok;
}

double DataStore::NextNumber(int kind) {
    switch (kind) {
        case 1:
            return double(DrawCounter("tbnumbers", "msgcode", 999999999));
        case 2:
            return double(DrawCounter("tbnumbers", "incode", 999999999));
        case 3:
            return double(DrawCounter("tbnumbers", "outcode", 999999999));
        default:
            return double(DrawCounter("tbnumbers", "msgcode", 0));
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
    auto records = limit > 0 ? RunDraw(sql) : OpenRecords(sql, {});
    if (!records || records->Eof()) return -1;
    const QVariant value = records->Field(QStringLiteral("v"));
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    if (!ok || value.isNull()) return -1;
    // Step to the end so that the update is complete before the statement is released.
    records->MoveNext();
    return n;
}

double DataStore::NextOutCode() {
    return double(DrawCounter("tbnumbers", "outcode", 999999999));
}
int DataStore::NextResponseCode() {
    return int(DrawCounter("tbalertnum", "rsp_code", 999999));
}
int DataStore::NextAlertCode() {
    return int(DrawCounter("tbalertnum", "alr_code", 999999));
}
int DataStore::NextLevelCode() {
    return int(DrawCounter("tbalertnum", "lvl_code", 999999));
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
        if (m_store &&
            !m_store->OpenRecords(QStringLiteral("select pg_advisory_lock(?, ?) is null as v"),
                                  {kSchemaLockClass, kSchemaLockKey}))
            throw DataStoreError(3035, QStringLiteral("Cannot bring %1 up to date: %2")
                                           .arg(store.Path(), store.LastError()));
    }
    ~SchemaLock() {
        if (m_store)
            m_store->OpenRecords(QStringLiteral("select pg_advisory_unlock(?, ?) as v"),
                                 {kSchemaLockClass, kSchemaLockKey});
    }
    SchemaLock(const SchemaLock&) = delete;
    SchemaLock& operator=(const SchemaLock&) = delete;

  private:
    DataStore* m_store;
};

}  // namespace

int DataStore::SchemaVersion() {
    auto records = OpenRecords(QStringLiteral("select max(version) as v from tbschema"));
    if (!records || records->Eof()) return 0;
    return records->Field(QStringLiteral("v")).toInt();
}

void DataStore::Upgrade(bool create) {
    const SchemaEngine engine = m_server ? SchemaEngine::Server : SchemaEngine::File;
    const std::vector<SchemaStep>& steps = SchemaSteps();
    const int latest = LatestSchemaVersion();
    const auto present = [this](const char* probe) {
        return OpenRecords(QLatin1String(probe)) != nullptr;
    };
    const auto failed = [this](const QString& what, const QString& error) {
        return DataStoreError(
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
    if (OpenRecords(ledgerProbe)) {
        from = SchemaVersion();
        // Nothing is written to a database that a newer program made: it may hold what this
        // one would undo.
        if (from > latest)
            throw DataStoreError(3051, QStringLiteral("%1 was made by a newer version (schema %2; "
                                                      "this program knows up to %3)")
                                           .arg(Path())
                                           .arg(from)
                                           .arg(latest));
        for (size_t i = 0; i < steps.size(); ++i) has[i] = steps[i].version <= from;
    } else {
        const bool tables = present(steps.front().probe);
        if (!tables && !create)
            throw DataStoreError(
                3035, QStringLiteral("%1 holds none of this program's tables").arg(Path()));
        bool leading = true;
        for (size_t i = 0; tables && i < steps.size(); ++i) {
            has[i] = present(steps[i].probe);
            leading = leading && has[i];
            if (leading) from = steps[i].version;
        }
        Transaction ledger(*this);
        bool done = ledger.Begun() && ExecuteSql(SchemaLedgerSql(engine));
        for (size_t i = 0; done && i < steps.size(); ++i)
            if (has[i]) done = ExecuteSql(record, {steps[i].version, QVariant()});
        if (!done || !ledger.Commit()) {
            // Another program opening the file at the same moment may have made it meanwhile:
            // then its ledger is read as any other.
            const QString error = LastError();
            ledger.Rollback();
            if (!OpenRecords(ledgerProbe))
                throw failed(QStringLiteral("the ledger tbschema"), error);
            Upgrade(create);
            return;
        }
    }
    const auto recorded = [this](int version) {
        auto r =
            OpenRecords(QStringLiteral("select version from tbschema where version=?"), {version});
        return r && !r->Eof();
    };

    const QString now = FormatDateTime(Clock::Now());
    bool applied = false;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (has[i]) continue;
        Transaction tx(*this);
        bool done = tx.Begun();
        for (const QString& statement : SchemaStepSql(steps[i], engine))
            done = done && ExecuteSql(statement);
        done = done && ExecuteSql(record, {steps[i].version, now});
        if (!done || !tx.Commit()) {
            // Rolled back before looking: the step's own statements must not count as done.
            const QString error = LastError();
            tx.Rollback();
            if (recorded(steps[i].version)) continue;  // another program applied it meanwhile
            throw failed(QStringLiteral("step %1").arg(steps[i].version), error);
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
        if (e.Number() != 53 || ConfigFileNamed())
            throw DataStoreError(e.Number(), e.Description());
    }
    StoreOptions options;
    const QString address = ini.Value(QStringLiteral("DataStore"));
    options.path = address.isEmpty() ? HomePath(QStringLiteral("data.mdb")) : address;
    if (!address.isEmpty() && !IsServerStore(options))
        throw DataStoreError(3044, QStringLiteral("Invalid DataStore in kestrins.ini: expected "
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
    if (!TheStore()) throw DataStoreError(91, QStringLiteral("The database is not open"));
    return *TheStore();
}

void SetQueryFailureHandler(std::function<void(const QString&, const QString&)> handler) {
    FailureHandler() = std::move(handler);
}

void ReportQueryFailure(const QString& sql, const QString& error) {
    if (FailureHandler()) FailureHandler()(sql, error);
}

std::unique_ptr<Records> OpenRecords(const QString& sql, const SqlParams& params) {
    if (!TheStore()) {
        if (FailureHandler()) FailureHandler()(sql, QStringLiteral("The database is not open"));
        return nullptr;
    }
    auto records = TheStore()->OpenRecords(sql, params);
    if (!records && FailureHandler()) FailureHandler()(sql, TheStore()->LastError());
    return records;
}

bool ExecuteSql(const QString& sql, const SqlParams& params) {
    return TheStore() && TheStore()->ExecuteSql(sql, params);
}
bool BeginTrans() {
    return TheStore() && TheStore()->BeginTrans();
}
bool CommitTrans() {
    return TheStore() && TheStore()->CommitTrans();
}
bool Rollback() {
    return TheStore() && TheStore()->Rollback();
}
bool TransactionOpen() {
    return TheStore() && TheStore()->InTransaction();
}
double NextNumber(int kind) {
    return TheStore() ? TheStore()->NextNumber(kind) : -1;
}
double NextOutCode() {
    return TheStore() ? TheStore()->NextOutCode() : -1;
}
int NextResponseCode() {
    return TheStore() ? TheStore()->NextResponseCode() : -1;
}
int NextAlertCode() {
    return TheStore() ? TheStore()->NextAlertCode() : -1;
}
int NextLevelCode() {
    return TheStore() ? TheStore()->NextLevelCode() : -1;
}

Transaction::Transaction(DataStore& store) : m_store(&store) {
    m_nested = store.InTransaction();
    m_begun = store.BeginTrans();
}

Transaction::Transaction(DataStore& store, bool waitForLock) : m_store(&store) {
    m_nested = store.InTransaction();
    m_begun = waitForLock ? store.BeginTrans() : store.TryBeginTrans();
}

Transaction::Transaction() : m_store(TheStore().get()), m_processWide(true) {
    m_nested = m_store && m_store->InTransaction();
    m_begun = m_store && m_store->BeginTrans();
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

bool Transaction::Commit() {
    DataStore* store = TakeStore();
    if (!store) return false;
    if (store->CommitTrans()) return true;
    // A savepoint that could not be released is still open: undo it, so that the guard
    // leaves the levels around it as it found them. A failed outer commit has ended already.
    if (m_nested) store->Rollback();
    return false;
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
