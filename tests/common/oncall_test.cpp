// Who is on call, reckoned from an OnCallBook: rotations across summer time, schedule rules,
// overrides, holds after an edit, timelines and weekly maintenance windows.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "oncall.h"

using namespace kestrins;

namespace {

// Checks on-call reckoning by comparing hand-worked answers with what a book gives back. The
// helpers turn short literals into seconds since the epoch and into rotations, rules and
// overrides; a test places these in an OnCallBook under the ids it will ask for, then queries the
// book at chosen moments. Rotations feed schedules through rules, schedules and rotations feed
// target lists, and those feed timelines, so a fault in a lower layer tends to show in the later
// tests too. Maintenance windows and the parsing functions are tested directly, without a book.
// Expected moments are mostly written in UTC, so that a clock change cannot blur what is meant.
const QString kLondon = QStringLiteral("Europe/London");
const QString kNewYork = QStringLiteral("America/New_York");

// A moment written in UTC: "2027-03-28T01:00:00Z".
qint64 Utc(const char* text) {
    const QDateTime at = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
    EXPECT_TRUE(at.isValid()) << text;
    return at.toSecsSinceEpoch();
}

// A local date-time in `zone`.
qint64 Local(const char* text, const QString& zone) {
    const auto at = ParseLocalMoment(QString::fromLatin1(text), zone);
    EXPECT_TRUE(at.has_value()) << text << " " << qPrintable(zone);
    // The fallback to 0 keeps a refused text from dereferencing an empty optional; the failure has
    // already been recorded above.
    return at.value_or(0);
}

// Either: UTC when the text ends in Z, local in `zone` otherwise.
qint64 Moment(const char* text, const QString& zone) {
    return QByteArray(text).endsWith('Z') ? Utc(text) : Local(text, zone);
}

// The first hand-over stays as local text and is not turned into a moment here, since shifts are
// counted on the clock of the zone. The hold fields keep their defaults; the test of edits sets
// them itself.
RotationEntry Rotation(qint64 id, const QString& zone, const char* kind, int length,
                       const char* first, std::vector<qint64> people) {
    RotationEntry r;
    r.id = id;
    r.name = QStringLiteral("r%1").arg(id);
    r.zone = zone;
    r.kind = QString::fromLatin1(kind);
    r.length = length;
    r.firstHandover = QString::fromLatin1(first);
    r.people = std::move(people);
    return r;
}

ScheduleRule Rule(const char* days, const char* start, const char* end, qint64 person) {
    ScheduleRule rule;
    // An unreadable day list makes value() throw, which ends the test at once instead of leaving a
    // rule with no days.
    rule.days = ParseWeekdays(QString::fromLatin1(days)).value();
    rule.start = QString::fromLatin1(start);
    rule.end = QString::fromLatin1(end);
    rule.person = person;
    return rule;
}

ScheduleRule RotationRule(const char* days, const char* start, const char* end, qint64 rotation) {
    ScheduleRule rule = Rule(days, start, end, 0);
    // Rule() has just set person 0, which would otherwise stay in the rule as a person beside the
    // rotation. A rule built by these helpers names either a person or a rotation, not both.
    rule.person.reset();
    rule.rotation = rotation;
    return rule;
}

OverrideEntry Override(qint64 id, const char* kind, qint64 start, qint64 end, qint64 person,
                       std::optional<qint64> replacement = std::nullopt) {
    OverrideEntry o;
    o.id = id;
    // Overrides made here belong to schedule 1, so a test must put them in book.schedules[1] for
    // the two to agree.
    o.schedule = 1;
    o.kind = QString::fromLatin1(kind);
    o.start = start;
    o.end = end;
    o.person = person;
    o.replacement = replacement;
    return o;
}

// The kind is taken as given, without a check, which lets a test build a target of a kind the book
// does not know.
LevelTarget Target(const char* kind, qint64 id) {
    return {QString::fromLatin1(kind), id};
}

}  // namespace

TEST(OnCall, RotationsCountShiftsOnTheLocalClockAcrossSummerTime) {
    // London: clocks go forward 2027-03-28 01:00 GMT and back 2027-10-31 02:00 BST.
    // New York: forward 2027-03-14 02:00 EST and back 2027-11-07 02:00 EDT.
    const RotationEntry londonDaily =
        Rotation(1, kLondon, kRotationDaily, 1, "2027-03-22 09:00", {1, 2, 3});
    const RotationEntry londonNights =
        Rotation(1, kLondon, kRotationHourly, 12, "2027-03-27 21:00", {1, 2});
    const RotationEntry londonWeekly =
        Rotation(1, kLondon, kRotationWeekly, 1, "2027-10-25 09:00", {1, 2});
    const RotationEntry londonFortnight =
        Rotation(1, kLondon, kRotationWeekly, 2, "2027-10-25 09:00", {1, 2});
    const RotationEntry twice =
        Rotation(1, kLondon, kRotationDaily, 1, "2027-01-04 09:00", {1, 2, 1});
    const RotationEntry longAgo =
        Rotation(1, kLondon, kRotationHourly, 1, "2000-01-01 00:00", {1, 2, 3, 4, 5, 6, 7});
    const RotationEntry newYorkDaily =
        Rotation(1, kNewYork, kRotationDaily, 1, "2027-11-05 01:30", {1, 2, 3});
    const RotationEntry newYorkHourly =
        Rotation(1, kNewYork, kRotationHourly, 1, "2027-03-14 00:30", {1, 2, 3, 4});
    const RotationEntry newYorkWeekly =
        Rotation(1, kNewYork, kRotationWeekly, 1, "2027-03-08 09:00", {1, 2});
    // The person is the one at the shift's number modulo the length of the list. For londonDaily,
    // 2027-03-28 08:59 falls in the shift begun on 2027-03-27, number 5 counting from 0, and 5 % 3
    // = 2 gives person 3; at 09:00, shift 6 gives person 1. For longAgo, 241,044 % 7 = 6 gives
    // person 7.
    const struct {
        // Points at the local entries above, which therefore have to be declared before the table
        // and live as long as it does.
        const RotationEntry* rotation;
        const char* at;  // local in the rotation's zone, or UTC when it ends in Z
        std::optional<qint64> person;
        // A null start marks a moment with no shift, for which nobody may be on call either. Some
        // UTC values hide a counting trap: at 2027-11-07T06:00:00Z the New York clock reads 01:00
        // again, earlier than the 01:30 hand-over, yet that hand-over passed half an hour before,
        // so person 3 stays on.
        const char* shiftStart;  // UTC
        const char* shiftEnd;
    } cases[] = {
        // A daily hand-over at 09:00 stays 09:00 local: the shift over the change is 23 hours.
        {&londonDaily, "2027-03-28 08:59", 3, "2027-03-27T09:00:00Z", "2027-03-28T08:00:00Z"},
        {&londonDaily, "2027-03-28 09:00", 1, "2027-03-28T08:00:00Z", "2027-03-29T08:00:00Z"},
        {&londonDaily, "2027-03-22 08:59", std::nullopt, nullptr, nullptr},  // before the first
        // Twelve-hour shifts: the night of spring-forward lasts 11 real hours.
        {&londonNights, "2027-03-28 08:30", 1, "2027-03-27T21:00:00Z", "2027-03-28T08:00:00Z"},
        {&londonNights, "2027-03-28 09:00", 2, "2027-03-28T08:00:00Z", "2027-03-28T20:00:00Z"},
        // A week over fall-back lasts 169 hours.
        {&londonWeekly, "2027-11-01 08:59", 1, "2027-10-25T08:00:00Z", "2027-11-01T09:00:00Z"},
        {&londonFortnight, "2027-11-08 09:00", 2, "2027-11-08T09:00:00Z", "2027-11-22T09:00:00Z"},
        // A person listed twice takes both turns.
        {&twice, "2027-01-05 10:00", 2, "2027-01-05T09:00:00Z", "2027-01-06T09:00:00Z"},
        {&twice, "2027-01-06 10:00", 1, "2027-01-06T09:00:00Z", "2027-01-07T09:00:00Z"},
        {&twice, "2027-01-07 10:00", 1, "2027-01-07T09:00:00Z", "2027-01-08T09:00:00Z"},
        // Hourly shifts begun 27 years before: 241,044 hours of the local clock.
        {&longAgo, "2027-07-01 12:30", 7, "2027-07-01T11:00:00Z", "2027-07-01T12:00:00Z"},
        // A hand-over at 01:30, which comes twice on 2027-11-07, is the first of them.
        {&newYorkDaily, "2027-11-07T05:29:00Z", 2, "2027-11-06T05:30:00Z", "2027-11-07T05:30:00Z"},
        {&newYorkDaily, "2027-11-07T06:00:00Z", 3, "2027-11-07T05:30:00Z", "2027-11-08T06:30:00Z"},
        // The hand-over at 02:30, which the clocks skip, is at 03:00 EDT.
        {&newYorkHourly, "2027-03-14T06:59:00Z", 2, "2027-03-14T06:30:00Z", "2027-03-14T07:00:00Z"},
        {&newYorkHourly, "2027-03-14T07:10:00Z", 3, "2027-03-14T07:00:00Z", "2027-03-14T07:30:00Z"},
        // A week over spring-forward lasts 167 hours.
        {&newYorkWeekly, "2027-03-15 08:59", 1, "2027-03-08T14:00:00Z", "2027-03-15T13:00:00Z"},
    };
    // A fresh book per case keeps one rotation from affecting another, since they all go under id
    // 1. The person and the shift come from two separate calls, and both have to fit the same row.
    for (const auto& c : cases) {
        OnCallBook book;
        book.rotations[1] = *c.rotation;
        const qint64 moment = Moment(c.at, c.rotation->zone);
        // Adds the zone, first hand-over and moment to any failure below, without which the rows
        // could not be told apart.
        SCOPED_TRACE(
            QStringLiteral("%1 from %2 at %3")
                .arg(c.rotation->zone, c.rotation->firstHandover, QString::fromLatin1(c.at))
                .toStdString());
        EXPECT_EQ(book.RotationAt(1, moment), c.person);
        const auto shift = book.RotationShiftAt(1, moment);
        if (!c.shiftStart) {
            EXPECT_FALSE(shift.has_value());
            continue;
        }
        // Stops the whole test, not just this row, because the next lines dereference the
        // optional.
        ASSERT_TRUE(shift.has_value());
        EXPECT_EQ(shift->start, Utc(c.shiftStart));
        EXPECT_EQ(shift->end, Utc(c.shiftEnd));
    }
}

TEST(OnCall, ARotationThatCannotBeCountedPutsNobodyOnCall) {
    const qint64 at = Utc("2027-06-01T12:00:00Z");
    // Five copies of a rotation that works, each then given a single fault: no people, an unknown
    // zone, an unknown kind, a zero length and an unreadable first hand-over. With one fault per
    // copy, an empty answer can be traced to its cause.
    std::vector<RotationEntry> broken(
        5, Rotation(1, kLondon, kRotationDaily, 1, "2027-01-04 09:00", {1, 2}));
    broken[0].people.clear();
    broken[1].zone = QStringLiteral("Mars/Olympus");
    broken[2].kind = QStringLiteral("monthly");
    broken[3].length = 0;
    broken[4].firstHandover = QStringLiteral("soon");
    for (const auto& r : broken) {
        OnCallBook book;
        book.rotations[1] = r;
        EXPECT_FALSE(book.RotationAt(1, at).has_value()) << qPrintable(r.zone) << r.length;
        // The same fault has to reach a target list as an empty list, not as a placeholder person.
        EXPECT_TRUE(book.TargetsAt({Target(kTargetRotation, 1)}, at).empty());
    }
    // An id that is not in the book is answered like a broken rotation, with no person.
    EXPECT_FALSE(OnCallBook().RotationAt(1, at).has_value());
}

// Shows how a change to the list is kept from swapping people in the middle of a shift: the editor
// stores the present person and the shift's end in the rotation. The answers depend on those two
// fields being set together with the new list.
TEST(OnCall, EditingARotationMidShiftKeepsItsPersonUntilTheHandover) {
    OnCallBook book;
    book.rotations[1] = Rotation(1, kLondon, kRotationDaily, 1, "2027-01-04 09:00", {1, 2, 3});
    const qint64 edited = Local("2027-01-05 12:00", kLondon);
    ASSERT_EQ(book.RotationAt(1, edited), 2);
    // Taken before the edit, as its end becomes the limit of the hold.
    const auto shift = book.RotationShiftAt(1, edited);
    ASSERT_TRUE(shift.has_value());

    // The list becomes {3, 1}: shift 1 would be 1's, but 2 keeps it.
    RotationEntry& r = book.rotations[1];
    r.people = {3, 1};
    r.holdPerson = 2;
    r.holdUntil = shift->end;
    EXPECT_EQ(book.RotationAt(1, edited), 2);
    // The hold covers the second before its end but not the end itself, which is already the next
    // person's.
    EXPECT_EQ(book.RotationAt(1, shift->end - 1), 2);
    EXPECT_EQ(book.RotationAt(1, shift->end), 3);  // shift 2 of {3, 1}
    // The hold does not move the count: 2027-01-07 10:00 is in shift 3 from the first hand-over,
    // and 3 % 2 = 1 gives the second of {3, 1}.
    EXPECT_EQ(book.RotationAt(1, Local("2027-01-07 10:00", kLondon)), 1);
    // A boundary that falls on the end of the range is listed. The hand-over and the end of the
    // hold are the same moment here and appear once.
    EXPECT_EQ(book.Boundaries({Target(kTargetRotation, 1)}, edited, shift->end),
              std::vector<qint64>{shift->end});

    // Emptied mid-shift: the person stays until the hand-over, then nobody.
    r.people.clear();
    EXPECT_EQ(book.RotationAt(1, edited), 2);
    EXPECT_FALSE(book.RotationAt(1, shift->end).has_value());
}

TEST(OnCall, ScheduleRulesRunPastMidnightOverlapAndFollowSummerTime) {
    OnCallBook book;
    // Shift 1 begins on Tuesday 2027-01-05 at 09:00, which is why the Tuesday lunch rule yields
    // person 41 in the cases below.
    book.rotations[5] = Rotation(5, kLondon, kRotationDaily, 1, "2027-01-04 09:00", {40, 41});
    ScheduleEntry& s = book.schedules[1];
    s.id = 1;
    s.zone = kLondon;
    // People come out in the order of the rules that are on, not by id: on Saturday at 12:30 the
    // weekend rule gives 30 before the later rule gives 10. Equal start and end times mean a full
    // local day, and an end earlier than the start means the next day, with the weekday tested
    // against the day the rule begins.
    s.rules = {
        Rule("mon-fri", "09:00", "18:00", 10),
        Rule("mon", "22:00", "06:00", 20),  // into Tuesday, which is not among its days
        Rule("sat,sun", "08:00", "20:00", 30),
        Rule("sat", "12:00", "14:00", 10),  // overlaps the weekend rule
        RotationRule("tue", "12:00", "13:00", 5),
        Rule("sat", "22:00", "06:00", 50),
        Rule("sun", "00:00", "00:00", 60),  // the whole day
    };
    // 2027-01-04 is a Monday; 2027-03-28, a Sunday, has 23 hours in London.
    const struct {
        const char* at;
        std::vector<qint64> people;
    } cases[] = {
        {"2027-01-04 08:59", {}},
        {"2027-01-04 09:00", {10}},
        {"2027-01-04 17:59", {10}},
        {"2027-01-04 18:00", {}},
        {"2027-01-04 22:00", {20}},
        {"2027-01-05 00:00", {20}},
        {"2027-01-05 05:59", {20}},
        {"2027-01-05 06:00", {}},
        {"2027-01-05 12:30", {10, 41}},
        {"2027-01-05 22:30", {}},
        {"2027-01-09 12:30", {30, 10}},
        {"2027-01-09 23:00", {50}},
        {"2027-01-10 13:00", {30, 60}},
        {"2027-01-10 23:59", {60}},
        {"2027-01-11 00:00", {}},
        // The Saturday night into the short Sunday: 22:00 GMT to 06:00 BST.
        {"2027-03-28T04:59:00Z", {50, 60}},
        {"2027-03-28T05:00:00Z", {60}},
        {"2027-03-28 23:59", {60}},
        {"2027-03-27 23:59", {50}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(book.ScheduleAt(1, Moment(c.at, kLondon)), c.people) << c.at;
    }
    // The whole Sunday of spring-forward is 23 hours long.
    const auto timeline = book.Timeline({Target(kTargetSchedule, 1)}, Utc("2027-03-28T05:00:00Z"),
                                        Utc("2027-03-29T05:00:00Z"));
    ASSERT_FALSE(timeline.empty());
    // The range opens at 06:00 BST, just as the night rule ends. Person 60 is then alone until
    // 08:00 BST, which is 07:00 UTC, when the weekend rule adds 30.
    EXPECT_EQ(
        timeline.front(),
        (OnCallBook::Stretch{Utc("2027-03-28T05:00:00Z"), Utc("2027-03-28T07:00:00Z"), {60}}));
    // Midnight BST is 23:00 UTC, so Sunday's rule ends there. The Monday rules begin at 09:00 and
    // 22:00 local, after the range closes at 06:00, which leaves a last stretch with an empty
    // list.
    EXPECT_EQ(timeline.back(),
              (OnCallBook::Stretch{Utc("2027-03-28T23:00:00Z"), Utc("2027-03-29T05:00:00Z"), {}}));
}

// Overrides work on the list left by those with lower ids, beginning with what the rules give. An
// override aimed at someone who is not on call changes nothing, and nobody ends up listed twice.
TEST(OnCall, OverridesAddRemoveAndReplaceInTheOrderOfTheirIds) {
    const qint64 start = Utc("2027-01-04T12:00:00Z");
    const qint64 end = start + 3600;
    // In "by id, not by place" the removal stands first in the vector but has id 2: 3 is added and
    // then removed, leaving {1, 2}, where vector order would leave {1, 2, 3}. In "replace by one
    // on call", 2 turns into 1, who is already listed, so one entry remains. The last two rows
    // test the edges: an override ending at the queried second is over, and one starting a second
    // later has not begun.
    const struct {
        const char* what;
        std::vector<OverrideEntry> overrides;
        std::vector<qint64> people;
    } cases[] = {
        {"none", {}, {1, 2}},
        {"add", {Override(1, kOverrideAdd, start, end, 3)}, {1, 2, 3}},
        {"add one on call", {Override(1, kOverrideAdd, start, end, 2)}, {1, 2}},
        {"remove", {Override(1, kOverrideRemove, start, end, 1)}, {2}},
        {"remove one off call", {Override(1, kOverrideRemove, start, end, 9)}, {1, 2}},
        {"replace in place", {Override(1, kOverrideReplace, start, end, 1, 3)}, {3, 2}},
        {"replace one off call", {Override(1, kOverrideReplace, start, end, 9, 3)}, {1, 2}},
        {"replace by one on call", {Override(1, kOverrideReplace, start, end, 2, 1)}, {1}},
        {"replace by a later one", {Override(1, kOverrideReplace, start, end, 1, 2)}, {2}},
        {"the added one replaced",
         {Override(1, kOverrideAdd, start, end, 3),
          Override(2, kOverrideReplace, start, end, 3, 4)},
         {1, 2, 4}},
        {"by id, not by place",
         {Override(2, kOverrideRemove, start, end, 3), Override(1, kOverrideAdd, start, end, 3)},
         {1, 2}},
        {"everyone removed, one added",
         {Override(1, kOverrideRemove, start, end, 1), Override(2, kOverrideRemove, start, end, 2),
          Override(3, kOverrideAdd, start, end, 7)},
         {7}},
        {"over before", {Override(1, kOverrideAdd, start - 60, start, 3)}, {1, 2}},
        {"not begun", {Override(1, kOverrideAdd, start + 1, end, 3)}, {1, 2}},
    };
    for (const auto& c : cases) {
        OnCallBook book;
        ScheduleEntry& s = book.schedules[1];
        // UTC and two whole-day rules give a constant {1, 2}, so a difference from that list can
        // come only from the overrides.
        s.zone = QStringLiteral("UTC");
        s.rules = {Rule("daily", "00:00", "00:00", 1), Rule("daily", "00:00", "00:00", 2)};
        s.overrides = c.overrides;
        EXPECT_EQ(book.ScheduleAt(1, start), c.people) << c.what;
        // At the end second the overrides have lapsed in all the cases, and the rules' own list is
        // back unchanged.
        EXPECT_EQ(book.ScheduleAt(1, end), (std::vector<qint64>{1, 2})) << c.what;
    }
}

TEST(OnCall, TargetsAreJoinedInOrderEachPersonOnce) {
    OnCallBook book;
    book.rotations[1] = Rotation(1, kLondon, kRotationWeekly, 1, "2027-01-04 09:00", {2, 3});
    ScheduleEntry& s = book.schedules[1];
    s.zone = kLondon;
    s.rules = {Rule("daily", "00:00", "00:00", 1), Rule("daily", "00:00", "00:00", 2)};
    const qint64 at = Local("2027-01-05 10:00", kLondon);
    // 7 comes first as the first target, then the schedule adds 1 and 2. The rotation is in its
    // first week and gives 2, who is already there, and the second 7 is dropped as well. The
    // missing schedule 99 and the unknown kind "group" add nobody and do not spoil the rest.
    EXPECT_EQ(book.TargetsAt(
                  {Target(kTargetPerson, 7), Target(kTargetSchedule, 1), Target(kTargetRotation, 1),
                   Target(kTargetPerson, 7), Target(kTargetSchedule, 99), Target("group", 1)},
                  at),
              (std::vector<qint64>{7, 1, 2}));
    EXPECT_TRUE(book.TargetsAt({}, at).empty());
}

TEST(OnCall, TimelineMergesNeighboursThatPutTheSamePeopleOnCall) {
    OnCallBook book;
    // Person 1 stands twice in a row so that a hand-over on 2027-01-05 changes the shift but not
    // the person.
    book.rotations[1] = Rotation(1, kLondon, kRotationDaily, 1, "2027-01-04 09:00", {1, 1, 2});
    ScheduleEntry& s = book.schedules[1];
    s.zone = kLondon;
    s.rules = {RotationRule("daily", "09:00", "17:00", 1)};
    s.overrides = {Override(1, kOverrideAdd, Local("2027-01-06 12:00", kLondon),
                            Local("2027-01-06 13:00", kLondon), 5)};
    // Starts nine hours before the first hand-over, so the timeline has to open with a stretch
    // that has nobody in it.
    const qint64 from = Local("2027-01-04 00:00", kLondon);
    const qint64 to = Local("2027-01-07 00:00", kLondon);
    auto at = [](const char* text) { return Local(text, kLondon); };
    using Stretches = std::vector<OnCallBook::Stretch>;

    // The rotation alone: 1 takes two days in turn, which make one stretch.
    const std::vector<LevelTarget> rotation = {Target(kTargetRotation, 1)};
    EXPECT_EQ(book.Timeline(rotation, from, to),
              (Stretches{{from, at("2027-01-04 09:00"), {}},
                         {at("2027-01-04 09:00"), at("2027-01-06 09:00"), {1}},
                         {at("2027-01-06 09:00"), to, {2}}}));
    // Boundaries are moments when the answer may change, not when it does: 2027-01-05 09:00 is
    // listed although 1 follows 1, and the timeline above joins the two sides.
    EXPECT_EQ(book.Boundaries(rotation, from, to),
              (std::vector<qint64>{at("2027-01-04 09:00"), at("2027-01-05 09:00"),
                                   at("2027-01-06 09:00")}));

    // Hours with nobody on call are stretches of their own, so the stretches join end to end from
    // one end of the range to the other. The override splits the third day into three, with 5
    // placed after the rotation's 2.
    EXPECT_EQ(book.Timeline({Target(kTargetSchedule, 1)}, from, to),
              (Stretches{{from, at("2027-01-04 09:00"), {}},
                         {at("2027-01-04 09:00"), at("2027-01-04 17:00"), {1}},
                         {at("2027-01-04 17:00"), at("2027-01-05 09:00"), {}},
                         {at("2027-01-05 09:00"), at("2027-01-05 17:00"), {1}},
                         {at("2027-01-05 17:00"), at("2027-01-06 09:00"), {}},
                         {at("2027-01-06 09:00"), at("2027-01-06 12:00"), {2}},
                         {at("2027-01-06 12:00"), at("2027-01-06 13:00"), {2, 5}},
                         {at("2027-01-06 13:00"), at("2027-01-06 17:00"), {2}},
                         {at("2027-01-06 17:00"), to, {}}}));

    // A person alone is one stretch; an empty or reversed range has none; a range of years is
    // cut short.
    EXPECT_EQ(book.Timeline({Target(kTargetPerson, 4)}, from, to), (Stretches{{from, to, {4}}}));
    EXPECT_TRUE(book.Timeline(rotation, to, from).empty());
    EXPECT_TRUE(book.Timeline(rotation, from, from).empty());
    const auto years = book.Timeline(rotation, from, from + 20 * 366 * 86400LL);
    ASSERT_FALSE(years.empty());
    // Twenty years exceed the limit, and the last stretch ends exactly on it. A caller that wants
    // a longer range must look at the end it gets back.
    EXPECT_EQ(years.back().end, from + kMaxReckonSeconds);
    const auto moments = book.Boundaries(rotation, from, from + 20 * 366 * 86400LL);
    ASSERT_FALSE(moments.empty());
    // Only an upper bound can be asked here, as a hand-over need not fall on the limit.
    EXPECT_LE(moments.back(), from + kMaxReckonSeconds);
}

// The entry stores one span in UTC, and the zone is passed in separately. Weekly repeats take the
// local clock times of that first span and find start and end anew for their week, so a span's
// length can change.
TEST(OnCall, AWeeklyMaintenanceWindowKeepsItsLocalTimesAcrossSummerTime) {
    const QTimeZone london(kLondon.toUtf8());
    const QTimeZone newYork(kNewYork.toUtf8());
    // On 2027-03-28 the start moves to 02:00 BST while the end stays at 03:00 BST, leaving one
    // hour instead of ninety minutes. Adding the stored length to the start would end the span
    // half an hour late, at 02:30 UTC.
    MaintenanceEntry sunday;  // Sundays 01:30 to 03:00 London time
    sunday.start = Utc("2027-03-21T01:30:00Z");
    sunday.end = Utc("2027-03-21T03:00:00Z");
    sunday.weekly = true;
    MaintenanceEntry once = sunday;
    once.weekly = false;
    // The stored span is in summer time, 04:30 UTC being 00:30 EDT. A week after fall-back the
    // same local time is 05:30 UTC, as the row for 2027-11-14 expects.
    MaintenanceEntry night;  // Sundays 00:30 to 01:30 New York time, from before fall-back
    night.start = Utc("2027-10-31T04:30:00Z");
    night.end = Utc("2027-10-31T05:30:00Z");
    night.weekly = true;

    const struct {
        const MaintenanceEntry* window;
        const QTimeZone* zone;
        const char* at;
        // The span that covers the moment, or none. The end does not belong to it: at
        // 2027-03-21T03:00:00Z the window is already off.
        std::optional<Span> on;
        // The first span that has not ended yet, so during a window this is the running span and
        // not the one a week later. For a window that does not repeat, nothing is left once it is
        // over.
        std::optional<Span> next;
    } cases[] = {
        {&sunday, &london, "2027-03-20T02:00:00Z", std::nullopt,
         Span{Utc("2027-03-21T01:30:00Z"), Utc("2027-03-21T03:00:00Z")}},
        {&sunday, &london, "2027-03-21T02:00:00Z",
         Span{Utc("2027-03-21T01:30:00Z"), Utc("2027-03-21T03:00:00Z")},
         Span{Utc("2027-03-21T01:30:00Z"), Utc("2027-03-21T03:00:00Z")}},
        // 01:30 is skipped on 2027-03-28: the span runs from 02:00 to 03:00 BST.
        {&sunday, &london, "2027-03-21T03:00:00Z", std::nullopt,
         Span{Utc("2027-03-28T01:00:00Z"), Utc("2027-03-28T02:00:00Z")}},
        {&sunday, &london, "2027-03-28T01:30:00Z",
         Span{Utc("2027-03-28T01:00:00Z"), Utc("2027-03-28T02:00:00Z")},
         Span{Utc("2027-03-28T01:00:00Z"), Utc("2027-03-28T02:00:00Z")}},
        {&sunday, &london, "2027-03-28T02:30:00Z", std::nullopt,
         Span{Utc("2027-04-04T00:30:00Z"), Utc("2027-04-04T02:00:00Z")}},
        {&sunday, &london, "2027-04-04T00:45:00Z",
         Span{Utc("2027-04-04T00:30:00Z"), Utc("2027-04-04T02:00:00Z")},
         Span{Utc("2027-04-04T00:30:00Z"), Utc("2027-04-04T02:00:00Z")}},
        // A year on, still 01:30 BST.
        {&sunday, &london, "2028-06-04T01:00:00Z",
         Span{Utc("2028-06-04T00:30:00Z"), Utc("2028-06-04T02:00:00Z")},
         Span{Utc("2028-06-04T00:30:00Z"), Utc("2028-06-04T02:00:00Z")}},
        // In New York, 01:30 comes twice on 2027-11-07: the span ends at the first.
        {&night, &newYork, "2027-11-07T05:00:00Z",
         Span{Utc("2027-11-07T04:30:00Z"), Utc("2027-11-07T05:30:00Z")},
         Span{Utc("2027-11-07T04:30:00Z"), Utc("2027-11-07T05:30:00Z")}},
        {&night, &newYork, "2027-11-08T00:00:00Z", std::nullopt,
         Span{Utc("2027-11-14T05:30:00Z"), Utc("2027-11-14T06:30:00Z")}},
        // A window that does not repeat is its one span.
        {&once, &london, "2027-03-21T02:00:00Z",
         Span{Utc("2027-03-21T01:30:00Z"), Utc("2027-03-21T03:00:00Z")},
         Span{Utc("2027-03-21T01:30:00Z"), Utc("2027-03-21T03:00:00Z")}},
        {&once, &london, "2027-03-01T00:00:00Z", std::nullopt,
         Span{Utc("2027-03-21T01:30:00Z"), Utc("2027-03-21T03:00:00Z")}},
        {&once, &london, "2027-03-28T01:30:00Z", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const qint64 at = Utc(c.at);
        EXPECT_EQ(MaintenanceSpanAt(*c.window, at, *c.zone), c.on) << c.at;
        EXPECT_EQ(NextMaintenanceSpan(*c.window, at, *c.zone), c.next) << c.at;
    }
    // A span of no length is not a window, even though it is marked weekly: it does not cover its
    // own start, and it is not announced as next a second before.
    MaintenanceEntry empty = sunday;
    empty.end = empty.start;
    EXPECT_FALSE(MaintenanceSpanAt(empty, empty.start, london).has_value());
    EXPECT_FALSE(NextMaintenanceSpan(empty, empty.start - 1, london).has_value());
}

TEST(OnCall, WeekdaysParseFromListsAndRangesAndAreWrittenShortest) {
    // Monday to Friday fill the low five bits, which makes 0x1f. Ranges may wrap round the end of
    // the week, as "fri-mon" does, and case, full names and spaces are accepted. One bad item
    // refuses the whole text; the good days in it are not kept.
    const struct {
        const char* text;
        std::optional<int> days;
    } cases[] = {
        {"mon-fri", 0x1f},
        {"sat,sun", kSaturday | kSunday},
        {"mon,wed-fri", kMonday | kWednesday | kThursday | kFriday},
        {"daily", kEveryDay},
        {"ALL", kEveryDay},
        {"Weekdays", 0x1f},
        {"weekends", kSaturday | kSunday},
        {" tue ", kTuesday},
        {"fri-mon", kFriday | kSaturday | kSunday | kMonday},
        {"Monday, sunday", kMonday | kSunday},
        {"", std::nullopt},
        {"mon-", std::nullopt},
        {"funday", std::nullopt},
        {"mon,,tue", std::nullopt},
        {"mon-tue-wed", std::nullopt},
        {"1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseWeekdays(QString::fromLatin1(c.text)), c.days) << c.text;
    }
    EXPECT_EQ(WeekdaysText(0x1f), QStringLiteral("mon-fri"));
    // Two neighbouring days are written as a list, while three or more, such as wed-fri below,
    // become a range.
    EXPECT_EQ(WeekdaysText(kSaturday | kSunday), QStringLiteral("sat,sun"));
    EXPECT_EQ(WeekdaysText(kEveryDay), QStringLiteral("daily"));
    EXPECT_EQ(WeekdaysText(kMonday | kWednesday | kThursday | kFriday),
              QStringLiteral("mon,wed-fri"));
    // Text and mask must survive the trip in both directions. The loop begins at 1 because the
    // empty set has no readable text: "" is refused above.
    for (int days = 1; days <= kEveryDay; ++days) {
        EXPECT_EQ(ParseWeekdays(WeekdaysText(days)), days) << qPrintable(WeekdaysText(days));
    }
}

TEST(OnCall, ClockTimesZonesAndLocalMomentsParseOrAreRefused) {
    // Minutes since midnight: "9:05" is 9 * 60 + 5 = 545. The hour may have one digit but the
    // minutes need two. "24:00" is refused, so a rule that runs to the end of the day writes its
    // end as "00:00".
    const struct {
        const char* text;
        std::optional<int> minutes;
    } clocks[] = {
        {"00:00", 0},         {"9:05", 545},           {"23:59", 1439},
        {" 18:00 ", 1080},    {"24:00", std::nullopt}, {"12:60", std::nullopt},
        {"12", std::nullopt}, {"1:2", std::nullopt},   {"12:345", std::nullopt},
        {"", std::nullopt},   {"ab:cd", std::nullopt}, {"-1:00", std::nullopt},
    };
    for (const auto& c : clocks) {
        EXPECT_EQ(ParseClockMinutes(QString::fromLatin1(c.text)), c.minutes) << c.text;
    }

    // Names are matched as entries of the zone database. Anything shaped like a path outside or
    // around it is refused, while digits and a plus sign are no obstacle in themselves, as
    // "Etc/GMT+5" shows.
    const struct {
        const char* zone;
        bool known;
    } zones[] = {
        {"Europe/London", true},
        {"America/New_York", true},
        {"UTC", true},
        {"Mars/Olympus", false},
        {"", false},
        {"../../etc/passwd", false},
        {"Europe/../London", false},
        {"/Europe/London", false},
        {"Etc/GMT+5", true},
        {"US/Eastern", true},
        {"America", false},  // a directory of the zone database
        {"ABC-3", false},    // a rule, not a name
    };
    for (const auto& z : zones) {
        EXPECT_EQ(IsKnownZone(QString::fromLatin1(z.zone)), z.known) << z.zone;
    }

    // An offset or Z in the text outweighs the zone: 09:00-0530 with London given is 14:30 UTC. A
    // skipped time becomes the first moment after the gap, so 01:30 on 2027-03-28 is 01:00 UTC, or
    // 02:00 BST, and is not pushed on by a full hour.
    const struct {
        const char* text;
        const char* zone;
        const char* expected;  // UTC, or nullptr when refused
    } moments[] = {
        {"2027-01-04 09:00", "Europe/London", "2027-01-04T09:00:00Z"},
        {"2027-07-04T09:00", "Europe/London", "2027-07-04T08:00:00Z"},
        {"2027-07-04 09:00:30", "Europe/London", "2027-07-04T08:00:30Z"},
        {"2027-07-04 09:00", "America/New_York", "2027-07-04T13:00:00Z"},
        {"2027-07-04 09:00Z", "America/New_York", "2027-07-04T09:00:00Z"},
        {"2027-07-04 09:00+02:00", "Europe/London", "2027-07-04T07:00:00Z"},
        {"2027-07-04T09:00-0530", "Europe/London", "2027-07-04T14:30:00Z"},
        {"2027-03-28 01:30", "Europe/London", "2027-03-28T01:00:00Z"},  // skipped: after the gap
        {"2027-10-31 01:30", "Europe/London", "2027-10-31T00:30:00Z"},  // twice: the first
        {"2027-02-29 09:00", "Europe/London", nullptr},
        {"2027-01-04", "Europe/London", nullptr},
        {"2027-01-04 25:00", "Europe/London", nullptr},
        {"04/01/2027 09:00", "Europe/London", nullptr},
        {"2027-01-04 09:00+25:00", "Europe/London", nullptr},
        {"2027-01-04 09:00", "Mars/Olympus", nullptr},
        {"", "Europe/London", nullptr},
    };
    for (const auto& m : moments) {
        const auto at = ParseLocalMoment(QString::fromLatin1(m.text), QString::fromLatin1(m.zone));
        if (!m.expected) {
            EXPECT_FALSE(at.has_value()) << m.text;
            continue;
        }
        ASSERT_TRUE(at.has_value()) << m.text;
        EXPECT_EQ(*at, Utc(m.expected)) << m.text;
    }

    const qint64 summer = Utc("2027-07-04T09:00:00Z");
    EXPECT_EQ(LocalMomentText(summer, kLondon), QStringLiteral("2027-07-04 10:00"));
    EXPECT_EQ(LocalMomentText(summer, kNewYork), QStringLiteral("2027-07-04 05:00"));
    // With an unknown zone the text falls back to UTC and says so with a Z, the mark that the
    // parser above reads as UTC.
    EXPECT_EQ(LocalMomentText(summer, QStringLiteral("Mars/Olympus")),
              QStringLiteral("2027-07-04 09:00Z"));
    // Written and read in the same zone, the moment comes back unchanged: 05:00 EDT is four hours
    // behind 09:00 UTC.
    EXPECT_EQ(ParseLocalMoment(LocalMomentText(summer, kNewYork), kNewYork), summer);
}
