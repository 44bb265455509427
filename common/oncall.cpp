// Who is on call: the pure reckoning of oncall.h.
//
// Local times are handled as wall-clock readings: seconds since 1970-01-01 00:00 of the zone's
// clock, as if that clock were UTC. Adding a day to a reading keeps its time of day, whatever
// the clocks do; a reading becomes a moment only when it is compared with one.
#include "oncall.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>
#include <algorithm>
#include <set>

namespace kestrins {
namespace {

constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 24 * kHour;
constexpr qint64 kWeek = 7 * kDay;
constexpr qint64 kEpochJulianDay = 2440588;  // 1970-01-01, a Thursday
// Moments further than this from 1970 (some 8,700 years) are nobody's: it keeps the counting
// below clear of overflow.
constexpr qint64 kFarMoment = qint64(1) << 38;

bool InReach(qint64 at) {
    return at > -kFarMoment && at < kFarMoment;
}

qint64 FloorDiv(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A zone name as IANA writes them: letters, digits and "_+-" in parts between slashes. Checked
// before Qt sees the name, since its backend reads a file named after it.
bool IsZoneName(const QString& name) {
    if (name.isEmpty() || name.size() > 64) return false;
    for (const QString& part : name.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part.front() == QLatin1Char('-')) return false;
        for (const QChar c : part) {
            const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                            (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                            c == QLatin1Char('_') || c == QLatin1Char('+') || c == QLatin1Char('-');
            if (!ok) return false;
        }
    }
    return true;
}

// True when the zone database holds the name. Qt would also take a name it cannot find as a
// POSIX rule ("America" as a zone of offset 0), which is never what the operator meant.
bool IsZoneInDatabase(const QString& name) {
    if (QTimeZone::isTimeZoneIdAvailable(name.toUtf8())) return true;
    for (const char* dir :
         {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/", "/usr/share/lib/zoneinfo/"}) {
        if (QFileInfo(QLatin1String(dir) + name).isFile()) return true;
    }
    return false;
}

// The zone of that name, invalid when unknown. Zones are costly to build from their names, so
// each thread keeps those it has built.
QTimeZone ZoneNamed(const QString& name) {
    thread_local QHash<QString, QTimeZone> zones;
    const auto it = zones.constFind(name);
    if (it != zones.cend()) return *it;
    QTimeZone zone;
    if (IsZoneName(name) && IsZoneInDatabase(name)) zone = QTimeZone(name.toUtf8());
    if (zones.size() >= 256) zones.clear();
    zones.insert(name, zone);
    return zone;
}

int OffsetAt(const QTimeZone& zone, qint64 at) {
    return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(at, Qt::UTC));
}

qint64 WallAt(const QTimeZone& zone, qint64 at) {
    return at + OffsetAt(zone, at);
}

// The moment a wall-clock reading names in `zone`: for a reading the clocks skip, the moment
// after the gap; for one that comes twice, the first.
qint64 MomentOfWall(const QTimeZone& zone, qint64 wall) {
    const int offsets[] = {OffsetAt(zone, wall - kDay), OffsetAt(zone, wall),
                           OffsetAt(zone, wall + kDay)};
    std::optional<qint64> first;
    for (const int offset : offsets) {
        const qint64 at = wall - offset;
        if (OffsetAt(zone, at) == offset && (!first || at < *first)) first = at;
    }
    if (first) return *first;
    // In a gap: the clocks went from the smaller offset to the larger between these two.
    const auto [low, high] = std::minmax_element(std::begin(offsets), std::end(offsets));
    qint64 before = wall - *high;
    qint64 after = wall - *low;
    const int offsetBefore = OffsetAt(zone, before);
    while (after - before > 1) {
        const qint64 middle = before + (after - before) / 2;
        (OffsetAt(zone, middle) == offsetBefore ? before : after) = middle;
    }
    return after;
}

qint64 DayOfWall(qint64 wall) {
    return FloorDiv(wall, kDay);
}

// The weekday bit of a local day (days since 1970).
int WeekdayBit(qint64 day) {
    return 1 << int(((day + 3) % 7 + 7) % 7);
}

// Moments counted on a zone's wall clock: the k-th is the reading `base` + k * `step`.
struct WallSeries {
    QTimeZone zone;
    qint64 base = 0;
    qint64 step = kDay;

    qint64 At(qint64 k) const { return MomentOfWall(zone, base + k * step); }
    // The k with At(k) <= at < At(k + 1); negative before the first.
    qint64 IndexAt(qint64 at) const {
        qint64 k = FloorDiv(WallAt(zone, at) - base, step);
        while (At(k) > at) --k;
        while (At(k + 1) <= at) ++k;
        return k;
    }
};

// A date-time as written: its wall-clock reading, and the offset it names, if any.
struct Reading {
    qint64 wall = 0;
    std::optional<int> offset;
};

std::optional<Reading> ParseReading(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{1,2}):(\d{2})(?::(\d{2}))?\s*(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$)"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).toInt();
    const int minute = m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    Reading reading;
    reading.wall =
        (date.toJulianDay() - kEpochJulianDay) * kDay + hour * kHour + minute * 60 + second;
    if (!m.captured(7).isEmpty()) {
        reading.offset = 0;
    } else if (!m.captured(8).isEmpty()) {
        const int hours = m.captured(9).toInt();
        const int minutes = m.captured(10).isEmpty() ? 0 : m.captured(10).toInt();
        if (hours > 23 || minutes > 59) return std::nullopt;
        const int offset = int(hours * kHour + minutes * 60);
        reading.offset = m.captured(8) == QLatin1String("-") ? -offset : offset;
    }
    return reading;
}

// The wall-clock reading of a written date-time in `zone`.
std::optional<qint64> WallOfText(const QString& text, const QTimeZone& zone) {
    const auto reading = ParseReading(text);
    if (!reading) return std::nullopt;
    if (!reading->offset) return reading->wall;
    return WallAt(zone, reading->wall - *reading->offset);
}

// The hand-overs of a rotation; none for a rotation that cannot be counted.
std::optional<WallSeries> HandoversOf(const RotationEntry& rotation) {
    qint64 unit = 0;
    if (rotation.kind == QLatin1String(kRotationHourly)) unit = kHour;
    if (rotation.kind == QLatin1String(kRotationDaily)) unit = kDay;
    if (rotation.kind == QLatin1String(kRotationWeekly)) unit = kWeek;
    if (unit == 0 || rotation.length < 1 || rotation.length > kMaxShiftLength) return std::nullopt;
    const QTimeZone zone = ZoneNamed(rotation.zone);
    if (!zone.isValid()) return std::nullopt;
    const auto base = WallOfText(rotation.firstHandover, zone);
    if (!base) return std::nullopt;
    return WallSeries{zone, *base, unit * rotation.length};
}

// A rule with its clock times read: minutes after midnight.
struct RuleTimes {
    int days = 0;
    int start = 0;
    int end = 0;

    // The span of the rule that begins on the local day `day`, as moments.
    Span SpanOn(const QTimeZone& zone, qint64 day) const {
        const qint64 from = day * kDay + start * 60;
        const qint64 until = (end > start ? day : day + 1) * kDay + end * 60;
        return {MomentOfWall(zone, from), MomentOfWall(zone, until)};
    }
};

std::optional<RuleTimes> TimesOf(const ScheduleRule& rule) {
    const auto start = ParseClockMinutes(rule.start);
    const auto end = ParseClockMinutes(rule.end);
    if (!start || !end) return std::nullopt;
    return RuleTimes{rule.days & kEveryDay, *start, *end};
}

bool RuleOnAt(const ScheduleRule& rule, const QTimeZone& zone, qint64 at) {
    const auto times = TimesOf(rule);
    if (!times) return false;
    const qint64 today = DayOfWall(WallAt(zone, at));
    for (qint64 day = today - 1; day <= today + 1; ++day) {
        if (!(times->days & WeekdayBit(day))) continue;
        const Span span = times->SpanOn(zone, day);
        if (span.start <= at && at < span.end) return true;
    }
    return false;
}

void AddOnce(std::vector<qint64>& people, qint64 person) {
    if (std::find(people.begin(), people.end(), person) == people.end()) people.push_back(person);
}

// The overrides of a schedule in the order of their ids.
std::vector<const OverrideEntry*> InIdOrder(const std::vector<OverrideEntry>& overrides) {
    std::vector<const OverrideEntry*> ordered;
    ordered.reserve(overrides.size());
    for (const auto& entry : overrides) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const OverrideEntry* a, const OverrideEntry* b) { return a->id < b->id; });
    return ordered;
}

void ApplyOverride(const OverrideEntry& entry, std::vector<qint64>& people) {
    const auto found = std::find(people.begin(), people.end(), entry.person);
    if (entry.kind == QLatin1String(kOverrideAdd)) {
        if (found == people.end()) people.push_back(entry.person);
    } else if (entry.kind == QLatin1String(kOverrideRemove)) {
        if (found != people.end()) people.erase(found);
    } else if (entry.kind == QLatin1String(kOverrideReplace)) {
        if (found == people.end() || !entry.replacement) return;
        const qint64 replacement = *entry.replacement;
        *found = replacement;
        // A replacement already on call keeps the first of its places.
        const auto first = std::find(people.begin(), people.end(), replacement);
        people.erase(std::remove(std::next(first), people.end(), replacement), people.end());
    }
}

// The moments at which who the targets put on call may change, gathered for Boundaries.
class BoundaryCollector {
  public:
    BoundaryCollector(const OnCallBook& book, qint64 from, qint64 to)
        : m_book(book), m_from(from), m_to(to) {}

    void Target(const LevelTarget& target) {
        if (target.kind == QLatin1String(kTargetRotation)) Rotation(target.id);
        if (target.kind == QLatin1String(kTargetSchedule)) Schedule(target.id);
    }
    std::vector<qint64> Moments() const { return {m_moments.begin(), m_moments.end()}; }

  private:
    void Keep(qint64 at) {
        if (at > m_from && at <= m_to) m_moments.insert(at);
    }

    void Rotation(qint64 id) {
        if (!m_rotations.insert(id).second) return;
        const auto it = m_book.rotations.find(id);
        if (it == m_book.rotations.end()) return;
        if (it->second.holdUntil) Keep(*it->second.holdUntil);
        const auto handovers = HandoversOf(it->second);
        if (!handovers) return;
        for (qint64 k = std::max<qint64>(handovers->IndexAt(m_from), 0);; ++k) {
            const qint64 at = handovers->At(k);
            if (at > m_to) break;
            Keep(at);
        }
    }

    void Schedule(qint64 id) {
        if (!m_schedules.insert(id).second) return;
        const auto it = m_book.schedules.find(id);
        if (it == m_book.schedules.end()) return;
        const ScheduleEntry& schedule = it->second;
        for (const auto& entry : schedule.overrides) {
            Keep(entry.start);
            Keep(entry.end);
        }
        const QTimeZone zone = ZoneNamed(schedule.zone);
        if (!zone.isValid()) return;
        const qint64 first = DayOfWall(WallAt(zone, m_from)) - 1;
        const qint64 last = DayOfWall(WallAt(zone, m_to));
        for (const auto& rule : schedule.rules) {
            if (!rule.person && rule.rotation) Rotation(*rule.rotation);
            const auto times = TimesOf(rule);
            if (!times) continue;
            for (qint64 day = first; day <= last; ++day) {
                if (!(times->days & WeekdayBit(day))) continue;
                const Span span = times->SpanOn(zone, day);
                Keep(span.start);
                Keep(span.end);
            }
        }
    }

    const OnCallBook& m_book;
    const qint64 m_from;
    const qint64 m_to;
    std::set<qint64> m_moments;
    std::set<qint64> m_rotations;
    std::set<qint64> m_schedules;
};

// The n-th span of a weekly window (the first is the window as stored).
Span WeeklySpan(const MaintenanceEntry& window, const WallSeries& starts, qint64 length, qint64 n) {
    if (n <= 0) return {window.start, window.end};
    return {starts.At(n), MomentOfWall(starts.zone, starts.base + n * kWeek + length)};
}

struct WeeklyWindow {
    WallSeries starts;
    qint64 length = 0;  // on the wall clock
};

WeeklyWindow WeeklyOf(const MaintenanceEntry& window, const QTimeZone& zone) {
    const QTimeZone counted = zone.isValid() ? zone : QTimeZone::utc();
    const qint64 start = WallAt(counted, window.start);
    return {WallSeries{counted, start, kWeek}, WallAt(counted, window.end) - start};
}

const char* const kDayNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
const char* const kLongDayNames[] = {"monday", "tuesday",  "wednesday", "thursday",
                                     "friday", "saturday", "sunday"};

std::optional<int> DayIndex(const QString& name) {
    for (int i = 0; i < 7; ++i) {
        if (name == QLatin1String(kDayNames[i]) || name == QLatin1String(kLongDayNames[i])) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Span> MaintenanceSpanAt(const MaintenanceEntry& window, qint64 at,
                                      const QTimeZone& zone) {
    if (window.end <= window.start || !InReach(at) || !InReach(window.start) ||
        !InReach(window.end)) {
        return std::nullopt;
    }
    Span span{window.start, window.end};
    if (window.weekly) {
        const WeeklyWindow weekly = WeeklyOf(window, zone);
        span = WeeklySpan(window, weekly.starts, weekly.length, weekly.starts.IndexAt(at));
    }
    if (span.start <= at && at < span.end) return span;
    return std::nullopt;
}

std::optional<Span> NextMaintenanceSpan(const MaintenanceEntry& window, qint64 at,
                                        const QTimeZone& zone) {
    if (window.end <= window.start || !InReach(at) || !InReach(window.start) ||
        !InReach(window.end)) {
        return std::nullopt;
    }
    if (!window.weekly) {
        if (window.end > at) return Span{window.start, window.end};
        return std::nullopt;
    }
    const WeeklyWindow weekly = WeeklyOf(window, zone);
    const qint64 n = std::max<qint64>(weekly.starts.IndexAt(at), 0);
    // A span the clocks squeeze to nothing is passed over.
    for (qint64 k = n; k < n + 3; ++k) {
        const Span span = WeeklySpan(window, weekly.starts, weekly.length, k);
        if (span.end > at && span.end > span.start) return span;
    }
    return std::nullopt;
}

std::optional<Span> MaintenanceSpanAt(const MaintenanceEntry& window, qint64 at) {
    return MaintenanceSpanAt(window, at, QTimeZone::systemTimeZone());
}

std::optional<Span> NextMaintenanceSpan(const MaintenanceEntry& window, qint64 at) {
    return NextMaintenanceSpan(window, at, QTimeZone::systemTimeZone());
}

std::optional<Span> OnCallBook::RotationShiftAt(qint64 rotation, qint64 at) const {
    const auto it = rotations.find(rotation);
    if (it == rotations.end() || !InReach(at)) return std::nullopt;
    const auto handovers = HandoversOf(it->second);
    if (!handovers) return std::nullopt;
    const qint64 k = handovers->IndexAt(at);
    if (k < 0) return std::nullopt;
    return Span{handovers->At(k), handovers->At(k + 1)};
}

std::optional<qint64> OnCallBook::RotationAt(qint64 rotation, qint64 at) const {
    const auto it = rotations.find(rotation);
    if (it == rotations.end() || !InReach(at)) return std::nullopt;
    const RotationEntry& entry = it->second;
    const auto handovers = HandoversOf(entry);
    if (!handovers) return std::nullopt;
    const qint64 k = handovers->IndexAt(at);
    if (k < 0) return std::nullopt;
    // The person on call when the list was edited keeps that shift.
    if (entry.holdPerson && entry.holdUntil && handovers->At(k + 1) == *entry.holdUntil) {
        return *entry.holdPerson;
    }
    if (entry.people.empty()) return std::nullopt;
    return entry.people[size_t(k % qint64(entry.people.size()))];
}

std::vector<qint64> OnCallBook::ScheduleAt(qint64 schedule, qint64 at) const {
    const auto it = schedules.find(schedule);
    if (it == schedules.end() || !InReach(at)) return {};
    const ScheduleEntry& entry = it->second;
    std::vector<qint64> people;
    const QTimeZone zone = ZoneNamed(entry.zone);
    if (zone.isValid()) {
        for (const auto& rule : entry.rules) {
            if (!RuleOnAt(rule, zone, at)) continue;
            if (rule.person) {
                AddOnce(people, *rule.person);
            } else if (rule.rotation) {
                if (const auto person = RotationAt(*rule.rotation, at)) AddOnce(people, *person);
            }
        }
    }
    for (const OverrideEntry* entry : InIdOrder(entry.overrides)) {
        if (entry->start <= at && at < entry->end) ApplyOverride(*entry, people);
    }
    return people;
}

std::vector<qint64> OnCallBook::TargetsAt(const std::vector<LevelTarget>& targets,
                                          qint64 at) const {
    std::vector<qint64> people;
    for (const auto& target : targets) {
        if (target.kind == QLatin1String(kTargetPerson)) {
            AddOnce(people, target.id);
        } else if (target.kind == QLatin1String(kTargetRotation)) {
            if (const auto person = RotationAt(target.id, at)) AddOnce(people, *person);
        } else if (target.kind == QLatin1String(kTargetSchedule)) {
            for (const qint64 person : ScheduleAt(target.id, at)) AddOnce(people, person);
        }
    }
    return people;
}

std::vector<qint64> OnCallBook::Boundaries(const std::vector<LevelTarget>& targets, qint64 from,
                                           qint64 to) const {
    if (!InReach(from) || !InReach(to)) return {};
    to = std::min(to, from + kMaxReckonSeconds);
    if (to <= from) return {};
    BoundaryCollector collector(*this, from, to);
    for (const auto& target : targets) collector.Target(target);
    return collector.Moments();
}

std::vector<OnCallBook::Stretch> OnCallBook::Timeline(const std::vector<LevelTarget>& targets,
                                                      qint64 from, qint64 to) const {
    if (!InReach(from) || !InReach(to)) return {};
    to = std::min(to, from + kMaxReckonSeconds);
    if (to <= from) return {};
    std::vector<Stretch> stretches;
    Stretch current{from, to, TargetsAt(targets, from)};
    for (const qint64 at : Boundaries(targets, from, to)) {
        if (at >= to) break;
        auto people = TargetsAt(targets, at);
        if (people == current.people) continue;
        current.end = at;
        stretches.push_back(std::move(current));
        current = Stretch{at, to, std::move(people)};
    }
    current.end = to;
    stretches.push_back(std::move(current));
    return stretches;
}

bool IsKnownZone(const QString& zone) {
    return ZoneNamed(zone).isValid();
}

std::optional<int> ParseWeekdays(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("daily") || t == QLatin1String("all")) return kEveryDay;
    if (t == QLatin1String("weekdays"))
        return kMonday | kTuesday | kWednesday | kThursday | kFriday;
    if (t == QLatin1String("weekends")) return kSaturday | kSunday;
    if (t.isEmpty()) return std::nullopt;
    int days = 0;
    for (const QString& item : t.split(QLatin1Char(','))) {
        const QStringList ends = item.split(QLatin1Char('-'));
        if (ends.size() > 2) return std::nullopt;
        const auto first = DayIndex(ends.front().trimmed());
        const auto last = DayIndex(ends.back().trimmed());
        if (!first || !last) return std::nullopt;
        // A range may run through Sunday: "fri-mon".
        for (int day = *first;; day = (day + 1) % 7) {
            days |= 1 << day;
            if (day == *last) break;
        }
    }
    return days;
}

QString WeekdaysText(int days) {
    days &= kEveryDay;
    if (days == kEveryDay) return QStringLiteral("daily");
    QStringList parts;
    for (int day = 0; day < 7; ++day) {
        if (!(days & (1 << day))) continue;
        int last = day;
        while (last + 1 < 7 && (days & (1 << (last + 1)))) ++last;
        if (last - day >= 2) {
            parts << QLatin1String(kDayNames[day]) + QLatin1Char('-') +
                         QLatin1String(kDayNames[last]);
        } else {
            for (int d = day; d <= last; ++d) parts << QLatin1String(kDayNames[d]);
        }
        day = last;
    }
    return parts.join(QLatin1Char(','));
}

std::optional<int> ParseClockMinutes(const QString& text) {
    static const QRegularExpression form(QStringLiteral(R"(^(\d{1,2}):(\d{2})$)"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const int hour = m.captured(1).toInt();
    const int minute = m.captured(2).toInt();
    if (hour > 23 || minute > 59) return std::nullopt;
    return hour * 60 + minute;
}

std::optional<qint64> ParseLocalMoment(const QString& text, const QString& zone) {
    const auto reading = ParseReading(text);
    if (!reading) return std::nullopt;
    if (reading->offset) return reading->wall - *reading->offset;
    const QTimeZone counted = zone.isEmpty() ? QTimeZone::systemTimeZone() : ZoneNamed(zone);
    if (!counted.isValid()) return std::nullopt;
    return MomentOfWall(counted, reading->wall);
}

QString LocalMomentText(qint64 at, const QString& zone) {
    const QTimeZone counted = zone.isEmpty() ? QTimeZone::systemTimeZone() : ZoneNamed(zone);
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm");
    if (!counted.isValid()) {
        return QDateTime::fromSecsSinceEpoch(at, Qt::UTC).toString(format) + QLatin1Char('Z');
    }
    return QDateTime::fromSecsSinceEpoch(WallAt(counted, at), Qt::UTC).toString(format);
}

}  // namespace kestrins
