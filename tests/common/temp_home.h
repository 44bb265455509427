#pragma once
// A throw-away home directory with a fresh database, set as $KESTRINS_HOME for the test: the
// file data.mdb in it, or the tables made in an empty database on a server.

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <ostream>

#include "datastore.h"

// Readable failure messages for texts.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace kestrins::test {

class TempHome {
  public:
    TempHome() {
        setenv("KESTRINS_HOME", m_dir.path().toLocal8Bit().constData(), 1);
        StoreOptions options;
        options.path = DbPath();
        options.create = true;
        DataStore::Open(options);
    }
    // The tables in the empty database `server` names (see pg_test_db.h).
    explicit TempHome(const StoreOptions& server) : m_server(server) {
        setenv("KESTRINS_HOME", m_dir.path().toLocal8Bit().constData(), 1);
        StoreOptions options = server;
        options.create = true;
        DataStore::Open(options);
    }
    // A second home on the database of `first` (a database server), whose tables are there.
    struct SameDatabase {};
    TempHome(const TempHome& first, SameDatabase) : m_server(first.m_server) {
        setenv("KESTRINS_HOME", m_dir.path().toLocal8Bit().constData(), 1);
    }
    ~TempHome() { unsetenv("KESTRINS_HOME"); }

    QString Path() const { return m_dir.path(); }
    QString DbPath() const { return m_dir.filePath(QStringLiteral("data.mdb")); }
    QString File(const QString& name) const { return m_dir.filePath(name); }

    void WriteFile(const QString& name, const QByteArray& content) const {
        QFile f(File(name));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
    }
    QByteArray ReadFile(const QString& name) const {
        QFile f(File(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // How to open this home's store; DbPath() for the file.
    StoreOptions Options(int busyTimeoutMs = 5000) const {
        StoreOptions options = m_server;
        if (!OnServer()) options.path = DbPath();
        options.busyTimeoutMs = busyTimeoutMs;
        options.create = false;
        return options;
    }
    bool OnServer() const { return !m_server.path.isEmpty(); }

    // The kestrins.ini lines that point the programs at this home's store ("" for the file).
    QByteArray StoreIni() const {
        if (!OnServer()) return {};
        return "DataStore=" + m_server.path.toUtf8() +
               "\r\nDataStorePassword=" + m_server.password.toUtf8() + "\r\n";
    }

    std::unique_ptr<DataStore> Open(int busyTimeoutMs = 5000) const {
        return DataStore::Open(Options(busyTimeoutMs));
    }

  private:
    QTemporaryDir m_dir;
    StoreOptions m_server;
};

}  // namespace kestrins::test
