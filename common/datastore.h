#pragma once
// The one data-access module: the connection to data.mdb, record sets, action statements,
// transactions and the counter draws. No other file opens the database or knows the engine
// behind it. Statements are written with `?` placeholders; every value that comes from
// outside (requests, SMS, console input) is bound as a parameter, never spliced in.
//
// Both programs hold one open store for their whole run: OpenDataStore() at start,
// CloseDataStore() at the end, and the free functions below in between. A DataStore
// object can also be opened on its own (tests, tools, compaction).

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "service_error.h"

namespace kestrins {

using SqlParams = QVariantList;

// The one error of the data layer is DataError (service_error.h): a store that cannot be
// opened, and a statement, a transaction step or a counter draw that failed, with the engine,
// its code and the statement.

// A forward-only record set, positioned on its first row when opened.
class Records {
  public:
    virtual ~Records() = default;
    virtual bool Eof() const = 0;
    virtual void MoveNext() = 0;
    // Fields(name).Value: a null QVariant for NULL; integers as qlonglong, reals as double,
    // texts as QString. Column names compare without regard to case. An unknown name gives
    // an invalid QVariant.
    virtual QVariant Field(const QString& name) const = 0;
    // FieldText of Field(name).
    QString Text(const QString& name) const;
    // Frees the statement; further reads see Eof.
    virtual void Close() = 0;
};

struct StoreOptions {
    // The database file, or the address of a database server:
    // postgresql://host[:port]/dbname[?user=...] (see IsServerStore).
    QString path;
    QString password;          // DataStorePassword; used by engines that authenticate
    int busyTimeoutMs = 5000;  // how long a statement waits for a lock held by another process
    bool create = false;       // make a new database (fails when the file or tables exist)
    // For tests and benchmarks only: every outermost commit first waits this long, as on a
    // slow disk (an SD card, a busy virtual disk). ConfiguredStoreOptions takes it from the
    // environment variable KESTRINS_TEST_COMMIT_DELAY_MS; 0 in service.
    int commitDelayMs = 0;
};

// The environment variable that sets StoreOptions::commitDelayMs (tests and benchmarks only).
inline constexpr const char* kCommitDelayVariable = "KESTRINS_TEST_COMMIT_DELAY_MS";

// True when options.path is the address of a database server rather than a file.
bool IsServerStore(const StoreOptions& options);

// The store that kestrins.ini names: DataStore=postgresql://... for a database server, else
// (absent or empty) the file data.mdb in the home directory. The password is DataStorePassword;
// without that line a server gets none (libpq's own means apply) and the file keeps the
// built-in value. Raises DataError for a DataStore value that is neither, and for a
// kestrins.ini that is there but cannot be read.
StoreOptions ConfiguredStoreOptions();
// The file, or the server's address without any password it may carry: for messages.
QString ShownStorePath(const StoreOptions& options);

// How long a begin that does not wait still waits on the file: a commit's time, so that the
// short statements of the server's other connections (a further modem's) do not count as
// the database being held.
inline constexpr int kOwnWriterWaitMs = 30;

class DataStore {
  public:
    virtual ~DataStore() = default;

    // Opens (or, with options.create, makes) a store and applies the schema's steps it lacks
    // (schema.h), each in a transaction of its own, logging "Database upgraded from schema N
    // to M". A database made by a newer version is refused untouched. Raises DataError.
    static std::unique_ptr<DataStore> Open(const StoreOptions& options);

    // Every statement, transaction step and draw below raises DataError when it fails; none
    // answers a failure with a value.

    // The rows of a statement (never null).
    std::unique_ptr<Records> OpenRecords(const QString& sql, const SqlParams& params = {});
    void ExecuteSql(const QString& sql, const SqlParams& params = {});
    // Rows changed by the last ExecuteSql.
    virtual qint64 RowsAffected() const = 0;

    // Transactions nest: the outermost Begin starts the engine's transaction, an inner
    // Begin/Commit pair is a savepoint of the one around it, and Rollback undoes the innermost
    // level only. Commit with nothing open raises "No transaction is open". An outermost
    // commit that fails leaves the transaction rolled back, an inner one leaves its savepoint
    // open; a rollback always ends its level and never raises (nothing is left to undo when
    // the engine reports a failure). Transaction (below) pairs them in a scope.
    void BeginTrans();
    void CommitTrans();
    void Rollback();
    bool InTransaction() const { return m_depth > 0; }
    // BeginTrans that does not wait for a lock another program holds: false within a
    // commit's time (kOwnWriterWaitMs on the file), with Busy() true, while the database is
    // held elsewhere; any other failure raises. Inside a transaction it is BeginTrans.
    bool TryBeginTrans();
    // True when the last TryBeginTrans failed because another program held the database.
    bool Busy() const { return m_busy; }

    // Outermost commits that succeeded since the store was opened (a statistic for the
    // benchmark and /metrics).
    qint64 CommitCount() const { return m_commits; }
    // The wait before every outermost commit (StoreOptions::commitDelayMs).
    void SetCommitDelay(int milliseconds) { m_commitDelayMs = milliseconds; }

    // Counter draws: the new value. Each draw is atomic across processes and belongs to the
    // caller's transaction when one is open; a row that is missing, null or cannot be locked
    // in time raises.
    qint64 NextNumber(int kind);  // 1 msgcode, 2 incode, 3 outcode; other kinds give 0
    qint64 NextOutCode();
    qint64 NextResponseCode();
    qint64 NextAlertCode();
    qint64 NextLevelCode();

    // Copies the whole database into a fresh, compact file at `target` (which must not
    // exist). A database server has no file to copy: that raises too.
    void CompactInto(const QString& target);
    // Compacts the tables where they are (a database server's VACUUM); outside a
    // transaction only.
    void CompactInPlace();
    // The file, or the server's address without any password.
    virtual QString Path() const = 0;
    // What differs between this program's time zone and clock and the database server's,
    // naming both; nothing when they agree (the file has no other clock).
    virtual std::optional<QString> TimeDisagreement() const { return std::nullopt; }
    // True on a database server, which several programs (and several alert servers) share.
    bool IsServer() const { return m_server; }
    // The last step of the schema the database has (tbschema).
    int SchemaVersion();

  protected:
    // The engine's half of a statement: the rows, or null with m_error (and m_errorCode)
    // set; true when the statement ran. Only the data layer calls these.
    virtual std::unique_ptr<Records> QueryStatement(const QString& sql,
                                                    const SqlParams& params) = 0;
    virtual bool ExecuteStatement(const QString& sql, const SqlParams& params) = 0;
    virtual bool CompactFile(const QString& target) = 0;
    virtual bool CompactTables() = 0;
    // Raises the DataError of what just failed (m_error, m_errorCode), naming `statement`.
    [[noreturn]] void Raise(const QString& statement) const;
    // The engine's name in a DataError: "sqlite" or "postgresql".
    virtual QString EngineName() const = 0;

    // Applies the schema's steps the database lacks; with `create` an empty database gets
    // them all. Raises DataError.
    void Upgrade(bool create);

    // The engine's half of a transaction: the outermost begin, commit and rollback. Each sets
    // m_error when it fails. CommitOuter leaves no transaction open, also when it fails;
    // RollbackOuter answers true when none is left open. Savepoints inside are run through
    // ExecTransactionStatement (`savepoint spN`, `release savepoint spN`, `rollback to
    // savepoint spN`), and RolledBack follows every rollback, outer or to a savepoint.
    virtual bool BeginOuter() = 0;
    // BeginOuter without waiting for another program's lock; sets `busy` when that is why it
    // failed. The default waits as BeginOuter does.
    virtual bool BeginOuterNoWait(bool& busy) {
        busy = false;
        return BeginOuter();
    }
    virtual bool CommitOuter() = 0;
    virtual bool RollbackOuter() = 0;
    virtual bool ExecTransactionStatement(const QString& sql) = 0;
    virtual void RolledBack() {}

    // Adds 1 to table.column of the table's first row, wrapping to 1 above `limit`; raises
    // on failure. With limit 0 the row is written back unchanged and 0 is returned. One
    // statement, so on the file the row is locked for the rest of the caller's transaction
    // and a draw that cannot have it within the engine's lock time-out fails. A drawn number
    // is used up even when the caller's transaction rolls back.
    qint64 DrawCounter(const char* table, const char* column, qint64 limit);
    // Runs a draw's statement (limit above 0). On a database server it runs on a connection
    // of its own, committed at once, so that the counter row is held only for that statement
    // and never for the rest of a long transaction that other servers' draws would wait for.
    virtual std::unique_ptr<Records> RunDraw(const QString& sql) { return QueryStatement(sql, {}); }

    QString m_error;      // why the last engine step failed
    QString m_errorCode;  // the engine's code for it (SQLite's extended code, SQLSTATE)

  private:
    // The outermost begin, as BeginOuter or BeginOuterNoWait; raises when it fails.
    void Began(bool ok);

    bool m_server = false;
    bool m_busy = false;
    int m_commitDelayMs = 0;
    qint64 m_commits = 0;
    int m_depth = 0;  // 0: none open; 1: the outer transaction; n: n - 1 savepoints inside it
};

// A transaction that rolls back unless committed: begins on construction (a savepoint when
// one is already open), Commit() ends it, and leaving the scope without Commit() rolls back.
// A begin or a commit that fails raises DataError.
class Transaction {
  public:
    explicit Transaction(DataStore& store);
    // With waitForLock false the begin is TryBeginTrans: Begun() is false at once, with the
    // store's Busy() true, while another program holds the database.
    Transaction(DataStore& store, bool waitForLock);
    Transaction();  // on the process-wide store; raises when none is open
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool Begun() const;  // false only when a begin that does not wait found the database held
    // Commits; the guard is then done either way. A commit that fails raises, leaving the
    // levels around it as they were.
    void Commit();
    void Rollback();  // rolls back now; the guard is then done

  private:
    // Marks the guard done; the store to end its transaction on, or null when there is none
    // to end (never begun, already done, or the process-wide store closed meanwhile).
    DataStore* TakeStore();

    DataStore* m_store = nullptr;
    bool m_processWide = false;  // begun on the process-wide store
    bool m_nested = false;       // a savepoint inside a transaction that was already open
    bool m_begun = false;
    bool m_done = false;
};

// The process-wide store.
// Opens the store that kestrins.ini names (ConfiguredStoreOptions). Raises DataError.
void OpenDataStore();
void OpenDataStore(const StoreOptions& options);
void CloseDataStore();
bool DataStoreIsOpen();
DataStore& Store();

// Called with the statement and the engine's message when OpenRecords fails on the
// process-wide store (the console shows the statement to the operator), before the DataError
// is raised.
void SetQueryFailureHandler(std::function<void(const QString& sql, const QString& error)> handler);
// Hands a query that failed elsewhere (a DataError caught) to that handler.
void ReportQueryFailure(const QString& sql, const QString& error);

// The process-wide store's operations; each raises DataError, also when no store is open.
std::unique_ptr<Records> OpenRecords(const QString& sql, const SqlParams& params = {});
void ExecuteSql(const QString& sql, const SqlParams& params = {});
void BeginTrans();
void CommitTrans();
void Rollback();  // never raises
// True when the process-wide store is open and a transaction is open on it.
bool TransactionOpen();
qint64 NextNumber(int kind);
qint64 NextOutCode();
qint64 NextResponseCode();
qint64 NextAlertCode();
qint64 NextLevelCode();

// Statement text helpers, for the few places that still build a literal.
QString QuoteSql(const QString& text);     // every apostrophe doubled
QString SqlValue(const QString& value);    // NULL for the empty text, else 'value'
QString FieldText(const QVariant& value);  // empty for null, else the value as text

// The default value of DataStorePassword.
inline constexpr const char* kDefaultStorePassword = "p7zq2rm5tc9vh3bw6ny8";

}  // namespace kestrins
