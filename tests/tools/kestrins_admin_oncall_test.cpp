// kestrins-admin's on-call commands run as the real program on both engines: rotations,
// schedules, overrides, maintenance windows and level targets set up from a shell, refusals
// that name the field and change nothing, who is on call at a moment, and the rota going out in
// the JSON document and coming back unchanged.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "admin_fixture.h"

namespace kestrins::test {
namespace {

// The server's local zone is fixed, so that the times typed and printed are known.
class AdminOnCallTest : public AdminTest {
  protected:
    // The base set-up runs first, and only then is TZ replaced, with the old value kept for
    // TearDown. In January, London time has no offset from UTC, so the 09:00 typed in the rota
    // below is also 09:00 UTC in the exported document.
    void SetUp() override {
        AdminTest::SetUp();
        // qgetenv gives a null array when TZ is not set at all, and TearDown relies on that to
        // tell "was not set" from "was set to nothing".
        m_zone = qgetenv("TZ");
        qputenv("TZ", "Europe/London");
    }
    // The environment belongs to the whole test process, so TZ has to go back to what it was or
    // later tests in the same run would see London time.
    void TearDown() override {
        // isNull is tested, not isEmpty: a TZ that was set but empty is put back as empty, and
        // only one that did not exist is unset.
        if (m_zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_zone);
    }
    // Parsing the text makes comparisons ignore white space and the order of keys in an object.
    // The order of array entries still counts, and for a rotation's people it has a meaning.
    QJsonObject ExportObject() { return QJsonDocument::fromJson(Export().toUtf8()).object(); }
    // The document is handed over as the program's input, which the "-" argument tells import to
    // read. With dryRun the same bytes go through --dry-run, so a test can compare what is
    // announced with what is then done.
    ProgramRun Import(const QJsonObject& document, bool dryRun = false) {
        return Admin(dryRun ? QStringList{"import", "--dry-run", "-"} : QStringList{"import", "-"},
                     QJsonDocument(document).toJson());
    }

    QByteArray m_zone;
};

// Each TEST_P below runs once for each of the two engines, so an expected text or order has to
// hold on both of them.
INSTANTIATE_TEST_SUITE_P(Engines, AdminOnCallTest,
                         ::testing::Values(Backend::File, Backend::Server), BackendName);

// A weekly day rotation of Ann and Bob handing over on Mondays at 09:00, a night rotation of
// Cat, weekday days and every night in one schedule, and a group whose level 1 is the
// schedule and level 2 Dan. 2030-01-07 is a Monday.
const std::vector<QStringList> kRota = {
    {"group", "add", "OPS"},
    {"person", "add", "Ann", "+447700900001"},
    {"person", "add", "Bob", "+447700900002"},
    {"person", "add", "Cat", "+447700900003"},
    {"person", "add", "Dan", "+447700900004"},
    {"rotation", "add", "days", "--zone", "Europe/London", "--kind", "weekly", "--start",
     "2030-01-07 09:00", "--people", "ann,#2"},
    {"rotation", "add", "nights", "--zone", "Europe/London", "--kind", "daily", "--length", "7",
     "--start", "2030-01-07 18:00", "--people", "Cat"},
    {"schedule", "add", "ops-week", "--zone", "Europe/London"},
    {"schedule", "rule", "ops-week", "--days", "mon-fri", "--from", "09:00", "--to", "18:00",
     "--rotation", "days"},
    {"schedule", "rule", "ops-week", "--days", "daily", "--from", "18:00", "--to", "09:00",
     "--rotation", "nights"},
    {"override", "add", "ops-week", "--from", "2030-01-09 09:00", "--to", "2030-01-10 09:00",
     "--replace", "ann", "--by", "dan", "--reason", "Ann away", "--set-by", "lead"},
    {"maintenance", "add", "OPS", "--from", "2030-01-12 02:00", "--to", "2030-01-12 03:00",
     "--weekly", "--reason", "backup", "--set-by", "lead"},
    {"level", "set", "OPS", "1", "--schedule", "ops-week"},
    {"level", "set", "OPS", "2", "--person", "dan", "--rotation", "nights"},
};

// Names are typed in mixed case in kRota ("ann", "dan") and are expected back as they were stored
// ("Ann", "Dan"). The second half edits the same rota and reads it again, so it depends on the
// first set-up having succeeded.
TEST_P(AdminOnCallTest, TheCommandsSetUpARotaAndShowIt) {
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes the test
    // itself stop, so that the checks below do not run against a rota that is half set up.
    ASSERT_NO_FATAL_FAILURE(Set(kRota));

    const ProgramRun schedule = Admin({"schedule", "show", "ops-week"});
    EXPECT_EQ(schedule.exitCode, 0);
    EXPECT_TRUE(schedule.out.contains("rule 1\tmon-fri 09:00-18:00 rotation days"))
        << schedule.out.toStdString();
    // The end of this rule is earlier than its start, so it runs past midnight: the night that
    // begins on Monday at 18:00 ends on Tuesday at 09:00, which is when rule 1 takes over on a
    // weekday.
    EXPECT_TRUE(schedule.out.contains("rule 2\tdaily 18:00-09:00 rotation nights"));
    EXPECT_TRUE(
        schedule.out.contains("replace Ann by Dan\tfrom 2030-01-09 09:00 to 2030-01-10 "
                              "09:00\tAnn away\tset by lead"));
    // One level set command gave two targets of different kinds, and both are shown on one line,
    // the person before the rotation.
    EXPECT_TRUE(Admin({"group", "show", "OPS"})
                    .out.contains("level 2 targets\tperson Dan, rotation nights"));
    EXPECT_TRUE(
        Admin({"maintenance", "list", "ops"})
            .out.contains("OPS\tfrom 2030-01-12 02:00 to 2030-01-12 03:00\tweekly\tbackup"));

    // Removing rule 1 leaves the nights; editing the people keeps the rotation's name; the
    // level's targets go and the level has nothing else, so it is gone.
    Set({{"schedule", "unrule", "ops-week", "1"},
         {"rotation", "set", "days", "--people", "bob,ann"},
         {"level", "clear", "OPS", "1"}});
    // Rule numbers are positions and not lasting ids. With rule 1 removed, the former rule 2 is
    // listed as rule 1, and a script that removes several rules has to allow for the shift.
    const ProgramRun after = Admin({"schedule", "show", "ops-week"});
    EXPECT_TRUE(after.out.contains("rule 1\tdaily 18:00-09:00 rotation nights"))
        << after.out.toStdString();
    EXPECT_FALSE(after.out.contains("rule 2"));
    // The order given to --people is the order of turns, so "bob,ann" must come back as "Bob, Ann"
    // and not sorted or in the order of ids.
    EXPECT_TRUE(Admin({"rotation", "show", "days"}).out.contains("people: Bob, Ann"));
    EXPECT_FALSE(Admin({"group", "show", "OPS"}).out.contains("level 1 targets"));
}

// Two exit codes are told apart: 64 for a command line of the wrong shape, answered with the usage
// text, and 65 for a well-formed command whose value is refused, answered with the field and the
// value.
TEST_P(AdminOnCallTest, BadInputIsOneLineNamingTheFieldAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Set(kRota));
    const QString before = Export();
    // A row holds the arguments, the exit code and text the error must have. Rows aim at one wrong
    // value each, some just past a limit: 9001 where 9000 is the most, rule 3 where there are two.
    // The rows that remove "nights" and "ops-week" depend on kRota, where rule 2 and OPS level 2
    // use the rotation and OPS level 1 uses the schedule.
    const Refusal cases[] = {
        {{"rotation", "add", "x", "--zone", "Mars/Olympus", "--kind", "daily", "--start",
          "2030-01-07 09:00", "--people", "ann"},
         65,
         "zone \"Mars/Olympus\": is not a time zone"},
        {{"rotation", "add", "x", "--zone", "UTC", "--kind", "yearly", "--start",
          "2030-01-07 09:00", "--people", "ann"},
         65,
         "kind \"yearly\": is not one of"},
        {{"rotation", "add", "x", "--zone", "UTC", "--kind", "daily", "--length", "9001", "--start",
          "2030-01-07 09:00", "--people", "ann"},
         65,
         "length \"9001\": is not from 1 to 9000"},
        {{"rotation", "add", "x", "--zone", "UTC", "--kind", "daily", "--length", "two", "--start",
          "2030-01-07 09:00", "--people", "ann"},
         65,
         "length \"two\": is not a whole number"},
        {{"rotation", "add", "x", "--zone", "UTC", "--kind", "daily", "--start", "soon", "--people",
          "ann"},
         65,
         "first hand-over \"soon\": "},
        {{"rotation", "add", "x", "--zone", "UTC", "--kind", "daily", "--start", "2030-01-07 09:00",
          "--people", "ann,zed"},
         65,
         "person \"zed\": no such person"},
        {{"rotation", "add", "ops-week", "--zone", "UTC", "--kind", "daily", "--start",
          "2030-01-07 09:00", "--people", "ann"},
         65,
         "rotation \"ops-week\": is the name of a schedule already"},
        {{"rotation", "add", "x", "--zone", "UTC"}, 64, "rotation add NAME --zone ZONE"},
        {{"rotation", "remove", "nights"}, 65, "rotation \"nights\": "},
        {{"rotation", "show", "weekends"}, 65, "rotation \"weekends\": no such rotation"},
        {{"schedule", "add", "s", "--zone", "UTC", "--notices", "maybe"},
         65,
         "notices \"maybe\": is not on or off"},
        {{"schedule", "rule", "ops-week", "--days", "funday", "--from", "09:00", "--to", "17:00",
          "--person", "ann"},
         65,
         "days \"funday\": is not weekdays"},
        {{"schedule", "rule", "ops-week", "--days", "mon", "--from", "25:00", "--to", "17:00",
          "--person", "ann"},
         65,
         "from \"25:00\": is not a time of day (HH:mm)"},
        {{"schedule", "rule", "ops-week", "--days", "mon", "--from", "09:00", "--to", "17:00",
          "--person", "ann", "--rotation", "days"},
         64,
         "schedule rule NAME"},
        {{"schedule", "unrule", "ops-week", "3"},
         65,
         "rule \"3\": is not a rule of ops-week (1 to 2)"},
        {{"schedule", "remove", "ops-week"}, 65, "schedule \"ops-week\": "},
        {{"override", "add", "ops-week", "--from", "2030-01-09 09:00", "--to", "2030-01-08 09:00",
          "--add", "bob"},
         65,
         "to \"2030-01-08 09:00\": is not after --from"},
        {{"override", "add", "ops-week", "--from", "tomorrow", "--to", "2030-01-08 09:00", "--add",
          "bob"},
         65,
         "from \"tomorrow\": is not a date and time"},
        {{"override", "add", "ops-week", "--from", "2030-01-09 09:00", "--to", "2030-01-10 09:00",
          "--replace", "bob"},
         64,
         "override add SCHEDULE"},
        {{"override", "add", "nope", "--from", "2030-01-09 09:00", "--to", "2030-01-10 09:00",
          "--add", "bob"},
         65,
         "schedule \"nope\": no such schedule"},
        {{"override", "remove", "x1"}, 65, "override \"x1\": is not an id"},
        {{"maintenance", "add", "NOPE", "--from", "2030-01-09 09:00", "--to", "2030-01-09 10:00"},
         65,
         "group \"NOPE\": "},
        {{"maintenance", "add", "OPS", "--from", "2030-01-09 09:00", "--to", "2030-01-09 08:00"},
         65,
         "to \"2030-01-09 08:00\": is not after --from"},
        {{"level", "set", "OPS", "3", "--schedule", "weekends"},
         65,
         "schedule \"weekends\": no such schedule"},
        {{"oncall", "--next", "forever"}, 65, "next \"forever\": is not a span"},
        {{"oncall", "--at", "noon"}, 65, "at \"noon\": is not a date and time"},
        {{"oncall", "weekends"}, 65, "oncall \"weekends\": "},
    };
    ExpectRefusals(cases);
    // The export is compared once, after the whole table, as exact text. If it differs, some row
    // left a change behind, and the rows have to be tried singly to find which.
    EXPECT_EQ(Export(), before);
}

TEST_P(AdminOnCallTest, OncallAtSaysWhoIsOnCallForEachLevelAndTheComingHandOvers) {
    ASSERT_NO_FATAL_FAILURE(Set(kRota));
    // Wednesday noon of the first week: Ann's day shift, but Dan covers her; Cat's night
    // shift runs all week, so level 2 has Dan and Cat.
    const ProgramRun run = Admin({"oncall", "ops", "--at", "2030-01-09 12:00"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // At 18:00 rule 1 ends and rule 2 brings Cat. At 09:00 on the 10th rule 1 starts again just as
    // the override ends, so Ann returns and not Dan. Level 2 has no hand-over, since Dan is a
    // fixed person and Cat is alone in her rotation. Without --next the list stops before the 10th
    // at 18:00, when Cat would come again.
    EXPECT_EQ(run.out,
              "OPS at 2030-01-09 12:00\n"
              "  level 1: Dan +447700900004 (schedule ops-week)\n"
              "  level 2: Dan +447700900004, Cat +447700900003 (person Dan, rotation "
              "nights)\n"
              "  hand-overs:\n"
              "    2030-01-09 18:00 level 1: Cat +447700900003\n"
              "    2030-01-10 09:00 level 1: Ann +447700900001\n");

    // The next Monday the day rotation hands over to Bob; the JSON is the status endpoint's,
    // with the numbers in full.
    const ProgramRun json =
        Admin({"oncall", "ops-week", "--at", "2030-01-14 12:00", "--next", "0", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject answer = QJsonDocument::fromJson(json.out.toUtf8()).object();
    // The command was given a schedule and not a group, yet the answer has the same shape, with
    // the people under the first level of the first report. The first weekly turn began on the 7th
    // at 09:00, so the second began on the 14th at 09:00, and noon that day falls to the second in
    // the list, Bob.
    const QJsonArray onCall = answer["reports"][0]["levels"][0]["on_call"].toArray();
    ASSERT_EQ(onCall.size(), 1) << json.out.toStdString();
    EXPECT_EQ(onCall[0]["name"], "Bob");
    EXPECT_EQ(onCall[0]["number"], "+447700900002");

    // In the weekly window, a week after it was set, the group says so.
    EXPECT_TRUE(Admin({"oncall", "OPS", "--at", "2030-01-19 02:30"}).out.contains("maintenance"));
}

// The 2020 override is over by the program's clock while the one of 2030 is still ahead, so two
// are stored and exactly one is expected in the document.
TEST_P(AdminOnCallTest, TheRotaGoesOutAndComesBackUnchanged) {
    ASSERT_NO_FATAL_FAILURE(Set(kRota));
    // An override that has ended is history: it is listed, not exported.
    Set({{"override", "add", "ops-week", "--from", "2020-01-01 09:00", "--to", "2020-01-02 09:00",
          "--add", "bob"}});
    EXPECT_TRUE(Admin({"override", "list"}).out.contains("\tended"));
    const QString exported = Export();
    const QJsonObject doc = QJsonDocument::fromJson(exported.toUtf8()).object();
    const QJsonArray overrides = doc["schedules"].toArray()[0].toObject()["overrides"].toArray();
    ASSERT_EQ(overrides.size(), 1);
    EXPECT_EQ(overrides[0].toObject()["from"], "2030-01-09T09:00:00+00:00");
    // Importing a document into the database it came from must find nothing to do. This fails if
    // export writes a value in a form that import reads as something different.
    EXPECT_EQ(Admin({"import", "-"}, exported.toUtf8()).out.trimmed(), "no change");
    ASSERT_NO_FATAL_FAILURE(ExpectSameExportElsewhere(exported));

    // A changed rota: the lines say what changes, --dry-run changes nothing, and a second
    // import finds nothing to do.
    QJsonObject changed = doc;
    // Qt's JSON types are values, and toArray and toObject return copies. A nested change is
    // therefore made from the inside out: take the array, take the entry, edit it, then put both
    // back. Leaving out one of the assignments would silently test the unchanged document.
    QJsonArray rotations = changed["rotations"].toArray();
    QJsonObject days = rotations[0].toObject();
    days["people"] = QJsonArray({2, 1});
    rotations[0] = days;
    changed["rotations"] = rotations;
    QJsonArray groups = changed["groups"].toArray();
    QJsonObject ops = groups[0].toObject();
    // Level 1 gets another target and level 2 is left out, which gives one "~" line and one "-"
    // line for targets. The entry has just the keys that export writes for such a level, because
    // the document is compared with a later export as a whole.
    ops["levels"] = QJsonArray({QJsonObject{
        {"level", 1}, {"targets", QJsonArray({QJsonObject{{"rotation", "nights"}}})}}});
    groups[0] = ops;
    changed["groups"] = groups;
    // An empty list means that no windows should remain, so the stored one is removed. A missing
    // key means something else, as the next test shows.
    changed["maintenance"] = QJsonArray();
    const ProgramRun dry = Import(changed, true);
    EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    // The expected list is exact, so it also fixes the order: rotations, then maintenance windows,
    // then level targets. People are written with their ids, which shows that the swap from #1, #2
    // to #2, #1 is a change of order only.
    EXPECT_EQ(dry.out.split('\n', Qt::SkipEmptyParts),
              QStringList({"~ rotation days: weekly x1 from 2030-01-07 09:00 Europe/London, #1 "
                           "Ann, #2 Bob -> weekly x1 from 2030-01-07 09:00 Europe/London, #2 "
                           "Bob, #1 Ann",
                           "- maintenance OPS: from 2030-01-12 02:00 to 2030-01-12 03:00, "
                           "weekly, \"backup\"",
                           "~ targets OPS/1: schedule ops-week -> rotation nights",
                           "- targets OPS/2: person #4 Dan, rotation nights"}));
    EXPECT_EQ(Export(), exported);
    const ProgramRun applied = Import(changed);
    ASSERT_EQ(applied.exitCode, 0) << applied.err.toStdString();
    // The objects are compared, not the text, because the edited document was never written out by
    // export. Equality means that the import stored each change and left the rest alone.
    EXPECT_EQ(ExportObject(), changed);
    EXPECT_EQ(Import(changed).out.trimmed(), "no change");
}

TEST_P(AdminOnCallTest, ADocumentWithoutTheRotaLeavesItAsItIs) {
    ASSERT_NO_FATAL_FAILURE(Set(kRota));
    const QString before = Export();
    // As an earlier version wrote it: no rotations, schedules, windows or targets.
    QJsonObject old = QJsonDocument::fromJson(before.toUtf8()).object();
    // Removing the keys is not the same as giving empty lists: a list that is absent says nothing
    // about the stored entries, so they stay.
    for (const char* key : {"rotations", "schedules", "maintenance"}) old.remove(key);
    QJsonArray groups = old["groups"].toArray();
    QJsonObject ops = groups[0].toObject();
    // Both levels of OPS consist of targets alone, so a document that knows no targets has no
    // levels to write. The targets must survive this, although in the test above, where the rota
    // lists are present, leaving out level 2 removes its targets.
    ops["levels"] = QJsonArray();
    groups[0] = ops;
    old["groups"] = groups;
    const ProgramRun run = Import(old);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.trimmed(), "no change");
    EXPECT_EQ(Export(), before);
}

TEST_P(AdminOnCallTest, AnImportOfABadRotaIsRefusedWhole) {
    ASSERT_NO_FATAL_FAILURE(Set(kRota));
    const QJsonObject doc = ExportObject();
    // Returns a copy of the exported document with one field of one list entry replaced. The copy
    // keeps doc as it was, so the cases do not add up and each document has a single fault.
    const auto with = [&doc](const char* key, int index, const char* field, const QJsonValue& v) {
        QJsonObject d = doc;
        QJsonArray list = d[key].toArray();
        QJsonObject entry = list[index].toObject();
        entry[field] = v;
        list[index] = entry;
        d[key] = list;
        return d;
    };
    // The wrong value sits two lists deep, in a rule of a schedule, which the helper above cannot
    // reach, so this document is built by hand.
    QJsonObject badRule = doc;
    {
        QJsonArray schedules = badRule["schedules"].toArray();
        QJsonObject s = schedules[0].toObject();
        QJsonArray rules = s["rules"].toArray();
        QJsonObject r = rules[0].toObject();
        r["rotation"] = "weekends";
        rules[0] = r;
        s["rules"] = rules;
        schedules[0] = s;
        badRule["schedules"] = schedules;
    }
    // The text expected is the path to the value. In people [1, 99] the id 1 exists, so the path
    // must point at index 1. A schedule called "days" is refused because a rotation has that name,
    // and a window ending at 01:00 UTC would end before its start at 02:00.
    const struct {
        QJsonObject document;
        const char* field;
    } cases[] = {
        {with("rotations", 0, "zone", "Mars/Olympus"), "rotations[0].zone \"Mars/Olympus\""},
        {with("rotations", 0, "people", QJsonArray({1, 99})), "rotations[0].people[1] \"99\""},
        {with("rotations", 0, "kind", "yearly"), "rotations[0].kind \"yearly\""},
        {with("schedules", 0, "name", "days"), "schedules[0].name \"days\""},
        {with("maintenance", 0, "group", "NOPE"), "maintenance[0].group \"NOPE\""},
        {with("maintenance", 0, "to", "2030-01-12T01:00:00Z"), "maintenance[0].to"},
        {badRule, "schedules[0].rules[0].rotation \"weekends\""},
    };
    const QString before = Export();
    for (const auto& c : cases) {
        // The trace adds the expected path to a failure message, which otherwise would not show
        // which document of the table was being imported.
        SCOPED_TRACE(c.field);
        ExpectImportRefused(c.document, c.field);
    }
    EXPECT_EQ(Export(), before);
}

}  // namespace
}  // namespace kestrins::test
