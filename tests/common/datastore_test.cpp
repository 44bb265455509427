#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFileInfo>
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

qint64 Scalar(DataStore& db, const QString& sql, const SqlParams& params = {}) {
    auto r = db.OpenRecords(sql, params);
    if (r->Eof()) return -999;
    return r->Field(QStringLiteral("v")).toLongLong();
}

// The DataError that `step` raises; a test failure when it raises none.
template <typename Step>
DataError RaisedBy(Step&& step) {
    try {
        step();
    } catch (const DataError& e) {
        return e;
    }
    ADD_FAILURE() << "no DataError was raised";
    return DataError(0, QString());
}

// The engine's codes for the failures the tests provoke, per engine: SQLite's extended code
// and PostgreSQL's SQLSTATE.
struct EngineCodes {
    QString engine;
    QStringList unique;    // a unique key or the primary key refused a row
    QString unknownTable;  // the statement names a table that is not there
};

EngineCodes CodesOf(Backend backend) {
    if (backend == Backend::File)
        return {QStringLiteral("sqlite"),
                {QStringLiteral("2067"), QStringLiteral("1555")},
                QStringLiteral("1")};
    return {QStringLiteral("postgresql"), {QStringLiteral("23505")}, QStringLiteral("42P01")};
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
        EXPECT_NO_THROW(
            db->OpenRecords(QStringLiteral("select * from %1").arg(QLatin1String(table))))
            << table;
    }
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbnumbers")), 1);
    EXPECT_EQ(Scalar(*db, QStringLiteral("select rsp_time as v from tbalertnum")), 10);
    // The two counters that feed tboutqueue.msgcode start far apart.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select outcode - msgcode as v from tbnumbers")),
              500000000);
}

TEST(DataStore, NewFileIsPrivateAndIsNeverOverwritten) {
    TempHome home;
    struct stat st {};
    ASSERT_EQ(stat(home.DbPath().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    StoreOptions options;
    options.path = home.DbPath();
    options.create = true;
    EXPECT_THROW(DataStore::Open(options), DataError);
    options.path = home.File(QStringLiteral("missing.mdb"));
    options.create = false;
    EXPECT_THROW(DataStore::Open(options), DataError);
}

TEST_P(Store, InsertsTakeTheDefaultsThatThePartsRelyOn) {
    auto db = home().Open();
    Clock::SetOffset(0);
    const QString before = FormatDateTime(Clock::Now());
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent) values (?,?,?)"),
        {1, QStringLiteral("+4477"), QStringLiteral("C3")}));
    ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral(
        "insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,msg_text,usr_lvl) "
        "values (1,1,1,'ops','x',1)")));
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tbinqueue (msgcode,msgfrom,msgcontent,msgtype,msgreqtype) "
                       "values (1,'a','b',1,0)")));
    auto r = db->OpenRecords(QStringLiteral("select * from tboutqueue"));
    ASSERT_FALSE(r->Eof());
    EXPECT_EQ(r->Field(QStringLiteral("msgtype")).toInt(), 1);
    EXPECT_GE(r->Text(QStringLiteral("msgout")), before);
    EXPECT_FALSE(r->Text(QStringLiteral("msgoutpri")).isEmpty());
    r->Close();
    for (const char* sql :
         {"select lvl_out_date as d from tbalertnew", "select date_created as d from tbalertnew",
          "select msgcreated as d from tbinqueue"}) {
        auto d = db->OpenRecords(QString::fromLatin1(sql));
        ASSERT_FALSE(d->Eof()) << sql;
        EXPECT_TRUE(ParseDateTime(d->Text(QStringLiteral("d"))).isValid()) << sql;
    }
}

TEST_P(Store, GroupCodesAndTableNamesIgnoreCaseAndUniqueKeysHold) {
    auto db = home().Open();
    const EngineCodes codes = CodesOf(GetParam());
    // A row that a unique key refuses: the engine's code, the statement and its message.
    auto refused = [&](const QString& sql) {
        const DataError e = RaisedBy([&] { db->ExecuteSql(sql); });
        EXPECT_EQ(e.Number(), kStatementFailed) << sql.toStdString();
        EXPECT_EQ(e.Engine(), codes.engine) << sql.toStdString();
        EXPECT_TRUE(codes.unique.contains(e.Code()))
            << sql.toStdString() << ": " << e.Code().toStdString() << " " << e.what();
        EXPECT_EQ(e.Statement(), sql);
        EXPECT_FALSE(e.Message().isEmpty()) << sql.toStdString();
    };
    ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral(
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('OPS',1,'+1')")));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertusr where grp_code=?"),
                     {QStringLiteral("ops")}),
              1);
    refused(QStringLiteral(
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('ops',1,'+2')"));
    ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral("insert into tbipallowed values (10,0,0,7)")));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbIPAllowed where IP11=10 and "
                                         "IP21=0 and IP31=0 and IP41=7")),
              1);
    refused(QStringLiteral("insert into tbIPAllowed values (10,0,0,7)"));
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('Ops','x')")));
    refused(QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('OPS','y')"));
}

TEST_P(Store, ValuesAreBoundAndNeverChangeTheStatement) {
    auto db = home().Open();
    const QString hostile = QStringLiteral("x'); delete from tbnumbers; --");
    ASSERT_NO_THROW(
        db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values (?,?)"),
                       {hostile, QStringLiteral("it's")}));
    auto r =
        db->OpenRecords(QStringLiteral("select * from tbalertgrp where grp_code=?"), {hostile});
    ASSERT_FALSE(r->Eof());
    EXPECT_EQ(r->Text(QStringLiteral("grp_desc")), QStringLiteral("it's"));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbnumbers")), 1);
    // A wrong number of values is a failed statement, not a partial one.
    const QString twoValues =
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values (?,?)");
    const DataError e = RaisedBy([&] { db->ExecuteSql(twoValues, {1}); });
    EXPECT_EQ(e.Number(), kStatementFailed);
    EXPECT_EQ(e.Statement(), twoValues);
    EXPECT_FALSE(e.Message().isEmpty());
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertgrp")), 1);
    // A question mark inside quoted text or a quoted name is text, not a placeholder.
    auto q = db->OpenRecords(QStringLiteral("select '?''?' as a, ? as \"b?\" -- ?\n"),
                             {QStringLiteral("x")});
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->Text(QStringLiteral("a")), QStringLiteral("?'?"));
    EXPECT_EQ(q->Text(QStringLiteral("b?")), QStringLiteral("x"));
}

// A statement that fails raises DataError with the engine, the engine's code, the statement
// and the engine's message, and leaves the store usable.
TEST_P(Store, FailedStatementsRaiseTheEnginesError) {
    auto db = home().Open();
    const EngineCodes codes = CodesOf(GetParam());
    for (const bool query : {true, false}) {
        const QString sql = query ? QStringLiteral("select * from nosuchtable")
                                  : QStringLiteral("update nosuchtable set a=1");
        const DataError e = RaisedBy([&] {
            if (query)
                db->OpenRecords(sql);
            else
                db->ExecuteSql(sql);
        });
        EXPECT_EQ(e.Number(), kStatementFailed) << sql.toStdString();
        EXPECT_EQ(e.Engine(), codes.engine) << sql.toStdString();
        EXPECT_EQ(e.Code(), codes.unknownTable) << sql.toStdString() << ": " << e.what();
        EXPECT_EQ(e.Statement(), sql);
        EXPECT_TRUE(e.Message().contains(QStringLiteral("nosuchtable"))) << e.what();
        EXPECT_EQ(e.Description(), e.Message());
    }
    auto r = db->OpenRecords(QStringLiteral("select 1 as v"));
    ASSERT_FALSE(r->Eof());
    EXPECT_FALSE(r->Field(QStringLiteral("nosuchcolumn")).isValid());
    EXPECT_TRUE(r->Field(QStringLiteral("V")).isValid());

    // The process-wide store tells the console's handler which statement failed.
    OpenDataStore(home().Options());
    QString shown, shownError;
    SetQueryFailureHandler([&](const QString& sql, const QString& error) {
        shown = sql;
        shownError = error;
    });
    const DataError e = RaisedBy([] { OpenRecords(QStringLiteral("select bogus from tbalert")); });
    EXPECT_EQ(shown, QStringLiteral("select bogus from tbalert"));
    EXPECT_EQ(shownError, e.Message());
    EXPECT_EQ(e.Statement(), shown);
    EXPECT_FALSE(e.Code().isEmpty());
    SetQueryFailureHandler(nullptr);
    CloseDataStore();

    // The process-wide operations raise too when no store is open.
    EXPECT_EQ(RaisedBy([] { OpenRecords(QStringLiteral("select 1 as v")); }).Number(), 91);
    EXPECT_EQ(RaisedBy([] { ExecuteSql(QStringLiteral("delete from tbalert")); }).Number(), 91);
    EXPECT_EQ(RaisedBy([] { BeginTrans(); }).Number(), 91);
    EXPECT_EQ(RaisedBy([] { NextAlertCode(); }).Number(), 91);
    EXPECT_NO_THROW(Rollback());
}

TEST_P(Store, RecordSetsReadForwardAndStatementsCanBeReopenedWhileOpen) {
    auto db = home().Open();
    for (int i = 1; i <= 3; ++i)
        ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral("insert into tbaddrs values (?,?,NULL)"),
                                       {QString::number(i), QStringLiteral("n%1").arg(i)}));
    const QString sql = QStringLiteral("select * from tbaddrs order by addrno");
    auto outer = db->OpenRecords(sql);
    auto inner = db->OpenRecords(sql);  // the same text while the first is still open
    QStringList seen;
    for (; !outer->Eof(); outer->MoveNext()) {
        seen << outer->Text(QStringLiteral("addrnam1"));
        EXPECT_TRUE(outer->Field(QStringLiteral("addrnam2")).isNull());
        EXPECT_EQ(outer->Text(QStringLiteral("addrnam2")), QString());
    }
    EXPECT_EQ(seen, (QStringList{"n1", "n2", "n3"}));
    EXPECT_EQ(inner->Text(QStringLiteral("addrno")), QStringLiteral("1"));

    // Whole numbers come back as qlonglong, whatever width the engine gives them.
    auto n = db->OpenRecords(
        QStringLiteral("select count(*) as c, max(rsp_time) as t, 1 as one, sum(rsp_time) as s "
                       "from tbalertnum"));
    ASSERT_FALSE(n->Eof());
    for (const char* column : {"c", "t", "one", "s"})
        EXPECT_EQ(n->Field(QLatin1String(column)).typeId(), QMetaType::LongLong) << column;
}

struct CounterCase {
    const char* name;
    const char* setup;
    std::function<qint64(DataStore&)> draw;
    bool raises;         // the draw fails: DataError, and nothing drawn
    qint64 expected;     // the value drawn, when it does not fail
    const char* stored;  // statement that reads the stored value as v
    qint64 storedExpected;
};

TEST_P(Store, CounterDrawsWrapAtTheirLimits) {
    const std::vector<CounterCase> cases = {
        {"response code wraps", "update tbalertnum set rsp_code=999999",
         [](DataStore& d) { return d.NextResponseCode(); }, false, 1,
         "select rsp_code as v from tbalertnum", 1},
        {"response code reaches its limit", "update tbalertnum set rsp_code=999998",
         [](DataStore& d) { return d.NextResponseCode(); }, false, 999999,
         "select rsp_code as v from tbalertnum", 999999},
        {"alert code", "update tbalertnum set alr_code=41",
         [](DataStore& d) { return d.NextAlertCode(); }, false, 42,
         "select alr_code as v from tbalertnum", 42},
        {"level code wraps", "update tbalertnum set lvl_code=999999",
         [](DataStore& d) { return d.NextLevelCode(); }, false, 1,
         "select lvl_code as v from tbalertnum", 1},
        {"msgcode wraps", "update tbnumbers set msgcode=999999999",
         [](DataStore& d) { return d.NextNumber(1); }, false, 1,
         "select msgcode as v from tbnumbers", 1},
        {"incode", "update tbnumbers set incode=7", [](DataStore& d) { return d.NextNumber(2); },
         false, 8, "select incode as v from tbnumbers", 8},
        {"outcode through kind 3", "update tbnumbers set outcode=999999998",
         [](DataStore& d) { return d.NextNumber(3); }, false, 999999999,
         "select outcode as v from tbnumbers", 999999999},
        {"outcode", "update tbnumbers set outcode=999999999",
         [](DataStore& d) { return d.NextOutCode(); }, false, 1,
         "select outcode as v from tbnumbers", 1},
        {"unknown kind changes nothing", "update tbnumbers set msgcode=5",
         [](DataStore& d) { return d.NextNumber(4); }, false, 0,
         "select msgcode as v from tbnumbers", 5},
        {"empty table fails", "delete from tbnumbers", [](DataStore& d) { return d.NextNumber(1); },
         true, 0, "select count(*) as v from tbnumbers", 0},
        {"empty table fails for kind 4 too", "delete from tbnumbers",
         [](DataStore& d) { return d.NextNumber(4); }, true, 0,
         "select count(*) as v from tbnumbers", 0},
        {"null column fails", "update tbalertnum set alr_code=NULL",
         [](DataStore& d) { return d.NextAlertCode(); }, true, 0,
         "select count(*) as v from tbalertnum where alr_code is null", 1},
    };
    for (const auto& c : cases) {
        auto fresh = FreshHome();
        auto db = fresh->home->Open();
        ASSERT_NO_THROW(db->ExecuteSql(QString::fromLatin1(c.setup))) << c.name;
        if (c.raises) {
            const DataError e = RaisedBy([&] { c.draw(*db); });
            EXPECT_EQ(e.Number(), kStatementFailed) << c.name;
            EXPECT_TRUE(e.Statement().contains(QStringLiteral("tbnumbers")) ||
                        e.Statement().contains(QStringLiteral("tbalertnum")))
                << c.name << ": " << e.Statement().toStdString();
            EXPECT_FALSE(e.Message().isEmpty()) << c.name;
        } else {
            EXPECT_EQ(c.draw(*db), c.expected) << c.name;
        }
        EXPECT_EQ(Scalar(*db, QString::fromLatin1(c.stored)), c.storedExpected) << c.name;
    }
}

// On the file a draw belongs to the caller's transaction. On a database server it commits at
// once, on a connection of its own, so that no other server waits for the counter while the
// transaction goes on: a number drawn in a transaction that rolls back stays used.
TEST_P(Store, DrawsBelongToTheCallersTransactionOnTheFileAndStayDrawnOnAServer) {
    const bool file = GetParam() == Backend::File;
    auto db = home().Open();
    ASSERT_NO_THROW(db->BeginTrans());
    EXPECT_EQ(db->NextAlertCode(), 1);
    EXPECT_EQ(db->NextAlertCode(), 2);
    db->Rollback();
    EXPECT_EQ(db->NextAlertCode(), file ? 1 : 3);

    // A nested pair is part of the outer transaction.
    ASSERT_NO_THROW(db->BeginTrans());
    ASSERT_NO_THROW(db->BeginTrans());
    EXPECT_EQ(db->NextAlertCode(), file ? 2 : 4);
    db->Rollback();
    EXPECT_EQ(db->NextAlertCode(), file ? 2 : 5);
    ASSERT_NO_THROW(db->CommitTrans());
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(db->NextAlertCode(), file ? 3 : 6);
    const DataError e = RaisedBy([&] { db->CommitTrans(); });
    EXPECT_EQ(e.Number(), kStatementFailed);
    EXPECT_EQ(e.Message(), QStringLiteral("No transaction is open"));
}

// The guard ends what it began: rolled back when its scope ends uncommitted, kept when
// committed, and inside an open transaction a savepoint that the outer one decides on.
TEST_P(Store, ATransactionGuardRollsBackUnlessCommitted) {
    auto db = home().Open();
    auto add = [&](const char* group) {
        db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values (?,'x')"),
                       {QString::fromLatin1(group)});
    };
    auto groups = [&] {
        QStringList codes;
        auto r = db->OpenRecords(QStringLiteral("select grp_code from tbalertgrp order by 1"));
        for (; !r->Eof(); r->MoveNext()) codes << r->Text(QStringLiteral("grp_code"));
        return codes.join(',');
    };
    {
        Transaction uncommitted(*db);
        ASSERT_TRUE(uncommitted.Begun());
        ASSERT_NO_THROW(add("a"));
        EXPECT_TRUE(db->InTransaction());
    }
    EXPECT_FALSE(db->InTransaction());
    {
        Transaction committed(*db);
        ASSERT_NO_THROW(add("b"));
        EXPECT_NO_THROW(committed.Commit());
        EXPECT_FALSE(db->InTransaction());
        EXPECT_NO_THROW(committed.Commit());  // done: nothing more to end
        EXPECT_FALSE(db->InTransaction());
    }
    EXPECT_EQ(groups(), QStringLiteral("b"));

    {
        Transaction outer(*db);
        ASSERT_NO_THROW(add("c"));
        {
            Transaction inner(*db);
            ASSERT_TRUE(inner.Begun());
            ASSERT_NO_THROW(add("d"));
        }
        {
            Transaction inner(*db);
            ASSERT_NO_THROW(add("e"));
            EXPECT_NO_THROW(inner.Commit());
        }
        EXPECT_TRUE(db->InTransaction());  // the savepoints ended, the outer goes on
        EXPECT_NO_THROW(outer.Commit());
    }
    EXPECT_EQ(groups(), QStringLiteral("b,c,e"));
    {
        Transaction outer(*db);
        Transaction inner(*db);
        ASSERT_NO_THROW(add("f"));
        EXPECT_NO_THROW(inner.Commit());
        outer.Rollback();  // takes the committed savepoint with it
        EXPECT_FALSE(db->InTransaction());
    }
    EXPECT_EQ(groups(), QStringLiteral("b,c,e"));
}

TEST_P(Store, ATransactionGuardOnTheProcessWideStore) {
    // No store open: the guard cannot begin, and says so.
    EXPECT_EQ(RaisedBy([] { Transaction none; }).Number(), 91);
    OpenDataStore(home().Options());
    EXPECT_FALSE(TransactionOpen());
    {
        Transaction guard;
        ASSERT_TRUE(guard.Begun());
        EXPECT_TRUE(TransactionOpen());
        ASSERT_NO_THROW(ExecuteSql(
            QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','x')")));
    }
    EXPECT_FALSE(TransactionOpen());
    EXPECT_EQ(Scalar(kestrins::Store(), QStringLiteral("select count(*) as v from tbalertgrp")), 0);
    {
        // A store closed under an open guard takes the transaction with it; the guard then
        // ends nothing.
        Transaction guard;
        ASSERT_TRUE(guard.Begun());
        CloseDataStore();
        EXPECT_FALSE(TransactionOpen());
        EXPECT_NO_THROW(guard.Commit());
    }
    EXPECT_FALSE(DataStoreIsOpen());
}

TEST_P(Store, AStatementThatFailsInsideATransactionFailsAlone) {
    auto db = home().Open();
    ASSERT_NO_THROW(db->BeginTrans());
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','a')")));
    EXPECT_THROW(db->ExecuteSql(QStringLiteral(
                     "insert into tbalertgrp (grp_code, grp_desc) values ('OPS','b')")),
                 DataError);
    EXPECT_THROW(db->ExecuteSql(QStringLiteral("select nonsense from nowhere")), DataError);
    EXPECT_EQ(db->NextAlertCode(), 1);
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('net','c')")));
    ASSERT_NO_THROW(db->CommitTrans());
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertgrp")), 2);
    EXPECT_EQ(Scalar(*db, QStringLiteral("select alr_code as v from tbalertnum")), 1);
}

// The statements' date functions answer as the program's own DateAdd and DateDiff do.
TEST_P(Store, DateFunctionsAgreeWithTheProgramsOwn) {
    auto db = home().Open();
    const QStringList intervals = {"yyyy", "q", "m", "d", "y", "w", "ww", "h", "n", "s"};
    const QList<std::pair<QString, QString>> spans = {
        {"2024-01-31 10:00:00", "2024-02-29 09:59:59"},
        {"2023-12-31 23:59:59", "2024-01-01 00:00:00"},
        {"2024-03-31 12:00:00", "2023-02-28 06:30:15"},
        {"2024-06-15", "2024-06-22 00:00:01"},
        {"2024-02-29 00:00:00", "2028-02-29 00:00:00"},
    };
    for (const QString& i : intervals) {
        for (const auto& [a, b] : spans) {
            auto r = db->OpenRecords(QStringLiteral("select datediff(?, ?, ?) as v"), {i, a, b});
            ASSERT_FALSE(r->Eof()) << i.toStdString();
            EXPECT_EQ(r->Field(QStringLiteral("v")).toLongLong(),
                      *DateDiff(i, ParseDateTime(a), ParseDateTime(b)))
                << "datediff " << i.toStdString() << " " << a.toStdString() << " "
                << b.toStdString();
            for (const qint64 n : {-13, -1, 1, 12, 1000}) {
                auto s = db->OpenRecords(QStringLiteral("select dateadd(?, ?, ?) as v"), {i, n, a});
                ASSERT_FALSE(s->Eof()) << i.toStdString();
                EXPECT_EQ(s->Text(QStringLiteral("v")),
                          FormatDateTime(*DateAdd(i, n, ParseDateTime(a))))
                    << "dateadd " << i.toStdString() << " " << n << " " << a.toStdString();
            }
        }
    }
    // An unknown interval is a failed statement; a null date gives null.
    const QString unknown = QStringLiteral("select dateadd('x', 1, Now()) as v");
    const DataError e = RaisedBy([&] { db->OpenRecords(unknown); });
    EXPECT_EQ(e.Number(), kStatementFailed);
    EXPECT_EQ(e.Statement(), unknown);
    auto r = db->OpenRecords(QStringLiteral("select datediff('s', NULL, Now()) as v"));
    ASSERT_FALSE(r->Eof());
    EXPECT_TRUE(r->Field(QStringLiteral("v")).isNull());
}

// Now(), Date() and the column defaults read the program's clock, offset included, in the
// program's own time zone.
TEST_P(Store, StatementsSeeTheProgramsClock) {
    auto db = home().Open();
    for (const qint64 offset : {qint64(0), qint64(40 * 86400 + 3 * 3600), qint64(-7200)}) {
        Clock::SetOffset(offset);
        const QDateTime expected = Clock::Now();
        ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral("delete from tbalertnew")));
        ASSERT_NO_THROW(db->ExecuteSql(QStringLiteral(
            "insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,msg_text,usr_lvl) "
            "values (1,1,1,'ops','x',1)")));
        auto r = db->OpenRecords(
            QStringLiteral("select Now() as n, Date() as d, lvl_out_date as o from tbalertnew"));
        ASSERT_FALSE(r->Eof());
        for (const char* column : {"n", "o"}) {
            const QDateTime seen = ParseDateTime(r->Text(QLatin1String(column)));
            EXPECT_LE(std::abs(seen.secsTo(expected)), 2)
                << column << " " << r->Text(QLatin1String(column)).toStdString() << " offset "
                << offset;
        }
        EXPECT_EQ(r->Text(QStringLiteral("d")), FormatDateTime(QDateTime(expected.date(), {})));
    }
}

// On the file a draw waits for a transaction that drew before it, and fails after the lock
// time-out; on a database server the counter is free again once the other draw's statement
// ended.
TEST_P(Store, ADrawThatCannotGetTheRowInTimeFailsOnTheFile) {
    const bool file = GetParam() == Backend::File;
    auto holder = home().Open();
    auto drawer = home().Open(/*busyTimeoutMs=*/100);
    ASSERT_NO_THROW(holder->BeginTrans());
    ASSERT_EQ(holder->NextResponseCode(), 1);
    if (file) {
        const DataError e = RaisedBy([&] { drawer->NextResponseCode(); });
        EXPECT_EQ(e.Number(), kStatementFailed);
        EXPECT_EQ(e.Engine(), QStringLiteral("sqlite"));
        EXPECT_FALSE(e.Code().isEmpty());
        EXPECT_TRUE(e.Statement().contains(QStringLiteral("rsp_code"))) << e.what();
    } else {
        EXPECT_EQ(drawer->NextResponseCode(), 2);
    }
    ASSERT_NO_THROW(holder->CommitTrans());
    EXPECT_EQ(drawer->NextResponseCode(), file ? 2 : 3);
}

// The benchmark's slow disk and its count of commits: only an outermost commit that reached
// the database counts and waits; savepoints, rollbacks and failed commits do neither.
TEST_P(Store, OutermostCommitsAreCountedAndWaitForTheSlowDisk) {
    StoreOptions options = home().Options();
    options.commitDelayMs = 30;
    auto db = DataStore::Open(options);
    const qint64 before = db->CommitCount();
    QElapsedTimer took;
    took.start();
    ASSERT_NO_THROW(db->BeginTrans());
    ASSERT_NO_THROW(db->BeginTrans());
    ASSERT_NO_THROW(db->CommitTrans());  // a savepoint
    EXPECT_EQ(db->CommitCount(), before);
    ASSERT_NO_THROW(db->CommitTrans());
    EXPECT_GE(took.elapsed(), 30);
    EXPECT_EQ(db->CommitCount(), before + 1);
    ASSERT_NO_THROW(db->BeginTrans());
    db->Rollback();
    EXPECT_THROW(db->CommitTrans(), DataError);  // nothing open
    EXPECT_EQ(db->CommitCount(), before + 1);
    // Statements outside a transaction commit on their own and are not counted.
    EXPECT_NO_THROW(db->ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=rsp_time")));
    EXPECT_EQ(db->CommitCount(), before + 1);
}

// A database that another program holds: TryBeginTrans says so at once instead of waiting,
// and begins as soon as it is free again.
TEST_P(Store, TryBeginTransDoesNotWaitForAnotherProgramsLock) {
    auto holder = home().Open();
    auto db = home().Open(/*busyTimeoutMs=*/5000);
    ASSERT_NO_THROW(holder->BeginTrans());
    ASSERT_EQ(holder->NextResponseCode(), 1);
    if (GetParam() == Backend::File) {
        QElapsedTimer took;
        took.start();
        EXPECT_FALSE(db->TryBeginTrans());
        EXPECT_TRUE(db->Busy());
        EXPECT_LT(took.elapsed(), 1000);
        EXPECT_FALSE(db->InTransaction());
    }
    ASSERT_NO_THROW(holder->CommitTrans());
    ASSERT_TRUE(db->TryBeginTrans());
    EXPECT_FALSE(db->Busy());
    EXPECT_EQ(db->NextResponseCode(), 2);
    EXPECT_NO_THROW(db->CommitTrans());
}

TEST_P(Store, TwoProcessesDrawingAtOnceNeverGetTheSameValue) {
    const int perProcess = 400;
    QProcess a, b;
    const StoreOptions options = home().Options();
    const QStringList args = {options.path, QStringLiteral("msgcode"), QString::number(perProcess)};
    // The password travels in the environment, never on a command line.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRINS_DATASTORE_PASSWORD"), options.password);
    a.setProcessEnvironment(env);
    b.setProcessEnvironment(env);
    a.start(QStringLiteral(COUNTER_DRAW_BIN), args);
    b.start(QStringLiteral(COUNTER_DRAW_BIN), args);
    ASSERT_TRUE(a.waitForFinished(60000));
    ASSERT_TRUE(b.waitForFinished(60000));
    QSet<qint64> values;
    int total = 0;
    for (QProcess* p : {&a, &b}) {
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        for (const QByteArray& line : p->readAllStandardOutput().split('\n')) {
            if (line.isEmpty()) continue;
            const qint64 v = line.toLongLong();
            EXPECT_GT(v, 0);
            values.insert(v);
            ++total;
        }
    }
    EXPECT_EQ(total, 2 * perProcess);
    EXPECT_EQ(values.size(), 2 * perProcess);
    auto db = home().Open();
    EXPECT_EQ(Scalar(*db, QStringLiteral("select msgcode as v from tbnumbers")), 2 * perProcess);
}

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
        auto r = db->OpenRecords(QStringLiteral("explain query plan ") + sql,
                                 sql.contains(QLatin1Char('?')) ? SqlParams{-600} : SqlParams{});
        QString plan;
        for (; !r->Eof(); r->MoveNext())
            plan += r->Text(QStringLiteral("detail")) + QLatin1Char(';');
        EXPECT_TRUE(plan.contains(index)) << sql.toStdString() << " -> " << plan.toStdString();
    }
}

TEST(DataStore, CompactionMakesAFreshCopyThatOpensAsBefore) {
    TempHome home;
    auto db = home.Open();
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','Operations')")));
    const QString target = home.File(QStringLiteral("copy.mdb"));
    ASSERT_NO_THROW(db->CompactInto(target));
    EXPECT_THROW(db->CompactInto(target), DataError);  // never over an existing file
    StoreOptions options;
    options.path = target;
    auto copy = DataStore::Open(options);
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
    options = ConfiguredStoreOptions();
    EXPECT_EQ(options.path,
              QStringLiteral("postgresql://db.example:5433/alerts?user=kestrins&sslmode=require"));
    EXPECT_EQ(options.password, QStringLiteral("a=b&c"));
    EXPECT_TRUE(IsServerStore(options));

    // Without a DataStorePassword line a server gets no password: libpq finds its own.
    home.WriteFile(QStringLiteral("kestrins.ini"), "DataStore=postgresql://db/alerts\n");
    EXPECT_EQ(ConfiguredStoreOptions().password, QString());

    // The slow disk of the benchmarks comes from the environment only.
    EXPECT_EQ(ConfiguredStoreOptions().commitDelayMs, 0);
    qputenv(kCommitDelayVariable, "20");
    EXPECT_EQ(ConfiguredStoreOptions().commitDelayMs, 20);
    qunsetenv(kCommitDelayVariable);

    home.WriteFile(QStringLiteral("kestrins.ini"), "DataStore=\r\n");
    EXPECT_EQ(ConfiguredStoreOptions().path, home.DbPath());
    home.WriteFile(QStringLiteral("kestrins.ini"), "DataStore=/srv/data.mdb\r\n");
    EXPECT_THROW(ConfiguredStoreOptions(), DataError);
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
        ADD_FAILURE() << "an empty database opened";
    } catch (const DataError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("-initdb"))) << e.what();
    }

    options.create = true;
    auto created = DataStore::Open(options);
    EXPECT_THROW(DataStore::Open(options), DataError);  // the tables exist now
    EXPECT_EQ(created->NextAlertCode(), 1);

    // A connection that the server dropped is made again at the next statement, with the
    // session's settings (the clock offset among them).
    Clock::SetOffset(86400);
    const DataError lost = RaisedBy([&] {
        created->OpenRecords(QStringLiteral("select pg_terminate_backend(pg_backend_pid())"));
    });
    EXPECT_EQ(lost.Engine(), QStringLiteral("postgresql"));
    EXPECT_FALSE(lost.Message().isEmpty());
    EXPECT_EQ(created->NextAlertCode(), 2);
    auto now = created->OpenRecords(QStringLiteral("select Now() as v"));
    ASSERT_FALSE(now->Eof());
    EXPECT_LE(std::abs(ParseDateTime(now->Text(QStringLiteral("v"))).secsTo(Clock::Now())), 2);
    Clock::SetOffset(0);

    // The file-copy compaction has no meaning here; the server's own does.
    EXPECT_THROW(created->CompactInto(QStringLiteral("/tmp/never-made.mdb")), DataError);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/never-made.mdb")));
    EXPECT_NO_THROW(created->CompactInPlace());

    const QString secret = QStringLiteral("wrong-secret-8d1f");
    options.create = false;
    options.password = secret;
    QUrl withSecret(options.path);
    withSecret.setPassword(secret);
    for (const QString& address : {options.path, withSecret.toString()}) {
        options.path = address;
        try {
            DataStore::Open(options);
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const DataError& e) {
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(secret)) << e.what();
        }
    }
    // Path() never carries a password either, wherever the address holds one.
    options = scratch.Options();
    if (!options.password.isEmpty()) {
        QUrl url(options.path);
        const QString user = QUrlQuery(url).queryItemValue(QStringLiteral("user"));
        if (!user.isEmpty()) url.setUserName(user);
        if (!url.userName().isEmpty()) url.setPassword(options.password);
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
        Transaction inner(*db);
        ASSERT_TRUE(inner.Begun());
        EXPECT_THROW(
            db->OpenRecords(QStringLiteral("select pg_terminate_backend(pg_backend_pid())")),
            DataError);
        EXPECT_THROW(inner.Commit(), DataError);
        EXPECT_TRUE(db->InTransaction());  // the outer level waits for its own guard
    }
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(db->NextAlertCode(), 1);
}
