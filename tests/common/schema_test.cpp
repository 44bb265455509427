// Databases made by every earlier version (tests/common/schema_history, taken from the
// repository's history by scripts/schema-history.sh), with rows in them, opened by this
// program on both engines: each gains the steps it lacks, keeps every row, ends with the same
// tables, columns, indexes and functions as a database made new, and says so once in the
// event log. A database made by a newer version is refused and left as it was.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <map>

#include "datastore.h"
#include "eventlog.h"
#include "pg_test_db.h"
#include "roster.h"
#include "schema.h"

namespace kestrins::test {
namespace {

struct Earlier {
    QString name;  // <n>-<commit>
    int version = 0;
    QStringList statements;
};

// The schema version of a database each earlier commit made: the last of the steps 1, 2, ...
// it had without a gap. Steps were once inserted in the middle of the list: the commit that
// knew the time a message was queued (step 7) came before the groups' own settings (step 5).
const std::map<QString, int> kVersionOf = {
    {"8238254", 1},  {"9d9de7d", 1},  {"6d7b990", 1},  {"28ef1d1", 3},  {"5d2432b", 4},
    {"4b8d465", 7},  {"bbf6e0a", 9},  {"5e145b8", 10}, {"65fb924", 11}, {"6ce1c7b", 12},
    {"f2ffcdd", 13}, {"4f5048e", 14}, {"7713005", 15}, {"6441bc5", 16}, {"d10101c", 17},
    {"e9a6c0f", 18}, {"313f934", 19}, {"daf789a", 20},
};

std::vector<Earlier> EarlierSchemas(Backend backend) {
    const QString engine =
        backend == Backend::File ? QStringLiteral("file") : QStringLiteral("server");
    const QDir dir(QStringLiteral(KESTRINS_SCHEMA_HISTORY));
    std::vector<Earlier> schemas;
    for (const QString& file :
         dir.entryList({QStringLiteral("*.%1.sql").arg(engine)}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(file));
        if (!f.open(QIODevice::ReadOnly)) continue;
        Earlier schema;
        schema.name = file.section(QLatin1Char('.'), 0, 0);
        const auto known = kVersionOf.find(schema.name.section(QLatin1Char('-'), 1));
        EXPECT_NE(known, kVersionOf.end()) << file.toStdString() << " has no version here";
        if (known != kVersionOf.end()) schema.version = known->second;
        for (const QString& s : QString::fromUtf8(f.readAll()).split(QStringLiteral("\n--;\n")))
            if (!s.trimmed().isEmpty()) schema.statements << s.trimmed();
        schemas.push_back(schema);
    }
    return schemas;
}

// Rows in the first version's tables, every column named, as a program of that time wrote
// them; the response time is one no 16-bit field could hold.
const char* const kRows[] = {
    "insert into tbalertgrp (grp_code, grp_desc) values ('OPS', 'Operations')",
    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('OPS', 1, '+441')",
    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('OPS', 2, '+442')",
    "insert into tbalertgrp (grp_code, grp_desc) values ('NET', 'Network')",
    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('NET', 1, '+442')",
    "insert into tbIPAllowed (IP11, IP21, IP31, IP41) values (127, 0, 0, 1)",
    "insert into tbalert (alr_code, grp_code, msg_text, usr_lvl, date_created)"
    " values (5, 'OPS', 'Boiler', 1, '2026-01-02 03:04:05')",
    "insert into tbalertlvl (lvl_code, rsp_code, alr_code, usr_lvl, lvl_sts, lvl_out_date,"
    " lvl_ack_date, date_created) values (9, 11, 5, 1, 'Wait', '2026-01-02 03:14:05', null,"
    " '2026-01-02 03:04:05')",
    "insert into tbalertnew (rsp_code, alr_code, lvl_code, grp_code, msg_text, usr_lvl,"
    " lvl_out_date, date_created) values (11, 5, 9, 'OPS', 'Boiler', 1, '2026-01-02 03:14:05',"
    " '2026-01-02 03:04:05')",
    "insert into tboutqueue (msgcode, msgno, msgcontent, msgtype, msgout, msgoutpri, msgstatus,"
    " status) values (7, '+441', 'Code:11..Boiler', 1, '2026-01-02 03:04:05', 5, null, null)",
    "insert into tbinqueue (msgcode, msgfrom, msgcontent, msgtype, msgreqtype, msgcreated)"
    " values (3, '+441', '11', 1, 0, '2026-01-02 03:05:00')",
    "insert into tbintemp (msgfrom, msgcontent, msgtype, msgreqtype) values ('+443', 'AB', 2, 0)",
    "insert into tbaddrs (addrno, addrnam1, addrnam2) values ('+441', 'Ann', 'Ops')",
    "update tbnumbers set msgcode = 7, incode = 3",
    "update tbalertnum set rsp_code = 11, alr_code = 5, lvl_code = 9, rsp_time = 40000",
};

// Each row above, read back through the columns later versions added with their defaults.
const char* const kKept[] = {
    "select count(*) as v from tbalertgrp where grp_code = 'ops' and grp_desc = 'Operations'"
    " and grp_rsp_time is null and grp_repeat = 0 and grp_confirm = 0",
    "select count(*) as v from tbalertusr where grp_code = 'OPS' and usr_name is null",
    // Each number became one person, whom every level with that number names.
    "select count(*) as v from tbperson p join tbcontact c on c.per_id = p.per_id"
    " where c.cnt_kind = 'sms' and c.cnt_pos = 1 and p.per_name is null",
    "select count(distinct per_id) as v from tbalertusr where usr_mobile = '+442'",
    "select count(*) as v from tbalertusr u join tbcontact c on c.per_id = u.per_id"
    " where c.cnt_value = u.usr_mobile",
    "select count(*) as v from tbIPAllowed where IP11 = 127 and IP41 = 1",
    // Each address of the old list became a client entry.
    "select count(*) as v from tbclient where cli_address = '127.0.0.1' and cli_token is null",
    "select count(*) as v from tbalert where alr_code = 5 and msg_text = 'Boiler'"
    " and alr_key is null and alr_count = 1 and alr_round = 0 and alr_sts is null",
    "select count(*) as v from tbalertlvl where lvl_code = 9 and lvl_sts = 'Wait'",
    "select count(*) as v from tbalertnew where rsp_code = 11 and lvl_out_date = "
    "'2026-01-02 03:14:05'",
    "select count(*) as v from tboutqueue where msgcode = 7 and msgtries = 0 and msgclaim is null"
    " and msgchannel is null and msggroup is null and msgturn = 1",
    "select count(*) as v from tbinqueue where msgcode = 3 and msgcontent = '11'",
    "select count(*) as v from tbintemp where msgfrom = '+443' and msgcontent = 'AB'"
    " and msgmodem is null",
    "select count(*) as v from tbaddrs where addrnam1 = 'Ann'",
    "select count(*) as v from tbnumbers where msgcode = 7 and incode = 3 and outcode = 500000000",
    "select count(*) as v from tbalertnum where rsp_time = 40000",
};
constexpr int kKeptCounts[] = {1, 2, 2, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// The checks of the people made from the levels' numbers, which only a database from before
// the people (schema 16) gains: in one of 16 the rows above are levels written the old way.
// Likewise the client entry made from the old list's address, which only a database from
// before the client entries (schema 17) gains: in a later one the row stays as it was written.
bool AppliesTo(size_t check, int version) {
    if (check >= 2 && check <= 4) return version < 16;
    if (check == 6) return version < 17;
    return true;
}

// What the engine's catalogue says of the tables, columns, indexes and functions, one line each.
QStringList Catalogue(DataStore& db) {
    const QStringList queries =
        db.IsServer()
            ? QStringList{QStringLiteral(
                              "select table_name || ' ' || column_name || ' ' || data_type || ' ' "
                              "||"
                              " coalesce(column_default, '-') || ' ' || is_nullable || ' ' ||"
                              " coalesce(collation_name, '-') || ' ' || is_identity as v"
                              " from information_schema.columns where table_schema = 'public'"
                              " order by table_name, ordinal_position"),
                          QStringLiteral("select indexdef as v from pg_indexes"
                                         " where schemaname = 'public' order by indexname"),
                          QStringLiteral(
                              "select p.proname || ' ' || md5(p.prosrc) as v from pg_proc p"
                              " join pg_namespace n on n.oid = p.pronamespace"
                              " where n.nspname = 'public' order by 1")}
            : QStringList{QStringLiteral(
                              "select m.name || ' ' || p.name || ' ' || p.type || ' ' ||"
                              " p.\"notnull\" || ' ' || coalesce(p.dflt_value, '-') || ' ' || p.pk"
                              " as v from sqlite_master m join pragma_table_info(m.name) p"
                              " where m.type = 'table' order by m.name, p.cid"),
                          QStringLiteral("select m.name || ' ' || i.name as v from sqlite_master m"
                                         " join pragma_index_info(m.name) i where m.type = 'index'"
                                         " order by m.name, i.seqno")};
    QStringList lines;
    for (const QString& query : queries) {
        auto r = db.OpenRecords(query);
        for (; !r->Eof(); r->MoveNext()) lines << r->Text(QStringLiteral("v"));
    }
    return lines;
}

int Scalar(DataStore& db, const QString& sql) {
    auto r = db.OpenRecords(sql);
    return !r->Eof() ? r->Field(QStringLiteral("v")).toInt() : -1;
}

// An empty database of the engine, made without this program's tables.
class EmptyDatabase {
  public:
    explicit EmptyDatabase(Backend backend) {
        if (backend == Backend::File) {
            // No file until Run makes one: opening with `create` makes it itself.
            m_options.path = m_dir.filePath(QStringLiteral("data.mdb"));
        } else if (const auto server = TestServer()) {
            m_scratch = std::make_unique<ScratchDatabase>(*server);
            m_options = m_scratch->Options();
        }
    }
    const StoreOptions& Options() const { return m_options; }

    // Runs statements as an earlier program did, outside this program's data layer. The
    // file's Now() is not needed: every row names its dates.
    void Run(const QStringList& statements) const {
        if (!m_scratch) {
            sqlite3* db = nullptr;
            sqlite3_open_v2(QFile::encodeName(m_options.path).constData(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            for (const QString& s : statements) {
                char* error = nullptr;
                EXPECT_EQ(sqlite3_exec(db, s.toUtf8().constData(), nullptr, nullptr, &error),
                          SQLITE_OK)
                    << s.toStdString() << ": " << (error ? error : "");
                sqlite3_free(error);
            }
            sqlite3_close(db);
            return;
        }
        const QByteArray address = m_options.path.toUtf8();
        const QByteArray password = m_options.password.toUtf8();
        const char* keys[] = {"dbname", "password", nullptr};
        const char* values[] = {address.constData(), password.constData(), nullptr};
        PGconn* conn = PQconnectdbParams(keys, values, 1);
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        for (const QString& s : statements) {
            PGresult* r = PQexec(conn, s.toUtf8().constData());
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK)
                << s.toStdString() << ": " << PQresultErrorMessage(r);
            PQclear(r);
        }
        PQfinish(conn);
    }

  private:
    QTemporaryDir m_dir;
    std::unique_ptr<ScratchDatabase> m_scratch;
    StoreOptions m_options;
};

class SchemaHistory : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::Server && !TestServer()) GTEST_SKIP() << kNoServer;
        SetEventLogCapture(true);
    }
    void TearDown() override { SetEventLogCapture(false); }

    static QStringList Upgraded() {
        return CapturedEvents(LogLevel::Info).filter(QStringLiteral("Database upgraded from"));
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, SchemaHistory, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

TEST_P(SchemaHistory, EveryEarlierDatabaseGainsWhatItLacksAndKeepsItsRows) {
    QStringList made;
    {
        EmptyDatabase fresh(GetParam());
        StoreOptions options = fresh.Options();
        options.create = true;
        auto db = DataStore::Open(options);
        EXPECT_EQ(db->SchemaVersion(), LatestSchemaVersion());
        made = Catalogue(*db);
    }
    EXPECT_TRUE(Upgraded().isEmpty());
    const std::vector<Earlier> earlier = EarlierSchemas(GetParam());
    ASSERT_GE(earlier.size(), 5u);
    for (const Earlier& schema : earlier) {
        SCOPED_TRACE(schema.name.toStdString());
        EmptyDatabase database(GetParam());
        database.Run(schema.statements);
        database.Run(QStringList(std::begin(kRows), std::end(kRows)));
        SetEventLogCapture(false);
        SetEventLogCapture(true);
        for (int open = 0; open < 2; ++open) {  // the second opening finds nothing to do
            auto db = DataStore::Open(database.Options());
            EXPECT_EQ(db->SchemaVersion(), LatestSchemaVersion());
            EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbschema")),
                      LatestSchemaVersion());
            for (size_t i = 0; i < std::size(kKept); ++i) {
                if (AppliesTo(i, schema.version)) {
                    EXPECT_EQ(Scalar(*db, QLatin1String(kKept[i])), kKeptCounts[i]) << kKept[i];
                }
            }
            EXPECT_EQ(Catalogue(*db), made);
        }
        EXPECT_EQ(Upgraded(), QStringList{QStringLiteral("Database upgraded from schema %1 to %2")
                                              .arg(schema.version)
                                              .arg(LatestSchemaVersion())});
    }
}

// The people an upgrade makes from named levels: one per number, named as a level named it;
// two numbers under one name (case aside) keep their number beside it.
TEST_P(SchemaHistory, EachNumberOfTheLevelsBecomesOnePersonWithANameOfItsOwn) {
    // The last database from before the people.
    const std::vector<Earlier> earlier = EarlierSchemas(GetParam());
    const auto beforePeople = std::find_if(earlier.rbegin(), earlier.rend(),
                                           [](const Earlier& e) { return e.version < 16; });
    ASSERT_NE(beforePeople, earlier.rend());
    EmptyDatabase database(GetParam());
    database.Run(beforePeople->statements);
    database.Run(
        {QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, usr_mobile, usr_name)"
                        " values ('OPS', 1, '+441', 'Ann'), ('OPS', 2, '+442', 'Bob'),"
                        " ('NET', 1, '+442', ''), ('NET', 2, '+443', 'ann'),"
                        " ('NET', 3, '', 'Nobody')")});
    auto db = DataStore::Open(database.Options());
    QStringList people;
    auto r = db->OpenRecords(
        QStringLiteral("select coalesce(p.per_name, '-') || '=' || c.cnt_value as v from tbperson p"
                       " join tbcontact c on c.per_id = p.per_id order by c.cnt_value"));
    for (; !r->Eof(); r->MoveNext()) people << r->Text(QStringLiteral("v"));
    EXPECT_EQ(people, QStringList({"Ann (+441)=+441", "Bob=+442", "ann (+443)=+443"}));
    // The level without a number keeps its row and names nobody; every row keeps its name.
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertusr"
                                         " where per_id is null and usr_name = 'Nobody'")),
              1);
    EXPECT_EQ(Scalar(*db, QStringLiteral("select count(*) as v from tbalertusr"
                                         " where usr_name = 'ann'")),
              1);
}

// Every person of an earlier database, made from a level's number or as that version made
// people, is reached as before: an SMS at once.
TEST_P(SchemaHistory, EveryEarlierPersonIsReachedBySmsAtOnce) {
    const std::vector<Earlier> earlier = EarlierSchemas(GetParam());
    const auto last =
        std::max_element(earlier.begin(), earlier.end(),
                         [](const Earlier& a, const Earlier& b) { return a.version < b.version; });
    const auto beforePeople = std::find_if(earlier.rbegin(), earlier.rend(),
                                           [](const Earlier& e) { return e.version < 16; });
    ASSERT_NE(last, earlier.end());
    ASSERT_NE(beforePeople, earlier.rend());
    const struct {
        const Earlier* schema;
        const char* rows;
    } cases[] = {
        {&*beforePeople,
         "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('OPS', 1, '+441')"},
        {&*last,
         "insert into tbperson (per_id, per_name) values (1, 'Ann');"
         "insert into tbcontact (per_id, cnt_pos, cnt_kind, cnt_value) values (1, 1, 'sms', "
         "'+441')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema->name.toStdString());
        EmptyDatabase database(GetParam());
        database.Run(c.schema->statements);
        database.Run(QString::fromLatin1(c.rows).split(QLatin1Char(';')));
        auto db = DataStore::Open(database.Options());
        Roster roster(*db);
        const std::vector<PersonEntry> people = roster.People();
        ASSERT_EQ(people.size(), 1u);
        EXPECT_EQ(people[0].rules, DefaultNotificationRules());
        EXPECT_EQ(NotificationRulesText(roster.NotificationRules(people[0].id)), "sms 0");
    }
}

TEST_P(SchemaHistory, ADatabaseOfANewerVersionIsRefusedUntouched) {
    EmptyDatabase database(GetParam());
    StoreOptions options = database.Options();
    options.create = true;
    DataStore::Open(options);
    // A later version added a step this one does not know, and dropped a table it had.
    const int newer = LatestSchemaVersion() + 1;
    database.Run({QStringLiteral("insert into tbschema (version, applied_at) values (%1, "
                                 "'2027-01-01 00:00:00')")
                      .arg(newer),
                  QStringLiteral("drop table tbtimeshift")});
    try {
        DataStore::Open(database.Options());
        FAIL() << "opened";
    } catch (const DataError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("%1 was made by a newer version (schema %2; this program knows "
                                 "up to %3)")
                      .arg(ShownStorePath(database.Options()))
                      .arg(newer)
                      .arg(LatestSchemaVersion()));
    }
    // Nothing was put back: the table the newer version dropped is still missing.
    database.Run({QStringLiteral("create table tbtimeshift (x integer)")});
}

TEST_P(SchemaHistory, AnEmptyDatabaseIsMadeOnlyWhenAskedTo) {
    EmptyDatabase empty(GetParam());
    empty.Run({});
    EXPECT_THROW(DataStore::Open(empty.Options()), DataError);
    EmptyDatabase database(GetParam());
    StoreOptions options = database.Options();
    options.create = true;
    EXPECT_EQ(DataStore::Open(options)->SchemaVersion(), LatestSchemaVersion());
}

TEST(Schema, BothEnginesComeFromOneListWithTheDialectFilledIn) {
    const struct {
        const char* neutral;
        const char* file;
        const char* server;
    } cases[] = {
        {"a {int}, b {ctext} default ({now}){rowid}", "a integer, b text default (Now())",
         "a bigint, b text collate \"C\" default (public.now()), rowid bigint generated always "
         "as identity"},
        {"no placeholder", "no placeholder", "no placeholder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SchemaSql(c.neutral, SchemaEngine::File), QLatin1String(c.file));
        EXPECT_EQ(SchemaSql(c.neutral, SchemaEngine::Server), QLatin1String(c.server));
    }
    // The steps are numbered 1, 2, 3, ... and the tables maintenance walks include the later
    // ones and the ledger.
    int expected = 1;
    for (const SchemaStep& step : SchemaSteps()) EXPECT_EQ(step.version, expected++);
    const QStringList tables = SchemaTables();
    for (const char* table :
         {"tbschema", "tbnumbers", "tbsent", "tbservers", "tblead", "tbtimeshift"})
        EXPECT_TRUE(tables.contains(QLatin1String(table))) << table;
    EXPECT_FALSE(tables.contains(QStringLiteral("tbintemp_new")));
}

}  // namespace
}  // namespace kestrins::test
