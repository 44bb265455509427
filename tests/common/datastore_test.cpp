/*
 * Checks the database layer against real databases: statements, record sets, counters,
 * transactions, date functions, settings and connections. Tests on the parameterised fixture run
 * once for the file engine and once for a database server, while the plain tests cover what
 * belongs to one engine or to none. A test usually opens a store from a temporary home, changes it
 * with ExecuteSql and reads the result back through Scalar or a record set. The clock offset, the
 * process-wide store and the query failure handler are shared by the whole process, so whatever
 * changes them has to be undone before the next test. Where the engines are meant to differ,
 * mostly in when a counter draw commits, the test picks the expected value by backend.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include "clock.h"
#include "datastore.h"
#include "jetdate.h"
#include "pg_test_db.h"
#include "temp_home.h"

using namespace kestrins;
using kestrins::test::Backend;
using kestrins::test::BackendHome;
using kestrins::test::TempHome;

namespace {

// Reads one whole number from the first row, so the statement must name its column v. A failed
// statement and an empty result both give -999, a value that none of the tests expects. A null in
// v would read as 0, because toLongLong turns a null variant into 0.
qint64 Scalar(DataStore& db, const QString& sql, const SqlParams& params = {}) {
    auto r = db.OpenRecords(sql, params);
    if (!r || r->Eof()) return -999;
    return r->Field(QStringLiteral("v")).toLongLong();
}

// The tests of what every statement relies on run on both engines: the file and, when
// KESTRINS_TEST_PG names one, a database server.
class Store : public ::testing::TestWithParam<Backend> {
  protected:
    // A skip in SetUp keeps the test body from running, so home() is not reached when there is no
    // server to make a home on. TearDown still runs after a skip.
    void SetUp() override {
        m_backend = std::make_unique<BackendHome>(GetParam());
        if (m_backend->skipped) GTEST_SKIP() << kestrins::test::kNoServer;
    }
    // Runs after each test of the fixture, including those that never opened the process-wide
    // store or moved the clock. The store is closed here, before the fixture's destructor lets go
    // of m_backend and the home under it.
    void TearDown() override {
        Clock::SetOffset(0);
        CloseDataStore();
    }

    // Usable in a test body only, after SetUp has filled m_backend and did not skip.
    TempHome& home() { return *m_backend->home; }
    // A fresh home for one case of a table.
    std::unique_ptr<BackendHome> FreshHome() { return std::make_unique<BackendHome>(GetParam()); }

    // googletest builds a new fixture object for each test, so each one starts on its own home and
    // counters begin from their first values.
    std::unique_ptr<BackendHome> m_backend;
};

// Both engines are listed unconditionally. Without a server the server runs still appear in the
// results, as skipped, and BackendName supplies the suffix that tells the two apart.
INSTANTIATE_TEST_SUITE_P(Engines, Store, ::testing::Values(Backend::File, Backend::Server),
                         kestrins::test::BackendName);

}  // namespace

TEST_P(Store, NewDatabaseHoldsEveryTableAndTheCounterRows) {
    auto db = home().Open();
    for (const char* table :
         {"tbnumbers", "tbalertnum", "tbalertgrp", "tbalertusr", "tbIPAllowed", "tbalert",
          "tbalertlvl", "tbalertnew", "tboutqueue", "tbinqueue", "tbintemp", "tbaddrs"}) {
        // An existing but empty table gives a record set that is at Eof at once. Only a failed
        // statement gives a null pointer, so this tests that the table exists and not that it has
        // rows.
        EXPECT_NE(db->OpenRecords(QStringLiteral("select * from %1").arg(QLatin1String(table))),
                  nullptr)
            << table;
    }
    // The counters live in a single row that draws update in place. With no row a draw fails with
    // -1, as the cases of CounterDrawsWrapAtTheirLimits show.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbnumbers")), 1);
    // Since Scalar gives -999 for no row, the value 10 also proves that tbalertnum has its row.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select rsp_time as v from tbalertnum")), 10);
    // The two counters that feed tboutqueue.msgcode start far apart.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select outcode - msgcode as v from tbnumbers")),
              500000000);
}

TEST(DataStore, NewFileIsPrivateAndIsNeverOverwritten) {
    TempHome home;
    struct stat st {};
    ASSERT_EQ(stat(home.DbPath().toLocal8Bit().constData(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be exactly read and write
    // for the owner, with nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The two refusals mirror each other: create on a path that exists throws instead of replacing
    // the file, and a plain open of a missing path throws instead of making an empty database.
    StoreOptions options;
    options.path = home.DbPath();
    options.create = true;
    EXPECT_THROW(DataStore::Open(options), DataStoreError);
    options.path = home.File(QStringLiteral("missing.mdb"));
    options.create = false;
    EXPECT_THROW(DataStore::Open(options), DataStoreError);
}

TEST_P(Store, InsertsTakeTheDefaultsThatThePartsRelyOn) {
    auto db = home().Open();
    Clock::SetOffset(0);
    // Taken before the insert, as a lower bound for the default of msgout. The comparison below is
    // between texts, so it relies on the date format sorting in time order. The offset is set to 0
    // first so that both sides read the same clock.
    const QString before = FormatDateTime(Clock::Now());
    ASSERT_TRUE(db->ExecuteSql(
        QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent) values (?,?,?)"),
        {1, QStringLiteral("+4477"), QStringLiteral("C3")}));
    // None of the three inserts names its date columns, so whatever is read from them below comes
    // from the table's defaults.
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral(
        "insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,msg_text,usr_lvl) "
        "values (1,1,1,'ops','x',1)")));
    ASSERT_TRUE(db->ExecuteSql(
        QStringLiteral("insert into tbinqueue (msgcode,msgfrom,msgcontent,msgtype,msgreqtype) "
                       "values (1,'a','b',1,0)")));
    auto r = db->OpenRecords(QStringLiteral("select * from tboutqueue"));
    ASSERT_TRUE(r && !r->Eof());
    EXPECT_EQ(r->Field(QStringLiteral("msgtype")).toInt(), 1);
    EXPECT_GE(r->Text(QStringLiteral("msgout")), before);
    EXPECT_FALSE(r->Text(QStringLiteral("msgoutpri")).isEmpty());
    r->Close();
    for (const char* sql :
         {"select lvl_out_date as d from tbalertnew", "select date_created as d from tbalertnew",
          "select msgcreated as d from tbinqueue"}) {
        auto d = db->OpenRecords(QString::fromLatin1(sql));
        ASSERT_TRUE(d && !d->Eof()) << sql;
        // Parsing the text, rather than checking that it is not empty, shows that the default is
        // written in a form the program can read back.
        EXPECT_TRUE(ParseDateTime(d->Text(QStringLiteral("d"))).isValid()) << sql;
    }
}

TEST_P(Store, GroupCodesAndTableNamesIgnoreCaseAndUniqueKeysHold) {
    auto db = home().Open();
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral(
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('OPS',1,'+1')")));
    // Stored as OPS and searched as ops: the comparison itself ignores case, with no conversion in
    // the statement.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertusr where grp_code=?"),
                     {QStringLiteral("ops")}),
              1);
    // Differs from the first row in the case of the group and in the number, and is still refused.
    // The unique key therefore ignores case and does not take usr_mobile into account.
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral(
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('ops',1,'+2')")));
    // Written to tbipallowed and read from tbIPAllowed, so both spellings have to reach the same
    // table on both engines.
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbipallowed values (10,0,0,7)")));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbIPAllowed where IP11=10 and "
                                         "IP21=0 and IP31=0 and IP41=7")),
              1);
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("insert into tbIPAllowed values (10,0,0,7)")));
    ASSERT_TRUE(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('Ops','x')")));
    EXPECT_FALSE(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('OPS','y')")));
}

TEST_P(Store, ValuesAreBoundAndNeverChangeTheStatement) {
    auto db = home().Open();
    const QString hostile = QStringLiteral("x'); delete from tbnumbers; --");
    ASSERT_TRUE(
        db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values (?,?)"),
                       {hostile, QStringLiteral("it's")}));
    // Finding the row by the same text shows that the quote, the semicolons and the dashes were
    // stored unchanged, and the count of tbnumbers below shows that the delete inside the text did
    // not run.
    auto r =
        db->OpenRecords(QStringLiteral("select * from tbalertgrp where grp_code=?"), {hostile});
    ASSERT_TRUE(r && !r->Eof());
    EXPECT_EQ(r->Text(QStringLiteral("grp_desc")), QStringLiteral("it's"));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbnumbers")), 1);
    // A wrong number of values is a failed statement, not a partial one.
    EXPECT_FALSE(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values (?,?)"), {1}));
    // A question mark inside quoted text or a quoted name is text, not a placeholder.
    auto q = db->OpenRecords(QStringLiteral("select '?''?' as a, ? as \"b?\" -- ?\n"),
                             {QStringLiteral("x")});
    // The statement holds five question marks but takes one value: two stand in the quoted text,
    // one in the quoted column name and one in the trailing comment. If any of those were counted,
    // the number of values would not match and the statement would fail.
    ASSERT_TRUE(q && !q->Eof()) << db->LastError().toStdString();
    // The doubled quote inside the literal is one quote, so the text must not be taken to end in
    // the middle of '?''?'.
    EXPECT_EQ(q->Text(QStringLiteral("a")), QStringLiteral("?'?"));
    EXPECT_EQ(q->Text(QStringLiteral("b?")), QStringLiteral("x"));
}

TEST_P(Store, FailedStatementsReportWithoutRaising) {
    auto db = home().Open();
    EXPECT_EQ(db->OpenRecords(QStringLiteral("select * from nosuchtable")), nullptr);
    EXPECT_TRUE(db->LastError().contains(QStringLiteral("nosuchtable")));
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("update nosuchtable set a=1")));
    auto r = db->OpenRecords(QStringLiteral("select 1 as v"));
    ASSERT_TRUE(r);
    // An unknown column gives an invalid variant instead of an error, while a known one is found
    // whatever the case of its name: v is read here as V.
    EXPECT_FALSE(r->Field(QStringLiteral("nosuchcolumn")).isValid());
    EXPECT_TRUE(r->Field(QStringLiteral("V")).isValid());

    // The process-wide store tells the console's handler which statement failed.
    OpenDataStore(home().Options());
    // The handler keeps a reference to this local, so it has to be cleared before the function
    // returns. Otherwise a later failed statement would write to a string that no longer exists.
    QString shown;
    SetQueryFailureHandler([&](const QString& sql, const QString&) { shown = sql; });
    // The free function works on the process-wide store opened above, and it is this path that
    // calls the handler. It still returns null as the member function does.
    EXPECT_EQ(OpenRecords(QStringLiteral("select bogus from tbalert")), nullptr);
    EXPECT_EQ(shown, QStringLiteral("select bogus from tbalert"));
    SetQueryFailureHandler(nullptr);
    CloseDataStore();
}

TEST_P(Store, RecordSetsReadForwardAndStatementsCanBeReopenedWhileOpen) {
    auto db = home().Open();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbaddrs values (?,?,NULL)"),
                                   {QString::number(i), QStringLiteral("n%1").arg(i)}));
    const QString sql = QStringLiteral("select * from tbaddrs order by addrno");
    auto outer = db->OpenRecords(sql);
    // Each record set must keep its own position. If the two shared one prepared statement, the
    // loop below would move inner as well, and inner would no longer stand on row 1 at the end.
    auto inner = db->OpenRecords(sql);  // the same text while the first is still open
    QStringList seen;
    for (; !outer->Eof(); outer->MoveNext()) {
        seen << outer->Text(QStringLiteral("addrnam1"));
        // A null can be told from empty text only through Field. Text gives an empty string for
        // both.
        EXPECT_TRUE(outer->Field(QStringLiteral("addrnam2")).isNull());
        EXPECT_EQ(outer->Text(QStringLiteral("addrnam2")), QString());
    }
    EXPECT_EQ(seen, (QStringList{"n1", "n2", "n3"}));
    EXPECT_EQ(inner->Text(QStringLiteral("addrno")), QStringLiteral("1"));

    // Whole numbers come back as qlonglong, whatever width the engine gives them.
    auto n = db->OpenRecords(
        QStringLiteral("select count(*) as c, max(rsp_time) as t, 1 as one, sum(rsp_time) as s "
                       "from tbalertnum"));
    ASSERT_TRUE(n && !n->Eof());
    // The engines give these expressions different types of their own: a database server, for
    // instance, counts in a wider type than it uses for the literal 1. Callers can compare types
    // and values without knowing the engine.
    for (const char* column : {"c", "t", "one", "s"})
        EXPECT_EQ(n->Field(QLatin1String(column)).typeId(), QMetaType::LongLong) << column;
}

// One row of the counter table: setup puts the database in a state, draw makes a single draw, and
// stored reads back what the draw left behind.
struct CounterCase {
    const char* name;
    const char* setup;
    // Returns double so that one signature serves both NextNumber and the counters that return
    // whole numbers. Doubles hold values up to 999999999 exactly, so comparing with EXPECT_EQ is
    // sound.
    std::function<double(DataStore&)> draw;
    double expected;
    const char* stored;  // statement that reads the stored value as v
    // Checked apart from the returned value, because a draw has to write back what it hands out,
    // and a failed or unknown draw has to leave the row as it was.
    qint64 storedExpected;
};

TEST_P(Store, CounterDrawsWrapAtTheirLimits) {
    // The limit itself is still handed out and the draw after it gives 1, not 0: from 999998 comes
    // 999999, and from 999999 comes 1. The numbers of tbnumbers do the same at 999999999. A result
    // of 0 means an unknown kind and -1 a failure. An empty table gives -1 even for kind 4, so the
    // missing row outweighs the unknown kind.
    const std::vector<CounterCase> cases = {
        {"response code wraps", "update tbalertnum set rsp_code=999999",
         [](DataStore& d) { return double(d.NextResponseCode()); }, 1,
         "select rsp_code as v from tbalertnum", 1},
        {"response code reaches its limit", "update tbalertnum set rsp_code=999998",
         [](DataStore& d) { return double(d.NextResponseCode()); }, 999999,
         "select rsp_code as v from tbalertnum", 999999},
        {"alert code", "update tbalertnum set alr_code=41",
         [](DataStore& d) { return double(d.NextAlertCode()); }, 42,
         "select alr_code as v from tbalertnum", 42},
        {"level code wraps", "update tbalertnum set lvl_code=999999",
         [](DataStore& d) { return double(d.NextLevelCode()); }, 1,
         "select lvl_code as v from tbalertnum", 1},
        {"msgcode wraps", "update tbnumbers set msgcode=999999999",
         [](DataStore& d) { return d.NextNumber(1); }, 1, "select msgcode as v from tbnumbers", 1},
        {"incode", "update tbnumbers set incode=7", [](DataStore& d) { return d.NextNumber(2); }, 8,
         "select incode as v from tbnumbers", 8},
        {"outcode through kind 3", "update tbnumbers set outcode=999999998",
         [](DataStore& d) { return d.NextNumber(3); }, 999999999,
         "select outcode as v from tbnumbers", 999999999},
        {"outcode", "update tbnumbers set outcode=999999999",
         [](DataStore& d) { return d.NextOutCode(); }, 1, "select outcode as v from tbnumbers", 1},
        {"unknown kind changes nothing", "update tbnumbers set msgcode=5",
         [](DataStore& d) { return d.NextNumber(4); }, 0, "select msgcode as v from tbnumbers", 5},
        {"empty table fails", "delete from tbnumbers", [](DataStore& d) { return d.NextNumber(1); },
         -1, "select count(*) as v from tbnumbers", 0},
        {"empty table fails for kind 4 too", "delete from tbnumbers",
         [](DataStore& d) { return d.NextNumber(4); }, -1, "select count(*) as v from tbnumbers",
         0},
        {"null column fails", "update tbalertnum set alr_code=NULL",
         [](DataStore& d) { return double(d.NextAlertCode()); }, -1,
         "select count(*) as v from tbalertnum where alr_code is null", 1},
    };
    // Every case gets a home of its own, since some setups delete the counter row or set a column
    // to null, which would make the later cases fail.
    for (const auto& c : cases) {
        auto fresh = FreshHome();
        auto db = fresh->home->Open();
        ASSERT_TRUE(db->ExecuteSql(QString::fromLatin1(c.setup))) << c.name;
        EXPECT_EQ(c.draw(*db), c.expected) << c.name;
        EXPECT_EQ(Scalar(*db, QString::fromLatin1(c.stored)), c.storedExpected) << c.name;
    }
}

// On the file a draw belongs to the caller's transaction. On a database server it commits at
// once, on a connection of its own, so that no other server waits for the counter while the
// transaction goes on: a number drawn in a transaction that rolls back stays used.
TEST_P(Store, DrawsBelongToTheCallersTransactionOnTheFileAndStayDrawnOnAServer) {
    const bool file = GetParam() == Backend::File;
    auto db = home().Open();
    ASSERT_TRUE(db->BeginTrans());
    EXPECT_EQ(db->NextAlertCode(), 1);
    EXPECT_EQ(db->NextAlertCode(), 2);
    ASSERT_TRUE(db->Rollback());
    // The rollback puts the file's counter back to 0, so 1 is drawn again. On the server 1 and 2
    // are already committed, so 3 follows.
    EXPECT_EQ(db->NextAlertCode(), file ? 1 : 3);

    // A nested pair is part of the outer transaction.
    ASSERT_TRUE(db->BeginTrans());
    ASSERT_TRUE(db->BeginTrans());
    EXPECT_EQ(db->NextAlertCode(), file ? 2 : 4);
    // Undoes the inner level only. On the file the counter returns to 1 and 2 is drawn a second
    // time, while the server has used up 4 and goes on to 5.
    ASSERT_TRUE(db->Rollback());
    EXPECT_EQ(db->NextAlertCode(), file ? 2 : 5);
    ASSERT_TRUE(db->CommitTrans());
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(db->NextAlertCode(), file ? 3 : 6);
    // Both levels have ended, so a further commit has nothing to act on and reports false.
    EXPECT_FALSE(db->CommitTrans());
}

// The guard ends what it began: rolled back when its scope ends uncommitted, kept when
// committed, and inside an open transaction a savepoint that the outer one decides on.
TEST_P(Store, ATransactionGuardRollsBackUnlessCommitted) {
    auto db = home().Open();
    auto add = [&](const char* group) {
        return db->ExecuteSql(
            QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values (?,'x')"),
            {QString::fromLatin1(group)});
    };
    // Returns the committed and the pending groups in sorted order as one text, so that a single
    // comparison shows both missing and surplus rows.
    auto groups = [&] {
        QStringList codes;
        auto r = db->OpenRecords(QStringLiteral("select grp_code from tbalertgrp order by 1"));
        for (; r && !r->Eof(); r->MoveNext()) codes << r->Text(QStringLiteral("grp_code"));
        return codes.join(',');
    };
    {
        Transaction uncommitted(*db);
        ASSERT_TRUE(uncommitted.Begun()) << db->LastError().toStdString();
        ASSERT_TRUE(add("a"));
        EXPECT_TRUE(db->InTransaction());
    }
    EXPECT_FALSE(db->InTransaction());
    {
        Transaction committed(*db);
        ASSERT_TRUE(add("b"));
        EXPECT_TRUE(committed.Commit()) << db->LastError().toStdString();
        EXPECT_FALSE(db->InTransaction());
        EXPECT_FALSE(committed.Commit());  // done: nothing more to end
    }
    EXPECT_EQ(groups(), QStringLiteral("b"));

    {
        Transaction outer(*db);
        ASSERT_TRUE(add("c"));
        {
            // Never committed, so its end of scope undoes d and leaves c, which was added before
            // the savepoint. The next guard commits e into the outer transaction, and the outer
            // commit then keeps c and e.
            Transaction inner(*db);
            ASSERT_TRUE(inner.Begun()) << db->LastError().toStdString();
            ASSERT_TRUE(add("d"));
        }
        {
            Transaction inner(*db);
            ASSERT_TRUE(add("e"));
            EXPECT_TRUE(inner.Commit());
        }
        EXPECT_TRUE(db->InTransaction());  // the savepoints ended, the outer goes on
        EXPECT_TRUE(outer.Commit()) << db->LastError().toStdString();
    }
    EXPECT_EQ(groups(), QStringLiteral("b,c,e"));
    {
        Transaction outer(*db);
        Transaction inner(*db);
        ASSERT_TRUE(add("f"));
        EXPECT_TRUE(inner.Commit());
        // Leaves nothing for the destructors to do. They run in reverse order, inner first, and
        // inner was already ended by its own commit.
        outer.Rollback();  // takes the committed savepoint with it
        EXPECT_FALSE(db->InTransaction());
    }
    EXPECT_EQ(groups(), QStringLiteral("b,c,e"));
}

TEST_P(Store, ATransactionGuardOnTheProcessWideStore) {
    {
        // Without an argument the guard works on the process-wide store. It can be built when none
        // is open, so callers have to ask Begun before they rely on a transaction.
        Transaction none;  // no store open: nothing begun, nothing to end
        EXPECT_FALSE(none.Begun());
        EXPECT_FALSE(none.Commit());
    }
    OpenDataStore(home().Options());
    EXPECT_FALSE(TransactionOpen());
    {
        Transaction guard;
        ASSERT_TRUE(guard.Begun()) << kestrins::Store().LastError().toStdString();
        EXPECT_TRUE(TransactionOpen());
        ASSERT_TRUE(ExecuteSql(
            QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','x')")));
    }
    EXPECT_FALSE(TransactionOpen());
    // The guard went out of scope without a commit, so the insert made through the free ExecuteSql
    // was rolled back with it.
    EXPECT_EQ(Scalar(kestrins::Store(), QStringLiteral("select count(*) as v from tbalertgrp")), 0);
    {
        // A store closed under an open guard takes the transaction with it; the guard then
        // ends nothing.
        Transaction guard;
        ASSERT_TRUE(guard.Begun());
        CloseDataStore();
        EXPECT_FALSE(TransactionOpen());
    }
    EXPECT_FALSE(DataStoreIsOpen());
}

// A database server such as PostgreSQL refuses every further statement of a transaction once one
// has failed, until it is rolled back, at least to a savepoint. The test holds the store to the
// same behaviour on both engines: the failed statement is undone alone and the transaction can go
// on.
TEST_P(Store, AStatementThatFailsInsideATransactionFailsAlone) {
    auto db = home().Open();
    ASSERT_TRUE(db->BeginTrans());
    ASSERT_TRUE(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','a')")));
    EXPECT_FALSE(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('OPS','b')")));
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("select nonsense from nowhere")));
    // Draws between the failures and the next insert, so the counter too must work in a
    // transaction that has seen errors.
    EXPECT_EQ(db->NextAlertCode(), 1);
    ASSERT_TRUE(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('net','c')")));
    ASSERT_TRUE(db->CommitTrans()) << db->LastError().toStdString();
    // The two rows are ops and net. The refused OPS left nothing behind.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertgrp")), 2);
    EXPECT_EQ(Scalar(*db, QStringLiteral("select alr_code as v from tbalertnum")), 1);
}

// The statements' date functions answer as the program's own DateAdd and DateDiff do.
TEST_P(Store, DateFunctionsAgreeWithTheProgramsOwn) {
    auto db = home().Open();
    const QStringList intervals = {"yyyy", "q", "m", "d", "y", "w", "ww", "h", "n", "s"};
    // The pairs sit on awkward edges: a month end with no counterpart in the next month, one
    // second that crosses a year, a span that runs backwards, a date without a time, and two leap
    // days.
    const QList<std::pair<QString, QString>> spans = {
        {"2024-01-31 10:00:00", "2024-02-29 09:59:59"},
        {"2023-12-31 23:59:59", "2024-01-01 00:00:00"},
        {"2024-03-31 12:00:00", "2023-02-28 06:30:15"},
        {"2024-06-15", "2024-06-22 00:00:01"},
        {"2024-02-29 00:00:00", "2028-02-29 00:00:00"},
    };
    // Ten intervals over five spans give 50 checks of datediff, and five amounts for each of these
    // give 250 of dateadd. The expected values come from the program's functions, so a change to
    // those has to be made in both engines' statement functions too.
    for (const QString& i : intervals) {
        for (const auto& [a, b] : spans) {
            auto r = db->OpenRecords(QStringLiteral("select datediff(?, ?, ?) as v"), {i, a, b});
            ASSERT_TRUE(r && !r->Eof()) << i.toStdString() << " " << db->LastError().toStdString();
            // DateDiff's result, like DateAdd's below, is dereferenced unchecked, which is valid
            // only because the list above holds known intervals.
            EXPECT_EQ(r->Field(QStringLiteral("v")).toLongLong(),
                      *DateDiff(i, ParseDateTime(a), ParseDateTime(b)))
                << "datediff " << i.toStdString() << " " << a.toStdString() << " "
                << b.toStdString();
            // The amounts go both ways and past a full cycle: with months, -13 goes back more than
            // a year and 12 lands on the same month a year later.
            for (const qint64 n : {-13, -1, 1, 12, 1000}) {
                auto s = db->OpenRecords(QStringLiteral("select dateadd(?, ?, ?) as v"), {i, n, a});
                ASSERT_TRUE(s && !s->Eof()) << db->LastError().toStdString();
                EXPECT_EQ(s->Text(QStringLiteral("v")),
                          FormatDateTime(*DateAdd(i, n, ParseDateTime(a))))
                    << "dateadd " << i.toStdString() << " " << n << " " << a.toStdString();
            }
        }
    }
    // An unknown interval is a failed statement; a null date gives null.
    EXPECT_EQ(db->OpenRecords(QStringLiteral("select dateadd('x', 1, Now()) as v")), nullptr);
    auto r = db->OpenRecords(QStringLiteral("select datediff('s', NULL, Now()) as v"));
    ASSERT_TRUE(r && !r->Eof());
    EXPECT_TRUE(r->Field(QStringLiteral("v")).isNull());
}

// Now(), Date() and the column defaults read the program's clock, offset included, in the
// program's own time zone.
TEST_P(Store, StatementsSeeTheProgramsClock) {
    auto db = home().Open();
    // The steps are no shift, 40 days and 3 hours ahead, and 2 hours back. The store is already
    // open when the offset changes, so a value read once at opening would not pass.
    for (const qint64 offset : {qint64(0), qint64(40 * 86400 + 3 * 3600), qint64(-7200)}) {
        Clock::SetOffset(offset);
        const QDateTime expected = Clock::Now();
        // Removes the row of the previous offset. Otherwise the select below could read a default
        // that was filled in under the old clock.
        ASSERT_TRUE(db->ExecuteSql(QStringLiteral("delete from tbalertnew")));
        ASSERT_TRUE(db->ExecuteSql(QStringLiteral(
            "insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,msg_text,usr_lvl) "
            "values (1,1,1,'ops','x',1)")));
        auto r = db->OpenRecords(
            QStringLiteral("select Now() as n, Date() as d, lvl_out_date as o from tbalertnew"));
        ASSERT_TRUE(r && !r->Eof()) << db->LastError().toStdString();
        for (const char* column : {"n", "o"}) {
            const QDateTime seen = ParseDateTime(r->Text(QLatin1String(column)));
            // expected is read before the insert and the select, so up to two seconds may pass
            // between them without failing the test.
            EXPECT_LE(std::abs(seen.secsTo(expected)), 2)
                << column << " " << r->Text(QLatin1String(column)).toStdString() << " offset "
                << offset;
        }
        // A valid date with a null time makes QDateTime use midnight, so Date() must give the day
        // with its time part at zero in the program's format.
        EXPECT_EQ(r->Text(QStringLiteral("d")), FormatDateTime(QDateTime(expected.date(), {})));
    }
}

// On the file a draw waits for a transaction that drew before it, and fails after the lock
// time-out; on a database server the counter is free again once the other draw's statement
// ended.
TEST_P(Store, ADrawThatCannotGetTheRowInTimeFailsOnTheFile) {
    const bool file = GetParam() == Backend::File;
    auto holder = home().Open();
    // A short wait keeps the test quick, because on the file the drawer below has to sit out the
    // whole time-out.
    auto drawer = home().Open(/*busyTimeoutMs=*/100);
    ASSERT_TRUE(holder->BeginTrans());
    ASSERT_EQ(holder->NextResponseCode(), 1);
    EXPECT_EQ(drawer->NextResponseCode(), file ? -1 : 2);
    ASSERT_TRUE(holder->CommitTrans());
    // The draw that timed out used up no number. The file goes on from the holder's 1 to 2, and
    // the server from the drawer's own 2 to 3.
    EXPECT_EQ(drawer->NextResponseCode(), file ? 2 : 3);
}

// The benchmark's slow disk and its count of commits: only an outermost commit that reached
// the database counts and waits; savepoints, rollbacks and failed commits do neither.
TEST_P(Store, OutermostCommitsAreCountedAndWaitForTheSlowDisk) {
    StoreOptions options = home().Options();
    options.commitDelayMs = 30;
    auto db = DataStore::Open(options);
    // Taken after opening, so the checks count from here and do not depend on what opening the
    // store may have committed.
    const qint64 before = db->CommitCount();
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(db->BeginTrans());
    ASSERT_TRUE(db->BeginTrans());
    ASSERT_TRUE(db->CommitTrans());  // a savepoint
    EXPECT_EQ(db->CommitCount(), before);
    ASSERT_TRUE(db->CommitTrans());
    // Only the lower bound is checked, since a loaded machine can take any time longer than the 30
    // ms delay.
    EXPECT_GE(took.elapsed(), 30);
    EXPECT_EQ(db->CommitCount(), before + 1);
    ASSERT_TRUE(db->BeginTrans());
    ASSERT_TRUE(db->Rollback());
    EXPECT_FALSE(db->CommitTrans());  // nothing open
    EXPECT_EQ(db->CommitCount(), before + 1);
    // Statements outside a transaction commit on their own and are not counted.
    EXPECT_TRUE(db->ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=rsp_time")));
    EXPECT_EQ(db->CommitCount(), before + 1);
}

// A database that another program holds: TryBeginTrans says so at once instead of waiting,
// and begins as soon as it is free again.
TEST_P(Store, TryBeginTransDoesNotWaitForAnotherProgramsLock) {
    auto holder = home().Open();
    // The long time-out gives the check below its meaning: a call that waited for the lock would
    // take about 5000 ms, far above the 1000 ms allowed.
    auto db = home().Open(/*busyTimeoutMs=*/5000);
    ASSERT_TRUE(holder->BeginTrans());
    ASSERT_EQ(holder->NextResponseCode(), 1);
    // Checked on the file only, where one writer shuts out the others. On a server an open
    // transaction does not keep another connection from beginning one.
    if (GetParam() == Backend::File) {
        QElapsedTimer took;
        took.start();
        EXPECT_FALSE(db->TryBeginTrans());
        EXPECT_TRUE(db->Busy());
        EXPECT_LT(took.elapsed(), 1000);
        EXPECT_FALSE(db->InTransaction());
    }
    ASSERT_TRUE(holder->CommitTrans());
    ASSERT_TRUE(db->TryBeginTrans());
    // Busy describes the latest attempt and must not stay set after one that succeeded.
    EXPECT_FALSE(db->Busy());
    EXPECT_EQ(db->NextResponseCode(), 2);
    EXPECT_TRUE(db->CommitTrans());
}

TEST_P(Store, TwoProcessesDrawingAtOnceNeverGetTheSameValue) {
    const int perProcess = 400;
    QProcess a, b;
    const StoreOptions options = home().Options();
    // The order is that of the counter_draw arguments: database, kind, count. On a server the path
    // is the address, so both engines use the same call.
    const QStringList args = {options.path, QStringLiteral("msgcode"), QString::number(perProcess)};
    // The password travels in the environment, never on a command line.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRINS_DATASTORE_PASSWORD"), options.password);
    a.setProcessEnvironment(env);
    b.setProcessEnvironment(env);
    a.start(QStringLiteral(COUNTER_DRAW_BIN), args);
    b.start(QStringLiteral(COUNTER_DRAW_BIN), args);
    // Waiting for a only after both have started lets the two processes draw at the same time.
    // Starting b after this line would run them one after the other and test nothing.
    ASSERT_TRUE(a.waitForFinished(60000));
    ASSERT_TRUE(b.waitForFinished(60000));
    QSet<qint64> values;
    int total = 0;
    for (QProcess* p : {&a, &b}) {
        for (const QByteArray& line : p->readAllStandardOutput().split('\n')) {
            // Each number ends with a newline, so splitting leaves one empty piece at the end of
            // the output.
            if (line.isEmpty()) continue;
            const qint64 v = line.toLongLong();
            // A failed draw is printed as -1, and the process still exits with 0, so failures show
            // up only here.
            EXPECT_GT(v, 0);
            values.insert(v);
            ++total;
        }
    }
    // The total shows that both processes printed all their lines, and the size of the set that no
    // value came twice. Without the total, duplicates and a process that stopped early could not
    // be told apart.
    EXPECT_EQ(total, 2 * perProcess);
    EXPECT_EQ(values.size(), 2 * perProcess);
    auto db = home().Open();
    // The stored counter equals the number of draws, 800, so no draw was lost or skipped a number.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select msgcode as v from tbnumbers")), 2 * perProcess);
}

// Runs on the file only, because explain query plan and its detail column belong to that engine.
// The statements are there to match their indexes, so changing a condition, a sort order or an
// index can make a scan of the whole table out of them.
TEST(DataStore, TheOverdueScanAndTheQueueHeadUseTheirIndexes) {
    TempHome home;
    auto db = home.Open();
    const QList<std::pair<QString, QString>> plans = {
        {QStringLiteral("select * from tbalertnew where lvl_out_date < dateadd('s', ?, Now())"),
         QStringLiteral("tbalertnew_out")},
        {QStringLiteral("select * from tboutqueue where msgout < Now() order by msgoutpri, msgout "
                        "limit 1"),
         QStringLiteral("tboutqueue_next")},
        {QStringLiteral("select * from tbinqueue order by msgcreated limit 1"),
         QStringLiteral("tbinqueue_created")},
    };
    for (const auto& [sql, index] : plans) {
        // The number of values must match the placeholders, so the value is passed only to the
        // statement that has one.
        auto r = db->OpenRecords(QStringLiteral("explain query plan ") + sql,
                                 sql.contains(QLatin1Char('?')) ? SqlParams{-600} : SqlParams{});
        ASSERT_TRUE(r) << sql.toStdString();
        QString plan;
        // A plan can have several rows. Their texts are joined so that the index is found in
        // whichever step uses it.
        for (; !r->Eof(); r->MoveNext())
            plan += r->Text(QStringLiteral("detail")) + QLatin1Char(';');
        EXPECT_TRUE(plan.contains(index)) << sql.toStdString() << " -> " << plan.toStdString();
    }
}

TEST(DataStore, CompactionMakesAFreshCopyThatOpensAsBefore) {
    TempHome home;
    auto db = home.Open();
    ASSERT_TRUE(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','Operations')")));
    const QString target = home.File(QStringLiteral("copy.mdb"));
    ASSERT_TRUE(db->CompactInto(target));
    EXPECT_FALSE(db->CompactInto(target));  // never over an existing file
    StoreOptions options;
    options.path = target;
    auto copy = DataStore::Open(options);
    // The copy carries both the data and the counter row: without the latter the draw below would
    // give -1 instead of 1.
    EXPECT_EQ(Scalar(*copy, QStringLiteral("select count(*) as v from tbalertgrp")), 1);
    EXPECT_EQ(copy->NextAlertCode(), 1);
}

TEST(StatementText, QuoteSqlAndSqlValue) {
    const QList<std::tuple<QString, QString, QString>> cases = {
        {QStringLiteral("it's"), QStringLiteral("it''s"), QStringLiteral("'it's'")},
        {QStringLiteral("''"), QStringLiteral("''''"), QStringLiteral("''''")},
        {QString(), QString(), QStringLiteral("NULL")},
        {QStringLiteral("abc"), QStringLiteral("abc"), QStringLiteral("'abc'")},
    };
    // The two functions do separate work. QuoteSql doubles the quotes inside a text and adds none
    // around it, while SqlValue adds the outer quotes and leaves the inside as it stands, so ''
    // becomes '''' either way. A null string becomes the bare word NULL.
    for (const auto& [text, quoted, value] : cases) {
        EXPECT_EQ(QuoteSql(text), quoted) << text.toStdString();
        EXPECT_EQ(SqlValue(text), value) << text.toStdString();
    }
    EXPECT_EQ(FieldText(QVariant()), QString());
    EXPECT_EQ(FieldText(QVariant(42)), QStringLiteral("42"));
}

TEST(DataStoreSetting, KestrinsIniChoosesTheEngine) {
    TempHome home;
    // Absent or empty: the file of the home directory.
    StoreOptions options = ConfiguredStoreOptions();
    EXPECT_EQ(options.path, home.DbPath());
    EXPECT_EQ(options.password, QString::fromLatin1(kDefaultStorePassword));
    EXPECT_FALSE(IsServerStore(options));

    // Addresses and passwords are taken whole, "=" and "&" included.
    home.WriteFile(QStringLiteral("kestrins.ini"),
                   "AlertServerPort=8071\r\nDataStore = postgresql://db.example:5433/alerts"
                   "?user=kestrins&sslmode=require\r\nDataStorePassword=a=b&c\r\n");
    // Only the first = of a line separates name and value, so a=b&c stays whole. Spaces around
    // that sign and the carriage return at the end are not part of the value.
    options = ConfiguredStoreOptions();
    EXPECT_EQ(options.path,
              QStringLiteral("postgresql://db.example:5433/alerts?user=kestrins&sslmode=require"));
    EXPECT_EQ(options.password, QStringLiteral("a=b&c"));
    EXPECT_TRUE(IsServerStore(options));

    // Without a DataStorePassword line a server gets no password: libpq finds its own.
    home.WriteFile(QStringLiteral("kestrins.ini"), "DataStore=postgresql://db/alerts\n");
    // The default password belongs to the file engine and must not be sent to a server.
    EXPECT_EQ(ConfiguredStoreOptions().password, QString());

    // The slow disk of the benchmarks comes from the environment only.
    EXPECT_EQ(ConfiguredStoreOptions().commitDelayMs, 0);
    qputenv(kCommitDelayVariable, "20");
    EXPECT_EQ(ConfiguredStoreOptions().commitDelayMs, 20);
    // The environment is shared by the whole process, so leaving this set would slow down later
    // stores opened from the configured options.
    qunsetenv(kCommitDelayVariable);

    home.WriteFile(QStringLiteral("kestrins.ini"), "DataStore=\r\n");
    EXPECT_EQ(ConfiguredStoreOptions().path, home.DbPath());
    home.WriteFile(QStringLiteral("kestrins.ini"), "DataStore=/srv/data.mdb\r\n");
    // DataStore takes a server address or nothing. A file path there is refused with an exception
    // instead of being opened or ignored.
    EXPECT_THROW(ConfiguredStoreOptions(), DataStoreError);
}

// What only a database server can get wrong: who may connect, what it says about it, and an
// empty or already used database.
TEST(ServerStore, OpeningChecksTheDatabaseAndNeverShowsThePassword) {
    const auto server = kestrins::test::TestServer();
    if (!server) GTEST_SKIP() << kestrins::test::kNoServer;
    kestrins::test::ScratchDatabase scratch(*server);

    StoreOptions options = scratch.Options();
    try {
        DataStore::Open(options);
        // Reached only if the open did not throw. ADD_FAILURE records the failure and goes on, so
        // the rest of the test still runs.
        ADD_FAILURE() << "an empty database opened";
    } catch (const DataStoreError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("-initdb"))) << e.what();
    }

    options.create = true;
    auto created = DataStore::Open(options);
    // Creating twice is refused just as it is for an existing file, so the tables and their
    // counters are not reset.
    EXPECT_THROW(DataStore::Open(options), DataStoreError);  // the tables exist now
    EXPECT_EQ(created->NextAlertCode(), 1);

    // A connection that the server dropped is made again at the next statement, with the
    // session's settings (the clock offset among them).
    Clock::SetOffset(86400);
    // The statement ends the session it runs in, so its own answer does not arrive and it counts
    // as failed.
    EXPECT_EQ(created->OpenRecords(QStringLiteral("select pg_terminate_backend(pg_backend_pid())")),
              nullptr);
    // The first draw was committed before the connection was lost, so the new connection continues
    // with 2.
    EXPECT_EQ(created->NextAlertCode(), 2) << created->LastError().toStdString();
    auto now = created->OpenRecords(QStringLiteral("select Now() as v"));
    ASSERT_TRUE(now && !now->Eof());
    // A new session that had lost the offset would be a whole day, 86400 seconds, away from the
    // program's clock.
    EXPECT_LE(std::abs(ParseDateTime(now->Text(QStringLiteral("v"))).secsTo(Clock::Now())), 2);
    Clock::SetOffset(0);

    // The file-copy compaction has no meaning here; the server's own does.
    EXPECT_FALSE(created->CompactInto(QStringLiteral("/tmp/never-made.mdb")));
    EXPECT_TRUE(created->CompactInPlace()) << created->LastError().toStdString();

    const QString secret = QStringLiteral("wrong-secret-8d1f");
    options.create = false;
    options.password = secret;
    // The second address carries the password inside itself. QUrl::toString keeps it there, so the
    // error text is tested against both ways of passing it.
    QUrl withSecret(options.path);
    withSecret.setPassword(secret);
    for (const QString& address : {options.path, withSecret.toString()}) {
        options.path = address;
        try {
            DataStore::Open(options);
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const DataStoreError& e) {
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(secret)) << e.what();
        }
    }
    // Path() never carries a password either, wherever the address holds one.
    options = scratch.Options();
    // An empty password would make the check below meaningless, because contains is true for an
    // empty string.
    if (!options.password.isEmpty()) {
        QUrl url(options.path);
        const QString user = QUrlQuery(url).queryItemValue(QStringLiteral("user"));
        // The user may be given in the query part of the address. It is copied in front of the
        // host so that the password has a user name beside it there.
        if (!user.isEmpty()) url.setUserName(user);
        if (!url.userName().isEmpty()) url.setPassword(options.password);
        // Adds the password as one more parameter if the address already has a query, and starts a
        // query if it has none.
        const QChar joiner = options.path.contains(QLatin1Char('?')) ? '&' : '?';
        for (const QString& address :
             {url.toString(),
              options.path + joiner + QStringLiteral("password=") + options.password}) {
            options.path = address;
            auto db = DataStore::Open(options);
            EXPECT_FALSE(db->Path().contains(options.password)) << db->Path().toStdString();
            EXPECT_TRUE(db->Path().startsWith(QStringLiteral("postgresql://")));
        }
    }
}

// A connection lost inside nested guards: each guard still ends its own level, so the store
// leaves its transaction and connects again at the next statement.
TEST(ServerStore, GuardsEndTheirLevelsWhenTheConnectionIsLost) {
    const auto server = kestrins::test::TestServer();
    if (!server) GTEST_SKIP() << kestrins::test::kNoServer;
    kestrins::test::ScratchDatabase scratch(*server);
    StoreOptions options = scratch.Options();
    options.create = true;
    auto db = DataStore::Open(options);
    {
        Transaction outer(*db);
        // Begins inside the outer transaction, so it is a savepoint, and the store now counts two
        // open levels on one connection.
        Transaction inner(*db);
        ASSERT_TRUE(inner.Begun()) << db->LastError().toStdString();
        EXPECT_EQ(db->OpenRecords(QStringLiteral("select pg_terminate_backend(pg_backend_pid())")),
                  nullptr);
        // The commit cannot reach the server, yet it still ends the inner level. If a failure left
        // that level open, the outer guard would not bring the store out of its transaction.
        EXPECT_FALSE(inner.Commit());
        EXPECT_TRUE(db->InTransaction());  // the outer level waits for its own guard
    }
    // The outer guard's destructor has ended the last level although there was no connection to
    // roll back on. The server itself drops the open transaction of a lost session.
    EXPECT_FALSE(db->InTransaction());
    // The draw succeeds on a new connection. It gives 1 because nothing was drawn before the
    // session ended.
    EXPECT_EQ(db->NextAlertCode(), 1) << db->LastError().toStdString();
}
