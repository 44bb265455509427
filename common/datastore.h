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
#include <stdexcept>

namespace kestrins {

using SqlParams = QVariantList;

// Raised by OpenDataStore and DataStore::Open when the store cannot be opened.
class DataStoreError : public std::runtime_error {
  public:
    DataStoreError(int number, const QString& description)
        : std::runtime_error(description.toStdString()), m_number(number) {}
    int Number() const { return m_number; }

  private:
    int m_number;
};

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
};

// True when options.path is the address of a database server rather than a file.
bool IsServerStore(const StoreOptions& options);

// The store that kestrins.ini names: DataStore=postgresql://... for a database server, else
// (absent or empty) the file data.mdb in the home directory; the password is
// DataStorePassword. Raises DataStoreError for a DataStore value that is neither.
StoreOptions ConfiguredStoreOptions();

class DataStore {
  public:
    virtual ~DataStore() = default;

    // Opens (or, with options.create, makes) a store. Raises DataStoreError.
    static std::unique_ptr<DataStore> Open(const StoreOptions& options);

    // No record set when the statement fails (LastError() says why).
    virtual std::unique_ptr<Records> OpenRecords(const QString& sql,
                                                 const SqlParams& params = {}) = 0;
    // True when the statement ran.
    virtual bool ExecuteSql(const QString& sql, const SqlParams& params = {}) = 0;
    // Rows changed by the last ExecuteSql that succeeded.
    virtual qint64 RowsAffected() const = 0;
    virtual QString LastError() const = 0;

    // Transactions nest: an inner Begin/Commit pair is a savepoint of the outer one.
    virtual bool BeginTrans() = 0;
    virtual bool CommitTrans() = 0;
    virtual bool Rollback() = 0;
    virtual bool InTransaction() const = 0;

    // Counter draws: the new value, or -1 when the row is missing, null or cannot be
    // locked in time. Each draw is atomic across processes and belongs to the caller's
    // transaction when one is open.
    double NextNumber(int kind);  // 1 msgcode, 2 incode, 3 outcode; other kinds give 0
    double NextOutCode();
    int NextResponseCode();
    int NextAlertCode();
    int NextLevelCode();

    // Copies the whole database into a fresh, compact file at `target` (which must not
    // exist). True on success. A database server has no file to copy: false.
    virtual bool CompactInto(const QString& target) = 0;
    // Compacts the tables where they are (a database server's VACUUM); outside a
    // transaction only. True on success.
    virtual bool CompactInPlace() = 0;
    // The file, or the server's address without any password.
    virtual QString Path() const = 0;

  protected:
    // Adds 1 to table.column of the table's first row, wrapping to 1 above `limit`; -1 on
    // failure. With limit 0 the row is written back unchanged and 0 is returned. One
    // statement, so the row is locked for the rest of the caller's transaction and a draw
    // that cannot have it within the engine's lock time-out fails.
    qint64 DrawCounter(const char* table, const char* column, qint64 limit);
};

// The process-wide store.
// Opens the store that kestrins.ini names (ConfiguredStoreOptions). Raises DataStoreError.
void OpenDataStore();
void OpenDataStore(const StoreOptions& options);
void CloseDataStore();
bool DataStoreIsOpen();
DataStore& Store();

// Called with the statement and the engine's message when OpenRecords fails on the
// process-wide store (the console shows the statement to the operator).
void SetQueryFailureHandler(std::function<void(const QString& sql, const QString& error)> handler);

std::unique_ptr<Records> OpenRecords(const QString& sql, const SqlParams& params = {});
bool ExecuteSql(const QString& sql, const SqlParams& params = {});
bool BeginTrans();
bool CommitTrans();
bool Rollback();
double NextNumber(int kind);
double NextOutCode();
int NextResponseCode();
int NextAlertCode();
int NextLevelCode();

// Statement text helpers, for the few places that still build a literal.
QString QuoteSql(const QString& text);     // every apostrophe doubled
QString SqlValue(const QString& value);    // NULL for the empty text, else 'value'
QString FieldText(const QVariant& value);  // empty for null, else the value as text

// The default value of DataStorePassword.
inline constexpr const char* kDefaultStorePassword = "p7zq2rm5tc9vh3bw6ny8";

}  // namespace kestrins
