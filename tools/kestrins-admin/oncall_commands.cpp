/*
 * Carries out the admin tool's commands on rotations, schedules, overrides, maintenance windows, a
 * level's targets and the question of who is on call. A command checks its words and options,
 * looks names up in the roster, fills in or edits a local copy of an entry, and hands it to the
 * roster in one call; a refusal before that call leaves the stored data as it was. Refusals travel
 * as SaveOutcome values, either returned or written to a `refusal` argument, and become the exit
 * code through Refused, Report or Usage. Moments are held as seconds since the epoch and turned
 * into local time just for typing and printing. The "on call now" lines come from a book loaded
 * from the roster, so they show saved state and not an unsaved copy.
 */
#include "oncall_commands.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "clock.h"
#include "oncall.h"
#include "oncall_report.h"
#include "textutil.h"

namespace kestrins::admin {

namespace {

// The longest span `oncall --next` looks ahead, so that a typing slip does not list years of
// hand-overs.
constexpr qint64 kMaxNextSeconds = 366LL * 86400;
// One day ahead, used when --next is not given.
constexpr qint64 kDefaultNextSeconds = 86400;

// Whole seconds, the unit in which starts, ends and spans are compared here.
qint64 NowSeconds() {
    return Clock::Now().toSecsSinceEpoch();
}

QString OnOff(bool on) {
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// "on" or "off" of --notices.
SaveOutcome OnOffOption(const QString& text, bool& on) {
    // The match is exact, so the caller trims and lowers the text first. On a refusal `on` keeps
    // the value it had.
    if (text == QLatin1String("on") || text == QLatin1String("off")) {
        on = text == QLatin1String("on");
        return {};
    }
    return Invalid(QStringLiteral("notices"), text, QStringLiteral("is not on or off"));
}

// Parses a whole number and names `field` in the refusal. The range is not checked here: 0 and -3
// pass, while "2x" or a number too big for an int is refused. A failed parse leaves 0 in `value`,
// so the caller must drop the entry it was filling.
SaveOutcome WholeOption(const QString& field, const QString& text, int& value) {
    bool ok = false;
    value = text.trimmed().toInt(&ok);
    if (!ok) return Invalid(field, text, QStringLiteral("is not a whole number"));
    return {};
}

// The id of an override or a window as the lists show it: "12" or "#12".
SaveOutcome IdWord(const QString& field, const QString& text, qint64& id) {
    QString digits = text.trimmed();
    // One leading # is dropped, so "#12" gives 12, while "##12" keeps a # and is refused.
    if (digits.startsWith(QLatin1Char('#'))) digits.remove(0, 1);
    bool ok = false;
    id = digits.toLongLong(&ok);
    // Ids start at 1 here; "0" and "-4" parse as numbers but are refused all the same.
    if (!ok || id <= 0) return Invalid(field, text, QStringLiteral("is not an id (as listed)"));
    return {};
}

// "1 week", "12 hours": a rotation's shift.
QString ShiftText(const RotationEntry& e) {
    // A kind that is neither hourly nor daily is written in weeks, so a new kind needs its own
    // branch here.
    const QString unit = e.kind == QLatin1String(kRotationHourly)  ? QStringLiteral("hour")
                         : e.kind == QLatin1String(kRotationDaily) ? QStringLiteral("day")
                                                                   : QStringLiteral("week");
    return QStringLiteral("%1 %2%3").arg(e.length).arg(unit, e.length == 1 ? "" : "s");
}

// Writes a time of day in one form, two digits each for hours and minutes: 545 minutes become
// "09:05". The text must already have passed ParseClockMinutes, since the result is dereferenced
// without a test; the rule command checks both of its times before it calls this.
QString ClockText(const QString& typed) {
    const std::optional<int> minutes = ParseClockMinutes(typed);
    return QStringLiteral("%1:%2")
        .arg(*minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(*minutes % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// Looks a person up by the trimmed text. `refusal` is written just when nobody is found, and it
// quotes the text as typed, so callers test the returned optional and not the refusal.
std::optional<PersonEntry> OnCallCommands::Person(const QString& text, SaveOutcome& refusal) {
    std::optional<PersonEntry> person = m_roster.FindPerson(TrimSpaces(text));
    if (!person)
        refusal = SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("person"), text,
                                       QStringLiteral("no such person"));
    return person;
}

// Works as Person does, for a rotation. The text may also be "#" and an id, the form RuleText and
// `rotation set` use to look up by id.
std::optional<RotationEntry> OnCallCommands::FindRotation(const QString& name,
                                                          SaveOutcome& refusal) {
    std::optional<RotationEntry> entry = m_roster.FindRotation(TrimSpaces(name));
    if (!entry)
        refusal = SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("rotation"), name,
                                       QStringLiteral("no such rotation"));
    return entry;
}

// The same lookup for a schedule, with the same contract: an empty result means `refusal` has been
// filled in.
std::optional<ScheduleEntry> OnCallCommands::FindSchedule(const QString& name,
                                                          SaveOutcome& refusal) {
    std::optional<ScheduleEntry> entry = m_roster.FindSchedule(TrimSpaces(name));
    if (!entry)
        refusal = SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("schedule"), name,
                                       QStringLiteral("no such schedule"));
    return entry;
}

// Falls back to "#" and the id when the person is not found or has an empty name, so a line that
// mentions such a person can still be printed and traced.
QString OnCallCommands::PersonText(qint64 id) {
    const std::optional<PersonEntry> p = m_roster.FindPerson(id);
    return p && !p->name.isEmpty() ? p->name : QStringLiteral("#%1").arg(id);
}

// Keeps the order of the list, which for a rotation is the order it is stored in. An empty list
// reads "nobody" rather than leaving a blank.
QString OnCallCommands::PeopleText(const std::vector<qint64>& people) {
    QStringList names;
    for (qint64 id : people) names << PersonText(id);
    return names.isEmpty() ? QStringLiteral("nobody") : names.join(QStringLiteral(", "));
}

// Describes one rule as days, times and who. A person is looked at before a rotation; the rule
// command sets exactly one of the two. The times are printed as stored, without the zone, which
// belongs to the schedule.
QString OnCallCommands::RuleText(const ScheduleRule& rule) {
    QString who;
    if (rule.person) {
        who = PersonText(*rule.person);
    } else if (rule.rotation) {
        // The rotation is looked up by text, so its id is wrapped as "#7" to find it by id; if it
        // is not found, that same "#7" stands in for the name.
        const std::optional<RotationEntry> r =
            m_roster.FindRotation(QStringLiteral("#%1").arg(*rule.rotation));
        who =
            QStringLiteral("rotation ") + (r ? r->name : QStringLiteral("#%1").arg(*rule.rotation));
    }
    return QStringLiteral("%1 %2-%3 %4").arg(WeekdaysText(rule.days), rule.start, rule.end, who);
}

// `zone` is the zone of the schedule that holds the override. It has to be passed in because the
// entry carries a schedule id but is not asked for a zone here. " by " and a second person appear
// just when there is a replacement.
QString OnCallCommands::OverrideText(const OverrideEntry& e, const QString& zone) {
    QString what = e.kind + QLatin1Char(' ') + PersonText(e.person);
    if (e.replacement) what += QStringLiteral(" by ") + PersonText(*e.replacement);
    // The texts go in through one arg call, which fills the markers in a single pass, so a "%1"
    // inside a reason is printed as it is and not filled in.
    return QStringLiteral("%1\tfrom %2 to %3\t%4\tset by %5")
        .arg(what, LocalMomentText(e.start, zone), LocalMomentText(e.end, zone), Shown(e.reason),
             Shown(e.by));
}

QString OnCallCommands::WindowText(const MaintenanceEntry& w) {
    const qint64 now = NowSeconds();
    // Whether the window is on is asked of MaintenanceSpanAt and not worked out from start and
    // end, because a weekly window's stored times describe one occurrence while it may be on in a
    // later one.
    const bool on = MaintenanceSpanAt(w, now).has_value();
    // An end in the past finishes a one-time window but not a weekly one. An end equal to now
    // already counts as ended.
    const bool ended = !w.weekly && w.end <= now;
    // The id is filled in first and the eight texts together afterwards, so a percent sign in a
    // reason cannot be taken for a marker. The last text brings its own tab, so a window that is
    // neither on nor ended gets no empty column.
    return QStringLiteral("#%1\t%2\tfrom %3 to %4\t%5%6\t%7\tset by %8%9")
        .arg(w.id)
        .arg(w.group, LocalMomentText(w.start), LocalMomentText(w.end),
             w.weekly ? QStringLiteral("weekly") : QStringLiteral("once"),
             w.drop ? QStringLiteral(", drop") : QString(), Shown(w.reason), Shown(w.by),
             on      ? QStringLiteral("\ton now")
             : ended ? QStringLiteral("\tended")
                     : QString());
}

// Finds the name to record for a change: --set-by if given, even when blank, then SUDO_USER, then
// USER. SUDO_USER comes before USER because under sudo USER usually names root and not the person
// who typed the command.
QString OnCallCommands::SetBy() const {
    if (m_args.Has(QStringLiteral("--set-by"))) return TrimSpaces(Value("--set-by"));
    const QString sudo = qEnvironmentVariable("SUDO_USER");
    return sudo.isEmpty() ? qEnvironmentVariable("USER") : sudo;
}

// Reads a date and time option in `zone` into epoch seconds. `at` is written on success only,
// which lets a caller put a default there first.
SaveOutcome OnCallCommands::Moment(const char* option, const QString& zone, qint64& at) const {
    const QString text = Value(option);
    const std::optional<qint64> parsed = ParseLocalMoment(TrimSpaces(text), zone);
    if (!parsed)
        return Invalid(QString::fromLatin1(option + 2), text,
                       QStringLiteral("is not a date and time (\"2027-01-07 09:00\", or with an "
                                      "offset such as +01:00 or Z)"));
    at = *parsed;
    return {};
}

// ---- Rotations -------------------------------------------------------------------------------

SaveOutcome OnCallCommands::RotationOptions(RotationEntry& e) {
    // Just the options that were typed overwrite fields, so `rotation set` can pass in the stored
    // entry and keep the rest, while `rotation add` passes a new one. A refusal may come after
    // some fields have changed; the caller must then discard the entry.
    if (Has("--zone")) e.zone = TrimSpaces(Value("--zone"));
    if (Has("--kind")) e.kind = TrimSpaces(Value("--kind")).toLower();
    if (Has("--length"))
        if (SaveOutcome o = WholeOption(QStringLiteral("length"), Value("--length"), e.length);
            !o.Ok())
            return o;
    if (Has("--start")) e.firstHandover = TrimSpaces(Value("--start"));
    if (Has("--people")) {
        // --people replaces the whole list and does not add to it. The order typed is the order
        // stored, and a name typed twice is entered twice.
        e.people.clear();
        for (const QString& name : Value("--people").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // Blank pieces are skipped, so "ann, ,bob" gives two people instead of a refusal for
            // an empty name.
            if (TrimSpaces(name).isEmpty()) continue;
            SaveOutcome refusal;
            const std::optional<PersonEntry> p = Person(name, refusal);
            if (!p) return refusal;
            e.people.push_back(p->id);
        }
    }
    return {};
}

// Prints a rotation and who has it now. The settings come from `e`, but the person and the shift
// are found by id in the stored data, so after a change this must be called once the save has gone
// through.
void OnCallCommands::PrintRotation(const RotationEntry& e) {
    Print(QStringLiteral("rotation %1: %2, shifts of %3, first hand-over %4 %5")
              .arg(e.name, e.kind, ShiftText(e), e.firstHandover, e.zone));
    Print(QStringLiteral("people: %1").arg(PeopleText(e.people)));
    // A hold is printed only when both the person and its end are set, as the sentence needs both.
    if (e.holdPerson && e.holdUntil)
        Print(QStringLiteral("%1 stays on call until %2 (the list was changed mid-shift)")
                  .arg(PersonText(*e.holdPerson), LocalMomentText(*e.holdUntil, e.zone)));
    const OnCallBook book = m_roster.LoadOnCallBook();
    const qint64 now = NowSeconds();
    // The person and the shift are asked for separately at the same `now`, and either may be
    // missing: without a person the line says "nobody", without a shift it leaves out the "until"
    // part.
    const std::optional<qint64> person = book.RotationAt(e.id, now);
    const std::optional<Span> shift = book.RotationShiftAt(e.id, now);
    Print(QStringLiteral("on call now: %1%2")
              .arg(person ? PersonText(*person) : QStringLiteral("nobody"),
                   shift ? QStringLiteral(" until %1").arg(LocalMomentText(shift->end, e.zone))
                         : QString()));
}

// Runs the `rotation` verbs. Word(1) is the verb and Word(2) the name; an unknown verb, or a known
// one with the wrong number of words, drops through to the usage text at the end.
int OnCallCommands::Rotation() {
    const QString verb = Word(1);
    SaveOutcome refusal;
    if (verb == QLatin1String("list") && Count(2)) {
        QJsonArray list;
        for (const RotationEntry& e : m_roster.Rotations()) {
            if (m_args.json) {
                QJsonArray people;
                // JSON gives the people as ids, whereas the text list below gives their names.
                for (qint64 id : e.people) people.append(id);
                list.append(QJsonObject{{QStringLiteral("name"), e.name},
                                        {QStringLiteral("zone"), e.zone},
                                        {QStringLiteral("kind"), e.kind},
                                        {QStringLiteral("length"), e.length},
                                        {QStringLiteral("firstHandover"), e.firstHandover},
                                        {QStringLiteral("people"), people}});
                continue;
            }
            Print(QStringLiteral("%1\t%2 x%3\t%4\tfrom %5\t%6")
                      .arg(e.name, e.kind)
                      .arg(e.length)
                      .arg(e.zone, e.firstHandover, PeopleText(e.people)));
        }
        if (m_args.json) PrintJson(list);
        return 0;
    }
    if (verb == QLatin1String("add") && Count(3)) {
        // --length may be left out; the entry then keeps the length a new RotationEntry starts
        // with.
        if (!Has("--zone") || !Has("--kind") || !Has("--start") || !Has("--people"))
            return Usage(QStringLiteral(
                "rotation add NAME --zone ZONE --kind hourly|daily|weekly [--length N] --start "
                "\"yyyy-MM-dd HH:mm\" --people P1,P2,..."));
        RotationEntry e;
        e.name = TrimSpaces(Word(2));
        if (SaveOutcome o = RotationOptions(e); !o.Ok()) return Refused(o);
        qint64 id = 0;
        return Report(m_roster.AddRotation(e, &id),
                      QStringLiteral("rotation %1 added: %2 x%3 from %4 %5, %6")
                          .arg(e.name, e.kind)
                          .arg(e.length)
                          .arg(e.firstHandover, e.zone, PeopleText(e.people)));
    }
    if ((verb == QLatin1String("show") || verb == QLatin1String("set") ||
         verb == QLatin1String("remove")) &&
        Count(3)) {
        // The three verbs share one lookup, so an unknown name is refused in the same way before
        // any of them acts.
        std::optional<RotationEntry> e = FindRotation(Word(2), refusal);
        if (!e) return Refused(refusal);
        if (verb == QLatin1String("show")) {
            PrintRotation(*e);
            return 0;
        }
        if (verb == QLatin1String("remove"))
            return Report(m_roster.RemoveRotation(e->id),
                          QStringLiteral("rotation %1 removed").arg(e->name));
        // A `set` without a single option is answered with the usage text rather than saved
        // unchanged.
        if (!Has("--zone") && !Has("--kind") && !Has("--length") && !Has("--start") &&
            !Has("--people"))
            return Usage(
                QStringLiteral("rotation set NAME [--people P1,P2,...] [--zone ZONE] [--kind KIND] "
                               "[--length N] [--start \"yyyy-MM-dd HH:mm\"]"));
        if (SaveOutcome o = RotationOptions(*e); !o.Ok()) return Refused(o);
        if (SaveOutcome o = m_roster.SaveRotation(*e, NowSeconds()); !o.Ok()) return Refused(o);
        // The rotation is read again after the save so that the output shows what the roster now
        // holds, including a hold on the present person. The edited copy is used only if that
        // lookup finds nothing.
        PrintRotation(m_roster.FindRotation(QStringLiteral("#%1").arg(e->id)).value_or(*e));
        return 0;
    }
    return Usage(QStringLiteral(
        "rotation: list, show NAME, add NAME --zone ZONE --kind KIND --start TIME --people "
        "P1,P2, set NAME [options] or remove NAME"));
}

// ---- Schedules -------------------------------------------------------------------------------

SaveOutcome OnCallCommands::ScheduleOptions(ScheduleEntry& e) {
    // Like RotationOptions, this changes only what was typed, so it serves both `add` and `set`.
    if (Has("--zone")) e.zone = TrimSpaces(Value("--zone"));
    if (Has("--notices"))
        if (SaveOutcome o = OnOffOption(TrimSpaces(Value("--notices")).toLower(), e.notices);
            !o.Ok())
            return o;
    return {};
}

// Prints a schedule with its rules, the overrides that have not ended, and the people on call now.
// Past overrides are left out here; `override list` prints them marked as ended.
void OnCallCommands::PrintSchedule(const ScheduleEntry& e) {
    Print(QStringLiteral("schedule %1: zone %2, hand-over notices %3")
              .arg(e.name, e.zone, OnOff(e.notices)));
    if (e.rules.empty()) Print(QStringLiteral("no rules"));
    // Rules are numbered from 1 in stored order. These are the numbers `schedule unrule` takes, so
    // the two must keep counting alike.
    for (size_t i = 0; i < e.rules.size(); ++i)
        Print(QStringLiteral("rule %1\t%2").arg(i + 1).arg(RuleText(e.rules[i])));
    const qint64 now = NowSeconds();
    for (const OverrideEntry& o : e.overrides)
        if (o.end > now)
            Print(QStringLiteral("override #%1\t%2").arg(o.id).arg(OverrideText(o, e.zone)));
    const OnCallBook book = m_roster.LoadOnCallBook();
    Print(QStringLiteral("on call now: %1").arg(PeopleText(book.ScheduleAt(e.id, now))));
}

// Runs the `schedule` verbs. A rule has no save of its own: `rule` and `unrule` load the schedule,
// change its list of rules and save the whole entry.
int OnCallCommands::Schedule() {
    const QString verb = Word(1);
    SaveOutcome refusal;
    if (verb == QLatin1String("list") && Count(2)) {
        QJsonArray list;
        for (const ScheduleEntry& e : m_roster.Schedules()) {
            if (m_args.json) {
                QJsonArray rules;
                for (const ScheduleRule& r : e.rules) rules.append(RuleText(r));
                list.append(QJsonObject{{QStringLiteral("name"), e.name},
                                        {QStringLiteral("zone"), e.zone},
                                        {QStringLiteral("notices"), e.notices},
                                        {QStringLiteral("rules"), rules}});
                continue;
            }
            Print(QStringLiteral("%1\t%2\tnotices %3\t%4 rules\t%5 overrides")
                      .arg(e.name, e.zone, OnOff(e.notices))
                      .arg(e.rules.size())
                      .arg(e.overrides.size()));
        }
        if (m_args.json) PrintJson(list);
        return 0;
    }
    if (verb == QLatin1String("add") && Count(3)) {
        if (!Has("--zone"))
            return Usage(QStringLiteral("schedule add NAME --zone ZONE [--notices on|off]"));
        ScheduleEntry e;
        e.name = TrimSpaces(Word(2));
        if (SaveOutcome o = ScheduleOptions(e); !o.Ok()) return Refused(o);
        return Report(m_roster.AddSchedule(e),
                      QStringLiteral("schedule %1 added: zone %2, hand-over notices %3")
                          .arg(e.name, e.zone, OnOff(e.notices)));
    }
    if (verb == QLatin1String("rule") && Count(3)) {
        const bool person = Has("--person");
        // The last test compares two flags, so it is true when both --person and --rotation are
        // given and also when neither is; exactly one gets through.
        if (!Has("--days") || !Has("--from") || !Has("--to") || person == Has("--rotation"))
            return Usage(QStringLiteral(
                "schedule rule NAME --days DAYS --from HH:mm --to HH:mm (--person P | "
                "--rotation R)"));
        std::optional<ScheduleEntry> e = FindSchedule(Word(2), refusal);
        if (!e) return Refused(refusal);
        ScheduleRule rule;
        const std::optional<int> days = ParseWeekdays(TrimSpaces(Value("--days")).toLower());
        // A set of days that parses but comes out as 0 is refused too, since such a rule would
        // name no day.
        if (!days || *days == 0)
            return Refused(Invalid(QStringLiteral("days"), Value("--days"),
                                   QStringLiteral("is not weekdays (mon-fri, sat,sun, "
                                                  "mon,wed-fri, daily, weekdays, weekends)")));
        rule.days = *days;
        // Both times are checked before ClockText is called, because ClockText relies on text that
        // parses.
        for (const char* option : {"--from", "--to"})
            if (!ParseClockMinutes(TrimSpaces(Value(option))))
                return Refused(Invalid(QString::fromLatin1(option + 2), Value(option),
                                       QStringLiteral("is not a time of day (HH:mm)")));
        rule.start = ClockText(TrimSpaces(Value("--from")));
        rule.end = ClockText(TrimSpaces(Value("--to")));
        if (person) {
            const std::optional<PersonEntry> p = Person(Value("--person"), refusal);
            if (!p) return Refused(refusal);
            rule.person = p->id;
        } else {
            const std::optional<RotationEntry> r = FindRotation(Value("--rotation"), refusal);
            if (!r) return Refused(refusal);
            rule.rotation = r->id;
        }
        // A new rule goes to the end, so its number is the new size of the list: added to a
        // schedule with two rules, it is reported as rule 3. The numbers of the earlier rules stay
        // the same.
        e->rules.push_back(rule);
        return Report(m_roster.SaveSchedule(*e), QStringLiteral("schedule %1: rule %2 %3")
                                                     .arg(e->name)
                                                     .arg(e->rules.size())
                                                     .arg(RuleText(rule)));
    }
    if (verb == QLatin1String("unrule") && Count(4)) {
        std::optional<ScheduleEntry> e = FindSchedule(Word(2), refusal);
        if (!e) return Refused(refusal);
        bool ok = false;
        const int n = Word(3).toInt(&ok);
        // `n` counts from 1. With three rules, 1 to 3 are accepted and 0 or 4 refused; with no
        // rules each number is refused, and the message says so instead of offering a range "1 to
        // 0".
        if (!ok || n < 1 || n > int(e->rules.size()))
            return Refused(SaveOutcome::Refused(
                SaveStatus::NotFound, QStringLiteral("rule"), Word(3),
                e->rules.empty() ? QStringLiteral("schedule %1 has no rules").arg(e->name)
                                 : QStringLiteral("is not a rule of %1 (1 to %2)")
                                       .arg(e->name)
                                       .arg(e->rules.size())));
        // The text is made before the erase, as afterwards that position holds the next rule or
        // none.
        const QString removed = RuleText(e->rules[size_t(n - 1)]);
        // Later rules move down by one: after rule 2 of 4 is removed, the old rules 3 and 4 are 2
        // and 3. Removing several by their listed numbers must therefore start from the highest.
        e->rules.erase(e->rules.begin() + (n - 1));
        return Report(
            m_roster.SaveSchedule(*e),
            QStringLiteral("schedule %1: rule %2 removed (%3)").arg(e->name).arg(n).arg(removed));
    }
    if ((verb == QLatin1String("show") || verb == QLatin1String("set") ||
         verb == QLatin1String("remove")) &&
        Count(3)) {
        std::optional<ScheduleEntry> e = FindSchedule(Word(2), refusal);
        if (!e) return Refused(refusal);
        if (verb == QLatin1String("show")) {
            PrintSchedule(*e);
            return 0;
        }
        if (verb == QLatin1String("remove"))
            return Report(m_roster.RemoveSchedule(e->id),
                          QStringLiteral("schedule %1 removed").arg(e->name));
        if (!Has("--zone") && !Has("--notices"))
            return Usage(QStringLiteral("schedule set NAME [--notices on|off] [--zone ZONE]"));
        if (SaveOutcome o = ScheduleOptions(*e); !o.Ok()) return Refused(o);
        return Report(m_roster.SaveSchedule(*e),
                      QStringLiteral("schedule %1: zone %2, hand-over notices %3")
                          .arg(e->name, e->zone, OnOff(e->notices)));
    }
    return Usage(QStringLiteral(
        "schedule: list, show NAME, add NAME --zone ZONE, rule NAME --days DAYS --from HH:mm "
        "--to HH:mm (--person P | --rotation R), unrule NAME N, set NAME [options] or remove "
        "NAME"));
}

// ---- Overrides -------------------------------------------------------------------------------

int OnCallCommands::Override() {
    // Runs the `override` verbs. Overrides are listed by way of their schedules, because the
    // schedule supplies both the name and the zone for the times; `remove` needs just the id.
    const QString verb = Word(1);
    SaveOutcome refusal;
    if (verb == QLatin1String("list") && (Count(2) || Count(3))) {
        std::vector<ScheduleEntry> schedules;
        if (Count(3)) {
            const std::optional<ScheduleEntry> e = FindSchedule(Word(2), refusal);
            if (!e) return Refused(refusal);
            schedules.push_back(*e);
        } else {
            schedules = m_roster.Schedules();
        }
        const qint64 now = NowSeconds();
        QJsonArray list;
        for (const ScheduleEntry& s : schedules)
            for (const OverrideEntry& o : s.overrides) {
                if (m_args.json) {
                    QJsonObject item{{QStringLiteral("id"), o.id},
                                     {QStringLiteral("schedule"), s.name},
                                     {QStringLiteral("kind"), o.kind},
                                     {QStringLiteral("from"), LocalMomentText(o.start, s.zone)},
                                     {QStringLiteral("to"), LocalMomentText(o.end, s.zone)},
                                     {QStringLiteral("person"), o.person},
                                     {QStringLiteral("reason"), o.reason},
                                     {QStringLiteral("setBy"), o.by},
                                     {QStringLiteral("ended"), o.end <= now}};
                    // The key is present only for an override with a replacement, so a reader of
                    // the JSON must allow for its absence.
                    if (o.replacement) item[QStringLiteral("replacement")] = *o.replacement;
                    list.append(item);
                    continue;
                }
                Print(QStringLiteral("#%1\t%2\t%3%4")
                          .arg(o.id)
                          .arg(s.name, OverrideText(o, s.zone),
                               o.end <= now ? QStringLiteral("\tended") : QString()));
            }
        if (m_args.json) PrintJson(list);
        return 0;
    }
    if (verb == QLatin1String("add") && Count(3)) {
        // Counts the kinds given so that exactly one is accepted. The last test below ties --by to
        // --replace: --replace without --by and --add with --by both get the usage text.
        const int kinds = int(Has("--add")) + int(Has("--remove")) + int(Has("--replace"));
        if (!Has("--from") || !Has("--to") || kinds != 1 || Has("--replace") != Has("--by"))
            return Usage(QStringLiteral(
                "override add SCHEDULE --from TIME --to TIME (--add P | --remove P | --replace "
                "P --by Q) [--reason TEXT] [--set-by WHO]"));
        const std::optional<ScheduleEntry> s = FindSchedule(Word(2), refusal);
        if (!s) return Refused(refusal);
        OverrideEntry e;
        e.schedule = s->id;
        // The schedule must be found first, because times typed without an offset are read in its
        // zone.
        if (SaveOutcome o = Moment("--from", s->zone, e.start); !o.Ok()) return Refused(o);
        if (SaveOutcome o = Moment("--to", s->zone, e.end); !o.Ok()) return Refused(o);
        // Equal times are refused as well, so an override covers at least one second.
        if (e.end <= e.start)
            return Refused(Invalid(QStringLiteral("to"), Value("--to"),
                                   QStringLiteral("is not after --from")));
        // The option serves twice: its value names the person, and its text without the dashes is
        // the stored kind, "add", "remove" or "replace". Renaming an option would change what is
        // stored.
        const char* option = Has("--add") ? "--add" : Has("--remove") ? "--remove" : "--replace";
        e.kind = QString::fromLatin1(option + 2);
        const std::optional<PersonEntry> p = Person(Value(option), refusal);
        if (!p) return Refused(refusal);
        e.person = p->id;
        if (Has("--by")) {
            const std::optional<PersonEntry> q = Person(Value("--by"), refusal);
            if (!q) return Refused(refusal);
            e.replacement = q->id;
        }
        e.reason = TrimSpaces(Value("--reason"));
        e.by = SetBy();
        qint64 id = 0;
        // AddOverride gives back the new id, which is printed because `override remove` asks for
        // it.
        if (SaveOutcome o = m_roster.AddOverride(e, &id); !o.Ok()) return Refused(o);
        e.id = id;
        Print(QStringLiteral("override #%1 of %2: %3")
                  .arg(id)
                  .arg(s->name, OverrideText(e, s->zone)));
        return 0;
    }
    if (verb == QLatin1String("remove") && Count(3)) {
        qint64 id = 0;
        if (SaveOutcome o = IdWord(QStringLiteral("override"), Word(2), id); !o.Ok())
            return Refused(o);
        return Report(m_roster.RemoveOverride(id), QStringLiteral("override #%1 removed").arg(id));
    }
    return Usage(QStringLiteral(
        "override: list [SCHEDULE], add SCHEDULE --from TIME --to TIME (--add P | --remove P | "
        "--replace P --by Q) or remove ID"));
}

// ---- Maintenance windows ---------------------------------------------------------------------

int OnCallCommands::Maintenance() {
    // Runs the `maintenance` verbs. A window belongs to a group and not to a schedule, so its
    // times are read and printed without a schedule's zone.
    const QString verb = Word(1);
    SaveOutcome refusal;
    if (verb == QLatin1String("list") && (Count(2) || Count(3))) {
        QString group;
        if (Count(3)) {
            const std::optional<GroupEntry> g = m_roster.FindGroup(TrimSpaces(Word(2)));
            if (!g)
                return Refused(SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("group"),
                                                    Word(2), QStringLiteral("no such group")));
            // The filter uses the code of the group that was found, not the text typed; without a
            // GROUP word it stays unset.
            group = g->code;
        }
        QJsonArray list;
        for (const MaintenanceEntry& w : m_roster.Maintenances(group)) {
            if (m_args.json) {
                list.append(QJsonObject{{QStringLiteral("id"), w.id},
                                        {QStringLiteral("group"), w.group},
                                        {QStringLiteral("from"), LocalMomentText(w.start)},
                                        {QStringLiteral("to"), LocalMomentText(w.end)},
                                        {QStringLiteral("reason"), w.reason},
                                        {QStringLiteral("setBy"), w.by},
                                        {QStringLiteral("weekly"), w.weekly},
                                        {QStringLiteral("drop"), w.drop}});
                continue;
            }
            Print(WindowText(w));
        }
        if (m_args.json) PrintJson(list);
        return 0;
    }
    if (verb == QLatin1String("add") && Count(3)) {
        if (!Has("--from") || !Has("--to"))
            return Usage(QStringLiteral(
                "maintenance add GROUP --from TIME --to TIME [--reason TEXT] [--set-by WHO] "
                "[--weekly] [--drop]"));
        MaintenanceEntry w;
        const std::optional<GroupEntry> g = m_roster.FindGroup(TrimSpaces(Word(2)));
        w.group = g ? g->code : TrimSpaces(Word(2));  // the Roster refuses an unknown group
        if (SaveOutcome o = Moment("--from", QString(), w.start); !o.Ok()) return Refused(o);
        if (SaveOutcome o = Moment("--to", QString(), w.end); !o.Ok()) return Refused(o);
        if (w.end <= w.start)
            return Refused(Invalid(QStringLiteral("to"), Value("--to"),
                                   QStringLiteral("is not after --from")));
        // The flag is stored and tested in one step. A weekly window may last at most 7 * 86400 =
        // 604800 seconds; a longer one would run into its own next occurrence. Exactly 604800 is
        // accepted, and a one-time window has no such limit.
        if (w.weekly = m_args.Flag(QStringLiteral("--weekly"));
            w.weekly && w.end - w.start > 7 * 86400)
            return Refused(Invalid(QStringLiteral("to"), Value("--to"),
                                   QStringLiteral("makes a weekly window longer than a week")));
        w.drop = m_args.Flag(QStringLiteral("--drop"));
        w.reason = TrimSpaces(Value("--reason"));
        w.by = SetBy();
        qint64 id = 0;
        if (SaveOutcome o = m_roster.AddMaintenance(w, &id); !o.Ok()) return Refused(o);
        // WindowText prints the id from the entry, so the new id has to be put there first.
        w.id = id;
        Print(QStringLiteral("maintenance window ") + WindowText(w));
        return 0;
    }
    if (verb == QLatin1String("remove") && Count(3)) {
        qint64 id = 0;
        if (SaveOutcome o = IdWord(QStringLiteral("maintenance window"), Word(2), id); !o.Ok())
            return Refused(o);
        return Report(m_roster.RemoveMaintenance(id),
                      QStringLiteral("maintenance window #%1 removed").arg(id));
    }
    return Usage(QStringLiteral(
        "maintenance: list [GROUP], add GROUP --from TIME --to TIME [--reason TEXT] [--set-by "
        "WHO] [--weekly] [--drop] or remove ID"));
}

// ---- Who is on call --------------------------------------------------------------------------

int OnCallCommands::OnCall() {
    // Answers who is on call at a moment, and for a span after it, for one name or with no name
    // given. Reading the options and choosing the output happen here; the lookup and the wording
    // come from the report functions.
    if (m_args.words.size() > 2)
        return Usage(QStringLiteral("oncall [GROUP|SCHEDULE|ROTATION] [--at TIME] [--next SPAN]"));
    // The present is the default; Moment overwrites it only when --at parses.
    qint64 at = NowSeconds();
    if (Has("--at"))
        if (SaveOutcome o = Moment("--at", QString(), at); !o.Ok()) return Refused(o);
    qint64 next = kDefaultNextSeconds;
    if (Has("--next")) {
        const std::optional<qint64> span = ParseInterval(TrimSpaces(Value("--next")));
        // Both ends are allowed: 0, and 366 days, which is 31622400 seconds.
        if (!span || *span < 0 || *span > kMaxNextSeconds)
            return Refused(Invalid(QStringLiteral("next"), Value("--next"),
                                   QStringLiteral("is not a span from 0 to 366d (12h, 7d, or "
                                                  "seconds)")));
        next = *span;
    }
    QString error;
    const QString name = TrimSpaces(Word(1));
    const std::optional<std::vector<OnCallReport>> reports =
        BuildOnCallReports(m_roster, name, at, next, &error);
    // A missing result means the request could not be answered, and the text the builder left in
    // `error` becomes the reason in the refusal.
    if (!reports)
        return Refused(
            SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("oncall"), name, error));
    if (m_args.json) {
        const QByteArray json = OnCallJson(*reports, false);
        // JSON is written as the bytes it came in, by length, while the plain text further down is
        // converted to the locale's encoding for the terminal. Both end with a newline, added only
        // if there is none yet.
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        if (!json.endsWith('\n')) std::fputc('\n', stdout);
        return 0;
    }
    const QString text = OnCallText(*reports);
    std::fputs(text.toLocal8Bit().constData(), stdout);
    if (!text.endsWith(QLatin1Char('\n'))) std::fputc('\n', stdout);
    return 0;
}

// ---- A level's targets -----------------------------------------------------------------------

bool OnCallCommands::NamesTargets(const Arguments& args) {
    // Tells whether a command line names a target at all. Ask this before SetTargets, which with
    // none of these options would save an empty list and so clear the level.
    return args.Has(QStringLiteral("--person")) || args.Has(QStringLiteral("--schedule")) ||
           args.Has(QStringLiteral("--rotation"));
}

// Replaces the targets of a level with those on the command line. Each name is looked up before
// the one save at the end, so a wrong third name leaves the old targets in place and does not
// store the first two.
int OnCallCommands::SetTargets(const GroupEntry& group, int level) {
    std::vector<LevelTarget> targets;
    SaveOutcome refusal;
    // `ordered` is walked instead of asking for each option by name, so that options may be
    // repeated and mixed: --person, --schedule, --person gives three targets in that order. Other
    // options in the list are passed over.
    for (const auto& [option, value] : m_args.ordered) {
        LevelTarget t;
        if (option == QLatin1String("--person")) {
            const std::optional<PersonEntry> p = Person(value, refusal);
            if (!p) return Refused(refusal);
            t = {QLatin1String(kTargetPerson), p->id};
        } else if (option == QLatin1String("--schedule")) {
            const std::optional<ScheduleEntry> s = FindSchedule(value, refusal);
            if (!s) return Refused(refusal);
            t = {QLatin1String(kTargetSchedule), s->id};
        } else if (option == QLatin1String("--rotation")) {
            const std::optional<RotationEntry> r = FindRotation(value, refusal);
            if (!r) return Refused(refusal);
            t = {QLatin1String(kTargetRotation), r->id};
        } else {
            continue;
        }
        // Targets are compared after the lookup, by kind and id, so a person named twice is kept
        // once, at the first place.
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
    }
    if (SaveOutcome o = m_roster.SetLevelTargets(group.code, level, targets); !o.Ok())
        return Refused(o);
    QStringList names;
    for (const LevelTarget& t : targets) names << m_roster.TargetText(t);
    Print(QStringLiteral("level %1 of %2: %3")
              .arg(level)
              .arg(group.code, names.join(QStringLiteral(", "))));
    return 0;
}

// Clearing is the same save as SetTargets makes, with an empty list.
int OnCallCommands::ClearTargets(const GroupEntry& group, int level) {
    return Report(m_roster.SetLevelTargets(group.code, level, {}),
                  QStringLiteral("level %1 of %2 names no targets").arg(level).arg(group.code));
}

// Gives one line for each level the roster returns for the group, with its targets in stored
// order. The lines are returned and not printed, so the caller decides where they go.
QStringList OnCallCommands::TargetLines(const QString& group) {
    QStringList lines;
    for (const auto& [level, targets] : m_roster.LevelTargets(group)) {
        QStringList names;
        for (const LevelTarget& t : targets) names << m_roster.TargetText(t);
        lines << QStringLiteral("level %1 targets\t%2")
                     .arg(level)
                     .arg(names.join(QStringLiteral(", ")));
    }
    return lines;
}

}  // namespace kestrins::admin
