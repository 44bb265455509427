// The SQLite backend of the data layer. The only file that knows the engine.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <vector>

#include "backends.h"
#include "clock.h"
#include "datastore.h"
#include "jetdate.h"

namespace kestrins {

namespace {

QString TextArg(sqlite3_value* v) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return text ? QString::fromUtf8(text, sqlite3_value_bytes(v)) : QString();
}

void ResultText(sqlite3_context* ctx, const QString& value) {
    const QByteArray text = value.toUtf8();
    sqlite3_result_text(ctx, text.constData(), int(text.size()), SQLITE_TRANSIENT);
}

void ResultDateTime(sqlite3_context* ctx, const QDateTime& d) {
    ResultText(ctx, FormatDateTime(d));
}

void SqlNow(sqlite3_context* ctx, int, sqlite3_value**) {
    ResultText(ctx, Clock::NowText());
}

void SqlDate(sqlite3_context* ctx, int, sqlite3_value**) {
    ResultDateTime(ctx, QDateTime(Clock::Now().date(), QTime(0, 0)));
}

void SqlDateDiff(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const QDateTime a = ParseDateTime(TextArg(argv[1]));
    const QDateTime b = ParseDateTime(TextArg(argv[2]));
    const auto diff =
        (a.isValid() && b.isValid()) ? DateDiff(TextArg(argv[0]), a, b) : std::nullopt;
    if (!diff) {
        sqlite3_result_error(ctx, "datediff: invalid interval or date", -1);
        return;
    }
    sqlite3_result_int64(ctx, *diff);
}

void SqlDateAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const QDateTime d = ParseDateTime(TextArg(argv[2]));
    const auto sum =
        d.isValid() ? DateAdd(TextArg(argv[0]), sqlite3_value_int64(argv[1]), d) : std::nullopt;
    if (!sum) {
        sqlite3_result_error(ctx, "dateadd: invalid interval or date", -1);
        return;
    }
    ResultDateTime(ctx, *sum);
}

void RegisterFunctions(sqlite3* db) {
    const int clockFlags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
    const int pureFlags = SQLITE_UTF8 | SQLITE_INNOCUOUS | SQLITE_DETERMINISTIC;
    sqlite3_create_function_v2(db, "Now", 0, clockFlags, nullptr, SqlNow, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(db, "Date", 0, clockFlags, nullptr, SqlDate, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(db, "datediff", 3, pureFlags, nullptr, SqlDateDiff, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(db, "dateadd", 3, pureFlags, nullptr, SqlDateAdd, nullptr, nullptr,
                               nullptr);
}

// The open database and its cache of prepared statements. Record sets share it, so that a
// record set that outlives the store still finalizes its statement safely.
struct Connection {
    sqlite3* db = nullptr;
    QHash<QString, sqlite3_stmt*> cache;
    QSet<sqlite3_stmt*> busy;

    ~Connection() {
        for (sqlite3_stmt* stmt : std::as_const(cache)) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }

    QString Error() const { return QString::fromUtf8(sqlite3_errmsg(db)); }

    // A prepared statement for `sql`: the cached one when it is free, else a fresh one.
    sqlite3_stmt* Acquire(const QString& sql, bool* cached) {
        auto it = cache.find(sql);
        if (it != cache.end() && !busy.contains(*it)) {
            busy.insert(*it);
            *cached = true;
            return *it;
        }
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt* stmt = nullptr;
        const unsigned flags = it == cache.end() ? SQLITE_PREPARE_PERSISTENT : 0;
        if (sqlite3_prepare_v3(db, text.constData(), int(text.size()), flags, &stmt, nullptr) !=
                SQLITE_OK ||
            !stmt) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        if (it == cache.end() && cache.size() < 256) {
            cache.insert(sql, stmt);
            busy.insert(stmt);
            *cached = true;
        } else {
            *cached = false;
        }
        return stmt;
    }

    void Release(sqlite3_stmt* stmt, bool cached) {
        if (!stmt) return;
        if (cached) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            busy.remove(stmt);
        } else {
            sqlite3_finalize(stmt);
        }
    }

    bool Bind(sqlite3_stmt* stmt, const SqlParams& params) {
        if (sqlite3_bind_parameter_count(stmt) != params.size()) return false;
        for (int i = 0; i < params.size(); ++i) {
            const QVariant& v = params.at(i);
            const int at = i + 1;
            int rc = SQLITE_OK;
            if (!v.isValid() || v.isNull()) {
                rc = sqlite3_bind_null(stmt, at);
            } else {
                switch (v.typeId()) {
                    case QMetaType::Bool:
                    case QMetaType::Int:
                    case QMetaType::UInt:
                    case QMetaType::Short:
                    case QMetaType::UShort:
                    case QMetaType::Long:
                    case QMetaType::LongLong:
                    case QMetaType::ULongLong:
                        rc = sqlite3_bind_int64(stmt, at, v.toLongLong());
                        break;
                    case QMetaType::Double:
                    case QMetaType::Float: {
                        const double d = v.toDouble();
                        if (d == double(qint64(d)))
                            rc = sqlite3_bind_int64(stmt, at, qint64(d));
                        else
                            rc = sqlite3_bind_double(stmt, at, d);
                        break;
                    }
                    case QMetaType::QByteArray: {
                        const QByteArray b = v.toByteArray();
                        rc = sqlite3_bind_blob(stmt, at, b.constData(), int(b.size()),
                                               SQLITE_TRANSIENT);
                        break;
                    }
                    case QMetaType::QDateTime: {
                        const QByteArray t = FormatDateTime(v.toDateTime()).toUtf8();
                        rc = sqlite3_bind_text(stmt, at, t.constData(), int(t.size()),
                                               SQLITE_TRANSIENT);
                        break;
                    }
                    default: {
                        const QByteArray t = v.toString().toUtf8();
                        rc = sqlite3_bind_text(stmt, at, t.constData(), int(t.size()),
                                               SQLITE_TRANSIENT);
                        break;
                    }
                }
            }
            if (rc != SQLITE_OK) return false;
        }
        return true;
    }
};

class SqliteRecords final : public Records {
  public:
    SqliteRecords(std::shared_ptr<Connection> conn, sqlite3_stmt* stmt, bool cached)
        : m_conn(std::move(conn)), m_stmt(stmt), m_cached(cached) {
        const int n = sqlite3_column_count(stmt);
        for (int i = 0; i < n; ++i)
            m_columns.insert(QString::fromUtf8(sqlite3_column_name(stmt, i)).toLower(), i);
    }
    ~SqliteRecords() override { Close(); }

    // The first step; false when the statement failed.
    bool Start() {
        Step();
        return m_ok;
    }

    bool Eof() const override { return m_eof; }
    void MoveNext() override {
        if (!m_eof) Step();
    }

    QVariant Field(const QString& name) const override {
        if (m_eof || !m_stmt) return {};
        auto it = m_columns.find(name.toLower());
        if (it == m_columns.end()) return {};
        const int i = *it;
        switch (sqlite3_column_type(m_stmt, i)) {
            case SQLITE_INTEGER:
                return QVariant(qlonglong(sqlite3_column_int64(m_stmt, i)));
            case SQLITE_FLOAT:
                return QVariant(sqlite3_column_double(m_stmt, i));
            case SQLITE_BLOB:
                return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(m_stmt, i)),
                                           sqlite3_column_bytes(m_stmt, i)));
            case SQLITE_NULL:
                return QVariant(QMetaType::fromType<QString>());
            default:
                return QVariant(
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i)),
                                      sqlite3_column_bytes(m_stmt, i)));
        }
    }

    void Close() override {
        if (!m_stmt) return;
        m_conn->Release(m_stmt, m_cached);
        m_stmt = nullptr;
        m_eof = true;
    }

  private:
    void Step() {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return;
        m_eof = true;
        m_ok = rc == SQLITE_DONE;
    }

    std::shared_ptr<Connection> m_conn;
    sqlite3_stmt* m_stmt;
    bool m_cached;
    bool m_eof = false;
    bool m_ok = true;
    QHash<QString, int> m_columns;
};

class SqliteStore final : public DataStore {
  public:
    explicit SqliteStore(const StoreOptions& options)
        : m_path(options.path), m_busyTimeoutMs(options.busyTimeoutMs) {
        const QByteArray path = QFile::encodeName(options.path);
        if (options.create) {
            // Readable and writable by the owner only; the journal files inherit this.
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                throw DataError(3204,
                                QStringLiteral("Cannot create %1: %2")
                                    .arg(options.path, QString::fromLocal8Bit(strerror(errno))));
            ::close(fd);
        } else if (!QFileInfo::exists(options.path)) {
            throw DataError(3024, QStringLiteral("Could not find file '%1'.").arg(options.path));
        }
        m_conn = std::make_shared<Connection>();
        const int rc = sqlite3_open_v2(path.constData(), &m_conn->db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) Fail(QStringLiteral("Cannot open %1").arg(options.path));
        sqlite3_extended_result_codes(m_conn->db, 1);
        RegisterFunctions(m_conn->db);
        sqlite3_busy_timeout(m_conn->db, m_busyTimeoutMs);
        // Reading the schema proves that the file is a database of ours.
        if (!Exec("pragma journal_mode=wal") || !Exec("pragma synchronous=full"))
            Fail(QStringLiteral("Cannot open %1").arg(options.path));
    }

    qint64 RowsAffected() const override { return m_rows; }

    QString Path() const override { return m_path; }

  protected:
    QString EngineName() const override { return QStringLiteral("sqlite"); }

    std::unique_ptr<Records> QueryStatement(const QString& sql, const SqlParams& params) override {
        bool cached = false;
        sqlite3_stmt* stmt = m_conn->Acquire(sql, &cached);
        if (!stmt) return Failed();
        if (!m_conn->Bind(stmt, params)) {
            m_error = QStringLiteral("Wrong number or kind of parameters");
            m_conn->Release(stmt, cached);
            return nullptr;
        }
        auto records = std::make_unique<SqliteRecords>(m_conn, stmt, cached);
        if (!records->Start()) {
            Failed();
            return nullptr;
        }
        return records;
    }

    bool ExecuteStatement(const QString& sql, const SqlParams& params) override {
        bool cached = false;
        sqlite3_stmt* stmt = m_conn->Acquire(sql, &cached);
        if (!stmt) return Failed(), false;
        bool ok = m_conn->Bind(stmt, params);
        if (!ok) {
            m_error = QStringLiteral("Wrong number or kind of parameters");
        } else {
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            ok = rc == SQLITE_DONE;
            if (ok)
                m_rows = sqlite3_changes64(m_conn->db);
            else
                Failed();
        }
        m_conn->Release(stmt, cached);
        return ok;
    }

    bool CompactFile(const QString& target) override {
        const QByteArray path = QFile::encodeName(target);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            m_error = QStringLiteral("Cannot create %1: %2")
                          .arg(target, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        ::close(fd);
        if (!ExecuteStatement(QStringLiteral("vacuum into ?"), {target})) {
            ::unlink(path.constData());
            return false;
        }
        return true;
    }

    bool CompactTables() override {
        if (InTransaction()) return m_error = QStringLiteral("A transaction is open"), false;
        return Exec("vacuum");
    }

    // The writer's lock is taken at the begin: a transaction waits for another writer at its
    // start instead of failing half-way.
    bool BeginOuter() override { return Exec("begin immediate"); }

    bool BeginOuterNoWait(bool& busy) override {
        // Not waiting means not waiting for another program; the single statements of this
        // server's further modems (their own connections) hold the file for a commit's time,
        // and a begin that meets one waits that long.
        sqlite3_busy_timeout(m_conn->db, kOwnWriterWaitMs);
        const bool ok = BeginOuter();
        sqlite3_busy_timeout(m_conn->db, m_busyTimeoutMs);
        busy = !ok && (m_lastCode & 0xff) == SQLITE_BUSY;
        return ok;
    }

    bool CommitOuter() override {
        if (Exec("commit")) return true;
        // A commit that cannot finish leaves nothing half-written.
        const QString error = m_error;
        Exec("rollback");
        m_error = error;
        return false;
    }

    bool RollbackOuter() override { return Exec("rollback") || sqlite3_get_autocommit(m_conn->db); }

    bool ExecTransactionStatement(const QString& sql) override { return Exec(sql); }

  private:
    [[noreturn]] void Fail(const QString& what) {
        const QString detail = m_conn && m_conn->db ? m_conn->Error() : QString();
        throw DataError(3049, detail.isEmpty() ? what : what + QStringLiteral(": ") + detail);
    }

    std::unique_ptr<Records> Failed() {
        m_error = m_conn->Error();
        m_errorCode = QString::number(sqlite3_extended_errcode(m_conn->db));
        return nullptr;
    }

    bool Exec(const QString& sql) {
        char* message = nullptr;
        const int rc =
            sqlite3_exec(m_conn->db, sql.toUtf8().constData(), nullptr, nullptr, &message);
        m_lastCode = rc;
        if (rc != SQLITE_OK) {
            m_error = QString::fromUtf8(message ? message : sqlite3_errstr(rc));
            m_errorCode = QString::number(sqlite3_extended_errcode(m_conn->db));
            sqlite3_free(message);
            return false;
        }
        return true;
    }
    bool Exec(const char* sql) { return Exec(QString::fromLatin1(sql)); }

    QString m_path;
    int m_busyTimeoutMs;
    std::shared_ptr<Connection> m_conn;
    qint64 m_rows = 0;
    int m_lastCode = SQLITE_OK;  // of the last Exec
};

}  // namespace

std::unique_ptr<DataStore> OpenFileStore(const StoreOptions& options) {
    return std::make_unique<SqliteStore>(options);
}

}  // namespace kestrins
