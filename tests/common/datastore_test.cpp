#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QSet>

#include "clock.h"
#include "datastore.h"
#include "temp_home.h"

using namespace kestrins;
using kestrins::test::TempHome;

namespace {

qint64 Scalar(DataStore& db, const QString& sql, const SqlParams& params = {}) {
    auto r = db.OpenRecords(sql, params);
    if (!r || r->Eof()) return -999;
    return r->Field(QStringLiteral("v")).toLongLong();
}

}  // namespace

TEST(DataStore, NewDatabaseHoldsEveryTableAndTheCounterRows) {
    TempHome home;
    auto db = home.Open();
    for (const char* table :
         {"tbnumbers", "tbalertnum", "tbalertgrp", "tbalertusr", "tbIPAllowed", "tbalert",
          "tbalertlvl", "tbalertnew", "tboutqueue", "tbinqueue", "tbintemp", "tbaddrs"}) {
        EXPECT_EQ(Scalar(*db,
                         QStringLiteral("select count(*) as v from sqlite_master where "
                                        "type='table' and name=?"),
                         {QString::fromLatin1(table)}),
                  1)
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
    EXPECT_THROW(DataStore::Open(options), DataStoreError);
    options.path = home.File(QStringLiteral("missing.mdb"));
    options.create = false;
    EXPECT_THROW(DataStore::Open(options), DataStoreError);
}

TEST(DataStore, InsertsTakeTheDefaultsThatThePartsRelyOn) {
    TempHome home;
    auto db = home.Open();
    Clock::SetOffset(0);
    const QString before = FormatDateTime(Clock::Now());
    ASSERT_TRUE(db->ExecuteSql(
        QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent) values (?,?,?)"),
        {1, QStringLiteral("+4477"), QStringLiteral("C3")}));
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
        EXPECT_TRUE(ParseDateTime(d->Text(QStringLiteral("d"))).isValid()) << sql;
    }
}

TEST(DataStore, GroupCodesAndTableNamesIgnoreCaseAndUniqueKeysHold) {
    TempHome home;
    auto db = home.Open();
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbalertusr values ('OPS',1,'+1')")));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertusr where grp_code=?"),
                     {QStringLiteral("ops")}),
              1);
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("insert into tbalertusr values ('ops',1,'+2')")));
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbipallowed values (10,0,0,7)")));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbIPAllowed where IP11=10 and "
                                         "IP21=0 and IP31=0 and IP41=7")),
              1);
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("insert into tbIPAllowed values (10,0,0,7)")));
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbalertgrp values ('Ops','x')")));
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("insert into tbalertgrp values ('OPS','y')")));
}

TEST(DataStore, ValuesAreBoundAndNeverChangeTheStatement) {
    TempHome home;
    auto db = home.Open();
    const QString hostile = QStringLiteral("x'); delete from tbnumbers; --");
    ASSERT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbalertgrp values (?,?)"),
                               {hostile, QStringLiteral("it's")}));
    auto r =
        db->OpenRecords(QStringLiteral("select * from tbalertgrp where grp_code=?"), {hostile});
    ASSERT_TRUE(r && !r->Eof());
    EXPECT_EQ(r->Text(QStringLiteral("grp_desc")), QStringLiteral("it's"));
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbnumbers")), 1);
    // A wrong number of values is a failed statement, not a partial one.
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("insert into tbalertgrp values (?,?)"), {1}));
}

TEST(DataStore, FailedStatementsReportWithoutRaising) {
    TempHome home;
    auto db = home.Open();
    EXPECT_EQ(db->OpenRecords(QStringLiteral("select * from nosuchtable")), nullptr);
    EXPECT_TRUE(db->LastError().contains(QStringLiteral("nosuchtable")));
    EXPECT_FALSE(db->ExecuteSql(QStringLiteral("update nosuchtable set a=1")));
    auto r = db->OpenRecords(QStringLiteral("select 1 as v"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Field(QStringLiteral("nosuchcolumn")).isValid());
    EXPECT_TRUE(r->Field(QStringLiteral("V")).isValid());

    // The process-wide store tells the console's handler which statement failed.
    OpenDataStore(StoreOptions{home.DbPath(), {}, 5000, false});
    QString shown;
    SetQueryFailureHandler([&](const QString& sql, const QString&) { shown = sql; });
    EXPECT_EQ(OpenRecords(QStringLiteral("select bogus from tbalert")), nullptr);
    EXPECT_EQ(shown, QStringLiteral("select bogus from tbalert"));
    SetQueryFailureHandler(nullptr);
    CloseDataStore();
}

TEST(DataStore, RecordSetsReadForwardAndStatementsCanBeReopenedWhileOpen) {
    TempHome home;
    auto db = home.Open();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(db->ExecuteSql(QStringLiteral("insert into tbaddrs values (?,?,NULL)"),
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
}

struct CounterCase {
    const char* name;
    const char* setup;
    std::function<double(DataStore&)> draw;
    double expected;
    const char* stored;  // statement that reads the stored value as v
    qint64 storedExpected;
};

TEST(DataStore, CounterDrawsWrapAtTheirLimits) {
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
    for (const auto& c : cases) {
        TempHome home;
        auto db = home.Open();
        ASSERT_TRUE(db->ExecuteSql(QString::fromLatin1(c.setup))) << c.name;
        EXPECT_EQ(c.draw(*db), c.expected) << c.name;
        EXPECT_EQ(Scalar(*db, QString::fromLatin1(c.stored)), c.storedExpected) << c.name;
    }
}

TEST(DataStore, DrawsBelongToTheCallersTransaction) {
    TempHome home;
    auto db = home.Open();
    ASSERT_TRUE(db->BeginTrans());
    EXPECT_EQ(db->NextAlertCode(), 1);
    EXPECT_EQ(db->NextAlertCode(), 2);
    ASSERT_TRUE(db->Rollback());
    EXPECT_EQ(db->NextAlertCode(), 1);

    // A nested pair is part of the outer transaction.
    ASSERT_TRUE(db->BeginTrans());
    ASSERT_TRUE(db->BeginTrans());
    EXPECT_EQ(db->NextAlertCode(), 2);
    ASSERT_TRUE(db->Rollback());
    EXPECT_EQ(db->NextAlertCode(), 2);
    ASSERT_TRUE(db->CommitTrans());
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(db->NextAlertCode(), 3);
    EXPECT_FALSE(db->CommitTrans());
}

TEST(DataStore, ADrawThatCannotGetTheRowInTimeFails) {
    TempHome home;
    auto holder = home.Open();
    auto drawer = home.Open(/*busyTimeoutMs=*/100);
    ASSERT_TRUE(holder->BeginTrans());
    ASSERT_EQ(holder->NextResponseCode(), 1);
    EXPECT_EQ(drawer->NextResponseCode(), -1);
    ASSERT_TRUE(holder->CommitTrans());
    EXPECT_EQ(drawer->NextResponseCode(), 2);
}

TEST(DataStore, TwoProcessesDrawingAtOnceNeverGetTheSameValue) {
    TempHome home;
    const int perProcess = 400;
    QProcess a, b;
    const QStringList args = {home.DbPath(), QStringLiteral("msgcode"),
                              QString::number(perProcess)};
    a.start(QStringLiteral(COUNTER_DRAW_BIN), args);
    b.start(QStringLiteral(COUNTER_DRAW_BIN), args);
    ASSERT_TRUE(a.waitForFinished(60000));
    ASSERT_TRUE(b.waitForFinished(60000));
    QSet<qint64> values;
    int total = 0;
    for (QProcess* p : {&a, &b}) {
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
    auto db = home.Open();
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
        ASSERT_TRUE(r) << sql.toStdString();
        QString plan;
        for (; !r->Eof(); r->MoveNext())
            plan += r->Text(QStringLiteral("detail")) + QLatin1Char(';');
        EXPECT_TRUE(plan.contains(index)) << sql.toStdString() << " -> " << plan.toStdString();
    }
}

TEST(DataStore, CompactionMakesAFreshCopyThatOpensAsBefore) {
    TempHome home;
    auto db = home.Open();
    ASSERT_TRUE(
        db->ExecuteSql(QStringLiteral("insert into tbalertgrp values ('ops','Operations')")));
    const QString target = home.File(QStringLiteral("copy.mdb"));
    ASSERT_TRUE(db->CompactInto(target));
    EXPECT_FALSE(db->CompactInto(target));  // never over an existing file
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
    for (const auto& [text, quoted, value] : cases) {
        EXPECT_EQ(QuoteSql(text), quoted) << text.toStdString();
        EXPECT_EQ(SqlValue(text), value) << text.toStdString();
    }
    EXPECT_EQ(FieldText(QVariant()), QString());
    EXPECT_EQ(FieldText(QVariant(42)), QStringLiteral("42"));
}
