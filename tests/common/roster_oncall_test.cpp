// Rotations, schedules, overrides, level targets and maintenance windows on both engines: what
// is stored comes back as it was, refusals name the field and change nothing, nothing that is
// named can be removed from under its user, levels keep their targets when they move, and a
// level pages its targets' people on call, or its own number when it names none.
#include <gtest/gtest.h>

#include <QDateTime>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "local_zone.h"
#include "oncall_report.h"
#include "pg_test_db.h"
#include "roster.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

const QString kOps = QStringLiteral("OPS");
// London keeps UTC in winter and is an hour ahead in summer, so the December times in these tests
// read the same in both, while the July one at the end shows the offset.
const QString kLondon = QStringLiteral("Europe/London");

// A moment written as UTC: "2026-12-21 09:00".
qint64 Utc(const char* text) {
    // The text parses as local time first; changing the time spec afterwards keeps the same clock
    // digits and relabels them as UTC. Converting the value instead would shift it by the offset
    // of the machine running the test.
    QDateTime when = QDateTime::fromString(QLatin1String(text), QStringLiteral("yyyy-MM-dd HH:mm"));
    when.setTimeSpec(Qt::UTC);
    return when.toSecsSinceEpoch();
}

// Each test gets a fresh home on the engine given by the parameter, a store opened on it and a
// roster over that store, filled with the group OPS and three people. The builders below make
// valid entries without storing them, the Add helpers store one and hand back its id, and the
// tests alter one detail at a time from there.
class OnCallStoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        // Skipping returns from here before the store is opened, so in a skipped test m_db and
        // m_roster stay empty. A derived SetUp has to check for that before it calls R().
        if (m_home.skipped) GTEST_SKIP() << kNoServer;
        m_db = DataStore::Open(m_home.home->Options());
        GroupEntry group;
        group.code = kOps;
        // Emplacing yields the new roster itself, so it is built on the open store and used for
        // the first write in one step. If the group cannot be added, SetUp ends here and no people
        // are created.
        ASSERT_TRUE(m_roster.emplace(*m_db).AddGroup(group).Ok());
        ann = Person(QStringLiteral("Ann"), QStringLiteral("+447700900001"));
        bob = Person(QStringLiteral("Bob"), QStringLiteral("+447700900002"));
        cat = Person(QStringLiteral("Cat"), QStringLiteral("+447700900003"));
    }
    // Dereferences the optional without a check, so it may be called only once SetUp has got past
    // the emplace.
    Roster& R() { return *m_roster; }
    // Stores a person with a single sms number. A refusal marks the test as failed but does not
    // stop it, and the id returned is then whatever the roster left in the variable, 0 if
    // untouched.
    qint64 Person(const QString& name, const QString& number) {
        qint64 id = 0;
        EXPECT_TRUE(R().AddPerson(name, {{QStringLiteral("sms"), number}}, &id).Ok());
        return id;
    }
    // A daily rotation handing over at 09:00 London time from 2026-12-21 (winter: UTC).
    RotationEntry Rotation(const QString& name, std::vector<qint64> people) {
        // Length and id keep their defaults; callers that need another shift length or want to
        // compare with the stored entry set them afterwards. With the people Ann and Bob, Ann has
        // the shift from 21 December 09:00 to 22 December 09:00 and Bob the one after.
        RotationEntry entry;
        entry.name = name;
        entry.zone = kLondon;
        entry.kind = QLatin1String(kRotationDaily);
        entry.firstHandover = QStringLiteral("2026-12-21 09:00");
        entry.people = std::move(people);
        return entry;
    }
    qint64 AddRotation(const RotationEntry& entry) {
        qint64 id = 0;
        // The roster's own error text goes into the failure message, since the status alone would
        // not tell which field was refused.
        const SaveOutcome outcome = R().AddRotation(entry, &id);
        EXPECT_TRUE(outcome.Ok()) << outcome.error.toStdString();
        return id;
    }
    // A schedule with one rule: every day from `start` to `end`, the person or rotation.
    ScheduleEntry Schedule(const QString& name, const char* start, const char* end,
                           std::optional<qint64> person, std::optional<qint64> rotation = {}) {
        // Exactly one of person and rotation should be given, because a rule with both or with
        // neither is refused. An end earlier than the start runs past midnight: 18:00 to 09:00
        // covers the night into the next morning.
        ScheduleEntry entry;
        entry.name = name;
        entry.zone = kLondon;
        entry.rules.push_back(
            {kEveryDay, QLatin1String(start), QLatin1String(end), person, rotation});
        return entry;
    }
    qint64 AddSchedule(const ScheduleEntry& entry) {
        qint64 id = 0;
        const SaveOutcome outcome = R().AddSchedule(entry, &id);
        EXPECT_TRUE(outcome.Ok()) << outcome.error.toStdString();
        return id;
    }
    // Who each level of OPS pages at `at`: "1:Ann,Bob" (a targeted level), "2=+44..." (its
    // own number), "3:" (a targeted level with nobody on call).
    QStringList Resolved(qint64 at) {
        // Names for targeted levels and numbers for the others make a mix-up of the two visible in
        // one string comparison. The order of levels and of people is kept as the roster gives it,
        // so the tests check the order as well.
        QStringList levels;
        for (const Roster::LevelResolution& level : R().ResolveLevels(kOps, at)) {
            QStringList people;
            for (const Roster::PagedPerson& person : level.people)
                people << (level.targeted ? person.name : person.number);
            // A targeted level with nobody on call still yields an entry, such as "2:", which
            // tells a gap apart from a level that is not there.
            levels << QString::number(level.level) + (level.targeted ? u':' : u'=') +
                          people.join(QLatin1Char(','));
        }
        return levels;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // roster goes before the store it was built on, and the store closes before the home and its
    // scratch database are removed.
    BackendHome m_home{GetParam()};
    std::unique_ptr<DataStore> m_db;
    // Optional because a roster needs an open store, which exists only once SetUp has run.
    std::optional<Roster> m_roster;
    qint64 ann = 0, bob = 0, cat = 0;
};

// Runs each test of the suite once per engine, with File or Server at the end of its name. The
// Server runs skip themselves when no test server is configured.
INSTANTIATE_TEST_SUITE_P(Engines, OnCallStoreTest,
                         ::testing::Values(Backend::File, Backend::Server), BackendName);

// Entries are compared whole, so whatever the store assigns itself, the id and the creation time,
// is first copied into the expected entry. The steps build on each other: the rotation is used by
// the schedule, and both by the level's targets.
TEST_P(OnCallStoreTest, EveryKindOfEntryComesBackAsStored) {
    // Ann is listed twice on purpose: a list of people may repeat someone, and both the repetition
    // and the order have to survive.
    RotationEntry rotation = Rotation(QStringLiteral("night"), {ann, bob, ann});
    rotation.kind = QLatin1String(kRotationWeekly);
    rotation.length = 2;
    rotation.id = AddRotation(rotation);
    // A lookup takes the name in any case, or "#" and the id. That second form is why a name like
    // "#2" is refused in the next test.
    EXPECT_EQ(R().FindRotation(QStringLiteral("NIGHT")), rotation);
    EXPECT_EQ(R().FindRotation(QStringLiteral("#%1").arg(rotation.id)), rotation);
    EXPECT_EQ(R().Rotations(), std::vector<RotationEntry>{rotation});

    ScheduleEntry schedule = Schedule(QStringLiteral("ops-week"), "9:00", "18:00", cat);
    schedule.notices = true;
    // The second rule differs from the first in each respect: a mask of two days, a rotation in
    // place of a person, and a span that crosses midnight.
    schedule.rules.push_back(
        {kMonday | kFriday, QStringLiteral("18:00"), QStringLiteral("09:00"), {}, rotation.id});
    schedule.id = AddSchedule(schedule);
    // For one day Bob stands in for Cat, who is the person named by the schedule's first rule.
    OverrideEntry cover;
    cover.schedule = schedule.id;
    cover.kind = QLatin1String(kOverrideReplace);
    cover.start = Utc("2026-12-24 09:00");
    cover.end = Utc("2026-12-25 09:00");
    cover.person = cat;
    cover.replacement = bob;
    cover.reason = QStringLiteral("Cat is away");
    cover.by = QStringLiteral("admin");
    ASSERT_TRUE(R().AddOverride(cover, &cover.id).Ok());

    std::optional<ScheduleEntry> stored = R().FindSchedule(QStringLiteral("Ops-Week"));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->overrides.size(), 1u);
    // The creation time is set by the store and cannot be predicted, so it is checked for being
    // there and then taken over into the expected entry.
    EXPECT_FALSE(stored->overrides[0].created.isEmpty());
    cover.created = stored->overrides[0].created;
    schedule.rules[0].start = QStringLiteral("09:00");  // times are stored as HH:mm
    schedule.overrides = {cover};
    EXPECT_EQ(*stored, schedule);
    EXPECT_EQ(R().Schedules(), std::vector<ScheduleEntry>{schedule});

    // A change of the schedule keeps its overrides.
    schedule.rules.pop_back();
    schedule.notices = false;
    // The entry saved lists the override too, and the comparison after it covers rules, notices
    // and overrides together.
    ASSERT_TRUE(R().SaveSchedule(schedule).Ok());
    EXPECT_EQ(R().FindSchedule(QStringLiteral("#%1").arg(schedule.id)), schedule);
    // A schedule has no noticed-until moment until one is set, and the empty value is distinct
    // from any time.
    EXPECT_FALSE(R().NoticedUntil(schedule.id));
    R().SetNoticedUntil(schedule.id, cover.end);
    EXPECT_EQ(R().NoticedUntil(schedule.id), cover.end);

    // One target of each kind, in an order that must come back unchanged, since people are paged
    // in the order of the targets.
    const std::vector<LevelTarget> targets = {{QLatin1String(kTargetPerson), ann},
                                              {QLatin1String(kTargetSchedule), schedule.id},
                                              {QLatin1String(kTargetRotation), rotation.id}};
    // The group is given in lower case and read back as OPS. Level 2 gets targets although there
    // is no level 1, so setting targets does not require the levels before it.
    ASSERT_TRUE(R().SetLevelTargets(QStringLiteral("ops"), 2, targets).Ok());
    EXPECT_EQ(R().LevelTargets(kOps), (std::map<int, std::vector<LevelTarget>>{{2, targets}}));
    QStringList texts;
    // Targets hold only a kind and an id; the text is made by looking up the current name.
    for (const LevelTarget& target : targets) texts << R().TargetText(target);
    EXPECT_EQ(texts, QStringList({"person Ann", "schedule ops-week", "rotation night"}));

    MaintenanceEntry window;
    window.group = kOps;
    window.start = Utc("2026-12-26 01:00");
    window.end = Utc("2026-12-26 02:00");
    window.reason = QStringLiteral("backup");
    window.by = QStringLiteral("admin");
    window.weekly = true;
    window.drop = true;
    ASSERT_TRUE(R().AddMaintenance(window, &window.id).Ok());
    std::vector<MaintenanceEntry> windows = R().Maintenances(kOps);
    ASSERT_EQ(windows.size(), 1u);
    window.created = windows[0].created;
    EXPECT_EQ(windows[0], window);
    // A group that does not exist gives an empty list here, not an error.
    EXPECT_TRUE(R().Maintenances(QStringLiteral("OTHER")).empty());

    ASSERT_TRUE(R().RemoveOverride(cover.id).Ok());
    ASSERT_TRUE(R().RemoveMaintenance(window.id).Ok());
    EXPECT_TRUE(R().FindSchedule(QStringLiteral("ops-week"))->overrides.empty());
    EXPECT_TRUE(R().Maintenances().empty());
    // Removing the same id a second time reports that it was not found, so a caller can tell a
    // removal from one that had no effect.
    EXPECT_EQ(R().RemoveOverride(cover.id).status, SaveStatus::NotFound);
}

// Each helper below starts from an entry that would be accepted and lets the row spoil one thing,
// so the field reported can only come from that change. The checks after the loop then show that
// none of the refused calls left anything behind.
TEST_P(OnCallStoreTest, RefusalsNameTheFieldAndChangeNothing) {
    // These two are what the rows clash with. Rotations and schedules share one set of names,
    // compared without regard to case: a rotation "Week" collides with the schedule week, and a
    // schedule "night" with this rotation.
    const qint64 night = AddRotation(Rotation(QStringLiteral("night"), {ann}));
    const qint64 week = AddSchedule(Schedule(QStringLiteral("week"), "09:00", "17:00", ann));
    auto rotation = [&](auto change) {
        RotationEntry entry = Rotation(QStringLiteral("day"), {bob});
        change(entry);
        return R().AddRotation(entry);
    };
    auto schedule = [&](auto change) {
        ScheduleEntry entry = Schedule(QStringLiteral("late"), "17:00", "23:00", bob);
        change(entry);
        return R().AddSchedule(entry);
    };
    // The name is legal here, as override is special only after a member function's declarator.
    // The entry adds Bob to the schedule week for one hour.
    auto override = [&](auto change) {
        OverrideEntry entry;
        entry.schedule = week;
        entry.kind = QLatin1String(kOverrideAdd);
        entry.start = Utc("2026-12-24 09:00");
        entry.end = Utc("2026-12-24 10:00");
        entry.person = bob;
        change(entry);
        return R().AddOverride(entry);
    };
    auto window = [&](auto change) {
        MaintenanceEntry entry;
        entry.group = kOps;
        entry.start = Utc("2026-12-24 09:00");
        entry.end = Utc("2026-12-24 10:00");
        change(entry);
        return R().AddMaintenance(entry);
    };
    // The calls run while the array is being filled, from top to bottom; the loop below only looks
    // at their results. A row that was wrongly accepted would therefore stay stored and could
    // affect the rows after it.
    const struct {
        SaveOutcome outcome;
        SaveStatus status;
        const char* field;
    } cases[] = {
        {rotation([](RotationEntry& e) { e.name = QStringLiteral("NIGHT"); }),
         SaveStatus::Duplicate, "rotation"},
        {rotation([](RotationEntry& e) { e.name = QStringLiteral("Week"); }), SaveStatus::Duplicate,
         "rotation"},
        {rotation([](RotationEntry& e) { e.name = QStringLiteral("#2"); }), SaveStatus::Invalid,
         "rotation"},
        {rotation([](RotationEntry& e) { e.zone = QStringLiteral("Mars/Olympus"); }),
         SaveStatus::Invalid, "zone"},
        {rotation([](RotationEntry& e) { e.kind = QStringLiteral("monthly"); }),
         SaveStatus::Invalid, "kind"},
        {rotation([](RotationEntry& e) { e.length = 0; }), SaveStatus::Invalid, "length"},
        {rotation([](RotationEntry& e) { e.length = kMaxShiftLength + 1; }), SaveStatus::Invalid,
         "length"},
        {rotation([](RotationEntry& e) { e.firstHandover = QStringLiteral("Monday"); }),
         SaveStatus::Invalid, "first hand-over"},
        {rotation([&](RotationEntry& e) {
             // The first person exists and the second does not, so the whole list must be refused
             // and not stored up to the bad entry.
             e.people = {bob, cat + 100};
         }),
         SaveStatus::NotFound, "person"},
        {schedule([](ScheduleEntry& e) { e.name = QStringLiteral("night"); }),
         SaveStatus::Duplicate, "schedule"},
        {schedule([](ScheduleEntry& e) { e.zone = QString(); }), SaveStatus::Invalid, "zone"},
        {schedule([](ScheduleEntry& e) { e.rules[0].end = QStringLiteral("24:00"); }),
         SaveStatus::Invalid, "end"},
        {schedule([](ScheduleEntry& e) { e.rules[0].days = 0; }), SaveStatus::Invalid, "days"},
        {schedule([&](ScheduleEntry& e) { e.rules[0].rotation = night; }), SaveStatus::Invalid,
         "rule"},
        {schedule([](ScheduleEntry& e) { e.rules[0].person.reset(); }), SaveStatus::Invalid,
         "rule"},
        {schedule([&](ScheduleEntry& e) { e.rules[0].person = cat + 100; }), SaveStatus::NotFound,
         "person"},
        {schedule([&](ScheduleEntry& e) {
             // The person is left empty and the rotation has an id that was never given out, so
             // the rule is well formed and fails only at the lookup.
             e.rules[0] = {kEveryDay, "09:00", "10:00", {}, 99};
         }),
         SaveStatus::NotFound, "rotation"},
        {override([](OverrideEntry& e) { e.end = e.start; }), SaveStatus::Invalid, "end"},
        {override([](OverrideEntry& e) { e.kind = QStringLiteral("swap"); }), SaveStatus::Invalid,
         "kind"},
        {override([](OverrideEntry& e) { e.kind = QLatin1String(kOverrideReplace); }),
         SaveStatus::Invalid, "replacement"},
        {override([](OverrideEntry& e) { e.schedule = 99; }), SaveStatus::NotFound, "schedule"},
        {override([&](OverrideEntry& e) { e.person = cat + 100; }), SaveStatus::NotFound, "person"},
        {R().SetLevelTargets(kOps, 0, {}), SaveStatus::Invalid, "level"},
        {R().SetLevelTargets(QStringLiteral("NOPE"), 1, {}), SaveStatus::NotFound, "group"},
        {R().SetLevelTargets(kOps, 1, {{QStringLiteral("team"), ann}}), SaveStatus::Invalid,
         "target kind"},
        {R().SetLevelTargets(kOps, 1, {{QLatin1String(kTargetPerson), ann}, {"schedule", 99}}),
         SaveStatus::NotFound, "schedule"},
        {R().SetLevelTargets(kOps, 1, {{QLatin1String(kTargetRotation), 99}}), SaveStatus::NotFound,
         "rotation"},
        {window([](MaintenanceEntry& e) { e.end = e.start - 1; }), SaveStatus::Invalid, "end"},
        {window([](MaintenanceEntry& e) {
             // A weekly window must be shorter than a week. This one lasts 604800 seconds, from
             // 09:00 on 24 December to 09:00 on the 31st, exactly when its next occurrence would
             // begin.
             e.weekly = true;
             e.end = e.start + 7 * 24 * 3600;
         }),
         SaveStatus::Invalid, "end"},
        {window([](MaintenanceEntry& e) { e.group = QStringLiteral("NOPE"); }),
         SaveStatus::NotFound, "group"},
    };
    for (const auto& c : cases) {
        // Many rows share a field name, so the trace narrows a failure down and the error text
        // tells which row it was.
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.outcome.status, c.status) << c.outcome.error.toStdString();
        EXPECT_EQ(c.outcome.field, c.field);
    }
    // Just the rotation night and the schedule week from the top of the test are left.
    EXPECT_EQ(R().Rotations().size(), 1u);
    EXPECT_EQ(R().Schedules().size(), 1u);
    EXPECT_TRUE(R().FindSchedule(QStringLiteral("week"))->overrides.empty());
    // One row put a valid person before a schedule that does not exist; not even that first target
    // may remain.
    EXPECT_TRUE(R().LevelTargets(kOps).empty());
    EXPECT_TRUE(R().Maintenances().empty());
    // A refusal found after a transaction has begun must also end it, otherwise later writes would
    // silently join it.
    EXPECT_FALSE(m_db->InTransaction());
    // A save of an entry that does not exist is refused too.
    RotationEntry missing = Rotation(QStringLiteral("gone"), {ann});
    // Everything but the id is valid, so the refusal can only come from there being no rotation
    // 99.
    missing.id = 99;
    EXPECT_EQ(R().SaveRotation(missing, Utc("2026-12-21 10:00")).status, SaveStatus::NotFound);
    EXPECT_EQ(R().RemoveSchedule(99).status, SaveStatus::NotFound);
}

// Each of four people is named in exactly one place, so the text of each refusal can be matched to
// that place: a rotation, a rule, an override and a level. Eve is named nowhere and can go at
// once.
TEST_P(OnCallStoreTest, WhatIsNamedCannotBeRemovedFromUnderItsUser) {
    const qint64 dan = Person(QStringLiteral("Dan"), QStringLiteral("+447700900004"));
    const qint64 eve = Person(QStringLiteral("Eve"), QStringLiteral("+447700900005"));
    const qint64 night = AddRotation(Rotation(QStringLiteral("night"), {ann}));
    const qint64 week = AddSchedule(Schedule(QStringLiteral("week"), "18:00", "09:00", bob));
    // This schedule names no person, only the rotation, which gives night its first user; the
    // target on level 2 is the second.
    const qint64 late = AddSchedule(Schedule(QStringLiteral("late"), "18:00", "09:00", {}, night));
    OverrideEntry cover;
    cover.schedule = week;
    cover.kind = QLatin1String(kOverrideReplace);
    cover.start = Utc("2026-12-24 09:00");
    cover.end = Utc("2026-12-24 10:00");
    cover.person = bob;
    cover.replacement = cat;
    ASSERT_TRUE(R().AddOverride(cover, &cover.id).Ok());
    ASSERT_TRUE(R().SetLevelTargets(kOps, 1, {{"person", dan}, {"schedule", week}}).Ok());
    ASSERT_TRUE(R().SetLevelTargets(kOps, 2, {{"rotation", night}}).Ok());

    const struct {
        qint64 person;
        const char* says;
    } people[] = {{ann, "in the rotation night"},
                  {bob, "named by a rule of the schedule week"},
                  {cat, "named by an override of the schedule week"},
                  {dan, "a target of OPS/1"}};
    for (const auto& p : people) {
        const SaveOutcome refused = R().RemovePerson(p.person);
        EXPECT_EQ(refused.status, SaveStatus::Invalid) << p.says;
        EXPECT_TRUE(refused.error.contains(QLatin1String(p.says))) << refused.error.toStdString();
    }
    EXPECT_TRUE(R().RemovePerson(eve).Ok());

    // Two things use the rotation, and the refusal lists both, so that nobody has to find them one
    // failed attempt at a time.
    const SaveOutcome rotationInUse = R().RemoveRotation(night);
    EXPECT_EQ(rotationInUse.status, SaveStatus::Invalid);
    EXPECT_TRUE(rotationInUse.error.contains(QLatin1String("schedule late")));
    EXPECT_TRUE(rotationInUse.error.contains(QLatin1String("OPS/2")));
    // The schedule's own override does not hold it back, only the level that targets it does.
    const SaveOutcome scheduleInUse = R().RemoveSchedule(week);
    EXPECT_EQ(scheduleInUse.status, SaveStatus::Invalid);
    EXPECT_TRUE(scheduleInUse.error.contains(QLatin1String("OPS/1")));
    EXPECT_EQ(R().Rotations().size(), 1u);
    EXPECT_EQ(R().Schedules().size(), 2u);

    // Once nothing names them they go, a schedule with its overrides, and then the people.
    ASSERT_TRUE(R().SetLevelTargets(kOps, 1, {{"person", dan}}).Ok());
    // An empty list takes all targets off the level. Level 1 was given a new list instead, which
    // replaced the old one and so dropped the schedule while keeping Dan.
    ASSERT_TRUE(R().SetLevelTargets(kOps, 2, {}).Ok());
    // The order follows who names whom: the schedule late names the rotation, the rotation names
    // Ann, and the schedule week names Bob in its rule and Cat in its override. Removing any of
    // them earlier would be refused.
    ASSERT_TRUE(R().RemoveSchedule(week).Ok());
    ASSERT_TRUE(R().RemoveSchedule(late).Ok());
    ASSERT_TRUE(R().RemoveRotation(night).Ok());
    EXPECT_TRUE(R().RemovePerson(ann).Ok());
    EXPECT_TRUE(R().RemovePerson(bob).Ok());
    EXPECT_TRUE(R().RemovePerson(cat).Ok());
    // Reads the table itself, because an override left behind by a removed schedule would not show
    // up through the roster's lookups by schedule.
    EXPECT_EQ(m_db->OpenRecords(QStringLiteral("select 1 from tboverride"))->Eof(), true);
    EXPECT_EQ(R().LevelTargets(kOps).size(), 1u);
}

// Numbers and targets of a level are held apart, so each operation that renumbers, renames or
// removes has to treat both alike. The test follows four levels through removals, then a rename of
// the group, a clearing of its levels and its deletion.
TEST_P(OnCallStoreTest, TargetsMoveWithTheirLevelsAndGoWithTheirGroup) {
    const qint64 week = AddSchedule(Schedule(QStringLiteral("week"), "09:00", "17:00", ann));
    // Level 1 a number, 2 a person's number and a schedule, 3 a schedule only, 4 a number.
    ASSERT_TRUE(R().SetLevelNumber(kOps, 1, QStringLiteral("+441"), QString()).Ok());
    // Level 2 ends up with both a number of its own, Bob's, and a target, so moving it has to move
    // the two together.
    ASSERT_TRUE(R().SetLevel(kOps, 2, bob).Ok());
    ASSERT_TRUE(R().SetLevelTargets(kOps, 2, {{"schedule", week}}).Ok());
    ASSERT_TRUE(R().SetLevelTargets(kOps, 3, {{"person", cat}}).Ok());
    ASSERT_TRUE(R().SetLevelNumber(kOps, 4, QStringLiteral("+444"), QString()).Ok());
    // The map is ordered by level, so the list comes out ascending.
    auto targetLevels = [&] {
        QList<int> levels;
        for (const auto& [level, targets] : R().LevelTargets(kOps)) levels << level;
        return levels;
    };

    // With level 1 gone the others close up: 2 becomes 1, 3 becomes 2 and 4 becomes 3. The two
    // levels with targets are now 1 and 2, and the number +444 is at 3.
    ASSERT_TRUE(R().RemoveLevel(kOps, 1).Ok());
    EXPECT_EQ(targetLevels(), QList<int>({1, 2}));
    EXPECT_EQ(R().LevelNumber(kOps, 3), "+444");
    // The console lists only levels with a member row; a level of targets alone keeps its
    // place among them.
    ASSERT_TRUE(R().DeleteMembers(kOps, {1}, {3}).Ok());
    // The level with Bob and the schedule has gone together with its targets. Cat's moved from 2
    // to 1 and +444 from 3 to 2, although Cat's level has no member row that could have been
    // listed.
    EXPECT_EQ(
        R().LevelTargets(kOps),
        (std::map<int, std::vector<LevelTarget>>{{1, {{QLatin1String(kTargetPerson), cat}}}}));
    EXPECT_EQ(R().LevelNumber(kOps, 2), "+444");
    // A level of targets alone can be removed as any level.
    ASSERT_TRUE(R().RemoveLevel(kOps, 1).Ok());
    EXPECT_EQ(R().LevelNumber(kOps, 1), "+444");
    // Only level 1 is left after that removal, so there is no level 2 to remove.
    EXPECT_EQ(R().RemoveLevel(kOps, 2).status, SaveStatus::NotFound);

    // Targets and a window are put in place before the rename, which must carry both over to the
    // new code.
    ASSERT_TRUE(R().SetLevelTargets(kOps, 2, {{"schedule", week}}).Ok());
    MaintenanceEntry window;
    window.group = kOps;
    window.start = Utc("2026-12-24 09:00");
    window.end = Utc("2026-12-24 10:00");
    ASSERT_TRUE(R().AddMaintenance(window).Ok());
    GroupEntry renamed;
    renamed.code = QStringLiteral("NOC");
    ASSERT_TRUE(R().SaveGroup(kOps, renamed).Ok());
    // Nothing may remain under the old code, or a later group named OPS would inherit these
    // targets.
    EXPECT_TRUE(R().LevelTargets(kOps).empty());
    EXPECT_EQ(R().LevelTargets(QStringLiteral("noc")).size(), 1u);
    EXPECT_EQ(R().Maintenances(QStringLiteral("NOC")).size(), 1u);

    // Clearing the levels takes the targets as well as the numbers, so new ones are set before the
    // group is deleted.
    R().ClearLevels(QStringLiteral("NOC"));
    EXPECT_TRUE(R().LevelTargets(QStringLiteral("NOC")).empty());
    ASSERT_TRUE(R().SetLevelTargets(QStringLiteral("NOC"), 1, {{"schedule", week}}).Ok());
    ASSERT_TRUE(R().DeleteGroup(QStringLiteral("NOC")).Ok());
    // Looks at the table directly, since targets of a deleted group could no longer be asked for
    // by its code. The list of windows below is read without a group for the same reason.
    EXPECT_TRUE(m_db->OpenRecords(QStringLiteral("select 1 from tblvltarget"))->Eof());
    EXPECT_TRUE(R().Maintenances().empty());
    // The schedule is free to go now.
    EXPECT_TRUE(R().RemoveSchedule(week).Ok());
}

// For a group without targets, each level yields its single number, and the moment asked about
// makes no difference.
TEST_P(OnCallStoreTest, AGroupOfNumbersPagesAsBefore) {
    ASSERT_NO_THROW(
        m_db->ExecuteSql(QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, usr_mobile, "
                                        "usr_name) values ('OPS', 1, '07700 900123', 'Desk')")));
    // Level 1 is a bare number with a name beside it, written as a plain row, while level 2 points
    // to a person in the roster.
    ASSERT_TRUE(R().SetLevel(kOps, 2, bob).Ok());
    const std::vector<Roster::LevelResolution> levels =
        R().ResolveLevels(QStringLiteral("ops"), Utc("2026-12-21 10:00"));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_FALSE(levels[0].targeted);
    // The id 0 means that the number belongs to no person. The number comes back with its spaces,
    // just as it was stored.
    EXPECT_EQ(levels[0].people, (std::vector<Roster::PagedPerson>{{0, "Desk", "07700 900123"}}));
    EXPECT_FALSE(levels[1].targeted);
    EXPECT_EQ(levels[1].people, (std::vector<Roster::PagedPerson>{{bob, "Bob", "+447700900002"}}));
    // Asking at moment 0 gives the same people as in December 2026, because a level without
    // targets depends on no schedule.
    const std::optional<Roster::LevelResolution> two = R().ResolveLevel(kOps, 2, 0);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->people, levels[1].people);
    // A level that does not exist gives no value, unlike a level with nobody on call, which gives
    // one with an empty list.
    EXPECT_FALSE(R().ResolveLevel(kOps, 3, 0));
    EXPECT_TRUE(R().ResolveLevels(QStringLiteral("NOPE"), 0).empty());
}

// Targets take the place of a level's own number, even when nobody is on call. Level 1 has both,
// level 2 targets alone and level 3 a number alone.
TEST_P(OnCallStoreTest, ATargetedLevelPagesWhoIsOnCallAndAGapPagesNobody) {
    const qint64 week = AddSchedule(Schedule(QStringLiteral("week"), "09:00", "17:00", ann));
    ASSERT_TRUE(R().SetLevelNumber(kOps, 1, QStringLiteral("+441"), QString()).Ok());
    ASSERT_TRUE(R().SetLevelTargets(kOps, 1, {{"person", bob}, {"schedule", week}}).Ok());
    ASSERT_TRUE(R().SetLevelTargets(kOps, 2, {{"schedule", week}}).Ok());
    ASSERT_TRUE(R().SetLevelNumber(kOps, 3, QStringLiteral("+443"), QString()).Ok());

    // At 10:00 the schedule is on, and level 1 lists Bob before Ann because his target comes
    // first.
    EXPECT_EQ(Resolved(Utc("2026-12-21 10:00")), QStringList({"1:Bob,Ann", "2:Ann", "3=+443"}));
    // At 20:00 the schedule's 09:00 to 17:00 rule is over. Level 1 keeps Bob and does not fall
    // back on +441, and level 2 stays in the list with nobody.
    EXPECT_EQ(Resolved(Utc("2026-12-21 20:00")), QStringList({"1:Bob", "2:", "3=+443"}));
    const std::optional<Roster::LevelResolution> one =
        R().ResolveLevel(kOps, 1, Utc("2026-12-21 10:00"));
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->targeted);
    EXPECT_EQ(one->people, (std::vector<Roster::PagedPerson>{{bob, "Bob", "+447700900002"},
                                                             {ann, "Ann", "+447700900001"}}));
    // A book given is the one counted with.
    OnCallBook empty;
    const std::vector<Roster::LevelResolution> withEmpty =
        R().ResolveLevels(kOps, Utc("2026-12-21 10:00"), &empty);
    // The levels come from the roster and only the people on call from the book. So there are
    // still three levels, but level 2 has nobody at an hour when the stored schedule would give
    // Ann.
    ASSERT_EQ(withEmpty.size(), 3u);
    EXPECT_EQ(withEmpty[1].people.size(), 0u);
}

// Changing the list would otherwise change at once who is on call. The save therefore compares the
// person on call before it with the moment given, and records a hold for that person until the
// next hand-over.
TEST_P(OnCallStoreTest, ANewListMidShiftKeepsThePersonOnCallUntilTheHandOver) {
    RotationEntry rotation = Rotation(QStringLiteral("day"), {ann, bob});
    rotation.id = AddRotation(rotation);
    const qint64 now = Utc("2026-12-21 15:00");  // Ann's first shift, until 09:00 tomorrow
    // The new list puts Cat where Ann was, so without a hold the running shift would pass to Cat
    // at 15:00.
    RotationEntry edited = rotation;
    edited.people = {cat, bob};
    ASSERT_TRUE(R().SaveRotation(edited, now).Ok());
    std::optional<RotationEntry> stored = R().FindRotation(QStringLiteral("day"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->people, edited.people);
    EXPECT_EQ(stored->holdPerson, ann);
    EXPECT_EQ(stored->holdUntil, Utc("2026-12-22 09:00"));
    // Loaded after the save, so that it contains both the new list and the hold.
    OnCallBook book = R().LoadOnCallBook();
    // At 16:00 the hold still applies. By 10:00 the next day it has ended and the second shift
    // counts from the new list, which gives Bob.
    EXPECT_EQ(book.RotationAt(rotation.id, now + 3600), ann);
    EXPECT_EQ(book.RotationAt(rotation.id, Utc("2026-12-22 10:00")), bob);

    // A change that leaves the list as it is keeps the hold; one after its end clears it.
    edited.name = QStringLiteral("days");
    // The entry passed in was copied before the hold existed and carries none, so the hold that
    // survives is the one the store already had.
    ASSERT_TRUE(R().SaveRotation(edited, now + 60).Ok());
    EXPECT_EQ(R().FindRotation(QStringLiteral("days"))->holdPerson, ann);
    // An hour past the hand-over at 09:00 the hold has no more effect, and saving the same list
    // drops it.
    ASSERT_TRUE(R().SaveRotation(edited, Utc("2026-12-22 10:00")).Ok());
    EXPECT_FALSE(R().FindRotation(QStringLiteral("days"))->holdPerson);
}

// A window includes its start and excludes its end. A weekly one repeats forward from its first
// occurrence and never before it, and when two are on at once, the one that ends later is given.
TEST_P(OnCallStoreTest, AMaintenanceWindowIsOnWithinItsSpanAndEveryWeekWhenWeekly) {
    MaintenanceEntry once;
    once.group = kOps;
    once.start = Utc("2026-12-24 09:00");
    once.end = Utc("2026-12-24 12:00");
    once.reason = QStringLiteral("move");
    // Copied from the single window and moved to the Thursday before, 11:00 to 13:00. Its second
    // occurrence overlaps the single window on 24 December from 11:00 to 12:00.
    MaintenanceEntry weekly = once;
    weekly.start = Utc("2026-12-17 11:00");  // a Thursday, a week earlier
    weekly.end = Utc("2026-12-17 13:00");
    weekly.weekly = true;
    weekly.reason = QStringLiteral("backup");
    ASSERT_TRUE(R().AddMaintenance(once, &once.id).Ok());
    ASSERT_TRUE(R().AddMaintenance(weekly, &weekly.id).Ok());
    // At 11:30 both are on, ending at 12:00 and 13:00, so the weekly one wins. At 13:00 sharp it
    // is over. 31 December is its third occurrence, and 10:00 on the 17th is an hour before it
    // first began.
    const struct {
        const char* at;
        qint64 window;  // 0 for none
    } cases[] = {{"2026-12-24 08:59", 0},
                 {"2026-12-24 09:00", once.id},
                 // Both are on: the one that ends last.
                 {"2026-12-24 11:30", weekly.id},
                 {"2026-12-24 12:30", weekly.id},
                 {"2026-12-24 13:00", 0},
                 {"2026-12-31 12:00", weekly.id},
                 {"2026-12-17 10:00", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const std::optional<MaintenanceEntry> active = R().ActiveMaintenance(kOps, Utc(c.at));
        // No window is turned into 0, which the table uses for none.
        EXPECT_EQ(active ? active->id : 0, c.window);
    }
    EXPECT_FALSE(R().ActiveMaintenance(QStringLiteral("OTHER"), Utc("2026-12-24 11:30")));
}

// Adds a fixed scene to the store fixture, seen at 03:00 on 24 December: a level with someone on
// call, one with nobody, one with its own number, and a maintenance window in progress.
class OnCallReportTest : public OnCallStoreTest {
  protected:
    void SetUp() override {
        OnCallStoreTest::SetUp();
        // The skip in the base class returns only from its own SetUp. Without this check the lines
        // below would use a roster that was never built.
        if (IsSkipped()) return;
        // Bob has the day and Ann the night, 21:00 to 09:00, so the two rules together leave no
        // gap and hand over twice a day.
        ScheduleEntry week = Schedule(QStringLiteral("ops-week"), "09:00", "21:00", bob);
        week.rules.push_back(
            {kEveryDay, QStringLiteral("21:00"), QStringLiteral("09:00"), ann, {}});
        const qint64 weekId = AddSchedule(week);
        RotationEntry night = Rotation(QStringLiteral("night"), {cat});
        // The rotation starts a day after the moment of the reports, so level 2 has nobody until
        // then.
        night.firstHandover = QStringLiteral("2026-12-25 09:00");
        const qint64 nightId = AddRotation(night);
        ASSERT_TRUE(R().SetLevelTargets(kOps, 1, {{"schedule", weekId}}).Ok());
        ASSERT_TRUE(R().SetLevelTargets(kOps, 2, {{"rotation", nightId}}).Ok());
        ASSERT_TRUE(R().SetLevelNumber(kOps, 3, QStringLiteral("+447700900333"), {}).Ok());
        MaintenanceEntry window;
        window.group = kOps;
        window.start = Utc("2026-12-24 02:00");
        window.end = Utc("2026-12-24 04:00");
        window.reason = QStringLiteral("backup");
        window.by = QStringLiteral("admin");
        ASSERT_TRUE(R().AddMaintenance(window).Ok());
        GroupEntry idle;
        idle.code = QStringLiteral("IDLE");  // no levels: left out of the list of every group
        ASSERT_TRUE(R().AddGroup(idle).Ok());
    }
    // An empty name asks for every group that has levels. The span to look ahead for hand-overs is
    // in seconds, a day unless given.
    std::vector<OnCallReport> Reports(const QString& name, qint64 next = 24 * 3600) {
        QString error;
        std::optional<std::vector<OnCallReport>> reports =
            BuildOnCallReports(R(), name, Utc("2026-12-24 03:00"), next, &error);
        EXPECT_TRUE(reports) << error.toStdString();
        // After a failure the test goes on with an empty list, so that the missing value is never
        // dereferenced.
        return reports.value_or(std::vector<OnCallReport>{});
    }

    LocalZone m_zone;  // the server's zone, in which the text is printed
};

// A derived fixture is a suite of its own and needs its own instantiation. The tests of the base
// suite are not run again by it.
INSTANTIATE_TEST_SUITE_P(Engines, OnCallReportTest,
                         ::testing::Values(Backend::File, Backend::Server), BackendName);

TEST_P(OnCallReportTest, TheTextShowsEachLevelTheWindowAndTheComingHandOvers) {
    // Looking 24 hours ahead from 03:00 finds the changes at 09:00 and 21:00. The first shift of
    // night begins 30 hours ahead and so is not listed.
    EXPECT_EQ(OnCallText(Reports({})),
              "OPS at 2026-12-24 03:00\n"
              "  level 1: Ann +447700900001 (schedule ops-week)\n"
              "  level 2: nobody on call (rotation night)\n"
              "  level 3: +447700900333\n"
              "  maintenance until 2026-12-24 04:00: backup (set by admin)\n"
              "  hand-overs:\n"
              "    2026-12-24 09:00 level 1: Bob +447700900002\n"
              "    2026-12-24 21:00 level 1: Ann +447700900001\n");
    // Two days ahead reach 03:00 on 26 December, which takes in the rotation's start on the 25th.
    // A rotation or schedule asked for by name prints "on call" where a group prints its levels.
    EXPECT_EQ(OnCallText(Reports(QStringLiteral("NIGHT"), 2 * 24 * 3600)),
              "rotation night at 2026-12-24 03:00\n"
              "  on call: nobody on call (rotation night)\n"
              "  hand-overs:\n"
              "    2026-12-25 09:00 on call: Cat +447700900003\n");
    // With no time to look ahead the heading stays and says none.
    EXPECT_EQ(OnCallText(Reports(QStringLiteral("ops-week"), 0)),
              "schedule ops-week at 2026-12-24 03:00\n"
              "  on call: Ann +447700900001 (schedule ops-week)\n"
              "  hand-overs: none\n");
    QString error;
    // A name that matches nothing gives no value, and the error repeats the name as it was typed.
    EXPECT_FALSE(BuildOnCallReports(R(), QStringLiteral("nope"), 0, 0, &error));
    EXPECT_EQ(error, "nope is not a group, a schedule or a rotation");
}

// The same reports are written twice, masked by default and then in full.
TEST_P(OnCallReportTest, TheJsonMasksNumbersUnlessAskedAndGivesTimesWithTheirOffset) {
    const std::vector<OnCallReport> reports = Reports(QStringLiteral("ops"));
    const QJsonObject masked = QJsonDocument::fromJson(OnCallJson(reports)).object();
    EXPECT_EQ(masked["at"].toString(), "2026-12-24T03:00:00Z");
    const QJsonObject ops = masked["reports"].toArray()[0].toObject();
    EXPECT_EQ(ops["kind"].toString(), "group");
    EXPECT_EQ(ops["name"].toString(), "OPS");
    const QJsonArray levels = ops["levels"].toArray();
    ASSERT_EQ(levels.size(), 3);
    // Masking keeps the last three characters and the length: the 13 characters of +447700900001
    // become ten stars and 001.
    EXPECT_EQ(
        levels[0].toObject(),
        (QJsonObject{{"level", 1},
                     {"targets", QJsonArray{"schedule ops-week"}},
                     {"on_call", QJsonArray{QJsonObject{
                                     {"id", ann}, {"name", "Ann"}, {"number", "**********001"}}}},
                     {"gap", false}}));
    EXPECT_TRUE(levels[1].toObject()["gap"].toBool());
    // A level's own number belongs to no person, so id and name are present but null.
    EXPECT_EQ(
        levels[2].toObject()["on_call"].toArray()[0].toObject(),
        (QJsonObject{{"id", QJsonValue()}, {"name", QJsonValue()}, {"number", "**********333"}}));
    const QJsonObject window = ops["maintenance"].toObject();
    EXPECT_EQ(window["end"].toString(), "2026-12-24T04:00:00Z");
    EXPECT_EQ(window["reason"].toString(), "backup");
    EXPECT_FALSE(window["weekly"].toBool());
    const QJsonArray handovers = ops["handovers"].toArray();
    ASSERT_EQ(handovers.size(), 2);
    EXPECT_EQ(handovers[0].toObject()["at"].toString(), "2026-12-24T09:00:00Z");
    EXPECT_EQ(handovers[0].toObject()["level"].toInt(), 1);

    // Passing false turns the masking off. The first hand-over is the one at 09:00, which brings
    // in Bob with his whole number.
    const QJsonObject full = QJsonDocument::fromJson(OnCallJson(reports, false)).object();
    EXPECT_EQ(full["reports"][0]["handovers"][0]["on_call"][0]["number"].toString(),
              "+447700900002");
    // A summer moment carries its offset.
    const QJsonObject summer =
        QJsonDocument::fromJson(
            OnCallJson(*BuildOnCallReports(R(), kOps, Utc("2026-07-01 12:00"), 0, nullptr)))
            .object();
    // London is an hour ahead of UTC in July, so 12:00 UTC is written as 13:00 with +01:00, where
    // the December moments end in Z.
    EXPECT_EQ(summer["at"].toString(), "2026-07-01T13:00:00+01:00");
}

}  // namespace
}  // namespace kestrins::test
