#pragma once
// Empty databases on the test server for tests that run on both engines.
//
// KESTRINS_TEST_PG names the server (postgresql://127.0.0.1:5432/db?user=role, a role that
// may create databases) and KESTRINS_TEST_PG_PASSWORD its password; scripts/pg-test-cluster.sh
// prints both. Without KESTRINS_TEST_PG the server half of the tests is skipped.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <QUrl>
#include <atomic>
#include <memory>
#include <optional>
#include <ostream>

#include "datastore.h"
#include "temp_home.h"

namespace kestrins::test {

enum class Backend { File, Server };

inline std::ostream& operator<<(std::ostream& os, Backend b) {
    return os << (b == Backend::File ? "File" : "Server");
}

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::File ? "File" : "Server";
}

// The test server, when one is configured.
inline std::optional<StoreOptions> TestServer() {
    const char* address = std::getenv("KESTRINS_TEST_PG");
    if (!address || !*address) return std::nullopt;
    StoreOptions options;
    options.path = QString::fromUtf8(address);
    const char* password = std::getenv("KESTRINS_TEST_PG_PASSWORD");
    options.password = password ? QString::fromUtf8(password) : QString();
    return options;
}

inline constexpr const char* kNoServer =
    "KESTRINS_TEST_PG is not set: the database-server half is skipped "
    "(eval \"$(scripts/pg-test-cluster.sh)\" sets it)";

// A database of its own for one test, dropped at the end.
class ScratchDatabase {
  public:
    explicit ScratchDatabase(const StoreOptions& server) {
        static std::atomic<int> serial{0};
        m_name = QStringLiteral("kestrins_t%1_%2_%3")
                     .arg(::getpid())
                     .arg(serial++)
                     .arg(QRandomGenerator::global()->bounded(1000000));
        m_admin = server;
        Admin(QStringLiteral("create database ") + m_name);
        QUrl url(server.path);
        url.setPath(QLatin1Char('/') + m_name);
        m_options = server;
        m_options.path = url.toString();
    }
    ~ScratchDatabase() {
        Admin(QStringLiteral("drop database if exists %1 with (force)").arg(m_name));
    }

    const StoreOptions& Options() const { return m_options; }

  private:
    void Admin(const QString& sql) const {
        const QByteArray address = m_admin.path.toUtf8();
        const QByteArray password = m_admin.password.toUtf8();
        const char* keys[] = {"dbname", "password", nullptr};
        const char* values[] = {address.constData(), password.constData(), nullptr};
        PGconn* conn = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn) != CONNECTION_OK) {
            ADD_FAILURE() << "test server: " << PQerrorMessage(conn);
        } else {
            // A worker of the server's own (autovacuum) may hold a database for a moment
            // after the test left it: try again for a little while.
            for (int attempt = 1;; ++attempt) {
                PGresult* r = PQexec(conn, sql.toUtf8().constData());
                const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
                if (!ok && attempt >= 20)
                    ADD_FAILURE() << sql.toStdString() << ": " << PQresultErrorMessage(r);
                PQclear(r);
                if (ok || attempt >= 20) break;
                ::usleep(250 * 1000);
            }
        }
        PQfinish(conn);
    }

    QString m_name;
    StoreOptions m_admin;
    StoreOptions m_options;
};

// A home on the chosen engine. When the server is not configured, `skipped` is set and the
// home holds a file, so that a fixture can still be built before the test skips itself.
struct BackendHome {
    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<TempHome> home;
    bool skipped = false;

    explicit BackendHome(Backend backend) {
        const auto server = backend == Backend::Server ? TestServer() : std::nullopt;
        skipped = backend == Backend::Server && !server;
        if (server) {
            database = std::make_unique<ScratchDatabase>(*server);
            home = std::make_unique<TempHome>(database->Options());
        } else {
            home = std::make_unique<TempHome>();
        }
    }
    ~BackendHome() { home.reset(); }
};

}  // namespace kestrins::test
