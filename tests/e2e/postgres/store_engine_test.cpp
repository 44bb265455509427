// The programs on either engine: kestrins-nt -initdb makes the tables on a database server
// and refuses to make them twice, and the console's reads and writes behave the same on
// the file and on the server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include "child_process.h"
#include "consoledata.h"
#include "datastore.h"
#include "pg_test_db.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

ProgramRun InitDb(const TempHome& home) {
    return RunProgram(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-initdb")},
                      HomeEnvironment(home.Path()));
}

TEST(InitDb, MakesTheTablesInAnEmptyServerDatabaseOnce) {
    const auto server = TestServer();
    if (!server) GTEST_SKIP() << kNoServer;
    ScratchDatabase scratch(*server);
    TempHome home;  // its data.mdb must stay out of the way: DataStore wins
    const StoreOptions options = scratch.Options();
    home.WriteFile(QStringLiteral("kestrins.ini"),
                   "DataStore=" + options.path.toUtf8() +
                       "\r\nDataStorePassword=" + options.password.toUtf8() + "\r\n");

    const ProgramRun first = InitDb(home);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_TRUE(first.out.startsWith(QStringLiteral("Created postgresql://")))
        << first.out.toStdString();
    auto db = DataStore::Open(options);
    auto r = db->OpenRecords(
        QStringLiteral("select rsp_time, outcode - msgcode as apart from tbalertnum, tbnumbers"));
    ASSERT_FALSE(r->Eof());
    EXPECT_EQ(r->Field(QStringLiteral("rsp_time")).toLongLong(), 10);
    EXPECT_EQ(r->Field(QStringLiteral("apart")).toLongLong(), 500000000);
    r->Close();
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','kept')")));

    const ProgramRun second = InitDb(home);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.err.contains(QStringLiteral("already holds tables")))
        << second.err.toStdString();
    for (const ProgramRun& run : {first, second}) {
        if (options.password.isEmpty()) break;
        EXPECT_FALSE((run.out + run.err).contains(options.password));
    }
    auto kept = db->OpenRecords(QStringLiteral("select grp_desc from tbalertgrp"));
    ASSERT_FALSE(kept->Eof());
    EXPECT_EQ(kept->Text(QStringLiteral("grp_desc")), QStringLiteral("kept"));
}

TEST(InitDb, RefusesADataStoreThatIsNoServerAddress) {
    TempHome home;
    home.WriteFile(QStringLiteral("kestrins.ini"), "DataStore=mysql://db/alerts\r\n");
    const ProgramRun run = InitDb(home);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Invalid DataStore"))) << run.err.toStdString();
}

// The console's part of the data through the process-wide store, opened from kestrins.ini.
class Console : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (backend.skipped) GTEST_SKIP() << kNoServer;
        backend.home->WriteFile(QStringLiteral("kestrins.ini"), backend.home->StoreIni());
        OpenDataStore();
    }
    void TearDown() override { CloseDataStore(); }
    BackendHome backend{GetParam()};
};

GroupEntry Group(const QString& code, const QString& desc) {
    GroupEntry group;
    group.code = code;
    group.desc = desc;
    return group;
}

TEST_P(Console, GroupsMembersAddressesAndTheResponseTime) {
    ASSERT_TRUE(AddGroup(Group(QStringLiteral("Ops"), QStringLiteral("Operations"))).Ok());
    EXPECT_EQ(AddGroup(Group(QStringLiteral("OPS"), QString())).status, SaveStatus::Duplicate);
    int level = 0;
    for (const char* mobile : {"+441", "+442", "+443"}) {
        MemberEntry member;
        member.mobile = QLatin1String(mobile);
        ASSERT_TRUE(AddMember(QStringLiteral("ops"), member, &level).Ok());
    }
    EXPECT_EQ(level, 3);
    ASSERT_TRUE(DeleteMembers(QStringLiteral("Ops"), {1}, {2, 3}).Ok());
    ASSERT_TRUE(
        SaveGroup(QStringLiteral("Ops"), Group(QStringLiteral("Net"), QStringLiteral("x"))).Ok());
    const QList<MemberEntry> members = ReadMembers(QStringLiteral("NET"));
    ASSERT_EQ(members.size(), 2);
    EXPECT_EQ(members[0].level, 1);
    EXPECT_EQ(members[0].mobile, QStringLiteral("+442"));
    EXPECT_EQ(members[1].level, 2);
    ASSERT_TRUE(DeleteGroup(QStringLiteral("net")).Ok());
    EXPECT_TRUE(ReadGroups().isEmpty());
    EXPECT_TRUE(ReadMembers(QStringLiteral("Net")).isEmpty());

    ClientEntry client;
    client.address = QStringLiteral("FD00:1:0::/64");
    client.groups = QStringList{QStringLiteral("Ops")};
    ASSERT_TRUE(AddGroup(Group(QStringLiteral("Ops"), QStringLiteral("x"))).Ok());
    ASSERT_TRUE(SaveClient(QString(), client).Ok());
    EXPECT_EQ(SaveClient(QString(), client).status, SaveStatus::Duplicate);
    ASSERT_EQ(ReadClients().size(), 1u);
    EXPECT_EQ(ReadClients().front().address, QStringLiteral("fd00:1::/64"));
    EXPECT_EQ(ReadClients().front().groups, QStringList{QStringLiteral("Ops")});

    EXPECT_EQ(ReadResponseTime(), 10);
    ASSERT_TRUE(SaveResponseTime(25).Ok());
    EXPECT_EQ(ReadResponseTime(), 25);
}

INSTANTIATE_TEST_SUITE_P(Engines, Console, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
