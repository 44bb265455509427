#pragma once
// A throw-away home directory with a fresh database, set as $KESTRINS_HOME for the test.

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

    std::unique_ptr<DataStore> Open(int busyTimeoutMs = 5000) const {
        StoreOptions options;
        options.path = DbPath();
        options.busyTimeoutMs = busyTimeoutMs;
        return DataStore::Open(options);
    }

  private:
    QTemporaryDir m_dir;
};

}  // namespace kestrins::test
