/*
 * Carries the on-call part of a configuration (rotations, schedules with rules and overrides,
 * maintenance windows, level targets) between the Roster, a ConfigurationDocument and JSON, and
 * lists or applies what differs between two documents. Inside a document rotations and schedules
 * are known by name, people by id; ids of the database are dropped on reading and looked up again
 * on applying. A section without a value means the document does not speak of it and it stays as
 * it is, while an empty list asks for its entries to go. People and groups must be in the document
 * before ReadOnCall or ParseOnCall runs. Applying takes two calls: ApplyOnCallBeforeGroups, then,
 * once the groups are written, ApplyOnCallAfterGroups.
 */
#include "oncall_document.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <algorithm>

#include "clock.h"
#include "intake_document.h"
#include "textutil.h"

namespace kestrins {

namespace {

// ---- Reading the database --------------------------------------------------------------------

RotationDocument Carried(const RotationEntry& e) {
    // The row's id is left behind, so a rotation of the database and one parsed from JSON can be
    // compared by their contents. Later steps find the row again by name.
    return {e.name, e.zone, e.kind, e.length, e.firstHandover, e.people};
}

// The override's own id and its schedule's id are not carried: it belongs to the ScheduleDocument
// that holds it. With no name to go by, overrides are told apart by their contents alone.
OverrideDocument Carried(const OverrideEntry& e) {
    return {e.kind, e.start, e.end, e.person, e.replacement, e.reason, e.by};
}

// Takes a copy and blanks the id and the creation time, which a parsed window does not have.
// Without this, Missing would find stored windows different from the same windows in a document,
// and applying would remove and add them again.
MaintenanceEntry Carried(MaintenanceEntry e) {
    e.id = 0;
    e.created.clear();
    return e;
}

// Orders by start, then end, kind and person. Overrides alike in these four but with another
// reason, replacement or setter count as ties, which is why the caller uses a stable sort.
bool OverrideBefore(const OverrideDocument& a, const OverrideDocument& b) {
    return std::tie(a.start, a.end, a.kind, a.person) < std::tie(b.start, b.end, b.kind, b.person);
}

// Gives both ways of filling a document the same order, so the JSON and the change lines do not
// depend on the order of rows or of typing. Rules are left as they stand, because a schedule's
// rules are compared in order and a new order counts as a change.
void SortOnCall(ConfigurationDocument& d) {
    if (d.rotations)
        std::sort(d.rotations->begin(), d.rotations->end(),
                  [](const RotationDocument& a, const RotationDocument& b) {
                      // ParseOnCall refuses two names that fold alike, so a plain sort has no ties
                      // to settle here or for the schedules below.
                      return Folded(a.name) < Folded(b.name);
                  });
    if (d.schedules) {
        std::sort(d.schedules->begin(), d.schedules->end(),
                  [](const ScheduleDocument& a, const ScheduleDocument& b) {
                      return Folded(a.name) < Folded(b.name);
                  });
        for (ScheduleDocument& s : *d.schedules)
            std::stable_sort(s.overrides.begin(), s.overrides.end(), OverrideBefore);
    }
    if (d.maintenance)
        std::stable_sort(d.maintenance->begin(), d.maintenance->end(),
                         [](const MaintenanceEntry& a, const MaintenanceEntry& b) {
                             // Group first, then time. Two windows of one group may share start
                             // and end, hence the stable sort.
                             return std::tuple(Folded(a.group), a.start, a.end) <
                                    std::tuple(Folded(b.group), b.start, b.end);
                         });
}

// ---- Writing JSON ----------------------------------------------------------------------------

// A moment with the offset of `zone` (the server's when empty), to the second.
QString MomentJson(qint64 at, const QString& zone) {
    const QTimeZone tz = zone.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(zone.toUtf8());
    // A zone this machine does not know falls back to UTC. The text then has another offset but
    // still names the same moment.
    return QDateTime::fromSecsSinceEpoch(at, tz.isValid() ? tz : QTimeZone::utc())
        .toString(Qt::ISODate);
}

// The kind itself is the single key, as in {"schedule": "ops-week"}, and Reader::Target takes the
// kind from that key when reading back. A person is written by id, since names of people need not
// be unique.
QJsonObject TargetJson(const TargetDocument& t) {
    if (t.kind == QLatin1String(kTargetPerson)) return {{QStringLiteral("person"), t.person}};
    return {{t.kind, t.name}};
}

QJsonArray PeopleJson(const std::vector<qint64>& people) {
    QJsonArray list;
    for (qint64 id : people) list.append(id);
    return list;
}

// ---- Reading JSON ----------------------------------------------------------------------------

// Reads the document's JSON of one section; `at` names the entry in a refusal.
struct Reader {
    // A reference to the document being filled, not a copy: sections read earlier are looked up
    // while later ones are read. So rotations must come before schedules, and both before targets,
    // or a valid name would be refused.
    const ConfigurationDocument& d;

    bool IsPerson(qint64 id) const {
        return std::any_of(d.people.begin(), d.people.end(),
                           [id](const PersonEntry& p) { return p.id == id; });
    }

    // Accepts an id only if the document itself lists that person; being in the database is not
    // enough. The upper bound of 2^50 lies under 2^53, up to which a JSON number held as a double
    // is exact. On refusal `id` keeps its old value.
    SaveOutcome Person(const QJsonValue& value, const QString& at, qint64& id) const {
        const auto person = WholeIn(value, 1, 1LL << 50);
        if (!person || !IsPerson(*person))
            return Bad(at, ValueText(value),
                       QStringLiteral("is not the id of a person in the document"));
        id = *person;
        return {};
    }

    // Reads a text field. When it is not required, an absent field and null both give an empty
    // text; when it is, these and a text of blanks are refused. So "reason": null becomes empty,
    // "reason": 5 is refused, and a name of two spaces is refused too.
    static SaveOutcome Text(const QJsonObject& o, const QString& key, const QString& at,
                            QString& text, bool required) {
        const QJsonValue v = o.value(key);
        if ((v.isUndefined() || v.isNull()) && !required) {
            text.clear();
            return {};
        }
        if (!v.isString() || (required && v.toString().trimmed().isEmpty()))
            return Bad(at + QLatin1Char('.') + key, ValueText(v),
                       required ? QStringLiteral("is not a text")
                                : QStringLiteral("is not a text or null"));
        text = TrimSpaces(v.toString());
        return {};
    }

    // The zone is checked against the zones of the machine that runs this, so a document can be
    // accepted on one machine and refused on another. Callers read the zone before the times that
    // are parsed in it.
    static SaveOutcome Zone(const QJsonObject& o, const QString& at, QString& zone) {
        if (SaveOutcome t = Text(o, QStringLiteral("zone"), at, zone, true); !t.Ok()) return t;
        if (!IsKnownZone(zone))
            return Bad(at + QStringLiteral(".zone"), zone,
                       QStringLiteral("is not a time zone this machine knows (such as "
                                      "Europe/London)"));
        return {};
    }

    // For a value that is not a text, toString gives an empty string, so isString is asked as
    // well. The refusal shows the value as it was written. `moment` is set only on success.
    static SaveOutcome Moment(const QJsonObject& o, const QString& key, const QString& at,
                              const QString& zone, qint64& moment) {
        const QJsonValue v = o.value(key);
        const std::optional<qint64> parsed = ParseLocalMoment(v.toString(), zone);
        if (!v.isString() || !parsed)
            return Bad(at + QLatin1Char('.') + key, ValueText(v),
                       QStringLiteral("is not a date and time (2027-01-07T09:00:00+00:00)"));
        moment = *parsed;
        return {};
    }

    // An absent flag is false, so a schedule without "notices" has them off. Null is not taken as
    // absent: it is refused like other values that are not true or false.
    static SaveOutcome Bool(const QJsonObject& o, const QString& key, const QString& at,
                            bool& flag) {
        const QJsonValue v = o.value(key);
        if (!v.isUndefined() && !v.isBool())
            return Bad(at + QLatin1Char('.') + key, ValueText(v),
                       QStringLiteral("is not true or false"));
        flag = v.toBool();
        return {};
    }

    // Fills a fresh RotationDocument. The zone is read before the first hand-over, which is parsed
    // in that zone. Whether the name is already taken is not asked here but by ParseOnCall, after
    // this returns.
    SaveOutcome Rotation(const QJsonObject& o, const QString& at, RotationDocument& r) const {
        if (SaveOutcome k = OnlyFields(o, at,
                                       {QStringLiteral("name"), QStringLiteral("zone"),
                                        QStringLiteral("kind"), QStringLiteral("length"),
                                        QStringLiteral("firstHandover"), QStringLiteral("people")},
                                       "a rotation");
            !k.Ok())
            return k;
        if (SaveOutcome t = Text(o, QStringLiteral("name"), at, r.name, true); !t.Ok()) return t;
        if (SaveOutcome z = Zone(o, at, r.zone); !z.Ok()) return z;
        // The kind is compared as written, letter case included. A kind that is absent or not a
        // text becomes an empty string and is refused by the same test.
        r.kind = o.value(QStringLiteral("kind")).toString();
        if (r.kind != QLatin1String(kRotationHourly) && r.kind != QLatin1String(kRotationDaily) &&
            r.kind != QLatin1String(kRotationWeekly))
            return Bad(at + QStringLiteral(".kind"), ValueText(o.value(QStringLiteral("kind"))),
                       QStringLiteral("is not hourly, daily or weekly"));
        // Leaving out the length means 1, so a weekly rotation without it shows as "weekly x1".
        // Null does not count as left out and goes to WholeIn like other values.
        const QJsonValue length = o.value(QStringLiteral("length"));
        const auto n =
            length.isUndefined() ? std::optional<qint64>(1) : WholeIn(length, 1, kMaxShiftLength);
        if (!n)
            return Bad(at + QStringLiteral(".length"), ValueText(length),
                       QStringLiteral("is not a whole number from 1 to %1").arg(kMaxShiftLength));
        r.length = int(*n);
        if (SaveOutcome t = Text(o, QStringLiteral("firstHandover"), at, r.firstHandover, true);
            !t.Ok())
            return t;
        // A hand-over is a wall-clock time of the rotation's zone, so the pattern leaves no room
        // for an offset: "2027-01-04 09:00" matches, "2027-01-04T09:00:00+01:00" does not. It
        // looks at the shape alone, and 2027-13-04 09:00 would match, which is why
        // ParseLocalMoment must accept the text too. The text is what gets stored, not the parsed
        // moment.
        static const QRegularExpression local(
            QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[ T]\\d{2}:\\d{2}(:\\d{2})?$"));
        if (!local.match(r.firstHandover).hasMatch() || !ParseLocalMoment(r.firstHandover, r.zone))
            return Bad(at + QStringLiteral(".firstHandover"), r.firstHandover,
                       QStringLiteral("is not a local date and time (2027-01-04 09:00)"));
        const QJsonArray people = o.value(QStringLiteral("people")).toArray();
        for (qsizetype i = 0; i < people.size(); ++i) {
            qint64 id = 0;
            if (SaveOutcome p = Person(people[i], at + QStringLiteral(".people[%1]").arg(i), id);
                !p.Ok())
                return p;
            // The order of the list is kept. A refusal above carries the index, as in
            // "rotations[0].people[2]", so the entry can be found in a long document.
            r.people.push_back(id);
        }
        return {};
    }

    // Reads one rule of a schedule. It names its rotation by the document's name; the database id
    // is found only when the rule is applied, by ToEntry.
    SaveOutcome Rule(const QJsonObject& o, const QString& at, RuleDocument& rule) const {
        if (SaveOutcome k =
                OnlyFields(o, at,
                           {QStringLiteral("days"), QStringLiteral("from"), QStringLiteral("to"),
                            QStringLiteral("person"), QStringLiteral("rotation")},
                           "a rule");
            !k.Ok())
            return k;
        const QJsonValue days = o.value(QStringLiteral("days"));
        // ParseWeekdays turns the text into a number that WeekdaysText turns back into text for
        // the JSON. Zero, a rule without a weekday, is refused.
        const std::optional<int> parsed = ParseWeekdays(days.toString());
        if (!days.isString() || !parsed || *parsed == 0)
            return Bad(at + QStringLiteral(".days"), ValueText(days),
                       QStringLiteral("is not weekdays (mon-fri, sat,sun, daily)"));
        rule.days = *parsed;
        // Both times take the same path, each through a pointer to its field. They are written
        // anew with two digits, so that equal times are equal texts when rules are compared: 545
        // minutes gives 545 / 60 = 9 and 545 % 60 = 5, thus "09:05". A "to" earlier than "from" is
        // not refused here.
        for (const auto& [key, text] : {std::pair(QStringLiteral("from"), &rule.start),
                                        std::pair(QStringLiteral("to"), &rule.end)}) {
            const QJsonValue v = o.value(key);
            const std::optional<int> minutes = ParseClockMinutes(v.toString());
            if (!v.isString() || !minutes)
                return Bad(at + QLatin1Char('.') + key, ValueText(v),
                           QStringLiteral("is not a time of day (HH:mm)"));
            *text = QStringLiteral("%1:%2")
                        .arg(*minutes / 60, 2, 10, QLatin1Char('0'))
                        .arg(*minutes % 60, 2, 10, QLatin1Char('0'));
        }
        // The comparison is true when both keys are there and when neither is, so one test refuses
        // both cases. Past it, exactly one of the two is present.
        const bool person = o.contains(QStringLiteral("person"));
        if (person == o.contains(QStringLiteral("rotation")))
            return Bad(at, QString(), QStringLiteral("names either a person or a rotation"));
        if (person) {
            qint64 id = 0;
            if (SaveOutcome p =
                    Person(o.value(QStringLiteral("person")), at + QStringLiteral(".person"), id);
                !p.Ok())
                return p;
            rule.person = id;
            return {};
        }
        const QJsonValue rotation = o.value(QStringLiteral("rotation"));
        const RotationDocument* r = Named(d.rotations, rotation.toString());
        if (!rotation.isString() || !r)
            return Bad(at + QStringLiteral(".rotation"), ValueText(rotation),
                       QStringLiteral("is not a rotation of the document"));
        // Keeps the rotation's own spelling rather than the one typed in the rule, so a rule typed
        // with another spelling does not show up as a change.
        rule.rotation = r->name;
        return {};
    }

    // Reads one override; `zone` is the schedule's and must have been read already. The fields
    // needed depend on the kind: only a replace names a second person.
    SaveOutcome Override(const QJsonObject& o, const QString& at, const QString& zone,
                         OverrideDocument& e) const {
        if (SaveOutcome k =
                OnlyFields(o, at,
                           {QStringLiteral("kind"), QStringLiteral("from"), QStringLiteral("to"),
                            QStringLiteral("person"), QStringLiteral("replacement"),
                            QStringLiteral("reason"), QStringLiteral("setBy")},
                           "an override");
            !k.Ok())
            return k;
        e.kind = o.value(QStringLiteral("kind")).toString();
        const bool replace = e.kind == QLatin1String(kOverrideReplace);
        if (!replace && e.kind != QLatin1String(kOverrideAdd) &&
            e.kind != QLatin1String(kOverrideRemove))
            return Bad(at + QStringLiteral(".kind"), ValueText(o.value(QStringLiteral("kind"))),
                       QStringLiteral("is not add, remove or replace"));
        if (SaveOutcome m = Moment(o, QStringLiteral("from"), at, zone, e.start); !m.Ok()) return m;
        if (SaveOutcome m = Moment(o, QStringLiteral("to"), at, zone, e.end); !m.Ok()) return m;
        // Equal moments are refused as well, since such an override would cover no time at all.
        if (e.end <= e.start)
            return Bad(at + QStringLiteral(".to"), ValueText(o.value(QStringLiteral("to"))),
                       QStringLiteral("is not after its start"));
        if (SaveOutcome p =
                Person(o.value(QStringLiteral("person")), at + QStringLiteral(".person"), e.person);
            !p.Ok())
            return p;
        if (replace) {
            qint64 by = 0;
            if (SaveOutcome p = Person(o.value(QStringLiteral("replacement")),
                                       at + QStringLiteral(".replacement"), by);
                !p.Ok())
                return p;
            // `e.replacement` gets a value for a replace and stays empty for the other kinds.
            // OverrideText and OnCallToJson go by that, not by the kind.
            e.replacement = by;
        } else if (o.contains(QStringLiteral("replacement"))) {
            // The test is for the key, not its value, so even "replacement": null is refused with
            // an add or a remove. OnCallToJson leaves the key out in these cases for this reason.
            return Bad(at + QStringLiteral(".replacement"),
                       ValueText(o.value(QStringLiteral("replacement"))),
                       QStringLiteral("belongs to a replace only"));
        }
        if (SaveOutcome t = Text(o, QStringLiteral("reason"), at, e.reason, false); !t.Ok())
            return t;
        return Text(o, QStringLiteral("setBy"), at, e.by, false);
    }

    // Reads a schedule with what it holds. Its zone comes before its overrides, whose times are
    // parsed in it, and its rules may name the rotations that ParseOnCall has already put into the
    // document.
    SaveOutcome Schedule(const QJsonObject& o, const QString& at, ScheduleDocument& s) const {
        if (SaveOutcome k = OnlyFields(
                o, at,
                {QStringLiteral("name"), QStringLiteral("zone"), QStringLiteral("notices"),
                 QStringLiteral("rules"), QStringLiteral("overrides")},
                "a schedule");
            !k.Ok())
            return k;
        if (SaveOutcome t = Text(o, QStringLiteral("name"), at, s.name, true); !t.Ok()) return t;
        // Rotations and schedules share one set of names. ParseOnCall would also catch this clash,
        // but its message could not say which of the two kinds has the name.
        if (Named(d.rotations, s.name))
            return Bad(at + QStringLiteral(".name"), s.name,
                       QStringLiteral("is a rotation's name"));
        if (SaveOutcome z = Zone(o, at, s.zone); !z.Ok()) return z;
        if (SaveOutcome b = Bool(o, QStringLiteral("notices"), at, s.notices); !b.Ok()) return b;
        // An element that is not an object becomes an empty one here. Rule then refuses it for
        // having no weekdays, and Override below refuses its own for having no kind, so neither
        // slips through as an entry with default values.
        const QJsonArray rules = o.value(QStringLiteral("rules")).toArray();
        for (qsizetype i = 0; i < rules.size(); ++i) {
            RuleDocument rule;
            if (SaveOutcome r =
                    Rule(rules[i].toObject(), at + QStringLiteral(".rules[%1]").arg(i), rule);
                !r.Ok())
                return r;
            s.rules.push_back(rule);
        }
        const QJsonArray overrides = o.value(QStringLiteral("overrides")).toArray();
        for (qsizetype i = 0; i < overrides.size(); ++i) {
            OverrideDocument e;
            if (SaveOutcome r = Override(overrides[i].toObject(),
                                         at + QStringLiteral(".overrides[%1]").arg(i), s.zone, e);
                !r.Ok())
                return r;
            s.overrides.push_back(e);
        }
        return {};
    }

    // Reads one maintenance window. Unlike an override it has no zone of its own, so its times are
    // read with an empty zone, the counterpart of the empty zone OnCallToJson gives MomentJson
    // when writing them.
    SaveOutcome Window(const QJsonObject& o, const QString& at, MaintenanceEntry& w) const {
        if (SaveOutcome k =
                OnlyFields(o, at,
                           {QStringLiteral("group"), QStringLiteral("from"), QStringLiteral("to"),
                            QStringLiteral("reason"), QStringLiteral("setBy"),
                            QStringLiteral("weekly"), QStringLiteral("drop")},
                           "a maintenance window");
            !k.Ok())
            return k;
        const QJsonValue group = o.value(QStringLiteral("group"));
        const auto found =
            std::find_if(d.groups.begin(), d.groups.end(), [&](const GroupDocument& g) {
                return Folded(g.group.code) == Folded(group.toString().trimmed());
            });
        if (found == d.groups.end())
            return Bad(at + QStringLiteral(".group"), ValueText(group),
                       QStringLiteral("is not a group of the document"));
        // Takes the code as the group spells it. Windows are compared by contents, and another
        // spelling would otherwise make the same window look like one removed and one added.
        w.group = found->group.code;
        if (SaveOutcome m = Moment(o, QStringLiteral("from"), at, QString(), w.start); !m.Ok())
            return m;
        if (SaveOutcome m = Moment(o, QStringLiteral("to"), at, QString(), w.end); !m.Ok())
            return m;
        // This holds for weekly windows too: start and end describe one occurrence, and the end
        // must come after the start.
        if (w.end <= w.start)
            return Bad(at + QStringLiteral(".to"), ValueText(o.value(QStringLiteral("to"))),
                       QStringLiteral("is not after its start"));
        if (SaveOutcome t = Text(o, QStringLiteral("reason"), at, w.reason, false); !t.Ok())
            return t;
        if (SaveOutcome t = Text(o, QStringLiteral("setBy"), at, w.by, false); !t.Ok()) return t;
        if (SaveOutcome b = Bool(o, QStringLiteral("weekly"), at, w.weekly); !b.Ok()) return b;
        return Bool(o, QStringLiteral("drop"), at, w.drop);
    }

    // Reads one target of a level. A person is checked by id; a schedule or rotation must be in
    // the document, so both lists must have been read before.
    SaveOutcome Target(const QJsonValue& value, const QString& at, TargetDocument& t) const {
        const QJsonObject o = value.toObject();
        // Exactly one key is allowed, because the key is the kind: {"person": 7, "schedule":
        // "ops-week"} is refused. The size test also guards the first() below, which needs a key
        // to be there.
        if (!value.isObject() || o.size() != 1)
            return Bad(at, ValueText(value),
                       QStringLiteral("is not one of {\"person\": ID}, {\"schedule\": NAME}, "
                                      "{\"rotation\": NAME}"));
        t.kind = o.keys().first();
        if (t.kind == QLatin1String(kTargetPerson))
            return Person(o.value(t.kind), at + QStringLiteral(".person"), t.person);
        const QJsonValue name = o.value(t.kind);
        // Points at the name inside the document's own list. That list does not change while
        // targets are read, so the pointer holds until the name is copied below.
        const QString* found = nullptr;
        if (t.kind == QLatin1String(kTargetSchedule)) {
            if (const ScheduleDocument* s = Named(d.schedules, name.toString())) found = &s->name;
        } else if (t.kind == QLatin1String(kTargetRotation)) {
            if (const RotationDocument* r = Named(d.rotations, name.toString())) found = &r->name;
        } else {
            return Bad(at + QLatin1Char('.') + t.kind, ValueText(name),
                       QStringLiteral("is not a person, schedule or rotation"));
        }
        if (!name.isString() || !found)
            return Bad(at + QLatin1Char('.') + t.kind, ValueText(name),
                       QStringLiteral("is not a %1 of the document").arg(t.kind));
        // The spelling of the entry replaces the typed one. ParseOnCall counts on this when it
        // drops repeated targets, and so does the comparison of old and new targets.
        t.name = *found;
        return {};
    }
};

// Reads one top-level list, calling `read` for each element and stopping at the first refusal.
// `out` may then hold the entries before it, so a document that was refused must not be used.
template <typename Entry, typename Read>
SaveOutcome ReadList(const QJsonObject& root, const char* key,
                     std::optional<std::vector<Entry>>& out, Read read) {
    const QJsonValue value = root.value(QLatin1String(key));
    if (value.isUndefined()) return {};  // a document of an earlier version
    if (!value.isArray())
        return Bad(QLatin1String(key), ValueText(value), QStringLiteral("is not a list"));
    const QJsonArray list = value.toArray();
    // Set before the loop so that an empty list gives a section with no entries. That differs from
    // an absent key: "rotations": [] asks for the rotations to be removed, no "rotations" leaves
    // them alone.
    out.emplace();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString at = QStringLiteral("%1[%2]").arg(QLatin1String(key)).arg(i);
        if (!list[i].isObject())
            return Bad(at, ValueText(list[i]), QStringLiteral("is not an object"));
        Entry e;
        if (SaveOutcome o = read(list[i].toObject(), at, e); !o.Ok()) return o;
        out->push_back(e);
    }
    return {};
}

// ---- The changes -----------------------------------------------------------------------------

QString PersonText(qint64 id, const std::map<qint64, QString>& names) {
    // Gives "#7 Ann", or just "#7" when the person is unknown to `names` or has no name. The id
    // comes first because it is what the document uses.
    const auto name = names.find(id);
    return QStringLiteral("#%1").arg(id) + (name != names.end() && !name->second.isEmpty()
                                                ? QLatin1Char(' ') + name->second
                                                : QString());
}

QString PeopleText(const std::vector<qint64>& people, const std::map<qint64, QString>& names) {
    QStringList parts;
    for (qint64 id : people) parts << PersonText(id, names);
    return parts.isEmpty() ? QStringLiteral("nobody") : parts.join(QStringLiteral(", "));
}

// Gives for example "weekly x2 from 2027-01-04 09:00 Europe/London, #7 Ann, #9". The free texts go
// in with a single arg call, which does not look for place markers inside what it inserts; chained
// calls could replace a "%5" that stands in a text.
QString RotationText(const RotationDocument& r, const std::map<qint64, QString>& names) {
    return QStringLiteral("%1 x%2 from %3 %4, %5")
        .arg(r.kind)
        .arg(r.length)
        .arg(r.firstHandover, r.zone, PeopleText(r.people, names));
}

QString RuleText(const RuleDocument& r, const std::map<qint64, QString>& names) {
    return QStringLiteral("%1 %2-%3 %4")
        .arg(WeekdaysText(r.days), r.start, r.end,
             r.person ? PersonText(*r.person, names) : QStringLiteral("rotation ") + r.rotation);
}

QString RulesText(const std::vector<RuleDocument>& rules, const std::map<qint64, QString>& names) {
    QStringList parts;
    for (const RuleDocument& r : rules) parts << RuleText(r, names);
    return parts.isEmpty() ? QStringLiteral("no rules") : parts.join(QStringLiteral("; "));
}

// Gives for example "replace #7 Ann by #9 Ben from ... to ... (holiday)", with the times in the
// schedule's zone. The reason is left out with its brackets when empty. As it is free text, it is
// inserted in the same arg call as the rest.
QString OverrideText(const OverrideDocument& o, const QString& zone,
                     const std::map<qint64, QString>& names) {
    QString what = o.kind + QLatin1Char(' ') + PersonText(o.person, names);
    if (o.replacement) what += QStringLiteral(" by ") + PersonText(*o.replacement, names);
    return QStringLiteral("%1 from %2 to %3%4")
        .arg(what, LocalMomentText(o.start, zone), LocalMomentText(o.end, zone),
             o.reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(o.reason));
}

// Lists just the flags that are on and a reason that is not empty, so a plain window shows nothing
// but its two times.
QString WindowText(const MaintenanceEntry& w) {
    QStringList parts{
        QStringLiteral("from %1 to %2").arg(LocalMomentText(w.start), LocalMomentText(w.end))};
    if (w.weekly) parts << QStringLiteral("weekly");
    if (w.drop) parts << QStringLiteral("drop");
    if (!w.reason.isEmpty()) parts << QStringLiteral("\"%1\"").arg(w.reason);
    return parts.join(QStringLiteral(", "));
}

QString TargetsText(const std::vector<TargetDocument>& targets,
                    const std::map<qint64, QString>& names) {
    QStringList parts;
    for (const TargetDocument& t : targets)
        parts << (t.kind == QLatin1String(kTargetPerson)
                      ? QStringLiteral("person ") + PersonText(t.person, names)
                      : t.kind + QLatin1Char(' ') + t.name);
    return parts.join(QStringLiteral(", "));
}

// Built separately for the old and the new document. A person may be renamed or gone in the new
// one, and the old side of a change line should show the name as it was.
std::map<qint64, QString> Names(const ConfigurationDocument& d) {
    std::map<qint64, QString> names;
    for (const PersonEntry& p : d.people) names[p.id] = p.name;
    return names;
}

// The targets of each group, by folded code and level.
std::map<QString, std::pair<QString, std::map<int, std::vector<TargetDocument>>>> TargetsByGroup(
    const ConfigurationDocument& d) {
    std::map<QString, std::pair<QString, std::map<int, std::vector<TargetDocument>>>> all;
    // The folded code is the key for finding the same group in another document; the code as
    // written is kept beside it for the output.
    for (const GroupDocument& g : d.groups) all[Folded(g.group.code)] = {g.group.code, g.targets};
    return all;
}

// The entries of `a` that `b` does not hold, each as often as `a` holds it more.
template <typename Entry>
std::vector<Entry> Missing(const std::vector<Entry>& a, std::vector<Entry> b) {
    // Works on a copy of `b` and strikes out one entry for each match, so repeats are counted.
    // With a = {x, x, y} and b = {x}, the first x uses up the one in b and the result is {x, y}.
    // Calling it with the arguments swapped gives the entries on the other side.
    std::vector<Entry> missing;
    for (const Entry& e : a) {
        const auto found = std::find(b.begin(), b.end(), e);
        if (found == b.end())
            missing.push_back(e);
        else
            b.erase(found);
    }
    return missing;
}

// OverridesOf returns a reference, so the empty list must outlive the call; a temporary would be
// gone before the caller reads it.
const std::vector<OverrideDocument> kNoOverrides;

const std::vector<OverrideDocument>& OverridesOf(const ScheduleDocument* s) {
    return s ? s->overrides : kNoOverrides;
}

// ---- Applying --------------------------------------------------------------------------------

// The ids of the document's rotations and schedules, by name, once the database holds them.
SaveOutcome NotFound(const QString& field, const QString& name) {
    // `field` serves as both the field of the refusal and the noun of its message: "rotation"
    // gives "no such rotation".
    return SaveOutcome::Refused(SaveStatus::NotFound, field, name,
                                QStringLiteral("no such %1").arg(field));
}

// Turns the rotation's name into its id in the database. This works only after new rotations have
// been added, so ApplyOnCallBeforeGroups saves rotations before it fills in rules.
SaveOutcome ToEntry(Roster& roster, const RuleDocument& r, ScheduleRule& rule) {
    rule.days = r.days;
    rule.start = r.start;
    rule.end = r.end;
    rule.person = r.person;
    // Cleared first so that the rule ends with either a person or a rotation, whatever `rule` held
    // before.
    rule.rotation.reset();
    if (!r.person) {
        const std::optional<RotationEntry> rotation = roster.FindRotation(r.rotation);
        if (!rotation) return NotFound(QStringLiteral("rotation"), r.rotation);
        rule.rotation = rotation->id;
    }
    return {};
}

// An id of 0 stands for a schedule the database does not have yet and leads to AddSchedule, other
// ids to SaveSchedule. The entry carries no overrides: the caller adds those one by one, once the
// schedule has an id. If a rule names an unknown rotation, nothing is saved.
SaveOutcome SaveSchedule(Roster& roster, const ScheduleDocument& s, qint64 id) {
    ScheduleEntry entry;
    entry.id = id;
    entry.name = s.name;
    entry.zone = s.zone;
    entry.notices = s.notices;
    for (const RuleDocument& r : s.rules) {
        ScheduleRule rule;
        if (SaveOutcome o = ToEntry(roster, r, rule); !o.Ok()) return o;
        entry.rules.push_back(rule);
    }
    return id ? roster.SaveSchedule(entry) : roster.AddSchedule(entry);
}

// As with schedules, an id of 0 means a new rotation. The caller picks between adding and saving
// to match.
RotationEntry ToEntry(const RotationDocument& r, qint64 id) {
    RotationEntry e;
    e.id = id;
    e.name = r.name;
    e.zone = r.zone;
    e.kind = r.kind;
    e.length = r.length;
    e.firstHandover = r.firstHandover;
    e.people = r.people;
    return e;
}

// The targets of a level as the Roster stores them.
SaveOutcome ToTargets(Roster& roster, const std::vector<TargetDocument>& targets,
                      std::vector<LevelTarget>& out) {
    // Appends to `out` in the document's order. On a name that is not found, `out` holds only the
    // targets before it, and the caller gives up without storing them.
    for (const TargetDocument& t : targets) {
        if (t.kind == QLatin1String(kTargetPerson)) {
            out.push_back({t.kind, t.person});
            continue;
        }
        // Each lambda is called on the spot, so only the lookup for the target's kind runs. A kind
        // that is neither person nor schedule is taken as a rotation, which Reader::Target has
        // made sure of for parsed documents.
        const std::optional<qint64> id =
            t.kind == QLatin1String(kTargetSchedule) ? [&]() -> std::optional<qint64> {
            const auto s = roster.FindSchedule(t.name);
            return s ? std::optional(s->id) : std::nullopt;
        }()
            : [&]() -> std::optional<qint64> {
                  const auto r = roster.FindRotation(t.name);
                  return r ? std::optional(r->id) : std::nullopt;
              }();
        if (!id) return NotFound(t.kind, t.name);
        out.push_back({t.kind, *id});
    }
    return {};
}

}  // namespace

// Fills the on-call sections from the database. `d.groups` must be there already, as targets are
// added to the groups found in it; targets of other groups are not read.
void ReadOnCall(Roster& roster, ConfigurationDocument& d) {
    // Rules and targets refer to rotations by id in the database but by name in the document. This
    // map is filled first because both the schedules' rules and the targets need it.
    std::map<qint64, QString> rotationNames;
    // Set even when the database has no rotations: the document then says that there are none,
    // instead of saying nothing about them.
    d.rotations.emplace();
    for (const RotationEntry& r : roster.Rotations()) {
        rotationNames[r.id] = r.name;
        d.rotations->push_back(Carried(r));
    }
    std::map<qint64, QString> scheduleNames;
    d.schedules.emplace();
    for (const ScheduleEntry& s : roster.Schedules()) {
        scheduleNames[s.id] = s.name;
        ScheduleDocument sd{s.name, s.zone, s.notices, {}, {}};
        for (const ScheduleRule& r : s.rules)
            sd.rules.push_back({r.days, r.start, r.end, r.person,
                                r.rotation ? rotationNames[*r.rotation] : QString()});
        for (const OverrideEntry& o : s.overrides) sd.overrides.push_back(Carried(o));
        d.schedules->push_back(sd);
    }
    d.maintenance.emplace();
    for (const MaintenanceEntry& w : roster.Maintenances()) d.maintenance->push_back(Carried(w));
    for (GroupDocument& g : d.groups)
        for (const auto& [level, targets] : roster.LevelTargets(g.group.code))
            for (const LevelTarget& t : targets)
                g.targets[level].push_back(
                    t.kind == QLatin1String(kTargetPerson)
                        ? TargetDocument{t.kind, t.id, {}}
                        : TargetDocument{t.kind, 0,
                                         t.kind == QLatin1String(kTargetSchedule)
                                             ? scheduleNames[t.id]
                                             : rotationNames[t.id]});
    // Set even if no level names a target, since what was read is the full answer for these
    // groups.
    d.levelTargets = true;
    SortOnCall(d);
}

// Drops what has ended by `now`. An end equal to `now` counts as ended: at 1000, an end of 1000
// goes and 1001 stays. Weekly windows stay whatever their end, because they come round again. A
// section without a value stays without one.
void LeaveOutEnded(ConfigurationDocument& d, qint64 now) {
    if (d.schedules)
        for (ScheduleDocument& s : *d.schedules)
            std::erase_if(s.overrides, [now](const OverrideDocument& o) { return o.end <= now; });
    if (d.maintenance)
        std::erase_if(*d.maintenance,
                      [now](const MaintenanceEntry& w) { return !w.weekly && w.end <= now; });
}

// True for a level object that has targets but neither a person nor a number. The keys alone
// count: "number": null still makes this false. OnCallToJson makes such objects for levels that
// "groups" did not list.
bool TargetsOnly(const QJsonObject& level) {
    return level.contains(QStringLiteral("targets")) && !level.contains(QStringLiteral("person")) &&
           !level.contains(QStringLiteral("number"));
}

// Adds the on-call sections to `root`, which must hold "groups" in the order of `d.groups` by now.
// A section without a value gets no key, so that parsing the result leaves it without a value
// again.
void OnCallToJson(const ConfigurationDocument& d, QJsonObject& root) {
    if (d.rotations) {
        QJsonArray list;
        for (const RotationDocument& r : *d.rotations)
            list.append(QJsonObject{{QStringLiteral("name"), r.name},
                                    {QStringLiteral("zone"), r.zone},
                                    {QStringLiteral("kind"), r.kind},
                                    {QStringLiteral("length"), r.length},
                                    {QStringLiteral("firstHandover"), r.firstHandover},
                                    {QStringLiteral("people"), PeopleJson(r.people)}});
        root[QStringLiteral("rotations")] = list;
    }
    if (d.schedules) {
        QJsonArray list;
        for (const ScheduleDocument& s : *d.schedules) {
            QJsonArray rules;
            for (const RuleDocument& r : s.rules) {
                QJsonObject o{{QStringLiteral("days"), WeekdaysText(r.days)},
                              {QStringLiteral("from"), r.start},
                              {QStringLiteral("to"), r.end}};
                // Writes one key or the other, as Reader::Rule refuses a rule that has both or
                // neither.
                if (r.person)
                    o[QStringLiteral("person")] = *r.person;
                else
                    o[QStringLiteral("rotation")] = r.rotation;
                rules.append(o);
            }
            QJsonArray overrides;
            for (const OverrideDocument& e : s.overrides) {
                // Times are written with the offset of the schedule's zone, so they read as local
                // times of the schedule and still name one exact moment.
                QJsonObject o{{QStringLiteral("kind"), e.kind},
                              {QStringLiteral("from"), MomentJson(e.start, s.zone)},
                              {QStringLiteral("to"), MomentJson(e.end, s.zone)},
                              {QStringLiteral("person"), e.person},
                              {QStringLiteral("reason"), e.reason},
                              {QStringLiteral("setBy"), e.by}};
                // Written only when there is one, since Reader::Override refuses the key for an
                // add or a remove even if it is null.
                if (e.replacement) o[QStringLiteral("replacement")] = *e.replacement;
                overrides.append(o);
            }
            list.append(QJsonObject{{QStringLiteral("name"), s.name},
                                    {QStringLiteral("zone"), s.zone},
                                    {QStringLiteral("notices"), s.notices},
                                    {QStringLiteral("rules"), rules},
                                    {QStringLiteral("overrides"), overrides}});
        }
        root[QStringLiteral("schedules")] = list;
    }
    if (d.maintenance) {
        QJsonArray list;
        for (const MaintenanceEntry& w : *d.maintenance)
            list.append(QJsonObject{{QStringLiteral("group"), w.group},
                                    {QStringLiteral("from"), MomentJson(w.start, QString())},
                                    {QStringLiteral("to"), MomentJson(w.end, QString())},
                                    {QStringLiteral("reason"), w.reason},
                                    {QStringLiteral("setBy"), w.by},
                                    {QStringLiteral("weekly"), w.weekly},
                                    {QStringLiteral("drop"), w.drop}});
        root[QStringLiteral("maintenance")] = list;
    }
    // The targets go into the level objects that "groups" has already, or into new ones in
    // the order of the levels.
    QJsonArray groups = root.value(QStringLiteral("groups")).toArray();
    // Groups are paired by position, not by code, so both lists must be in the same order. The two
    // bounds keep the index inside the shorter one.
    for (qsizetype i = 0; i < groups.size() && i < qsizetype(d.groups.size()); ++i) {
        const GroupDocument& g = d.groups[size_t(i)];
        if (g.targets.empty()) continue;
        QJsonObject group = groups[i].toObject();
        // Collects the levels by number, which both finds the object to extend and puts the result
        // in order. If "levels" has 1 and 3 and there are targets for 2 and 3, the result is 1 as
        // it was, a new 2, and 3 with targets added.
        std::map<int, QJsonObject> levels;
        for (const QJsonValue& l : group.value(QStringLiteral("levels")).toArray())
            levels[l.toObject().value(QStringLiteral("level")).toInt()] = l.toObject();
        for (const auto& [level, targets] : g.targets) {
            QJsonArray list;
            for (const TargetDocument& t : targets) list.append(TargetJson(t));
            // Makes an empty object for a level that is not there yet; setting "level" next gives
            // it its number. An existing object keeps its other fields.
            QJsonObject& o = levels[level];
            o[QStringLiteral("level")] = level;
            o[QStringLiteral("targets")] = list;
        }
        QJsonArray ordered;
        for (const auto& [level, o] : levels) ordered.append(o);
        group[QStringLiteral("levels")] = ordered;
        // Qt's JSON values are copies, so the changed group has to be put back into the list, and
        // the list back into `root` at the end.
        groups[i] = group;
    }
    root[QStringLiteral("groups")] = groups;
}

// Reads the on-call sections in the order in which they refer to each other: rotations, schedules,
// windows, then targets. On a refusal the document is left partly filled, and the caller has to
// drop it.
SaveOutcome ParseOnCall(const QJsonObject& root, ConfigurationDocument& d) {
    const Reader read{d};
    // One set for both lists, so a schedule cannot take a rotation's name. Names are compared
    // folded, which means that two names that fold alike clash.
    QSet<QString> names;
    const auto unique = [&names](const QString& name, const QString& at) -> SaveOutcome {
        if (names.contains(Folded(name)))
            return Bad(at + QStringLiteral(".name"), name,
                       QStringLiteral("is another rotation's or schedule's name"));
        names.insert(Folded(name));
        return {};
    };
    if (SaveOutcome o = ReadList(root, "rotations", d.rotations,
                                 [&](const QJsonObject& o, const QString& at, RotationDocument& r) {
                                     if (SaveOutcome e = read.Rotation(o, at, r); !e.Ok()) return e;
                                     return unique(r.name, at);
                                 });
        !o.Ok())
        return o;
    if (SaveOutcome o = ReadList(root, "schedules", d.schedules,
                                 [&](const QJsonObject& o, const QString& at, ScheduleDocument& s) {
                                     if (SaveOutcome e = read.Schedule(o, at, s); !e.Ok()) return e;
                                     return unique(s.name, at);
                                 });
        !o.Ok())
        return o;
    if (SaveOutcome o = ReadList(root, "maintenance", d.maintenance,
                                 [&](const QJsonObject& o, const QString& at, MaintenanceEntry& w) {
                                     return read.Window(o, at, w);
                                 });
        !o.Ok())
        return o;

    // Rotations or schedules in a document make its silence on targets count: a level without
    // "targets" then asks for none, and those it has are removed. With neither list, the targets
    // are left alone unless some level has the key.
    d.levelTargets = d.rotations || d.schedules;
    const QJsonArray groups = root.value(QStringLiteral("groups")).toArray();
    // Pairs the JSON's groups with `d.groups` by position, so the groups must have been read from
    // this same list, in order and with none left out.
    for (qsizetype i = 0; i < groups.size() && i < qsizetype(d.groups.size()); ++i) {
        const QJsonArray levels = groups[i].toObject().value(QStringLiteral("levels")).toArray();
        for (qsizetype l = 0; l < levels.size(); ++l) {
            const QJsonObject level = levels[l].toObject();
            if (!level.contains(QStringLiteral("targets"))) continue;
            d.levelTargets = true;
            const QString at = QStringLiteral("groups[%1].levels[%2].targets").arg(i).arg(l);
            const QJsonValue value = level.value(QStringLiteral("targets"));
            // An empty list is refused. A level that should name no targets leaves the key out.
            if (!value.isArray() || value.toArray().isEmpty())
                return Bad(at, ValueText(value), QStringLiteral("is not a list of targets"));
            std::vector<TargetDocument>& targets =
                d.groups[size_t(i)].targets[level.value(QStringLiteral("level")).toInt()];
            const QJsonArray list = value.toArray();
            for (qsizetype t = 0; t < list.size(); ++t) {
                TargetDocument target;
                if (SaveOutcome o =
                        read.Target(list[t], at + QStringLiteral("[%1]").arg(t), target);
                    !o.Ok())
                    return o;
                // A target named twice is kept once, at its first place. Since names carry the
                // document's spelling by now, two spellings of one schedule are recognised as the
                // same.
                if (std::find(targets.begin(), targets.end(), target) == targets.end())
                    targets.push_back(target);
            }
        }
    }
    SortOnCall(d);
    return {};
}

// Appends one line for each difference: "+" for new, "~" for changed, "-" for gone. It changes
// nothing, and a section that `wanted` does not speak of gives no lines.
void OnCallChanges(const ConfigurationDocument& now, const ConfigurationDocument& wanted,
                   QStringList& lines) {
    const std::map<qint64, QString> oldNames = Names(now);
    const std::map<qint64, QString> names = Names(wanted);
    if (wanted.rotations) {
        for (const RotationDocument& w : *wanted.rotations) {
            const RotationDocument* old = Named(now.rotations, w.name);
            if (!old)
                lines << QStringLiteral("+ rotation %1: %2").arg(w.name, RotationText(w, names));
            else if (!(*old == w))
                lines << QStringLiteral("~ rotation %1: %2 -> %3")
                             .arg(w.name, RotationText(*old, oldNames), RotationText(w, names));
        }
        for (const RotationDocument& n : now.rotations.value_or(std::vector<RotationDocument>{}))
            if (!Named(wanted.rotations, n.name))
                lines << QStringLiteral("- rotation %1").arg(n.name);
    }
    if (wanted.schedules) {
        for (const ScheduleDocument& w : *wanted.schedules) {
            const ScheduleDocument* old = Named(now.schedules, w.name);
            if (!old) {
                lines << QStringLiteral("+ schedule %1: zone %2, notices %3, %4")
                             .arg(w.name, w.zone,
                                  w.notices ? QStringLiteral("on") : QStringLiteral("off"),
                                  RulesText(w.rules, names));
            } else {
                // Gathers the changed fields into one "~" line. A schedule whose overrides alone
                // differ gets no such line; they are listed one by one below.
                QStringList parts;
                // Possible although the schedule was found by name, because the lookup also
                // matches another spelling.
                if (old->name != w.name)
                    parts << QStringLiteral("name %1 -> %2").arg(old->name, w.name);
                if (old->zone != w.zone)
                    parts << QStringLiteral("zone %1 -> %2").arg(old->zone, w.zone);
                if (old->notices != w.notices)
                    parts << QStringLiteral("notices %1")
                                 .arg(w.notices ? QStringLiteral("on") : QStringLiteral("off"));
                if (old->rules != w.rules)
                    parts << QStringLiteral("rules %1 -> %2")
                                 .arg(RulesText(old->rules, oldNames), RulesText(w.rules, names));
                if (!parts.isEmpty())
                    lines << QStringLiteral("~ schedule %1: %2")
                                 .arg(w.name, parts.join(QStringLiteral(", ")));
            }
            // For a new schedule the old list is empty, so each of its overrides gets a "+" line
            // after the schedule's own.
            for (const OverrideDocument& o : Missing(w.overrides, OverridesOf(old)))
                lines << QStringLiteral("+ override %1: %2")
                             .arg(w.name, OverrideText(o, w.zone, names));
            // `old` may be null, but the list is then empty and the body, which reads old->zone,
            // does not run. Removed overrides are shown in the old zone with the old names.
            for (const OverrideDocument& o : Missing(OverridesOf(old), w.overrides))
                lines << QStringLiteral("- override %1: %2")
                             .arg(w.name, OverrideText(o, old->zone, oldNames));
        }
        for (const ScheduleDocument& n : now.schedules.value_or(std::vector<ScheduleDocument>{}))
            if (!Named(wanted.schedules, n.name))
                lines << QStringLiteral("- schedule %1").arg(n.name);
    }
    if (wanted.maintenance) {
        const std::vector<MaintenanceEntry> none;
        // Binds to the stored list or to the empty one without a copy; `none` is a named variable
        // so that the reference has something lasting to bind to.
        const std::vector<MaintenanceEntry>& old = now.maintenance ? *now.maintenance : none;
        // Windows have no name to match them by, so one that was edited shows as a "-" line and a
        // "+" line rather than a "~".
        for (const MaintenanceEntry& w : Missing(*wanted.maintenance, old))
            lines << QStringLiteral("+ maintenance %1: %2").arg(w.group, WindowText(w));
        for (const MaintenanceEntry& w : Missing(old, *wanted.maintenance))
            lines << QStringLiteral("- maintenance %1: %2").arg(w.group, WindowText(w));
    }
    if (wanted.levelTargets) {
        auto before = TargetsByGroup(now);
        for (const auto& [folded, group] : TargetsByGroup(wanted)) {
            const auto& [code, levels] = group;
            // Holds the old levels not yet accounted for. With old {1: A, 2: B} and wanted {1: A,
            // 3: C}, level 1 is equal and gives no line, 3 gives "+", and 2 is left over at the
            // end and gives "-".
            std::map<int, std::vector<TargetDocument>> old;
            if (const auto it = before.find(folded); it != before.end()) {
                old = it->second.second;
                before.erase(it);
            }
            for (const auto& [level, targets] : levels) {
                const auto was = old.find(level);
                if (was == old.end())
                    lines << QStringLiteral("+ targets %1/%2: %3")
                                 .arg(code)
                                 .arg(level)
                                 .arg(TargetsText(targets, names));
                else if (was->second != targets)
                    lines << QStringLiteral("~ targets %1/%2: %3 -> %4")
                                 .arg(code)
                                 .arg(level)
                                 .arg(TargetsText(was->second, oldNames),
                                      TargetsText(targets, names));
                // Must come after the lines above, which still read through `was`; erasing makes
                // it invalid.
                if (was != old.end()) old.erase(was);
            }
            for (const auto& [level, targets] : old)
                lines << QStringLiteral("- targets %1/%2: %3")
                             .arg(code)
                             .arg(level)
                             .arg(TargetsText(targets, oldNames));
        }
        // The targets of a group that goes go with it: its "- group" line says so.
    }
}

// Does the steps that need no group: first whatever refers to something is taken away, then
// rotations are removed and saved, then schedules are filled in. Other orders could remove a
// rotation that is still named, or look up a name not stored yet. Stops at the first refusal and
// returns it; what was done before is not undone here.
SaveOutcome ApplyOnCallBeforeGroups(Roster& roster, const ConfigurationDocument& now,
                                    const ConfigurationDocument& wanted) {
    // Targets that change or go, so that nothing names what goes.
    if (wanted.levelTargets) {
        const auto after = TargetsByGroup(wanted);
        for (const GroupDocument& g : now.groups) {
            // A group that `wanted` does not have gives end(), and then the targets of all its
            // levels are cleared.
            const auto w = after.find(Folded(g.group.code));
            for (const auto& [level, targets] : g.targets) {
                if (w != after.end()) {
                    const auto kept = w->second.second.find(level);
                    // Unchanged targets stay in place. Changed ones are cleared here as well and
                    // stored anew by ApplyOnCallAfterGroups, when their schedules and rotations
                    // exist.
                    if (kept != w->second.second.end() && kept->second == targets) continue;
                }
                if (SaveOutcome o = roster.SetLevelTargets(g.group.code, level, {}); !o.Ok())
                    return o;
            }
        }
    }
    if (wanted.maintenance) {
        std::vector<MaintenanceEntry> gone =
            Missing(now.maintenance.value_or(std::vector<MaintenanceEntry>{}), *wanted.maintenance);
        // The document has no ids, so stored windows are matched by contents. A stored window
        // whose contents are not in `gone` is not touched, and that includes one that `now` does
        // not list.
        for (const MaintenanceEntry& stored : roster.Maintenances()) {
            const auto it = std::find(gone.begin(), gone.end(), Carried(stored));
            if (it == gone.end()) continue;
            // Strikes out one match for each window removed. If two equal windows are stored and
            // one is wanted, `gone` holds one, so the first is removed and the second stays.
            gone.erase(it);
            if (SaveOutcome o = roster.RemoveMaintenance(stored.id); !o.Ok()) return o;
        }
    }
    if (wanted.schedules) {
        // Schedules that go leave with their overrides; the rules of those that change are
        // emptied until the rotations are as the document has them.
        for (const ScheduleDocument& n : now.schedules.value_or(std::vector<ScheduleDocument>{})) {
            const std::optional<ScheduleEntry> stored = roster.FindSchedule(n.name);
            if (!stored) continue;
            const ScheduleDocument* w = Named(wanted.schedules, n.name);
            if (!w) {
                if (SaveOutcome o = roster.RemoveSchedule(stored->id); !o.Ok()) return o;
                continue;
            }
            for (const OverrideDocument& gone : Missing(n.overrides, w->overrides))
                for (const OverrideEntry& e : stored->overrides)
                    if (Carried(e) == gone) {
                        if (SaveOutcome o = roster.RemoveOverride(e.id); !o.Ok()) return o;
                        break;
                    }
            // A rotation about to be removed may still be named by the old rules. They are filled
            // in again further down, where the same comparison of rules leads to SaveSchedule.
            if (n.rules != w->rules) {
                // Changes a copy of the stored entry, so its name, zone and notices stay as they
                // are until the schedule is saved in full.
                ScheduleEntry emptied = *stored;
                emptied.rules.clear();
                if (SaveOutcome o = roster.SaveSchedule(emptied); !o.Ok()) return o;
            }
        }
    }
    if (wanted.rotations) {
        for (const RotationDocument& n : now.rotations.value_or(std::vector<RotationDocument>{})) {
            if (Named(wanted.rotations, n.name)) continue;
            if (const std::optional<RotationEntry> stored = roster.FindRotation(n.name))
                if (SaveOutcome o = roster.RemoveRotation(stored->id); !o.Ok()) return o;
        }
        // The clock is read once, so the changed rotations are all saved with the same moment.
        const qint64 moment = Clock::Now().toSecsSinceEpoch();
        for (const RotationDocument& w : *wanted.rotations) {
            const RotationDocument* old = Named(now.rotations, w.name);
            if (old && *old == w) continue;
            // Whether to save or to add depends on what the database holds, not on `now`. Looking
            // the rotation up here also gives the id that saving needs.
            const std::optional<RotationEntry> stored = roster.FindRotation(w.name);
            SaveOutcome o = stored ? roster.SaveRotation(ToEntry(w, stored->id), moment)
                                   : roster.AddRotation(ToEntry(w, 0));
            if (!o.Ok()) return o;
        }
    }
    if (wanted.schedules) {
        for (const ScheduleDocument& w : *wanted.schedules) {
            const ScheduleDocument* old = Named(now.schedules, w.name);
            const std::optional<ScheduleEntry> stored = roster.FindSchedule(w.name);
            // Overrides are not part of this test, as they are added separately: a schedule that
            // differs in nothing else is not saved again.
            if (!old || !stored || old->rules != w.rules || old->zone != w.zone ||
                old->notices != w.notices || old->name != w.name)
                if (SaveOutcome o = SaveSchedule(roster, w, stored ? stored->id : 0); !o.Ok())
                    return o;
            // Looked up again because a schedule just added has its id only now, and the overrides
            // need it.
            const std::optional<ScheduleEntry> saved = roster.FindSchedule(w.name);
            if (!saved) return NotFound(QStringLiteral("schedule"), w.name);
            for (OverrideDocument e : Missing(w.overrides, OverridesOf(old))) {
                // The first value is the override's own id, 0 for a new one; the second ties it to
                // its schedule.
                OverrideEntry entry{0,        saved->id,     e.kind,   e.start, e.end,
                                    e.person, e.replacement, e.reason, e.by,    {}};
                if (SaveOutcome o = roster.AddOverride(entry); !o.Ok()) return o;
            }
        }
    }
    return {};
}

// Adds what refers to groups, so it must run after they are written: windows carry a group's code,
// and targets belong to its levels. The rotations and schedules named by targets were stored by
// ApplyOnCallBeforeGroups.
SaveOutcome ApplyOnCallAfterGroups(Roster& roster, const ConfigurationDocument& now,
                                   const ConfigurationDocument& wanted) {
    if (wanted.maintenance)
        for (const MaintenanceEntry& w : Missing(
                 *wanted.maintenance, now.maintenance.value_or(std::vector<MaintenanceEntry>{})))
            if (SaveOutcome o = roster.AddMaintenance(w); !o.Ok()) return o;
    if (!wanted.levelTargets) return {};
    // As the database holds them now: a group made or whose levels were written again may
    // have lost the ones it had.
    for (const GroupDocument& g : wanted.groups) {
        // Reading the present state, rather than trusting `now`, lets targets come back that were
        // cleared earlier or lost when the levels were written.
        std::map<int, std::vector<LevelTarget>> stored = roster.LevelTargets(g.group.code);
        // Goes through the wanted levels only. A level that should end up without targets was
        // cleared by ApplyOnCallBeforeGroups and needs nothing here.
        for (const auto& [level, targets] : g.targets) {
            std::vector<LevelTarget> ids;
            if (SaveOutcome o = ToTargets(roster, targets, ids); !o.Ok()) return o;
            // A level without stored targets gives an empty list here, which differs from the
            // wanted one, so it is written. Equal lists are skipped to spare a needless write.
            if (stored[level] == ids) continue;
            if (SaveOutcome o = roster.SetLevelTargets(g.group.code, level, ids); !o.Ok()) return o;
        }
    }
    return {};
}

}  // namespace kestrins
