// kestrins-admin run as the real program on both engines: the commands an operator types on a
// server without a display, refusals that name the field and change nothing, and the
// configuration as one JSON document that goes out and comes back unchanged.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "child_process.h"
#include "datastore.h"
#include "pg_test_db.h"
#include "roster.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

class AdminTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (m_home.skipped) GTEST_SKIP() << kNoServer;
    }
    static ProgramRun Admin(const TempHome& home, const QStringList& args,
                            const QByteArray& input = {}) {
        home.WriteFile(QStringLiteral("kestrins.ini"), home.StoreIni());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRINS_HOME"), home.Path());
        return RunProgram(QStringLiteral(ADMIN_BIN), args, env, 30000, input);
    }
    ProgramRun Admin(const QStringList& args, const QByteArray& input = {}) {
        return Admin(*m_home.home, args, input);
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
};

INSTANTIATE_TEST_SUITE_P(Engines, AdminTest, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

const std::vector<QStringList> kSetUp = {
    {"group", "add", "OPS", "--description", "Operations", "--response-time", "5", "--confirm"},
    {"group", "add", "NET"},
    {"person", "add", "Ann", "+447700900001", "+447700900011"},
    {"level", "set", "OPS", "1", "ann"},
    {"level", "set", "OPS", "2", "+447700900002"},
    {"level", "set", "NET", "1", "#1"},
    {"client", "add", "10.0.0.7"},
    {"response-time", "15"},
};

TEST_P(AdminTest, TheCommandsSetUpGroupsLevelsPeopleAndClients) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    const ProgramRun show = Admin({"group", "show", "ops"});
    EXPECT_EQ(show.exitCode, 0);
    EXPECT_TRUE(show.out.contains("level 1\t#1\tAnn\t+447700900001")) << show.out.toStdString();
    EXPECT_TRUE(show.out.contains("level 2\t#2\t-\t+447700900002")) << show.out.toStdString();
    EXPECT_TRUE(show.out.contains("5 minutes"));

    const QJsonArray people =
        QJsonDocument::fromJson(Admin({"person", "list", "--json"}).out.toUtf8()).array();
    ASSERT_EQ(people.size(), 2);
    EXPECT_EQ(people[0].toObject()["levels"].toArray(), QJsonArray({"NET/1", "OPS/1"}));
    EXPECT_EQ(Admin({"response-time"}).out.trimmed(), "15 minutes");

    // Removing level 1 moves Bob's level down with him; Ann is still Ann at NET.
    Set({{"level", "remove", "OPS", "1"}, {"person", "rename", "#2", "Bob"}});
    const QJsonObject ops =
        QJsonDocument::fromJson(Admin({"group", "show", "OPS", "--json"}).out.toUtf8()).object();
    ASSERT_EQ(ops["levels"].toArray().size(), 1);
    EXPECT_EQ(ops["levels"].toArray()[0].toObject()["name"], "Bob");
    EXPECT_EQ(ops["levels"].toArray()[0].toObject()["level"], 1);
}

TEST_P(AdminTest, BadInputIsOneLineNamingTheFieldAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    const QString before = Export();
    const Refusal cases[] = {
        {{"level", "set", "NOPE", "1", "Ann"}, 65, "group \"NOPE\": no such group"},
        {{"level", "set", "OPS", "100", "Ann"}, 65, "level \"100\": is not from 1 to 99"},
        {{"level", "set", "OPS", "x", "Ann"}, 65, "level \"x\": is not a whole number"},
        {{"level", "set", "OPS", "1", "+44 77a"}, 65, "number \"+44 77a\": is not a phone number"},
        {{"level", "set", "OPS", "1", "Zed"}, 65, "person \"Zed\": no such person"},
        {{"person", "add", "ANN", "+447700900009"}, 65, "name \"ANN\": is another person's name"},
        {{"person", "add", "Cat", "555-CAT"}, 65, "number \"555-CAT\": is not a phone number"},
        {{"person", "remove", "Ann"}, 65, "person \"#1\": is paged at NET/1, OPS/1"},
        {{"client", "add", "10.0.0.256"}, 65, "client \"10.0.0.256\": "},
        {{"client", "add", "10.0.0.7"}, 65, "client \"10.0.0.7\": is listed already"},
        {{"response-time", "0"}, 65, "response time \"0\": is not from 1 to 999"},
        {{"group", "add", "ops"}, 65, "group \"ops\": exists already"},
        {{"import", "-"}, 65, "document \"line 1\": is not JSON"},
        {{"group", "frobnicate"}, 64, "group: list, show GROUP"},
        {{"launch"}, 64, "unknown command \"launch\""},
        {{"group", "list", "--colour"}, 64, "unknown option \"--colour\""},
    };
    ExpectRefusals(cases, "{not json");
    EXPECT_EQ(Export(), before);
}

TEST_P(AdminTest, AnExportComesBackUnchangedAndAnImportIsOneTransaction) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    const QString exported = Export();
    const ProgramRun same = Admin({"import", "--dry-run", "-"}, exported.toUtf8());
    EXPECT_EQ(same.exitCode, 0) << same.err.toStdString();
    EXPECT_EQ(same.out.trimmed(), "no change");

    // Into a fresh database: the same export.
    ASSERT_NO_FATAL_FAILURE(ExpectSameExportElsewhere(exported));

    // A changed document: what would change is said, nothing changes with --dry-run, and the
    // import makes the export the document's; a second import changes nothing.
    QJsonObject doc = QJsonDocument::fromJson(exported.toUtf8()).object();
    doc["responseTime"] = 20;
    QJsonArray groups = doc["groups"].toArray();
    groups.removeAt(0);  // NET goes
    doc["groups"] = groups;
    doc["clients"] = QJsonArray({"10.0.0.8"});
    QJsonArray people = doc["people"].toArray();
    QJsonObject cat{
        {"id", 7},
        {"name", "Cat"},
        {"contacts", QJsonArray({QJsonObject{{"kind", "sms"}, {"value", "+447700900007"}}})}};
    people.append(cat);
    doc["people"] = people;
    const QByteArray wanted = QJsonDocument(doc).toJson();
    const ProgramRun dry = Admin({"import", "--dry-run", "-"}, wanted);
    EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_EQ(dry.out.split('\n', Qt::SkipEmptyParts),
              QStringList({"~ response time 15 -> 20 minutes", "+ person #7 Cat: sms +447700900007",
                           "- group NET", "+ client 10.0.0.8", "- client 10.0.0.7"}));
    EXPECT_EQ(Export(), exported);
    ASSERT_EQ(Admin({"import", "-"}, wanted).exitCode, 0);
    const QJsonObject after = QJsonDocument::fromJson(Export().toUtf8()).object();
    EXPECT_EQ(after, QJsonDocument::fromJson(wanted).object());
    EXPECT_EQ(Admin({"import", "-"}, wanted).out.trimmed(), "no change");

    // A document with one bad level is refused whole.
    QJsonObject bad = doc;
    QJsonArray badGroups = bad["groups"].toArray();
    QJsonObject ops = badGroups[0].toObject();
    ops["levels"] = QJsonArray({QJsonObject{{"level", 1}, {"person", 99}}});
    badGroups[0] = ops;
    bad["groups"] = badGroups;
    bad["responseTime"] = 30;
    const ProgramRun refused = Admin({"import", "-"}, QJsonDocument(bad).toJson());
    EXPECT_EQ(refused.exitCode, 65);
    EXPECT_TRUE(refused.err.contains("groups[0].levels[0].person \"99\""))
        << refused.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(Export().toUtf8()).object(), after);
}

}  // namespace
}  // namespace kestrins::test

namespace kestrins::test {
namespace {

// The stored entry of `address` on the test's database.
std::optional<ClientEntry> StoredClient(const TempHome& home, const QString& address) {
    auto db = home.Open();
    Roster roster(*db);
    for (const ClientEntry& e : roster.Clients())
        if (e.address == address) return e;
    return std::nullopt;
}

TEST_P(AdminTest, ClientEntriesTakeBlocksNamesTokensGroupsAndLimits) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    // A token is printed alone on the last line, after the line that says how it is used, and
    // only its hash is stored.
    const ProgramRun add = Admin({"client", "add", "fd00:1:0::/64", "--name", "web", "--token",
                                  "--groups", "ops,Net", "--max-alerts-per-minute", "30"});
    ASSERT_EQ(add.exitCode, 0) << add.err.toStdString();
    const QStringList lines = add.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << add.out.toStdString();
    EXPECT_EQ(lines[0], "client fd00:1::/64 added");
    EXPECT_TRUE(lines[1].contains("<Token>") && lines[1].contains("only this once"))
        << lines[1].toStdString();
    const QString token = lines[2];
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch());
    std::optional<ClientEntry> stored = StoredClient(*m_home.home, "fd00:1::/64");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "web");
    EXPECT_EQ(stored->tokenHash, Roster::HashToken(token));
    EXPECT_FALSE(Export().contains(token));
    EXPECT_EQ(stored->groups, QStringList({"OPS", "NET"}));
    EXPECT_EQ(stored->maxAlertsPerMinute, 30);

    // The list says whether a token is set, never the hash.
    const ProgramRun list = Admin({"client", "list", "--json"});
    EXPECT_FALSE(list.out.contains(stored->tokenHash));
    const QJsonArray entries = QJsonDocument::fromJson(list.out.toUtf8()).array();
    ASSERT_EQ(entries.size(), 2) << list.out.toStdString();
    EXPECT_EQ(entries[0].toObject(), QJsonObject({{"address", "10.0.0.7"},
                                                  {"name", QJsonValue()},
                                                  {"token", false},
                                                  {"groups", QJsonArray()},
                                                  {"maxAlertsPerMinute", 0}}));
    EXPECT_EQ(entries[1].toObject(), QJsonObject({{"address", "fd00:1::/64"},
                                                  {"name", "web"},
                                                  {"token", true},
                                                  {"groups", QJsonArray({"OPS", "NET"})},
                                                  {"maxAlertsPerMinute", 30}}));
    EXPECT_EQ(Admin({"client", "list"}).out.split('\n', Qt::SkipEmptyParts).last(),
              "fd00:1::/64\tweb\ttoken set\tgroups OPS,NET\t30 a minute");

    // A new token replaces the old one; --none removes it; set changes the other fields.
    const ProgramRun renewed = Admin({"client", "token", "FD00:1::/64"});
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err.toStdString();
    const QString second = renewed.out.split('\n', Qt::SkipEmptyParts).last();
    EXPECT_NE(second, token);
    EXPECT_EQ(StoredClient(*m_home.home, "fd00:1::/64")->tokenHash, Roster::HashToken(second));
    Set({{"client", "token", "fd00:1::/64", "--none"},
         {"client", "set", "fd00:1::/64", "--groups", "", "--max-alerts-per-minute", "0", "--name",
          "front"}});
    stored = StoredClient(*m_home.home, "fd00:1::/64");
    EXPECT_EQ(*stored, (ClientEntry{stored->id, "fd00:1::/64", "front", {}, {}, 0}));

    Set({{"client", "remove", "fd00:1::/64"}});
    EXPECT_FALSE(StoredClient(*m_home.home, "fd00:1::/64"));
}

TEST_P(AdminTest, ClientRefusalsNameTheReasonAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    Set({{"client", "add", "10.1.0.0/16", "--name", "lab"}});
    const QString before = Export();
    const Refusal cases[] = {
        {{"client", "add", "0.0.0.0"}, 65, "client \"0.0.0.0\": "},
        {{"client", "add", "::"}, 65, "client \"::\": "},
        {{"client", "add", "0.0.0.0/8"}, 65, "client \"0.0.0.0/8\": "},
        {{"client", "add", "10.1.2.0/16"}, 65, "client \"10.1.2.0/16\": "},
        {{"client", "add", "10.0.0.8", "--groups", "OPS,NOPE"},
         65,
         "group \"NOPE\": no such group"},
        {{"client", "add", "10.0.0.8", "--name", "LAB"}, 65, "client name \"LAB\": "},
        {{"client", "add", "10.0.0.8", "--max-alerts-per-minute", "x"},
         65,
         "alerts per minute \"x\": is not a whole number"},
        {{"client", "add", "10.0.0.8", "--max-alerts-per-minute", "-1"},
         65,
         "alerts per minute \"-1\": "},
        {{"client", "add", "10.1.0.0/16"}, 65, "client \"10.1.0.0/16\": is listed already"},
        {{"client", "remove", "10.0.0.9"}, 65, "client \"10.0.0.9\": is not listed"},
        {{"client", "token", "fd00::1"}, 65, "client \"fd00::1\": is not listed"},
        {{"client", "frobnicate"}, 64, "client: list, add ADDRESS"},
    };
    ExpectRefusals(cases);
    // The reason for the unspecified address is given, not just a refusal.
    EXPECT_TRUE(Admin({"client", "add", "::"}).err.contains("any"));
    EXPECT_EQ(Export(), before);
}

TEST_P(AdminTest, ClientEntriesGoOutAndComeBackInBothForms) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    const QString token =
        Admin({"client", "add", "fd00:1::/64", "--name", "web", "--token", "--groups", "OPS"})
            .out.split('\n', Qt::SkipEmptyParts)
            .last();
    const QString exported = Export();
    const QJsonArray clients =
        QJsonDocument::fromJson(exported.toUtf8()).object()["clients"].toArray();
    EXPECT_EQ(clients, QJsonArray({"10.0.0.7", QJsonObject{{"address", "fd00:1::/64"},
                                                           {"name", "web"},
                                                           {"tokenHash", Roster::HashToken(token)},
                                                           {"groups", QJsonArray({"OPS"})}}}));
    EXPECT_EQ(Admin({"import", "-"}, exported.toUtf8()).out.trimmed(), "no change");

    // Into a fresh database, and back out the same.
    ASSERT_NO_FATAL_FAILURE(ExpectSameExportElsewhere(exported));

    // Changes of each field are said, and applied; a plain address string still reads, and a
    // name moves from one entry to another.
    QJsonObject doc = QJsonDocument::fromJson(exported.toUtf8()).object();
    doc["clients"] = QJsonArray(
        {QJsonObject{{"address", "10.0.0.7"}, {"name", "web"}, {"maxAlertsPerMinute", 5}},
         QJsonObject{{"address", "FD00:1::/64"}, {"groups", QJsonArray({"net", "ops"})}},
         "192.168.1.0/24"});
    const QByteArray wanted = QJsonDocument(doc).toJson();
    const ProgramRun dry = Admin({"import", "--dry-run", "-"}, wanted);
    EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_EQ(dry.out.split('\n', Qt::SkipEmptyParts),
              QStringList({"~ client 10.0.0.7: name \"\" -> \"web\", alerts a minute none -> 5",
                           "+ client 192.168.1.0/24",
                           "~ client fd00:1::/64: name \"web\" -> \"\", token set -> none, "
                           "groups OPS -> NET, OPS"}));
    EXPECT_EQ(Export(), exported);
    ASSERT_EQ(Admin({"import", "-"}, wanted).exitCode, 0);
    EXPECT_EQ(
        *StoredClient(*m_home.home, "10.0.0.7"),
        (ClientEntry{StoredClient(*m_home.home, "10.0.0.7")->id, "10.0.0.7", "web", {}, {}, 5}));
    EXPECT_EQ(StoredClient(*m_home.home, "fd00:1::/64")->groups, QStringList({"NET", "OPS"}));
    EXPECT_EQ(Admin({"import", "-"}, wanted).out.trimmed(), "no change");

    // An old list's 0.0.0.0, which the server ignores, is listed with the reason, left out of
    // an export with a warning, and removed by importing that export.
    {
        auto db = m_home.home->Open();
        db->ExecuteSql(QStringLiteral("insert into tbipallowed values (0, 0, 0, 0)"));
    }
    EXPECT_TRUE(Admin({"client", "list"})
                    .out.contains("0.0.0.0\t-\ttoken none\tgroups all\tno "
                                  "limit\tignored: would admit any host"));
    const ProgramRun withAny = Admin({"export"});
    EXPECT_TRUE(withAny.err.contains("client \"0.0.0.0\" left out: would admit any host"))
        << withAny.err.toStdString();
    EXPECT_FALSE(withAny.out.contains("0.0.0.0"));
    EXPECT_EQ(Admin({"import", "-"}, withAny.out.toUtf8()).out.split('\n', Qt::SkipEmptyParts)[0],
              "- client 0.0.0.0");
    EXPECT_TRUE(Admin({"export"}).err.isEmpty());

    // Entries that cannot be stored are refused whole, naming the entry and the field.
    const struct {
        QJsonValue entry;
        const char* field;
    } bad[] = {
        {"0.0.0.0", "clients[0] \"0.0.0.0\""},
        {QJsonObject{{"address", "::"}}, "clients[0].address \"::\""},
        {QJsonObject{{"address", "10.0.0.9"}, {"groups", QJsonArray({"NOPE"})}},
         "clients[0].groups[0] \"NOPE\""},
        {QJsonObject{{"address", "10.0.0.9"}, {"tokenHash", "abc"}}, "clients[0].tokenHash"},
        {QJsonObject{{"address", "10.0.0.9"}, {"maxAlertsPerMinute", -1}},
         "clients[0].maxAlertsPerMinute"},
        {QJsonObject{{"address", "10.0.0.9"}, {"token", "x"}}, "clients[0].token"},
        {42, "clients[0] \"42\""},
    };
    const QString now = Export();
    for (const auto& b : bad) {
        SCOPED_TRACE(b.field);
        QJsonObject refused = doc;
        refused["clients"] = QJsonArray({b.entry});
        const ProgramRun run = Admin({"import", "-"}, QJsonDocument(refused).toJson());
        EXPECT_EQ(run.exitCode, 65);
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("kestrins-admin: ") + b.field))
            << run.err.toStdString();
    }
    EXPECT_EQ(Export(), now);
}

}  // namespace
}  // namespace kestrins::test
