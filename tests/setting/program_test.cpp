// The console as a program among others: one copy at a time, and the alert server writing
// to the same database while the operator works.
#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <future>
#include <thread>

#include "console_fixture.h"
#include "groupdialogs.h"

namespace kestrins::test {
namespace {

// Polls `done` while the event loop runs, until it holds or `ms` have passed.
template <typename F>
bool WaitFor(F done, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

class Console {
  public:
    explicit Console(const QString& home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRINS_HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(SETTING_BIN), {});
    }
    ~Console() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess& Process() { return m_process; }

  private:
    QProcess m_process;
};

// The pid that holds the console's lock, or 0.
qint64 LockHolder(const QString& home) {
    QFile lock(home + QStringLiteral("/setting.lock"));
    if (!lock.open(QIODevice::ReadOnly)) return 0;
    return lock.readLine().trimmed().toLongLong();
}

TEST_F(ConsoleTest, ASecondConsoleClosesAtOnceAndADeadOnesLockIsTakenOver) {
    const QString home = m_home.path();
    Console first(home);
    ASSERT_TRUE(first.Process().waitForStarted(5000));
    ASSERT_TRUE(WaitFor([&] { return LockHolder(home) == first.Process().processId(); }));

    Console second(home);
    ASSERT_TRUE(second.Process().waitForFinished(10000));
    EXPECT_EQ(second.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.Process().exitCode(), 0);
    EXPECT_EQ(first.Process().state(), QProcess::Running);

    // A console that was killed leaves its lock behind; the next one starts all the same.
    first.Process().kill();
    ASSERT_TRUE(first.Process().waitForFinished(5000));
    Console third(home);
    ASSERT_TRUE(third.Process().waitForStarted(5000));
    EXPECT_TRUE(WaitFor([&] { return LockHolder(home) == third.Process().processId(); }));
    EXPECT_EQ(third.Process().state(), QProcess::Running);
}

// Another connection (the alert server) holds a write transaction while the operator adds a
// group: the console waits for it instead of failing, and the server sees the group and its
// member at its next look-up.
TEST_F(ConsoleTest, WorksWhileTheServerWritesToTheSameDatabase) {
    Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('Plant', 'Boiler alarms')"});
    OpenWindow();
    auto* dialog = OpenDialog<frmMbrAdd>("mnuMemberAdd");
    ASSERT_NE(dialog, nullptr);

    const QString path = m_home.filePath(QStringLiteral("data.mdb"));
    std::promise<void> holding;
    std::thread server([&] {
        bool held = false;
        try {
            StoreOptions options;
            options.path = path;
            auto store = DataStore::Open(options);
            store->BeginTrans();
            store->NextAlertCode();
            held = true;
            holding.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            store->CommitTrans();
        } catch (const DataError& e) {
            ADD_FAILURE() << "the server's connection: " << e.what();
            if (!held) holding.set_value();
        }
    });
    holding.get_future().wait();
    Type(dialog, "txtMobile", "+4471");
    Click(dialog, "cmdAdd");
    server.join();
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_EQ(Texts(List("lsvMembers"), 1), QStringList({"+4471"}));

    StoreOptions options;
    options.path = path;
    auto other = DataStore::Open(options);
    auto records = other->OpenRecords(
        QStringLiteral("select usr_mobile from tbalertusr where grp_code=? and usr_lvl=1"),
        {QStringLiteral("PLANT")});
    ASSERT_FALSE(records->Eof());
    EXPECT_EQ(records->Text(QStringLiteral("usr_mobile")), "+4471");
}

}  // namespace
}  // namespace kestrins::test
