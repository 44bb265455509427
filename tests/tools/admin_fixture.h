#pragma once
// kestrins-admin run as the real program against a database of its own, on each engine: the
// fixture that its tests share.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "child_process.h"
#include "pg_test_db.h"
#include "temp_home.h"

namespace kestrins::test {

class AdminTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (m_home.skipped) GTEST_SKIP() << kNoServer;
    }
    static ProgramRun Admin(const TempHome& home, const QStringList& args,
                            const QByteArray& input = {}, const QByteArray& settings = {}) {
        home.WriteFile(QStringLiteral("kestrins.ini"), home.StoreIni() + settings);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRINS_HOME"), home.Path());
        return RunProgram(QStringLiteral(ADMIN_BIN), args, env, 30000, input);
    }
    ProgramRun Admin(const QStringList& args, const QByteArray& input = {}) {
        return Admin(*m_home.home, args, input, m_settings);
    }
    // Runs each command and expects it to succeed.
    void Set(const std::vector<QStringList>& commands) {
        for (const QStringList& c : commands) {
            const ProgramRun run = Admin(c);
            ASSERT_EQ(run.exitCode, 0)
                << c.join(' ').toStdString() << ": " << run.err.toStdString();
        }
    }
    QString Export() { return Admin({QStringLiteral("export")}).out; }
    // A command that is refused: its exit status, and one line on standard error that starts
    // with `line`; nothing on standard output.
    struct Refusal {
        QStringList args;
        int status;
        const char* line;
    };
    template <size_t N>
    void ExpectRefusals(const Refusal (&cases)[N], const QByteArray& input = {}) {
        for (const Refusal& c : cases) {
            SCOPED_TRACE(c.args.join(' ').toStdString());
            const ProgramRun run = Admin(c.args, input);
            EXPECT_EQ(run.exitCode, c.status);
            EXPECT_TRUE(run.err.startsWith(QStringLiteral("kestrins-admin: ") + c.line))
                << run.err.toStdString();
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        }
    }
    // An import of `document` is refused whole, with a line that starts with `field`.
    void ExpectImportRefused(const QJsonObject& document, const char* field) {
        const ProgramRun run = Admin({"import", "-"}, QJsonDocument(document).toJson());
        EXPECT_EQ(run.exitCode, 65);
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("kestrins-admin: ") + field))
            << run.err.toStdString();
    }
    // Imports `exported` into a fresh database on the same engine and expects its export to be
    // the same document.
    void ExpectSameExportElsewhere(const QString& exported) {
        std::unique_ptr<ScratchDatabase> other;
        std::unique_ptr<TempHome> fresh;
        if (m_home.database) {
            other = std::make_unique<ScratchDatabase>(*TestServer());
            fresh = std::make_unique<TempHome>(other->Options());
        } else {
            fresh = std::make_unique<TempHome>();
        }
        const ProgramRun in = Admin(*fresh, {"import", "-"}, exported.toUtf8());
        ASSERT_EQ(in.exitCode, 0) << in.err.toStdString();
        EXPECT_EQ(Admin(*fresh, {"export"}).out, exported);
    }

    BackendHome m_home{GetParam()};
    QByteArray m_settings;  // lines of kestrins.ini besides the store's
};

}  // namespace kestrins::test
