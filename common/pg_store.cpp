// The database-server backend of the data layer, on libpq. The statements are the ones the
// programs write for data.mdb; this file makes them run the same way here:
// - `?` placeholders become $1, $2, ... and every value travels as a parameter;
// - Now(), Date(), datediff and dateadd are SQL functions of the schema that read the server's
//   clock moved by the program's clock offset, in the program's own time zone;
// - a statement that fails inside a transaction fails alone, as it does in data.mdb, instead
//   of spoiling the whole transaction;
// - counters are row-locked updates that give up after the lock time-out.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <QDateTime>
#include <QHash>
#include <QTimeZone>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "clock.h"
#include "datastore.h"
#include "schema.h"

namespace kestrins {

namespace {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

bool Succeeded(const PGresult* r) {
    const ExecStatusType s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// The SQLSTATE of a failed result; empty when the server gave none (a lost connection).
QString SqlState(const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state ? QString::fromLatin1(state) : QString();
}

QString ErrorOf(const PGresult* r, PGconn* conn) {
    if (r) {
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        if (primary && *primary) {
            QString text = QString::fromUtf8(primary);
            if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL))
                text += QStringLiteral(" (") + QString::fromUtf8(detail) + QLatin1Char(')');
            return text;
        }
    }
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// The statement with its `?` placeholders numbered; question marks inside quoted text,
// quoted names and comments are left alone.
struct Translated {
    QByteArray text;
    int parameters = 0;
};

Translated TranslatePlaceholders(const QString& sql) {
    Translated out;
    const QByteArray in = sql.toUtf8();
    out.text.reserve(in.size() + 16);
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = in[i];
        if (c == '\'' || c == '"') {
            // Up to the closing quote; a doubled quote stays inside.
            qsizetype j = i + 1;
            while (j < n) {
                if (in[j] == c) {
                    if (j + 1 < n && in[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out.text += in.mid(i, j - i + 1);
            i = j;
        } else if (c == '-' && i + 1 < n && in[i + 1] == '-') {
            qsizetype j = in.indexOf('\n', i);
            if (j < 0) j = n - 1;
            out.text += in.mid(i, j - i + 1);
            i = j;
        } else if (c == '/' && i + 1 < n && in[i + 1] == '*') {
            qsizetype j = in.indexOf("*/", i + 2);
            j = j < 0 ? n - 1 : j + 1;
            out.text += in.mid(i, j - i + 1);
            i = j;
        } else if (c == '?') {
            out.text += '$' + QByteArray::number(++out.parameters);
        } else {
            out.text += c;
        }
    }
    return out;
}

// Parameter values in the server's text form (bytes travel as binary bytea); the types
// are left to the server, which takes them from the columns and functions they meet, as
// the other engine does.
struct Parameters {
    std::vector<QByteArray> storage;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<Oid> types;

    explicit Parameters(const SqlParams& params) {
        const auto count = size_t(params.size());
        storage.resize(count);
        values.resize(count);
        lengths.resize(count);
        formats.resize(count);
        types.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const QVariant& v = params.at(qsizetype(i));
            if (!v.isValid() || v.isNull()) {
                values[i] = nullptr;
                continue;
            }
            switch (v.typeId()) {
                case QMetaType::Bool:
                    storage[i] = v.toBool() ? "1" : "0";
                    break;
                case QMetaType::Int:
                case QMetaType::UInt:
                case QMetaType::Short:
                case QMetaType::UShort:
                case QMetaType::Long:
                case QMetaType::LongLong:
                case QMetaType::ULongLong:
                    storage[i] = QByteArray::number(v.toLongLong());
                    break;
                case QMetaType::Double:
                case QMetaType::Float: {
                    const double d = v.toDouble();
                    storage[i] = std::isfinite(d) && d == double(qint64(d))
                                     ? QByteArray::number(qint64(d))
                                     : QByteArray::number(d, 'g', 17);
                    break;
                }
                case QMetaType::QByteArray:
                    storage[i] = v.toByteArray();
                    formats[i] = 1;
                    types[i] = 17;  // bytea
                    break;
                case QMetaType::QDateTime:
                    storage[i] = FormatDateTime(v.toDateTime()).toUtf8();
                    break;
                default:
                    storage[i] = v.toString().toUtf8();
                    break;
            }
            values[i] = storage[i].constData();
            lengths[i] = int(storage[i].size());
        }
    }
};

class PgRecords final : public Records {
  public:
    explicit PgRecords(Result result) : m_result(std::move(result)) {
        m_rows = PQntuples(m_result.get());
        const int columns = PQnfields(m_result.get());
        for (int i = columns - 1; i >= 0; --i)  // the first of equal names wins
            m_columns.insert(QString::fromUtf8(PQfname(m_result.get(), i)).toLower(), i);
    }

    bool Eof() const override { return !m_result || m_row >= m_rows; }
    void MoveNext() override {
        if (!Eof()) ++m_row;
    }

    QVariant Field(const QString& name) const override {
        if (Eof()) return {};
        auto it = m_columns.find(name.toLower());
        if (it == m_columns.end()) return {};
        const int c = *it;
        PGresult* r = m_result.get();
        if (PQgetisnull(r, m_row, c)) return QVariant(QMetaType::fromType<QString>());
        const char* text = PQgetvalue(r, m_row, c);
        const int length = PQgetlength(r, m_row, c);
        switch (PQftype(r, c)) {
            case 16:  // bool: 1 or 0, as the other engine answers a comparison
                return QVariant(qlonglong(text[0] == 't' ? 1 : 0));
            case 20:  // int8
            case 21:  // int2
            case 23:  // int4
            case 26:  // oid
                return QVariant(qlonglong(std::strtoll(text, nullptr, 10)));
            case 700:  // float4
            case 701:  // float8
                return QVariant(std::strtod(text, nullptr));
            case 1700: {  // numeric: whole numbers stay whole
                const QByteArray number(text, length);
                bool whole = false;
                const qlonglong n = number.toLongLong(&whole);
                return whole ? QVariant(n) : QVariant(number.toDouble());
            }
            case 17: {  // bytea
                size_t size = 0;
                unsigned char* bytes =
                    PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
                QByteArray value(reinterpret_cast<const char*>(bytes), qsizetype(size));
                PQfreemem(bytes);
                return QVariant(value);
            }
            default:
                return QVariant(QString::fromUtf8(text, length));
        }
    }

    void Close() override { m_result.reset(); }

  private:
    Result m_result;
    int m_row = 0;
    int m_rows = 0;
    QHash<QString, int> m_columns;
};

// The parts of a DataStore= setting: postgresql://host[:port]/dbname[?user=...&...].
bool IsServerAddress(const QString& path) {
    return path.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           path.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

// The address without a password that it may carry (user:password@host, or password=... among
// the parameters), for messages and Path().
QString WithoutPassword(const QString& address) {
    QString out = address;
    const qsizetype authority = out.indexOf(QLatin1String("://")) + 3;
    qsizetype authorityEnd = out.size();
    for (const QChar end : {QLatin1Char('/'), QLatin1Char('?')}) {
        const qsizetype at = out.indexOf(end, authority);
        if (at >= 0 && at < authorityEnd) authorityEnd = at;
    }
    const qsizetype at = out.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (at >= authority) {
        const qsizetype colon = out.indexOf(QLatin1Char(':'), authority);
        if (colon >= 0 && colon < at) out.remove(colon, at - colon);
    }
    const qsizetype query = out.indexOf(QLatin1Char('?'));
    if (query < 0) return out;
    QStringList kept;
    for (const QString& item : out.mid(query + 1).split(QLatin1Char('&'))) {
        if (!item.section(QLatin1Char('='), 0, 0)
                 .trimmed()
                 .compare(QLatin1String("password"), Qt::CaseInsensitive))
            continue;
        kept << item;
    }
    return out.left(query) + (kept.isEmpty() ? QString() : QLatin1Char('?') + kept.join('&'));
}

// A statement the database server works on longer than this is cancelled by it; the program
// waits for an answer a little longer, then closes the connection.
constexpr const char* kStatementTimeout = "20s";
constexpr std::chrono::milliseconds kAnswerLimit{25000};
// How far this machine's clock may be from the database server's for a server to start.
constexpr qint64 kMostClockSkewMs = 5000;

// The session's limits: a client that vanished is noticed by the server's keepalives and
// its user time-out; a transaction left idle by a client that stopped is ended.
constexpr std::pair<const char*, const char*> kSessionLimits[] = {
    {"statement_timeout", kStatementTimeout},
    {"idle_in_transaction_session_timeout", "30s"},
    {"tcp_keepalives_idle", "10"},
    {"tcp_keepalives_interval", "5"},
    {"tcp_keepalives_count", "3"},
    {"tcp_user_timeout", "20000"},
};

class PgStore final : public DataStore {
  public:
    explicit PgStore(const StoreOptions& options)
        : m_options(options),
          m_address(WithoutPassword(options.path)),
          m_lockTimeoutMs(options.busyTimeoutMs) {
        m_options.create = false;
        Connect(options);
        if (!SetUpSession()) Fail(QStringLiteral("Cannot set up the database session"));
        const bool haveTables = TablesExist();
        if (options.create) {
            if (haveTables)
                throw DataError(3204, QStringLiteral("%1 already holds tables; it was left "
                                                     "as it is")
                                          .arg(m_address));
        } else if (!haveTables) {
            throw DataError(
                3024, QStringLiteral("%1 holds no tables yet: create them with kestrins-nt -initdb")
                          .arg(m_address));
        }
    }

    qint64 RowsAffected() const override { return m_rows; }

  protected:
    QString EngineName() const override { return QStringLiteral("postgresql"); }

    std::unique_ptr<Records> QueryStatement(const QString& sql, const SqlParams& params) override {
        Result r = Run(sql, params);
        if (!r) return nullptr;
        return std::make_unique<PgRecords>(std::move(r));
    }

    bool ExecuteStatement(const QString& sql, const SqlParams& params) override {
        Result r = Run(sql, params);
        if (!r) return false;
        m_rows = std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
        return true;
    }

    std::unique_ptr<Records> RunDraw(const QString& sql) override {
        // Outside a transaction the statement commits by itself anyway.
        if (!InTransaction()) return QueryStatement(sql, {});
        try {
            if (!m_draws) m_draws = std::make_unique<PgStore>(m_options);
            return m_draws->OpenRecords(sql, {});
        } catch (const DataError& e) {
            m_error = e.Message();
            m_errorCode = e.Code();
            return nullptr;
        }
    }

    bool CompactFile(const QString&) override {
        m_error = QStringLiteral(
            "A database server keeps its tables itself: there is no file "
            "to copy");
        return false;
    }

    bool CompactTables() override {
        if (InTransaction()) return m_error = QStringLiteral("A transaction is open"), false;
        const QString sql = QStringLiteral("vacuum (analyze) ") + SchemaTables().join(',');
        // The one statement that may rightly take long on a big database.
        if (!Exec("set statement_timeout = 0")) return false;
        const bool done = Exec(sql, std::chrono::milliseconds(0));
        Exec(QStringLiteral("set statement_timeout = '%1'").arg(QLatin1String(kStatementTimeout)));
        return done;
    }

  public:
    QString Path() const override { return m_address; }

    std::optional<QString> TimeDisagreement() const override {
        const auto utc = [](qint64 seconds) {
            const qint64 minutes = std::llabs(seconds) / 60;
            return QStringLiteral("UTC%1%2:%3")
                .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                .arg(minutes % 60, 2, 10, QLatin1Char('0'));
        };
        const QDateTime local = QDateTime::currentDateTime();
        if (local.offsetFromUtc() != m_databaseOffset)
            return QStringLiteral(
                       "This program's time zone %1 (%2) is not the database "
                       "server's %3 (%4): the servers of one database keep their "
                       "times in one zone, so run this one in %3 (TZ=%3) or set the "
                       "database's timezone")
                .arg(QString::fromUtf8(QTimeZone::systemTimeZoneId()), utc(local.offsetFromUtc()),
                     m_databaseZone, utc(m_databaseOffset));
        if (std::llabs(m_skewMs) > kMostClockSkewMs)
            return QStringLiteral(
                       "This machine's clock is %1 s %2 the database server's (%3): "
                       "set both from the same time source (NTP)")
                .arg(QString::number(std::llabs(m_skewMs) / 1000.0, 'f', 1),
                     m_skewMs > 0 ? QStringLiteral("ahead of") : QStringLiteral("behind"),
                     m_address);
        return std::nullopt;
    }

  protected:
    bool BeginOuter() override {
        CheckConnection();
        return Exec("begin");
    }

    bool CommitOuter() override {
        Result r;
        if (PQsendQuery(m_conn, "commit")) r = Answer(m_answerLimit);
        // A transaction that the server had to give up answers its commit with ROLLBACK.
        if (Succeeded(r.get()) && qstrcmp(PQcmdStatus(r.get()), "COMMIT") == 0) return true;
        m_error = Succeeded(r.get()) ? QStringLiteral("The transaction was rolled back")
                                     : ErrorOf(r.get(), m_conn);
        ForgetSessionState();
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE) Exec("rollback");
        return false;
    }

    bool RollbackOuter() override {
        return Exec("rollback") || PQtransactionStatus(m_conn) == PQTRANS_IDLE;
    }

    bool ExecTransactionStatement(const QString& sql) override { return Exec(sql); }

    // Settings made inside the transaction are undone with it.
    void RolledBack() override { ForgetSessionState(); }

  private:
    [[noreturn]] void Fail(const QString& what) {
        QString detail = m_error;
        if (detail.isEmpty() && m_conn) detail = QString::fromUtf8(PQerrorMessage(m_conn));
        detail = detail.trimmed();
        throw DataError(3049, detail.isEmpty() ? what : what + QStringLiteral(": ") + detail);
    }

    void Connect(const StoreOptions& options) {
        // Later entries override earlier ones: the address may set its own time-out, and
        // DataStorePassword wins over a password in the address. Without a password none is
        // sent, so libpq uses its own means (~/.pgpass, PGPASSWORD, peer or trust).
        const QByteArray address = options.path.toUtf8();
        const QByteArray password = options.password.toUtf8();
        //
        // A database server whose machine vanishes, or a network that drops everything, is
        // noticed: TCP keepalives probe an idle connection after 10 s, every 5 s, three times,
        // and data left unacknowledged for 20 s closes the connection.
        std::vector<const char*> keys = {
            "connect_timeout",     "keepalives",       "keepalives_idle",
            "keepalives_interval", "keepalives_count", "tcp_user_timeout",
            "application_name",    "dbname",           "client_encoding"};
        std::vector<const char*> values = {
            "10", "1", "10", "5", "3", "20000", "kestrins", address.constData(), "UTF8"};
        if (!password.isEmpty()) {
            keys.push_back("password");
            values.push_back(password.constData());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        m_conn.conn = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1);
        if (!m_conn) throw DataError(3049, QStringLiteral("Out of memory"));
        if (PQstatus(m_conn) != CONNECTION_OK) {
            // libpq names the server and the user in its message, never the password.
            const QString why = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
            throw DataError(3049, QStringLiteral("Cannot connect to %1: %2").arg(m_address, why));
        }
    }

    // Session settings that every statement relies on. Run again after a reconnection.
    bool SetUpSession() {
        ForgetSessionState();
        // The schema's functions come before the engine's own now().
        if (!Exec("set search_path = public, pg_catalog")) return false;
        if (!Exec("set datestyle = 'ISO, YMD'")) return false;
        // The database server's own zone, before the session takes the program's.
        {
            Result own = Query(
                "select pg_catalog.current_setting('TimeZone'), "
                "extract(timezone from pg_catalog.now())::bigint",
                {});
            if (!own) return false;
            m_databaseZone = QString::fromUtf8(PQgetvalue(own.get(), 0, 0));
            m_databaseOffset = std::strtoll(PQgetvalue(own.get(), 0, 1), nullptr, 10);
        }
        // Date-times are local time of the program, as it writes them itself.
        const QByteArray zone = QTimeZone::systemTimeZoneId();
        if (zone.isEmpty() || !Query("select pg_catalog.set_config('TimeZone', $1, false)",
                                     {QString::fromUtf8(zone)})) {
            const int east = QDateTime::currentDateTime().offsetFromUtc();
            if (!Exec(QStringLiteral("set time zone %1").arg(east / 3600.0, 0, 'f', 2)))
                return false;
        }
        // The database server's side of the same: it notices a client that vanished (and
        // ends its transaction, giving back its locks), a statement that runs away, and a
        // transaction left open by a client that stopped (stopped, not gone: its machine still
        // answers the keepalives).
        for (const auto& [name, value] : kSessionLimits) {
            if (!Query("select pg_catalog.set_config($1, $2, false)",
                       {QLatin1String(name), QLatin1String(value)}) &&
                qstrcmp(name, "tcp_user_timeout") != 0)  // unknown before version 12
                return false;
        }
        // A lock held elsewhere is waited for as long as the other engine's busy time-out.
        const int lockMs = m_lockTimeoutMs > 0 ? m_lockTimeoutMs : 1;
        if (!Query("select pg_catalog.set_config('lock_timeout', $1, false)",
                   {QStringLiteral("%1ms").arg(lockMs)}))
            return false;
        // The server's clock against this machine's, so that Now() in a statement is the
        // program's clock also when the server runs elsewhere. Within a second is the same.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        Result r = Query(
            "select pg_catalog.floor(extract(epoch from pg_catalog.clock_timestamp()) * 1000)"
            "::bigint",
            {});
        if (!r) return false;
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        const qint64 server = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
        const qint64 skewMs = (before + after) / 2 - server;
        m_skewMs = skewMs;
        m_skewSeconds =
            std::llabs(skewMs) >= 1500 ? (skewMs + (skewMs > 0 ? 500 : -500)) / 1000 : 0;
        return true;
    }

    void ForgetSessionState() { m_sentOffset.reset(); }

    // The program's clock offset travels to the session whenever it differs from what the
    // session holds.
    bool SyncClock() {
        const qint64 offset = Clock::Offset() + m_skewSeconds;
        if (m_sentOffset && *m_sentOffset == offset) return true;
        if (!Query("select pg_catalog.set_config('kestrins.clock_offset', $1, false)",
                   {QString::number(offset)}))
            return false;
        m_sentOffset = offset;
        return true;
    }

    // A connection lost between statements (a restarted server) is opened again; inside a
    // transaction nothing can be recovered, and the statement fails.
    void CheckConnection() {
        if (PQstatus(m_conn) == CONNECTION_OK || InTransaction()) return;
        PQreset(m_conn);
        if (PQstatus(m_conn) == CONNECTION_OK) SetUpSession();
    }

    bool TablesExist() {
        Result r = Query(
            "select count(*) from pg_catalog.pg_class c join pg_catalog.pg_namespace "
            "s on s.oid = c.relnamespace where s.nspname = 'public' and c.relkind = "
            "'r' and c.relname = any(string_to_array($1, ','))",
            {SchemaTables().join(QLatin1Char(',')).toLower()});
        if (!r) Fail(QStringLiteral("Cannot read the list of tables"));
        return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10) > 0;
    }

    // One statement of a caller. Inside a transaction it runs under a savepoint of its own,
    // so that its failure leaves the transaction as it was before it.
    Result Run(const QString& sql, const SqlParams& params) {
        CheckConnection();
        const Translated statement = TranslatePlaceholders(sql);
        if (statement.parameters != params.size()) {
            m_error = QStringLiteral("Wrong number or kind of parameters");
            return nullptr;
        }
        if (!SyncClock()) return nullptr;
        const bool guarded = InTransaction();
        if (guarded && !Exec("savepoint kestrins_statement")) return nullptr;
        Result r = Query(statement.text.constData(), params);
        if (guarded) {
            const QString error = m_error;
            const QString code = m_errorCode;
            if (r) {
                Exec("release savepoint kestrins_statement");
            } else {
                Exec("rollback to savepoint kestrins_statement") &&
                    Exec("release savepoint kestrins_statement");
                m_error = error;
                m_errorCode = code;
            }
        }
        return r;
    }

    // The result of a statement, or nullptr with m_error set.
    Result Query(const char* sql, const SqlParams& params) {
        m_error.clear();
        const Parameters p(params);
        Result r;
        if (PQsendQueryParams(m_conn, sql, int(params.size()), p.types.data(), p.values.data(),
                              p.lengths.data(), p.formats.data(), /*resultFormat=*/0))
            r = Answer(m_answerLimit);
        if (!r || !Succeeded(r.get())) {
            if (m_error.isEmpty() || r) m_error = ErrorOf(r.get(), m_conn);
            m_errorCode = SqlState(r.get());
            return nullptr;
        }
        return r;
    }

    bool Exec(const QString& sql, std::chrono::milliseconds limit) {
        m_error.clear();
        Result r;
        if (PQsendQuery(m_conn, sql.toUtf8().constData())) r = Answer(limit);
        if (Succeeded(r.get())) return true;
        if (m_error.isEmpty() || r) m_error = ErrorOf(r.get(), m_conn);
        m_errorCode = SqlState(r.get());
        return false;
    }
    bool Exec(const QString& sql) { return Exec(sql, m_answerLimit); }
    bool Exec(const char* sql) { return Exec(QString::fromLatin1(sql)); }

    // The last result of the statement sent, as PQexec gives it, waiting at most `limit`
    // (zero: without a limit). A server that does not answer in time (a frozen network, a
    // machine that vanished without closing its connections) fails the statement with m_error
    // set and the connection is closed, to be made again at the next statement outside a
    // transaction: the caller is never held for ever.
    Result Answer(std::chrono::milliseconds limit) {
        m_error.clear();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (PQisBusy(m_conn)) {
            int waitMs = -1;
            if (limit.count() > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    m_error = QStringLiteral(
                                  "%1 did not answer within %2 s: the connection is "
                                  "closed")
                                  .arg(m_address)
                                  .arg(limit.count() / 1000);
                    ::shutdown(PQsocket(m_conn), SHUT_RDWR);
                    PQconsumeInput(m_conn);
                    while (PGresult* stale = PQgetResult(m_conn)) PQclear(stale);
                    return nullptr;
                }
                waitMs = int(left.count());
            }
            pollfd fd{PQsocket(m_conn), POLLIN, 0};
            if (::poll(&fd, 1, waitMs) < 0 && errno != EINTR) break;
            if (!PQconsumeInput(m_conn)) break;
        }
        Result last;
        while (PGresult* r = PQgetResult(m_conn)) last.reset(r);
        return last;
    }

    // Closed also when the constructor gives up half-way.
    struct Connection {
        PGconn* conn = nullptr;
        Connection() = default;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection() {
            if (conn) PQfinish(conn);
        }
        operator PGconn*() const { return conn; }
    };

    Connection m_conn;
    StoreOptions m_options;
    // The connection that counters are drawn on while this one is in a transaction (made
    // at the first such draw).
    std::unique_ptr<PgStore> m_draws;
    QString m_address;
    int m_lockTimeoutMs;
    // How long a statement's answer is waited for: a little longer than the server's own
    // statement_timeout, so that the server's cancellation comes first when it can.
    std::chrono::milliseconds m_answerLimit = kAnswerLimit;
    qint64 m_rows = 0;
    qint64 m_skewSeconds = 0;
    qint64 m_skewMs = 0;
    QString m_databaseZone;
    qint64 m_databaseOffset = 0;
    std::optional<qint64> m_sentOffset;
};

}  // namespace

bool IsServerStore(const StoreOptions& options) {
    return IsServerAddress(options.path);
}

QString ShownStorePath(const StoreOptions& options) {
    return IsServerStore(options) ? WithoutPassword(options.path) : options.path;
}

std::unique_ptr<DataStore> OpenServerStore(const StoreOptions& options) {
    return std::make_unique<PgStore>(options);
}

}  // namespace kestrins
