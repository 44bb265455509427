#pragma once
// Who is on call: rotations, schedules with their rules and overrides, the targets a level of
// a group names, and maintenance windows, with the pure reckoning of who is on call at a
// moment. Nothing here reads the database: the Roster (roster.h) loads an OnCallBook and
// stores what changes; the server, kestrins-admin, the status endpoint and the console all
// ask the same book, so they agree on who is paged.
//
// Moments are seconds since 1970 (UTC). Local dates and times are read and counted in the
// zone of the rotation or schedule (an IANA name such as "Europe/London"), so that a hand-over
// at 09:00 stays at 09:00 local across summer time.

#include <QString>
#include <map>
#include <optional>
#include <vector>

class QTimeZone;

namespace kestrins {

inline constexpr const char* kRotationHourly = "hourly";
inline constexpr const char* kRotationDaily = "daily";
inline constexpr const char* kRotationWeekly = "weekly";
// The longest shift, in the rotation's unit.
inline constexpr int kMaxShiftLength = 9000;

struct RotationEntry {
    qint64 id = 0;
    QString name;    // unique without regard to case, among rotations
    QString zone;    // IANA name
    QString kind;    // kRotationHourly, kRotationDaily or kRotationWeekly
    int length = 1;  // shifts of this many hours, days or weeks
    // The first hand-over, as a local date-time in the zone: "yyyy-MM-dd HH:mm". Nobody of the
    // rotation is on call before it.
    QString firstHandover;
    std::vector<qint64> people;  // person ids in turn; a person may come more than once
    // After the list was edited mid-shift: the person on call then stays until `holdUntil`
    // (the end of that shift); the list applies from then on.
    std::optional<qint64> holdPerson;
    std::optional<qint64> holdUntil;

    bool operator==(const RotationEntry&) const = default;
};

// Weekdays as bits, Monday first.
enum Weekday : int {
    kMonday = 1 << 0,
    kTuesday = 1 << 1,
    kWednesday = 1 << 2,
    kThursday = 1 << 3,
    kFriday = 1 << 4,
    kSaturday = 1 << 5,
    kSunday = 1 << 6,
};
inline constexpr int kEveryDay = 0x7f;

// A rule of a schedule: on its weekdays from `start` to `end` (local "HH:mm"; an end before
// the start runs past midnight into the next day, which then need not be one of the days; an
// end equal to the start is the whole day), the person, or the rotation's person on call at
// that moment, is on call.
struct ScheduleRule {
    int days = kEveryDay;
    QString start = QStringLiteral("00:00");
    QString end = QStringLiteral("00:00");
    std::optional<qint64> person;
    std::optional<qint64> rotation;

    bool operator==(const ScheduleRule&) const = default;
};

inline constexpr const char* kOverrideAdd = "add";
inline constexpr const char* kOverrideRemove = "remove";
inline constexpr const char* kOverrideReplace = "replace";

// From `start` (inclusive) to `end` (exclusive): add `person`, remove `person`, or replace
// `person` by `replacement`. A remove or replace whose person is not on call changes nothing.
// Overrides apply in the order of their ids.
struct OverrideEntry {
    qint64 id = 0;
    qint64 schedule = 0;
    QString kind;  // kOverrideAdd, kOverrideRemove or kOverrideReplace
    qint64 start = 0;
    qint64 end = 0;
    qint64 person = 0;
    std::optional<qint64> replacement;  // for a replace
    QString reason;
    QString by;       // who set it
    QString created;  // as stored

    bool operator==(const OverrideEntry&) const = default;
};

struct ScheduleEntry {
    qint64 id = 0;
    QString name;  // unique without regard to case, among schedules
    QString zone;  // IANA name
    // Hand-over notices: the people coming on call are told by SMS.
    bool notices = false;
    std::vector<ScheduleRule> rules;
    std::vector<OverrideEntry> overrides;  // by id

    bool operator==(const ScheduleEntry&) const = default;
};

inline constexpr const char* kTargetPerson = "person";
inline constexpr const char* kTargetSchedule = "schedule";
inline constexpr const char* kTargetRotation = "rotation";

// What a level of a group names.
struct LevelTarget {
    QString kind;  // kTargetPerson, kTargetSchedule or kTargetRotation
    qint64 id = 0;

    bool operator==(const LevelTarget&) const = default;
};

// A group's maintenance window: from `start` to `end` nobody of the group is paged. A weekly
// window comes back every seven days at the same local time of the server's zone.
struct MaintenanceEntry {
    qint64 id = 0;
    QString group;
    qint64 start = 0;
    qint64 end = 0;
    QString reason;
    QString by;
    bool weekly = false;
    // At its end, alerts it held that still wait end quietly instead of being paged.
    bool drop = false;
    QString created;  // as stored

    bool operator==(const MaintenanceEntry&) const = default;
};

// One span of a window: when it is on, or the coming one.
struct Span {
    qint64 start = 0;
    qint64 end = 0;
    bool operator==(const Span&) const = default;
};
// The span of `window` that `at` lies in, if any.
std::optional<Span> MaintenanceSpanAt(const MaintenanceEntry& window, qint64 at);
// The first span of `window` that ends after `at` (the one `at` lies in, or the next).
std::optional<Span> NextMaintenanceSpan(const MaintenanceEntry& window, qint64 at);
// The same, with a weekly window's local times counted in `zone` instead of the server's.
std::optional<Span> MaintenanceSpanAt(const MaintenanceEntry& window, qint64 at,
                                      const QTimeZone& zone);
std::optional<Span> NextMaintenanceSpan(const MaintenanceEntry& window, qint64 at,
                                        const QTimeZone& zone);

// Boundaries and Timeline look no further than this past `from` (a little over a year).
inline constexpr qint64 kMaxReckonSeconds = 400LL * 86400;

// Who is on call, counted from the entries it holds.
class OnCallBook {
  public:
    std::map<qint64, RotationEntry> rotations;  // by id
    std::map<qint64, ScheduleEntry> schedules;  // by id

    // The person of the rotation on call at `at`; none before the first hand-over, for an
    // empty list (but for the held person of the shift in which it was emptied), an unknown
    // rotation or zone.
    std::optional<qint64> RotationAt(qint64 rotation, qint64 at) const;
    // The shift of the rotation that `at` lies in: [start, end).
    std::optional<Span> RotationShiftAt(qint64 rotation, qint64 at) const;
    // Everyone the schedule puts on call at `at`, in the order of its rules, then of its
    // overrides' additions, each once.
    std::vector<qint64> ScheduleAt(qint64 schedule, qint64 at) const;
    // Everyone the targets put on call at `at`, in the order of the targets, each once.
    std::vector<qint64> TargetsAt(const std::vector<LevelTarget>& targets, qint64 at) const;

    // The moments in (from, to] at which who the targets put on call may change, ascending:
    // hand-overs, rule starts and ends, overrides' starts and ends, holds' ends. A moment may
    // change nothing; none is left out. `to` is taken as at most `from` + kMaxReckonSeconds.
    std::vector<qint64> Boundaries(const std::vector<LevelTarget>& targets, qint64 from,
                                   qint64 to) const;

    // Who the targets put on call from `from` to `to`, as spans in which it stays the same,
    // in order, touching; neighbours differ. Empty when `to` is not after `from`; it ends at
    // `from` + kMaxReckonSeconds at the latest.
    struct Stretch {
        qint64 start = 0;
        qint64 end = 0;
        std::vector<qint64> people;
        bool operator==(const Stretch&) const = default;
    };
    std::vector<Stretch> Timeline(const std::vector<LevelTarget>& targets, qint64 from,
                                  qint64 to) const;
};

// ---- What the operator writes -----------------------------------------------------------
// True for an IANA zone name this machine knows.
bool IsKnownZone(const QString& zone);
// "mon-fri", "sat,sun", "mon,wed-fri", "daily"/"all" (every day), "weekdays", "weekends"; none
// for any other text.
std::optional<int> ParseWeekdays(const QString& text);
// "mon-fri", "sat,sun", "daily", written back shortest.
QString WeekdaysText(int days);
// "HH:mm" from 00:00 to 23:59 (also "H:mm"); none otherwise.
std::optional<int> ParseClockMinutes(const QString& text);
// A local date-time "yyyy-MM-dd HH:mm" (or with seconds, or 'T' between) in `zone` as a moment;
// a text that ends in "Z" or an offset ("+01:00") is taken as it says. A local time that the
// clocks skip is taken as the moment after the gap; one that comes twice, as the first.
std::optional<qint64> ParseLocalMoment(const QString& text, const QString& zone);
// A moment as "yyyy-MM-dd HH:mm" in `zone` (the server's zone when empty).
QString LocalMomentText(qint64 at, const QString& zone = {});

}  // namespace kestrins
