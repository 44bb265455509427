// kestrins-admin run as the real program on both engines: the commands an operator types on a
// server without a display, refusals that name the field and change nothing, and the
// configuration as one JSON document that goes out and comes back unchanged.
#include <gtest/gtest.h>

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "admin_fixture.h"
#include "clock.h"
#include "datastore.h"
#include "roster.h"

namespace kestrins::test {
namespace {

// This one instantiation serves the AdminTest tests in all the namespace blocks of the file. A
// second one under the same prefix would clash, so new tests need only TEST_P.
INSTANTIATE_TEST_SUITE_P(Engines, AdminTest, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

// The order matters: Ann must exist before a level can name her or refer to her as #1, while a
// bare phone number needs no person beforehand and makes the nameless person #2. OPS has its own
// response time of 5 minutes, so it can be told from the general 15 set last.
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
    // Level 2 was given as a number alone. The person made for it gets the next id, 2, and "-"
    // stands where the name would be.
    EXPECT_TRUE(show.out.contains("level 2\t#2\t-\t+447700900002")) << show.out.toStdString();
    EXPECT_TRUE(show.out.contains("5 minutes"));

    const QJsonArray people =
        QJsonDocument::fromJson(Admin({"person", "list", "--json"}).out.toUtf8()).array();
    ASSERT_EQ(people.size(), 2);
    // The levels are listed by group name, NET before OPS, although Ann was put on the OPS level
    // first.
    EXPECT_EQ(people[0].toObject()["levels"].toArray(), QJsonArray({"NET/1", "OPS/1"}));
    EXPECT_EQ(Admin({"response-time"}).out.trimmed(), "15 minutes");

    // Removing level 1 moves Bob's level down with him; Ann is still Ann at NET.
    Set({{"level", "remove", "OPS", "1"}, {"person", "rename", "#2", "Bob"}});
    const QJsonObject ops =
        QJsonDocument::fromJson(Admin({"group", "show", "OPS", "--json"}).out.toUtf8()).object();
    // Removing a level closes the gap, so the former level 2 is now level 1 and the group is left
    // with a single level. The rename went by id, the only handle on a person without a name.
    ASSERT_EQ(ops["levels"].toArray().size(), 1);
    EXPECT_EQ(ops["levels"].toArray()[0].toObject()["name"], "Bob");
    EXPECT_EQ(ops["levels"].toArray()[0].toObject()["level"], 1);
}

TEST_P(AdminTest, BadInputIsOneLineNamingTheFieldAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    const QString before = Export();
    // Several rows depend on kSetUp: "ANN" clashes with Ann without regard to case, "ops" with
    // OPS, and Ann cannot be removed while she is paged at two levels. "+44 77a" is refused as a
    // number but "Zed" as a person, so the error has to follow how the argument was understood.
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
    // The second argument is the input given to the commands. It is meant for the "import -" row,
    // whose error must give the line of the broken text.
    ExpectRefusals(cases, "{not json");
    EXPECT_EQ(Export(), before);
}

// The document goes through four stages on one database: imported unchanged, changed with
// --dry-run, changed for real, and broken. Later stages use the state the earlier ones left, so
// they cannot be reordered.
TEST_P(AdminTest, AnExportComesBackUnchangedAndAnImportIsOneTransaction) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    const QString exported = Export();
    const ProgramRun same = Admin({"import", "--dry-run", "-"}, exported.toUtf8());
    EXPECT_EQ(same.exitCode, 0) << same.err.toStdString();
    // An unchanged document is not an error: the program says so and still ends with 0, so a
    // script may import the same file again and again.
    EXPECT_EQ(same.out.trimmed(), "no change");

    // Into a fresh database: the same export.
    ASSERT_NO_FATAL_FAILURE(ExpectSameExportElsewhere(exported));

    // A changed document: what would change is said, nothing changes with --dry-run, and the
    // import makes the export the document's; a second import changes nothing.
    QJsonObject doc = QJsonDocument::fromJson(exported.toUtf8()).object();
    // The edits cover a changed value, a removed group, a swapped client and an added person, so
    // that each gives its own line in the dry run below.
    doc["responseTime"] = 20;
    QJsonArray groups = doc["groups"].toArray();
    groups.removeAt(0);  // NET goes
    doc["groups"] = groups;
    doc["clients"] = QJsonArray({"10.0.0.8"});
    QJsonArray people = doc["people"].toArray();
    // Id 7 leaves a gap after 1 and 2. The import has to keep the id the document gives and not
    // hand out the next free one, or the comparison with the export below would fail.
    QJsonObject cat{
        {"id", 7},
        {"name", "Cat"},
        {"contacts", QJsonArray({QJsonObject{{"kind", "sms"}, {"value", "+447700900007"}}})}};
    people.append(cat);
    doc["people"] = people;
    const QByteArray wanted = QJsonDocument(doc).toJson();
    const ProgramRun dry = Admin({"import", "--dry-run", "-"}, wanted);
    EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    // The list is compared in full, so it also fixes the order of the sections: response time,
    // people, groups, clients. It must not hold lines about levels of NET, which go with their
    // group.
    EXPECT_EQ(dry.out.split('\n', Qt::SkipEmptyParts),
              QStringList({"~ response time 15 -> 20 minutes", "+ person #7 Cat: sms +447700900007",
                           "- group NET", "+ client 10.0.0.8", "- client 10.0.0.7"}));
    EXPECT_EQ(Export(), exported);
    ASSERT_EQ(Admin({"import", "-"}, wanted).exitCode, 0);
    const QJsonObject after = QJsonDocument::fromJson(Export().toUtf8()).object();
    // Both sides are parsed first, because the document made here and the one export writes may
    // differ in layout while meaning the same.
    EXPECT_EQ(after, QJsonDocument::fromJson(wanted).object());
    EXPECT_EQ(Admin({"import", "-"}, wanted).out.trimmed(), "no change");

    // A document with one bad level is refused whole.
    QJsonObject bad = doc;
    // NET was removed from this document, so index 0 is now OPS. The level points at person 99,
    // whom the people list does not have.
    QJsonArray badGroups = bad["groups"].toArray();
    QJsonObject ops = badGroups[0].toObject();
    ops["levels"] = QJsonArray({QJsonObject{{"level", 1}, {"person", 99}}});
    badGroups[0] = ops;
    bad["groups"] = badGroups;
    // This change would be valid by itself. It is there so that an import which wrote the good
    // parts before it met the bad level would show up as 30 minutes in the export.
    bad["responseTime"] = 30;
    const ProgramRun refused = Admin({"import", "-"}, QJsonDocument(bad).toJson());
    EXPECT_EQ(refused.exitCode, 65);
    EXPECT_TRUE(refused.err.contains("groups[0].levels[0].person \"99\""))
        << refused.err.toStdString();
    // The state is compared with the one after the last good import, not with the first export.
    EXPECT_EQ(QJsonDocument::fromJson(Export().toUtf8()).object(), after);
}

// Contact points are added before the rules, as a rule is refused when the person has no contact
// point of its kind. The typed rules have stray blanks and capitals on purpose, to show that the
// stored form is a tidy one.
TEST_P(AdminTest, APersonIsReachedByTheKindsAndRulesTheCommandsSet) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    Set({{"person", "contact", "add", "Ann", "call", "+447700900001"},
         {"person", "contact", "add", "Ann", "EMAIL", "ann@example.org"},
         {"person", "rules", "Ann", " sms 0,CALL 2 , email 0, call 10"}});
    // The rules keep the order in which they were typed and are not sorted by minutes: "call 2"
    // stays before "email 0". A kind may appear twice, here call after 2 and after 10 minutes.
    EXPECT_EQ(Admin({"person", "rules", "ann"}).out, "sms 0, call 2, email 0, call 10\n");
    const ProgramRun show = Admin({"person", "show", "#1"});
    // Contact points are listed in the order they were added. The same number stands under both
    // sms and call, which is no duplicate, since the kind is part of the contact point.
    EXPECT_EQ(
        show.out.split('\n', Qt::SkipEmptyParts),
        QStringList({"person #1 Ann", "contact\tsms\t+447700900001", "contact\tsms\t+447700900011",
                     "contact\tcall\t+447700900001", "contact\temail\tann@example.org",
                     "rules\tsms 0, call 2, email 0, call 10", "levels\tNET/1 OPS/1"}));
    // Only the start of the output is compared, as the line of person #2 follows.
    EXPECT_TRUE(Admin({"person", "list"})
                    .out.startsWith("#1\tAnn\tsms +447700900001, sms +447700900011, call "
                                    "+447700900001, email ann@example.org\tsms 0, call 2, "
                                    "email 0, call 10\tNET/1 OPS/1\n"));
    const QJsonArray people =
        QJsonDocument::fromJson(Admin({"person", "list", "--json"}).out.toUtf8()).array();
    ASSERT_EQ(people.size(), 2);
    EXPECT_EQ(people[0].toObject()["rules"], "sms 0, call 2, email 0, call 10");
    // Index 3 is the email address: the two numbers from kSetUp come first, then the number to
    // call, then the address.
    EXPECT_EQ(people[0].toObject()["contacts"].toArray()[3],
              (QJsonObject{{"kind", "email"}, {"value", "ann@example.org"}}));
    // Person #2 was made by a level command and never given rules, so the rule shown is the
    // default: an SMS at once.
    EXPECT_EQ(people[1].toObject()["rules"], "sms 0");
    // The show and list commands must describe a person with the same object, so a field added to
    // one has to be added to the other.
    EXPECT_EQ(
        QJsonDocument::fromJson(Admin({"person", "show", "Ann", "--json"}).out.toUtf8()).object(),
        people[0].toObject());

    const QString before = Export();
    // The limits are tried just outside: 1441 minutes where 1440, a full day, is the most. The
    // email address cannot be removed because it is Ann's last one and the rule "email 0" needs
    // it, which is the same condition as adding an email rule for #2, who has no address.
    const Refusal cases[] = {
        {{"person", "rules", "Ann", ""}, 65, "rules \"\": cannot be empty"},
        {{"person", "rules", "Ann", "sms 0, pager 1"},
         65,
         "rule \"pager 1\": \"pager\" is not one of: sms, call, email"},
        {{"person", "rules", "Ann", "call 1441"},
         65,
         "rule \"call 1441\": the minutes are not a whole number from 0 to 1440"},
        {{"person", "rules", "#2", "sms 0, email 1"},
         65,
         "rule \"email 1\": the person has no email contact point; add one first"},
        {{"person", "rules", "Zed", "sms 0"}, 65, "person \"Zed\": no such person"},
        {{"person", "contact", "remove", "Ann", "email", "ann@example.org"},
         65,
         "contact \"ann@example.org\": is the person's last email contact point, which the rule "
         "email 0 uses"},
        {{"person", "contact", "add", "Ann", "email", "ann@example"},
         65,
         "e-mail address \"ann@example\": is not of the form name@example.org"},
        {{"person", "contact", "add", "Ann", "call", "+44 CALL"},
         65,
         "number \"+44 CALL\": is not a phone number"},
        {{"person", "contact", "add", "Ann", "fax", "+447700900001"},
         65,
         "contact kind \"fax\": is not one of: sms, call, email"},
        {{"person", "rules"}, 64, "person: list, show PERSON"},
        {{"person", "show"}, 64, "person: list, show PERSON"},
    };
    ExpectRefusals(cases);
    EXPECT_EQ(Export(), before);

    // Of two numbers to call, either may go while the other keeps the rule.
    Set({{"person", "contact", "add", "#1", "call", "+447700900011"},
         {"person", "contact", "remove", "#1", "call", "+447700900001"}});
    // Ann had one number to call, so the second was added before the first was removed. In the
    // other order the removal would have been refused, as the rules still name call.
    EXPECT_TRUE(Admin({"person", "show", "Ann"}).out.contains("contact\tcall\t+447700900011\n"));
}

// Two things are checked: the full form of contacts and rules makes the round trip, and shorter
// forms are read with the defaults filled in, sms for a missing kind and "sms 0" for missing
// rules.
TEST_P(AdminTest, KindsAndRulesGoOutAndComeBackAndAnEarlierDocumentMeansSmsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    Set({{"person", "contact", "add", "Ann", "call", "+447700900001"},
         {"person", "contact", "add", "Ann", "email", "ann@example.org"},
         {"person", "rules", "Ann", "sms 0, call 2, email 0"}});
    const QString exported = Export();
    const QJsonArray people = QJsonDocument::fromJson(exported.toUtf8())["people"].toArray();
    ASSERT_EQ(people.size(), 2);
    EXPECT_EQ(people[0].toObject()["rules"], "sms 0, call 2, email 0");
    // Two numbers for SMS from kSetUp, one number to call and one email address make four.
    EXPECT_EQ(people[0].toObject()["contacts"].toArray().size(), 4);
    // A person reached as every person of an earlier version is written as it wrote them.
    EXPECT_FALSE(people[1].toObject().contains("rules"));
    ASSERT_NO_FATAL_FAILURE(ExpectSameExportElsewhere(exported));

    // A document as an earlier version wrote it, or as one may write it by hand: contact
    // points that are numbers alone, no rules. Ann is reached by SMS at once again.
    QJsonObject doc = QJsonDocument::fromJson(exported.toUtf8()).object();
    QJsonObject ann = people[0].toObject();
    // Both short forms are used, a bare string and an object without a kind. Each must be read as
    // an SMS number, which leaves Ann with her first two contact points only.
    ann["contacts"] = QJsonArray({"+447700900001", QJsonObject{{"value", "+447700900011"}}});
    // Missing rules do not mean "leave the stored ones". They mean the default, so the import has
    // to say that Ann's rules go back to "sms 0".
    ann.remove("rules");
    // Cat has no SMS number, so the default rule could not reach her and the document has to give
    // rules that use the kinds she has.
    QJsonObject cat{
        {"id", 7},
        {"name", "Cat"},
        {"contacts", QJsonArray({QJsonObject{{"kind", "email"}, {"value", "cat@example.org"}},
                                 QJsonObject{{"kind", "call"}, {"value", "+447"}}})},
        {"rules", "email 0, call 5"}};
    doc["people"] = QJsonArray({ann, people[1], cat});
    const QByteArray wanted = QJsonDocument(doc).toJson();
    const ProgramRun in = Admin({"import", "-"}, wanted);
    ASSERT_EQ(in.exitCode, 0) << in.err.toStdString();
    // Contacts and rules of one person are two separate changes, and with the new person they make
    // the three counted in the last line. The count is written by a real import; the dry runs in
    // this file end without it.
    EXPECT_EQ(in.out.split('\n', Qt::SkipEmptyParts),
              QStringList({"~ person #1: contacts sms +447700900001, sms +447700900011, call "
                           "+447700900001, email ann@example.org -> sms +447700900001, sms "
                           "+447700900011",
                           "~ person #1: rules sms 0, call 2, email 0 -> sms 0",
                           "+ person #7 Cat: email cat@example.org, call +447; rules email 0, "
                           "call 5",
                           "3 changes applied"}));
    EXPECT_EQ(Admin({"person", "rules", "Ann"}).out, "sms 0\n");
    EXPECT_EQ(Admin({"person", "rules", "#7"}).out, "email 0, call 5\n");
    // The document still holds the short forms, while the database holds the full ones. No change
    // is found because the two are compared by meaning, after the defaults are filled in.
    EXPECT_EQ(Admin({"import", "-"}, wanted).out.trimmed(), "no change");

    // Rules that name a kind the person has not, or that do not read, refuse the document.
    const struct {
        // A general JSON value and not a string, so that the table can also hold rules of the
        // wrong type, such as the array in the last row.
        QJsonValue rules;
        const char* line;
    } bad[] = {
        {"sms 0", "people[2].rules \"sms 0\": names sms, and the person has no sms contact"},
        {"email 0,", "people[2].rules \"email 0,\": has an empty rule"},
        {"", "people[2].rules \"\": cannot be empty"},
        {QJsonArray({"email 0"}), "people[2].rules"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        // Cat is the third person of the list, which is why the expected paths say people[2]. Only
        // her rules change from row to row; Ann and #2 stay as in the document that was accepted.
        cat["rules"] = c.rules;
        doc["people"] = QJsonArray({ann, people[1], cat});
        ExpectImportRefused(doc, c.line);
    }
    // The accepted document serves as the measure here: if one of the refused imports had left
    // something behind, importing it again would find a change.
    EXPECT_EQ(Admin({"import", "-"}, wanted).out.trimmed(), "no change");
}

}  // namespace
}  // namespace kestrins::test

namespace kestrins::test {
namespace {

// The stored entry of `address` on the test's database.
std::optional<ClientEntry> StoredClient(const TempHome& home, const QString& address) {
    // Reads the database directly and not through the program, so a test can see what the commands
    // do not print, such as the token's hash. The roster refers to the database, which therefore
    // has to be declared first and go last.
    auto db = home.Open();
    Roster roster(*db);
    // The address is compared as plain text, so callers must give the stored spelling:
    // "fd00:1::/64" is found, "FD00:1::/64" is not, although the commands accept both.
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
    // Dropping the empty parts removes the piece after the final line break, so that last() and
    // the count of three refer to printed lines.
    const QStringList lines = add.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << add.out.toStdString();
    // The address was typed as fd00:1:0::/64 and comes back in its shortest form. That form is the
    // one stored and used in the lookups below.
    EXPECT_EQ(lines[0], "client fd00:1::/64 added");
    EXPECT_TRUE(lines[1].contains("<Token>") && lines[1].contains("only this once"))
        << lines[1].toStdString();
    const QString token = lines[2];
    // A token is 32 hexadecimal digits, which is 128 bits. The anchors make sure that nothing else
    // stands on the line, so a script can take the last line as it is.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch());
    std::optional<ClientEntry> stored = StoredClient(*m_home.home, "fd00:1::/64");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "web");
    // Only the hash can be compared with the database. The token itself must not turn up in an
    // export either, which the next check covers.
    EXPECT_EQ(stored->tokenHash, Roster::HashToken(token));
    EXPECT_FALSE(Export().contains(token));
    // The groups were typed as "ops,Net" and are stored under their own spelling, in the order
    // typed.
    EXPECT_EQ(stored->groups, QStringList({"OPS", "NET"}));
    EXPECT_EQ(stored->maxAlertsPerMinute, 30);

    // The list says whether a token is set, never the hash.
    const ProgramRun list = Admin({"client", "list", "--json"});
    EXPECT_FALSE(list.out.contains(stored->tokenHash));
    const QJsonArray entries = QJsonDocument::fromJson(list.out.toUtf8()).array();
    ASSERT_EQ(entries.size(), 2) << list.out.toStdString();
    // An entry with nothing but an address shows the values for "not set": a null name, no token,
    // an empty group list and a limit of 0, which stands for no limit.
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
    // The address was typed in capitals and still found the entry. The new token is again alone on
    // the last line.
    const QString second = renewed.out.split('\n', Qt::SkipEmptyParts).last();
    EXPECT_NE(second, token);
    EXPECT_EQ(StoredClient(*m_home.home, "fd00:1::/64")->tokenHash, Roster::HashToken(second));
    Set({{"client", "token", "fd00:1::/64", "--none"},
         {"client", "set", "fd00:1::/64", "--groups", "", "--max-alerts-per-minute", "0", "--name",
          "front"}});
    stored = StoredClient(*m_home.home, "fd00:1::/64");
    // The id is taken from the stored entry, since the database chose it. The rest is spelled out,
    // so the comparison shows that the name is new and that token, groups and limit are all
    // cleared, the last two by an empty list and a 0.
    EXPECT_EQ(*stored, (ClientEntry{stored->id, "fd00:1::/64", "front", {}, {}, 0}));

    Set({{"client", "remove", "fd00:1::/64"}});
    EXPECT_FALSE(StoredClient(*m_home.home, "fd00:1::/64"));
}

TEST_P(AdminTest, ClientRefusalsNameTheReasonAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    // This entry gives later rows something to clash with: its block is added a second time, and
    // its name is tried as "LAB", which counts as the same name.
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

// An entry that has only an address is written as a plain string, and one with more fields as an
// object. Import must read both, and also mixed in a single list.
TEST_P(AdminTest, ClientEntriesGoOutAndComeBackInBothForms) {
    ASSERT_NO_FATAL_FAILURE(Set(kSetUp));
    const QString token =
        Admin({"client", "add", "fd00:1::/64", "--name", "web", "--token", "--groups", "OPS"})
            .out.split('\n', Qt::SkipEmptyParts)
            .last();
    const QString exported = Export();
    const QJsonArray clients =
        QJsonDocument::fromJson(exported.toUtf8()).object()["clients"].toArray();
    // The object leaves out fields that are not set, here the limit. The token appears as its hash
    // alone, which is enough for the entry to keep accepting the same token after an import
    // elsewhere.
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
    // The name "web" moves from the second entry to the first in one import. Names must be unique,
    // so the import must not refuse the first entry because the database still has the name at the
    // other one. The second entry leaves out tokenHash, which takes its token away.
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
        // The row is written by SQL because the client command refuses this address. The braces
        // end the life of db before the program is run on the same database again.
        auto db = m_home.home->Open();
        db->ExecuteSql(QStringLiteral("insert into tbipallowed values (0, 0, 0, 0)"));
    }
    EXPECT_TRUE(Admin({"client", "list"})
                    .out.contains("0.0.0.0\t-\ttoken none\tgroups all\tno "
                                  "limit\tignored: would admit any host"));
    const ProgramRun withAny = Admin({"export"});
    // The warning goes to the error stream and the document to the output, so the output stays
    // valid JSON and can be fed to import as it is.
    EXPECT_TRUE(withAny.err.contains("client \"0.0.0.0\" left out: would admit any host"))
        << withAny.err.toStdString();
    EXPECT_FALSE(withAny.out.contains("0.0.0.0"));
    // Only the first line is compared, since a real import also prints how many changes it made.
    // The entry goes because the document's client list does not name it.
    EXPECT_EQ(Admin({"import", "-"}, withAny.out.toUtf8()).out.split('\n', Qt::SkipEmptyParts)[0],
              "- client 0.0.0.0");
    EXPECT_TRUE(Admin({"export"}).err.isEmpty());

    // Entries that cannot be stored are refused whole, naming the entry and the field.
    const struct {
        // An entry may be a string, an object or, in the last row, a number, so the table holds
        // general JSON values.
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
    // The state is taken afresh, since the imports above have changed the clients since the first
    // export.
    const QString now = Export();
    for (const auto& b : bad) {
        SCOPED_TRACE(b.field);
        QJsonObject refused = doc;
        // The bad entry replaces the whole list, so its index is 0 in each row and the other parts
        // of the document stay valid. The expected path has no field for a bare string and names
        // the field for an object. A "token" key is refused, as a document carries only hashes.
        refused["clients"] = QJsonArray({b.entry});
        ExpectImportRefused(refused, b.field);
    }
    EXPECT_EQ(Export(), now);
}

}  // namespace
}  // namespace kestrins::test

namespace kestrins::test {
namespace {

// The positions count: the round-trip test runs the first two commands, puts its own in place of
// the third and goes on from the fourth. A command inserted here has to be matched by the offsets
// there.
const std::vector<QStringList> kIntake = {
    {"group", "add", "OPS"},
    {"group", "add", "NET"},
    {"integration", "add", "prometheus", "--group", "ops", "--kind", "alertmanager"},
    {"integration", "add", "zabbix", "--group", "NET", "--rate", "30"},
    {"heartbeat", "add", "nightly-backup", "--group", "OPS", "--every", "1d"},
};

// The lines a run printed, without the empty piece after the last line break, so that size()
// counts lines and last() is the printed key or address.
QStringList Lines(const ProgramRun& run) {
    return run.out.split('\n', Qt::SkipEmptyParts);
}

TEST_P(AdminTest, AnIntegrationsKeyIsPrintedOnceAndOnlyItsHashIsKept) {
    ASSERT_NO_FATAL_FAILURE(Set({{"group", "add", "OPS"}}));
    const ProgramRun add = Admin({"integration", "add", "grafana", "--group", "ops"});
    ASSERT_EQ(add.exitCode, 0) << add.err.toStdString();
    QStringList lines = Lines(add);
    ASSERT_EQ(lines.size(), 3) << add.out.toStdString();
    // Neither a kind nor a rate was given, so the line shows the defaults: events and no limit.
    EXPECT_EQ(lines[0], "integration grafana added: group OPS, kind events, no limit");
    EXPECT_TRUE(lines[1].contains("only this once") && lines[1].contains("routing_key"))
        << lines[1].toStdString();
    const QString key = lines[2];
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(key).hasMatch());
    // Looks an integration up by the key itself, as printed, and opens the database anew on each
    // call, so it sees what the last command wrote. It comes back empty for a key that is no
    // longer valid.
    const auto Stored = [&](const QString& k) {
        auto db = m_home.home->Open();
        return Roster(*db).FindIntegrationByKey(k);
    };
    ASSERT_TRUE(Stored(key));
    EXPECT_EQ(Stored(key)->keyHash, Roster::HashToken(key));

    // The list never shows the hash.
    const ProgramRun list = Admin({"integration", "list", "--json"});
    EXPECT_FALSE(list.out.contains(Roster::HashToken(key)));
    const QJsonArray entries = QJsonDocument::fromJson(list.out.toUtf8()).array();
    ASSERT_EQ(entries.size(), 1) << list.out.toStdString();
    QJsonObject entry = entries[0].toObject();
    // take removes the field while returning it. The creation time differs from run to run, so it
    // is only checked for being there, and the remaining fields can then be compared exactly.
    EXPECT_FALSE(entry.take("created").toString().isEmpty());
    EXPECT_EQ(entry, QJsonObject({{"name", "grafana"},
                                  {"group", "OPS"},
                                  {"kind", "events"},
                                  {"maxAlertsPerMinute", 0}}));

    // A new key: alone on the last line; the old one is refused from then on.
    Set({{"integration", "set", "GRAFANA", "--rate", "12"}});
    const ProgramRun rotate = Admin({"integration", "rotate", "grafana"});
    ASSERT_EQ(rotate.exitCode, 0) << rotate.err.toStdString();
    const QString second = Lines(rotate).last();
    EXPECT_NE(second, key);
    EXPECT_FALSE(Stored(key));
    // The rate was set before the key was changed and is still 12 afterwards, so a rotation
    // replaces the key and leaves the integration's other settings alone.
    EXPECT_EQ(Stored(second)->maxAlertsPerMinute, 12);
    EXPECT_TRUE(Lines(Admin({"integration", "list"}))[0].startsWith(
        "grafana\tOPS\tevents\t12 alerts a minute\tcreated "));

    Set({{"integration", "remove", "grafana"}});
    EXPECT_FALSE(Stored(second));
    EXPECT_TRUE(Admin({"integration", "list"}).out.isEmpty());
}

TEST_P(AdminTest, AHeartbeatGivesTheURLOfTheEventsAPIAndSaysHowItStands) {
    ASSERT_NO_FATAL_FAILURE(Set({{"group", "add", "OPS"}}));
    const struct {
        // The settings for one run, as the raw text of the settings file with its line ends. The
        // address that is printed for a heartbeat is built from them.
        QByteArray settings;
        // The address expected, with %1 standing for the number of the heartbeat, as each case
        // adds one under a new name.
        const char* url;
    } cases[] = {
        {"ApiPort=9443\r\nApiAddress=127.0.0.1\r\nApiCertificate=/etc/k/api.pem\r\n",
         "https://127.0.0.1:9443/v1/heartbeat/cron-%1"},
        {"ApiAddress=::1\r\n", "http://[::1]:8073/v1/heartbeat/cron-%1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The settings have to be in place before the program is run. The first case gives its own
        // port and a certificate, hence https and 9443. The second gives neither, hence http and
        // 8073, and its IPv6 address needs brackets to keep its colons apart from the port.
        m_settings = c.settings;
        // n is raised within this call, so the first heartbeat is cron-1 and the checks below read
        // the same number.
        const ProgramRun add = Admin({"heartbeat", "add", QStringLiteral("cron-%1").arg(++n),
                                      "--group", "ops", "--every", "5m"});
        ASSERT_EQ(add.exitCode, 0) << add.err.toStdString();
        const QStringList lines = Lines(add);
        ASSERT_EQ(lines.size(), 3) << add.out.toStdString();
        EXPECT_EQ(lines[0], QStringLiteral("heartbeat cron-%1 added: group OPS, every 5m").arg(n));
        EXPECT_TRUE(lines[1].contains("Authorization: Bearer") && lines[1].contains("OPS"));
        EXPECT_EQ(lines[2], QString::fromLatin1(c.url).arg(n));
    }
    // Every address: the machine's name stands in the URL.
    m_settings.clear();
    // An interval without a unit is in seconds, and 90 is no whole number of minutes, so the list
    // further down shows it as 90s.
    const ProgramRun any = Admin({"heartbeat", "add", "cron-3", "--group", "OPS", "--every", "90"});
    ASSERT_EQ(any.exitCode, 0) << any.err.toStdString();
    EXPECT_EQ(Lines(any).last(),
              QStringLiteral("http://%1:8073/v1/heartbeat/cron-3").arg(QHostInfo::localHostName()));

    {
        auto db = m_home.home->Open();
        Roster roster(*db);
        // One heartbeat gets a beat and another is marked as missed, both by direct calls, so
        // there is no waiting for an interval to pass. The third is left alone, which gives the
        // list one of each state.
        ASSERT_TRUE(roster.RecordBeat("cron-1", 1'800'000'000).Ok());
        roster.MarkMissed("cron-2", 1'800'000'000);
    }
    // The expected time is made by the same formatting as the program's and not written out,
    // because the local zone is not fixed in this suite.
    const QString at = FormatDateTime(QDateTime::fromSecsSinceEpoch(1'800'000'000));
    EXPECT_EQ(Lines(Admin({"heartbeat", "list"})),
              QStringList({"cron-1\tOPS\tevery 5m\tlast beat " + at + "\tbeating",
                           "cron-2\tOPS\tevery 5m\tlast beat -\tmissed since " + at,
                           "cron-3\tOPS\tevery 90s\tlast beat -\tno beat yet"}));
    const QJsonArray list =
        QJsonDocument::fromJson(Admin({"heartbeat", "list", "--json"}).out.toUtf8()).array();
    ASSERT_EQ(list.size(), 3);
    // 5m was stored as 300 seconds. The last beat is null, not an empty text, as none was
    // received, and the state repeats in words what missedSince gives as a value.
    EXPECT_EQ(list[1].toObject(), QJsonObject({{"name", "cron-2"},
                                               {"group", "OPS"},
                                               {"everySeconds", 300},
                                               {"lastBeat", QJsonValue()},
                                               {"missedSince", at},
                                               {"state", "missed since " + at}}));
    Set({{"heartbeat", "remove", "CRON-1"}});
    EXPECT_EQ(Lines(Admin({"heartbeat", "list"})).size(), 2);
}

TEST_P(AdminTest, IntegrationAndHeartbeatRefusalsNameTheFieldAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(Set(kIntake));
    const QString before = Export();
    // The intervals are tried on both sides of the allowed range: 9s is one second short of 10,
    // and 32d is 2764800 seconds, more than the 2678400 that make 31 days. A text that cannot be
    // read is quoted as typed ("5x"), but one out of range is quoted in seconds ("9").
    const Refusal cases[] = {
        {{"integration", "add", "a b", "--group", "OPS"},
         65,
         "integration \"a b\": may hold only letters"},
        {{"integration", "add", "x", "--group", "OPS", "--kind", "pagerduty"},
         65,
         "kind \"pagerduty\": is not one of: events, alertmanager"},
        {{"integration", "add", "x", "--group", "NOPE"}, 65, "group \"NOPE\": does not exist"},
        {{"integration", "add", "x", "--group", "OPS", "--rate", "x"},
         65,
         "alerts per minute \"x\": is not a whole number"},
        {{"integration", "add", "x", "--group", "OPS", "--rate", "100001"},
         65,
         "alerts per minute \"100001\": "},
        {{"integration", "add", "Zabbix", "--group", "OPS"},
         65,
         "integration \"Zabbix\": exists already"},
        {{"integration", "rotate", "nope"}, 65, "integration \"nope\": does not exist"},
        {{"integration", "set", "nope", "--rate", "1"}, 65, "integration \"nope\": does not exist"},
        {{"integration", "remove", "nope"}, 65, "integration \"nope\": does not exist"},
        {{"integration", "add", "x"}, 64, "integration add NAME --group GROUP"},
        {{"integration", "set", "zabbix"}, 64, "integration set NAME --rate N"},
        {{"integration", "frobnicate"}, 64, "integration: list, add NAME"},
        {{"heartbeat", "add", "x", "--group", "OPS", "--every", "5x"},
         65,
         "interval \"5x\": is not an interval"},
        {{"heartbeat", "add", "x", "--group", "OPS", "--every", "9s"},
         65,
         "interval \"9\": is not from 10 to 2678400 seconds"},
        {{"heartbeat", "add", "x", "--group", "OPS", "--every", "32d"}, 65, "interval \""},
        {{"heartbeat", "add", "x/y", "--group", "OPS", "--every", "5m"},
         65,
         "heartbeat \"x/y\": may hold only"},
        {{"heartbeat", "add", "x", "--group", "NOPE", "--every", "5m"},
         65,
         "group \"NOPE\": does not exist"},
        {{"heartbeat", "add", "NIGHTLY-BACKUP", "--group", "OPS", "--every", "5m"},
         65,
         "heartbeat \"NIGHTLY-BACKUP\": exists already"},
        {{"heartbeat", "remove", "nope"}, 65, "heartbeat \"nope\": does not exist"},
        {{"heartbeat", "add", "x", "--group", "OPS"}, 64, "heartbeat add NAME --group GROUP"},
    };
    ExpectRefusals(cases);
    EXPECT_EQ(Export(), before);
}

TEST_P(AdminTest, IntegrationsAndHeartbeatsGoOutAndComeBackWithTheirKeys) {
    // Only the two groups are made here. The first integration is added separately below, since
    // its key is printed once and the test needs to catch it.
    ASSERT_NO_FATAL_FAILURE(Set({kIntake.begin(), kIntake.begin() + 2}));
    const QString key = Lines(Admin({"integration", "add", "prometheus", "--group", "OPS", "--kind",
                                     "alertmanager"}))
                            .last();
    // Starts at the fourth command, because the third would add prometheus a second time and be
    // refused.
    ASSERT_NO_FATAL_FAILURE(Set({kIntake.begin() + 3, kIntake.end()}));
    const QString exported = Export();
    QJsonObject doc = QJsonDocument::fromJson(exported.toUtf8()).object();
    EXPECT_EQ(doc["integrations"].toArray()[0].toObject(),
              QJsonObject({{"name", "prometheus"},
                           {"group", "OPS"},
                           {"kind", "alertmanager"},
                           {"maxAlertsPerMinute", 0},
                           {"keyHash", Roster::HashToken(key)}}));
    // The interval goes into the document as a number of seconds: 1d is 86400. In the command line
    // and in the lists of changes it is written with its unit.
    EXPECT_EQ(
        doc["heartbeats"].toArray(),
        QJsonArray({QJsonObject{{"name", "nightly-backup"}, {"group", "OPS"}, {"every", 86400}}}));
    EXPECT_FALSE(exported.contains(key));
    EXPECT_EQ(Admin({"import", "-"}, exported.toUtf8()).out.trimmed(), "no change");
    // Into a fresh database: the same document, so the key handed out works there too.
    ASSERT_NO_FATAL_FAILURE(ExpectSameExportElsewhere(exported));

    // A document of an earlier version, without them, leaves them as they are.
    QJsonObject earlier = doc;
    // As with the rota, leaving these keys out does not delete the entries. Only a list that is
    // present is taken as complete.
    earlier.remove("integrations");
    earlier.remove("heartbeats");
    EXPECT_EQ(Admin({"import", "-"}, QJsonDocument(earlier).toJson()).out.trimmed(), "no change");

    // Changes are said and applied; NET goes with its integration, the key of one that is
    // made again from the document keeps working.
    QJsonArray groups = doc["groups"].toArray();
    // The integration zabbix belongs to NET, so it has to be gone from the new list as well: an
    // integration may only name a group of the document.
    groups.removeAt(0);  // NET
    doc["groups"] = groups;
    // The group is written as "ops", which is not reported as a change since it means the same
    // group. Keeping the hash means that the key already handed out stays valid.
    doc["integrations"] = QJsonArray({QJsonObject{{"name", "prometheus"},
                                                  {"group", "ops"},
                                                  {"kind", "events"},
                                                  {"maxAlertsPerMinute", 5},
                                                  {"keyHash", Roster::HashToken(key)}}});
    doc["heartbeats"] =
        QJsonArray({QJsonObject{{"name", "nightly-backup"}, {"group", "OPS"}, {"every", 3600}},
                    QJsonObject{{"name", "hourly"}, {"group", "OPS"}, {"every", 600}}});
    const QByteArray wanted = QJsonDocument(doc).toJson();
    const ProgramRun dry = Admin({"import", "--dry-run", "-"}, wanted);
    EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    // The list is complete, so it also shows what is not reported: neither the spelling of the
    // group nor the unchanged hash. Intervals are turned into the largest fitting unit, 600
    // seconds into 10m and 3600 into 1h.
    EXPECT_EQ(Lines(dry),
              QStringList({"- group NET",
                           "~ integration prometheus: kind alertmanager -> events, "
                           "alerts a minute none -> 5",
                           "- integration zabbix", "+ heartbeat hourly: group OPS, every 10m",
                           "~ heartbeat nightly-backup: every 1d -> 1h"}));
    EXPECT_EQ(Export(), exported);
    const ProgramRun applied = Admin({"import", "-"}, wanted);
    ASSERT_EQ(applied.exitCode, 0) << applied.err.toStdString();
    EXPECT_EQ(Admin({"import", "-"}, wanted).out.trimmed(), "no change");
    {
        auto db = m_home.home->Open();
        Roster roster(*db);
        // The lookup uses the plain key caught at the start, which shows that the import changed
        // the kind and the limit without making a new key.
        const std::optional<IntegrationEntry> found = roster.FindIntegrationByKey(key);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->kind, "events");
        EXPECT_EQ(found->group, "OPS");
        // Only prometheus is left, which confirms that zabbix went together with NET.
        EXPECT_EQ(roster.Integrations().size(), 1u);
        EXPECT_EQ(roster.FindHeartbeat("nightly-backup")->everySeconds, 3600);
    }

    // Entries that cannot be stored are refused whole, naming the entry and the field.
    const struct {
        // The name of the list that the entry is put into, as the table covers integrations and
        // heartbeats with one loop.
        const char* list;
        QJsonObject entry;
        // The start of the expected complaint. For a plain "key" it ends in a blank, so that an
        // error about keyHash would not pass for it. NET is refused because this document no
        // longer has it, and "5m" because the interval must be a number of seconds here.
        const char* field;
    } bad[] = {
        {"integrations",
         {{"name", "a b"}, {"group", "OPS"}, {"keyHash", Roster::HashToken(key)}},
         "integrations[0].name \"a b\""},
        {"integrations",
         {{"name", "x"}, {"group", "NET"}, {"keyHash", Roster::HashToken(key)}},
         "integrations[0].group \"NET\": is not a group of the document"},
        {"integrations",
         {{"name", "x"}, {"group", "OPS"}, {"keyHash", "abc"}},
         "integrations[0].keyHash \"abc\""},
        {"integrations",
         {{"name", "x"},
          {"group", "OPS"},
          {"kind", "pagerduty"},
          {"keyHash", Roster::HashToken(key)}},
         "integrations[0].kind \"pagerduty\""},
        {"integrations", {{"name", "x"}, {"group", "OPS"}, {"key", key}}, "integrations[0].key "},
        {"heartbeats",
         {{"name", "x"}, {"group", "OPS"}, {"every", 5}},
         "heartbeats[0].every \"5\""},
        {"heartbeats",
         {{"name", "x"}, {"group", "OPS"}, {"every", "5m"}},
         "heartbeats[0].every \"5m\""},
    };
    const QString now = Export();
    for (const auto& b : bad) {
        SCOPED_TRACE(b.field);
        QJsonObject refused = doc;
        // The list is replaced by the single bad entry, so its index is 0, while the other list
        // stays as it was accepted before and cannot be the cause of the refusal.
        refused[QLatin1String(b.list)] = QJsonArray({b.entry});
        ExpectImportRefused(refused, b.field);
    }
    // The comparison is with the state after the accepted import, so it also shows that the good
    // entries missing from the refused documents were not removed.
    EXPECT_EQ(Export(), now);
}

}  // namespace
}  // namespace kestrins::test
