// The Roster's rotations, schedules, overrides, level targets and maintenance windows: what
// tbrotation, tbrotmember, tbschedule, tbschedrule, tboverride, tblvltarget and tbmaint hold.
// Who is on call is counted by the OnCallBook (oncall.h) from what is read here.
#include <algorithm>
#include <set>

#include "datastore.h"
#include "roster.h"
#include "roster_sql.h"
#include "textutil.h"

namespace kestrins {

using namespace roster_sql;

namespace {

// The longest rotation or schedule name: it stands in lists, level targets and notices.
constexpr int kMaxOnCallName = 64;

// The part of a statement that finds an entry by `#<id>` or by name, with its value; none for
// an empty text or a `#` not followed by a number.
std::optional<std::pair<QString, QVariant>> ByNameOrId(const QString& nameOrId,
                                                       const char* idColumn,
                                                       const char* nameColumn) {
    // A leading # settles the matter: such a text is taken as an id and does not fall back to a
    // search by name. With rot_id, "#12" gives " where rot_id=?" and 12, while "#ops" gives none.
    if (nameOrId.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        const qint64 id = nameOrId.mid(1).toLongLong(&ok);
        if (!ok) return std::nullopt;
        // The column goes into the text of the statement, so it has to be a literal of the code,
        // as the callers pass it. What the user typed travels as a bound value. The clause starts
        // with a blank because the readers append it straight to the table's name.
        return std::pair{QStringLiteral(" where %1=?").arg(QLatin1String(idColumn)), QVariant(id)};
    }
    if (nameOrId.isEmpty()) return std::nullopt;
    return std::pair{QStringLiteral(" where %1=?").arg(QLatin1String(nameColumn)),
                     QVariant(nameOrId)};
}

// The checks go from blank to misformed, so a name of blanks gets the "cannot be blank" answer and
// not the one about its edges. An outcome returned as {} is what the callers take as Ok().
SaveOutcome CheckOnCallName(const char* field, const QString& name) {
    if (TrimSpaces(name).isEmpty()) return Invalid(field, name, QStringLiteral("cannot be blank"));
    // The name is refused here and not trimmed, so what is stored is exactly what the caller gave.
    // The searches compare names for equality, and a silently changed one would not be found by
    // the text that was entered.
    if (name != TrimSpaces(name))
        return Invalid(field, name, QStringLiteral("may not start or end with a blank"));
    // The limit itself is allowed: 64 passes and 65 is refused. QString counts UTF-16 units, so a
    // character outside the basic plane, such as an emoji, counts as two.
    if (name.size() > kMaxOnCallName)
        return Invalid(field, name,
                       QStringLiteral("has more than %1 characters").arg(kMaxOnCallName));
    // ByNameOrId reads a leading # as the start of an id, so an entry named this way could not be
    // found by its name.
    if (name.startsWith(QLatin1Char('#')))
        return Invalid(field, name, QStringLiteral("may not start with # (that names an id)"));
    return {};
}

SaveOutcome CheckZone(const QString& zone) {
    if (!IsKnownZone(zone))
        return Invalid("zone", zone,
                       QStringLiteral("is not a time zone this machine knows (for example "
                                      "Europe/London)"));
    return {};
}

bool PersonExists(DataStore& db, qint64 id) {
    return Exists(db, QStringLiteral("select 1 from tbperson where per_id=?"), {id});
}

bool RotationExists(DataStore& db, qint64 id) {
    return Exists(db, QStringLiteral("select 1 from tbrotation where rot_id=?"), {id});
}

bool ScheduleExists(DataStore& db, qint64 id) {
    return Exists(db, QStringLiteral("select 1 from tbschedule where sch_id=?"), {id});
}

SaveOutcome NoPerson(qint64 id) {
    return NotFound("person", IdText(id), QStringLiteral("does not exist"));
}

SaveOutcome NoRotation(qint64 id) {
    return NotFound("rotation", IdText(id), QStringLiteral("does not exist"));
}

SaveOutcome NoSchedule(qint64 id) {
    return NotFound("schedule", IdText(id), QStringLiteral("does not exist"));
}

// A level and `oncall NAME` find rotations and schedules by name: one name names one of them.
SaveOutcome CheckNameFree(DataStore& db, const char* field, const QString& name,
                          qint64 exceptRotation, qint64 exceptSchedule) {
    // The two exceptions let an entry keep its own name when it is saved. Saving schedule 7 passes
    // 0 and 7: its own row does not count, but a rotation of that name still refuses it. Adding
    // passes 0 for both, which excepts nothing as long as ids are positive.
    if (Exists(db, QStringLiteral("select 1 from tbrotation where rot_name=? and rot_id<>?"),
               {name, exceptRotation}))
        return Duplicate(field, name, QStringLiteral("is the name of a rotation already"));
    if (Exists(db, QStringLiteral("select 1 from tbschedule where sch_name=? and sch_id<>?"),
               {name, exceptSchedule}))
        return Duplicate(field, name, QStringLiteral("is the name of a schedule already"));
    return {};
}

// The levels, as "OPS/1", whose targets name the entry in `column` (per_id, sch_id, rot_id).
QStringList TargetLevels(DataStore& db, const char* column, qint64 id) {
    // The column is put into the statement's text and must be one of the three literals; the id is
    // bound. The result feeds the refusals of the removals, so its order is that of the message
    // the user sees.
    auto records = db.OpenRecords(QStringLiteral("select grp_code, usr_lvl from tblvltarget "
                                                 "where %1=? order by grp_code, usr_lvl")
                                      .arg(QLatin1String(column)),
                                  {id});
    QStringList levels;
    for (; !records->Eof(); records->MoveNext()) {
        const QString level = records->Text(QStringLiteral("grp_code")) + QLatin1Char('/') +
                              records->Text(QStringLiteral("usr_lvl"));
        // SetLevelTargets writes a target once for a level; this check keeps a level from being
        // listed twice if the table holds the same target in two rows.
        if (!levels.contains(level)) levels << level;
    }
    records->Close();
    return levels;
}

// The first column of each row, each once, in order.
QStringList Column(DataStore& db, const QString& sql, const SqlParams& params) {
    // The statement must name its column `v`, for the value is read by that alias and not by its
    // position.
    auto records = db.OpenRecords(sql, params);
    QStringList values;
    for (; !records->Eof(); records->MoveNext()) {
        const QString value = records->Text(QStringLiteral("v"));
        // One person may stand in several rules of the same schedule, and the join then gives the
        // schedule's name once for each rule. The first occurrence keeps its place, so the order
        // of the statement is kept.
        if (!values.contains(value)) values << value;
    }
    records->Close();
    return values;
}

// The schedules, by name, whose rules name the entry in `column` (per_id or rot_id).
QStringList RuleSchedules(DataStore& db, const char* column, qint64 id) {
    // A schedule with three rules for the same person is named once, as Column drops the repeats.
    // The column is a literal from the caller, since it becomes part of the statement.
    return Column(db,
                  QStringLiteral("select s.sch_name as v from tbschedrule r join tbschedule s on "
                                 "s.sch_id=r.sch_id where r.%1=? order by s.sch_name")
                      .arg(QLatin1String(column)),
                  {id});
}

// ---- Reading ------------------------------------------------------------------------------

std::vector<RotationEntry> ReadRotations(DataStore& db, const QString& where,
                                         const SqlParams& params) {
    // Two statements do the work however many rotations there are: one for the rotations, one for
    // their members, which are then sorted to their entries by id. `where` is either empty, for
    // the whole table, or a clause with a leading blank as ByNameOrId makes it.
    std::vector<RotationEntry> entries;
    auto records = db.OpenRecords(
        QStringLiteral("select rot_id, rot_name, rot_zone, rot_kind, rot_length, rot_start, "
                       "rot_hold_per, rot_hold_until from tbrotation") +
            where + QStringLiteral(" order by rot_name, rot_id"),
        params);
    for (; !records->Eof(); records->MoveNext()) {
        RotationEntry entry;
        entry.id = records->Field(QStringLiteral("rot_id")).toLongLong();
        entry.name = records->Text(QStringLiteral("rot_name"));
        entry.zone = records->Text(QStringLiteral("rot_zone"));
        entry.kind = records->Text(QStringLiteral("rot_kind"));
        entry.length = StoredCount(records->Field(QStringLiteral("rot_length")));
        entry.firstHandover = records->Text(QStringLiteral("rot_start"));
        entry.holdPerson = OptionalInt(records->Field(QStringLiteral("rot_hold_per")));
        entry.holdUntil = OptionalInt(records->Field(QStringLiteral("rot_hold_until")));
        entries.push_back(entry);
    }
    records->Close();
    // Without entries there is nobody to look up, and entries.front() below needs at least one.
    if (entries.empty()) return entries;
    // One entry reads its own list; more read every list at once.
    const bool one = entries.size() == 1;
    // Ordering by rm_pos gives the people back in the order in which WriteMembers numbered them.
    // SaveRotation compares this list with the new one, order included, so a reading in another
    // order would look like a change of the people.
    auto members = db.OpenRecords(
        QStringLiteral("select rot_id, per_id from tbrotmember%1 order by rot_id, rm_pos")
            .arg(one ? QStringLiteral(" where rot_id=?") : QString()),
        one ? SqlParams{entries.front().id} : SqlParams{});
    // The map points into the vector, so it may be built only after the last push_back: a growing
    // vector moves its entries and would leave the pointers dangling.
    std::map<qint64, RotationEntry*> byId;
    for (RotationEntry& entry : entries) byId[entry.id] = &entry;
    for (; !members->Eof(); members->MoveNext()) {
        const auto it = byId.find(members->Field(QStringLiteral("rot_id")).toLongLong());
        // A member row whose rotation was not among those read above is passed over.
        if (it != byId.end())
            it->second->people.push_back(members->Field(QStringLiteral("per_id")).toLongLong());
    }
    members->Close();
    return entries;
}

// The replacement is optional because AddOverride stores null there for an add or a remove. The
// person is there for each of the three kinds, so it is read as a plain number.
OverrideEntry OverrideFromRecord(const Records& records) {
    OverrideEntry entry;
    entry.id = records.Field(QStringLiteral("ovr_id")).toLongLong();
    entry.schedule = records.Field(QStringLiteral("sch_id")).toLongLong();
    entry.kind = records.Text(QStringLiteral("ovr_kind"));
    entry.start = records.Field(QStringLiteral("ovr_start")).toLongLong();
    entry.end = records.Field(QStringLiteral("ovr_end")).toLongLong();
    entry.person = records.Field(QStringLiteral("per_id")).toLongLong();
    entry.replacement = OptionalInt(records.Field(QStringLiteral("ovr_with")));
    entry.reason = records.Text(QStringLiteral("ovr_reason"));
    entry.by = records.Text(QStringLiteral("ovr_by"));
    entry.created = records.Text(QStringLiteral("ovr_created"));
    return entry;
}

// This works like ReadRotations, with a third statement for the overrides. The column sch_noticed
// is not read here; it has its own pair, NoticedUntil and SetNoticedUntil.
std::vector<ScheduleEntry> ReadSchedules(DataStore& db, const QString& where,
                                         const SqlParams& params) {
    std::vector<ScheduleEntry> entries;
    auto records = db.OpenRecords(QStringLiteral("select sch_id, sch_name, sch_zone, sch_notices "
                                                 "from tbschedule") +
                                      where + QStringLiteral(" order by sch_name, sch_id"),
                                  params);
    for (; !records->Eof(); records->MoveNext()) {
        ScheduleEntry entry;
        entry.id = records->Field(QStringLiteral("sch_id")).toLongLong();
        entry.name = records->Text(QStringLiteral("sch_name"));
        entry.zone = records->Text(QStringLiteral("sch_zone"));
        entry.notices = records->Field(QStringLiteral("sch_notices")).toInt() != 0;
        entries.push_back(entry);
    }
    records->Close();
    if (entries.empty()) return entries;
    // The same filter serves both statements below. Its text and its parameters have to go
    // together: a single entry gives one mark and one value, several give neither.
    const bool one = entries.size() == 1;
    const QString only = one ? QStringLiteral(" where sch_id=?") : QString();
    const SqlParams onlyParams = one ? SqlParams{entries.front().id} : SqlParams{};
    // As in ReadRotations, the pointers hold only while `entries` no longer grows, so no schedule
    // may be added after this point.
    std::map<qint64, ScheduleEntry*> byId;
    for (ScheduleEntry& entry : entries) byId[entry.id] = &entry;

    // sr_pos restores the order in which WriteRules stored the rules, which is also the order
    // CheckRules counts when it names "rule 2" in a refusal.
    auto rules = db.OpenRecords(QStringLiteral("select sch_id, sr_days, sr_start, sr_end, per_id, "
                                               "rot_id from tbschedrule%1 order by sch_id, sr_pos")
                                    .arg(only),
                                onlyParams);
    for (; !rules->Eof(); rules->MoveNext()) {
        const auto it = byId.find(rules->Field(QStringLiteral("sch_id")).toLongLong());
        if (it == byId.end()) continue;
        ScheduleRule rule;
        rule.days = rules->Field(QStringLiteral("sr_days")).toInt();
        rule.start = rules->Text(QStringLiteral("sr_start"));
        rule.end = rules->Text(QStringLiteral("sr_end"));
        // CheckRules lets a rule through with exactly one of these two set, and WriteRules stores
        // null for the other.
        rule.person = OptionalInt(rules->Field(QStringLiteral("per_id")));
        rule.rotation = OptionalInt(rules->Field(QStringLiteral("rot_id")));
        it->second->rules.push_back(rule);
    }
    rules->Close();

    // No condition on the time is made, so overrides that have ended are read as well; a caller
    // who wants the current ones has to compare start and end.
    auto overrides =
        db.OpenRecords(QStringLiteral("select ovr_id, sch_id, ovr_kind, ovr_start, ovr_end, "
                                      "per_id, ovr_with, ovr_reason, ovr_by, ovr_created "
                                      "from tboverride%1 order by ovr_id")
                           .arg(only),
                       onlyParams);
    for (; !overrides->Eof(); overrides->MoveNext()) {
        OverrideEntry entry = OverrideFromRecord(*overrides);
        // The schedule's id is looked up before the entry is moved into its list; after the move
        // the entry should not be read any more.
        const auto it = byId.find(entry.schedule);
        if (it != byId.end()) it->second->overrides.push_back(std::move(entry));
    }
    overrides->Close();
    return entries;
}

// The order by start and then by id is more than looks: ActiveMaintenance keeps the first of two
// windows that end together, so this order decides which one it is.
std::vector<MaintenanceEntry> ReadMaintenances(DataStore& db, const QString& where,
                                               const SqlParams& params) {
    std::vector<MaintenanceEntry> entries;
    auto records = db.OpenRecords(
        QStringLiteral("select mnt_id, grp_code, mnt_start, mnt_end, mnt_reason, mnt_by, "
                       "mnt_weekly, mnt_drop, mnt_created from tbmaint") +
            where + QStringLiteral(" order by mnt_start, mnt_id"),
        params);
    for (; !records->Eof(); records->MoveNext()) {
        MaintenanceEntry entry;
        entry.id = records->Field(QStringLiteral("mnt_id")).toLongLong();
        entry.group = records->Text(QStringLiteral("grp_code"));
        entry.start = records->Field(QStringLiteral("mnt_start")).toLongLong();
        entry.end = records->Field(QStringLiteral("mnt_end")).toLongLong();
        entry.reason = records->Text(QStringLiteral("mnt_reason"));
        entry.by = records->Text(QStringLiteral("mnt_by"));
        entry.weekly = records->Field(QStringLiteral("mnt_weekly")).toInt() != 0;
        entry.drop = records->Field(QStringLiteral("mnt_drop")).toInt() != 0;
        entry.created = records->Text(QStringLiteral("mnt_created"));
        entries.push_back(entry);
    }
    records->Close();
    return entries;
}

// ---- Writing ------------------------------------------------------------------------------

SaveOutcome CheckRotationFields(const RotationEntry& entry) {
    // These checks need no database, so AddRotation and SaveRotation run them before they open a
    // transaction. The zone comes before the first hand-over because that text is read as a local
    // time of this zone.
    if (SaveOutcome name = CheckOnCallName("rotation", entry.name); !name.Ok()) return name;
    if (SaveOutcome zone = CheckZone(entry.zone); !zone.Ok()) return zone;
    if (entry.kind != QLatin1String(kRotationHourly) &&
        entry.kind != QLatin1String(kRotationDaily) && entry.kind != QLatin1String(kRotationWeekly))
        return Invalid("kind", entry.kind,
                       QStringLiteral("is not one of: %1, %2, %3")
                           .arg(QLatin1String(kRotationHourly), QLatin1String(kRotationDaily),
                                QLatin1String(kRotationWeekly)));
    if (entry.length < 1 || entry.length > kMaxShiftLength)
        return Invalid("length", QString::number(entry.length),
                       QStringLiteral("is not from 1 to %1").arg(kMaxShiftLength));
    // The parsed moment is used for the check alone. What gets stored is the text, together with
    // the zone that gives it its meaning.
    if (!ParseLocalMoment(entry.firstHandover, entry.zone))
        return Invalid("first hand-over", entry.firstHandover,
                       QStringLiteral("is not a local date and time such as 2026-12-21 09:00"));
    return {};
}

// The first missing person ends the check and is the one named. An empty list passes, so a
// rotation may be stored with nobody in it, and the same person may stand in the list more than
// once.
SaveOutcome CheckPeopleExist(DataStore& db, const std::vector<qint64>& people) {
    for (qint64 person : people)
        if (!PersonExists(db, person)) return NoPerson(person);
    return {};
}

// The list is replaced as a whole, not compared row by row. Between the delete and the last insert
// the table holds a partial list, so this belongs inside the caller's transaction.
void WriteMembers(DataStore& db, qint64 rotation, const std::vector<qint64>& people) {
    db.ExecuteSql(QStringLiteral("delete from tbrotmember where rot_id=?"), {rotation});
    // Positions count from 1: the people 7 and 3 become the rows (1, 7) and (2, 3), and
    // ReadRotations reads them back in that order.
    int position = 0;
    for (qint64 person : people)
        db.ExecuteSql(
            QStringLiteral("insert into tbrotmember (rot_id, rm_pos, per_id) values (?,?,?)"),
            {rotation, ++position, person});
}

// The rules as they are stored: times written "HH:mm". A refusal names the rule by its
// place, from 1.
SaveOutcome CheckRules(DataStore& db, std::vector<ScheduleRule>& rules) {
    // The rules are changed in place, which is why AddSchedule and SaveSchedule hand over a copy
    // of what they were given. After a refusal the rules before the faulty one may already be
    // rewritten, so the copy must then be dropped.
    int position = 0;
    for (ScheduleRule& rule : rules) {
        ++position;
        const QString which = QStringLiteral("rule %1").arg(position);
        // Going over pointers lets one body rewrite both times, and comparing the pointer tells
        // which of the two a refusal is about. Start and end are not compared with each other, so
        // a rule from 22:00 to 06:00 passes.
        for (QString* time : {&rule.start, &rule.end}) {
            // The parsed minutes are written back with two digits each: 545 minutes give 545 / 60
            // = 9 and 545 % 60 = 5, stored as "09:05".
            const std::optional<int> minutes = ParseClockMinutes(*time);
            if (!minutes)
                return Invalid(
                    time == &rule.start ? "start" : "end", *time,
                    QStringLiteral("of %1 is not a time of day such as 09:00").arg(which));
            *time = QStringLiteral("%1:%2")
                        .arg(*minutes / 60, 2, 10, QLatin1Char('0'))
                        .arg(*minutes % 60, 2, 10, QLatin1Char('0'));
        }
        // The days are a set of bits. The first half refuses a rule without a single weekday, the
        // second one with a bit that stands for none, so 0 is refused and so is a valid day with a
        // stray bit added.
        if ((rule.days & kEveryDay) == 0 || (rule.days & ~kEveryDay) != 0)
            return Invalid("days", QString::number(rule.days),
                           QStringLiteral("of %1 names no weekday").arg(which));
        // Equal answers mean both are set or both are missing, and either way the rule does not
        // say who is on call.
        if (rule.person.has_value() == rule.rotation.has_value())
            return Invalid("rule", which,
                           QStringLiteral("names a person or a rotation, and only one"));
        // By now exactly one of the two is set, so one lookup is made for each rule. It has to run
        // in the transaction that writes the rules, or the person could be removed in between.
        if (rule.person && !PersonExists(db, *rule.person)) return NoPerson(*rule.person);
        if (rule.rotation && !RotationExists(db, *rule.rotation)) return NoRotation(*rule.rotation);
    }
    return {};
}

// The rules must have passed CheckRules, which brings the times to their stored form and sees to
// it that one of per_id and rot_id is filled. The old rules are deleted first, so a rule left out
// of the list is gone.
void WriteRules(DataStore& db, qint64 schedule, const std::vector<ScheduleRule>& rules) {
    db.ExecuteSql(QStringLiteral("delete from tbschedrule where sch_id=?"), {schedule});
    int position = 0;
    for (const ScheduleRule& rule : rules)
        db.ExecuteSql(QStringLiteral("insert into tbschedrule (sch_id, sr_pos, sr_days, sr_start, "
                                     "sr_end, per_id, rot_id) values (?,?,?,?,?,?,?)"),
                      {schedule, ++position, rule.days, rule.start, rule.end,
                       IntOrNull(rule.person), IntOrNull(rule.rotation)});
}

// The column of tblvltarget that holds a target of `kind`; none for another kind.
const char* TargetColumn(const QString& kind) {
    // The result is a literal that callers put into the text of a statement, so an unknown kind
    // must not get that far. SetLevelTargets uses the null answer to refuse such a kind.
    if (kind == QLatin1String(kTargetPerson)) return "per_id";
    if (kind == QLatin1String(kTargetSchedule)) return "sch_id";
    if (kind == QLatin1String(kTargetRotation)) return "rot_id";
    return nullptr;
}

// A level without targets has no key in the map. Resolve relies on this: a key, and not the length
// of its list, makes a level count as one with targets.
std::map<int, std::vector<LevelTarget>> ReadTargets(DataStore& db, const QString& group,
                                                    std::optional<int> level) {
    auto records =
        db.OpenRecords(QStringLiteral("select usr_lvl, per_id, sch_id, rot_id from tblvltarget "
                                      "where grp_code=?%1 order by usr_lvl, tg_pos")
                           .arg(level ? QStringLiteral(" and usr_lvl=?") : QString()),
                       level ? SqlParams{TextValue(group), *level} : SqlParams{TextValue(group)});
    std::map<int, std::vector<LevelTarget>> targets;
    for (; !records->Eof(); records->MoveNext()) {
        const int at = StoredCount(records->Field(QStringLiteral("usr_lvl")));
        // A row stores its target in one of three columns, and the first that is filled tells the
        // kind. The map's entry is made only once an id is found, so a row with three empty
        // columns does not turn its level into one with targets.
        for (const char* kind : {kTargetPerson, kTargetSchedule, kTargetRotation}) {
            const QVariant id = records->Field(QLatin1String(TargetColumn(QLatin1String(kind))));
            if (!id.isNull() && id.isValid()) {
                targets[at].push_back({QLatin1String(kind), id.toLongLong()});
                break;
            }
        }
    }
    records->Close();
    return targets;
}

// The level rows of tbalertusr, each level once (its first row, as LevelNumber reads it).
std::map<int, Roster::PagedPerson> ReadLevelRows(DataStore& db, const QString& group,
                                                 std::optional<int> level) {
    // With a level the statement gets a second mark, and the parameters follow in the same order:
    // the group, then the level. The columns of kMemberColumns have to include usr_lvl, per_id,
    // name and number, which are read below by name.
    auto records = db.OpenRecords(
        QStringLiteral("select %1 from tbalertusr u where u.grp_code=?%2 "
                       "order by u.usr_lvl")
            .arg(kMemberColumns, level ? QStringLiteral(" and u.usr_lvl=?") : QString()),
        level ? SqlParams{TextValue(group), *level} : SqlParams{TextValue(group)});
    std::map<int, Roster::PagedPerson> rows;
    for (; !records->Eof(); records->MoveNext()) {
        const int at = StoredCount(records->Field(QStringLiteral("usr_lvl")));
        // The table may hold several rows for a level; the later ones are skipped so that they do
        // not overwrite the first.
        if (rows.count(at)) continue;
        // A row without a person still pages somebody: it gets the id 0 and keeps the name and
        // number that were read with it.
        rows[at] = {OptionalInt(records->Field(QStringLiteral("per_id"))).value_or(0),
                    records->Text(QStringLiteral("name")), records->Text(QStringLiteral("number"))};
    }
    records->Close();
    return rows;
}

// The name and first SMS number of each person of `ids` that exists, in one statement.
std::map<qint64, Roster::PagedPerson> ReadPaged(DataStore& db, const std::set<qint64>& ids) {
    std::map<qint64, Roster::PagedPerson> people;
    // With no ids the list of marks would be empty and the statement would end in "in ()", which
    // is not standard SQL.
    if (ids.empty()) return people;
    SqlParams params;
    QStringList marks;
    // Marks and values grow together, one of each per id: for 3, 7 and 9 the statement gets "in
    // (?,?,?)". The set has already dropped repeats, so a person on call at several levels is
    // asked for once.
    for (qint64 id : ids) {
        params << id;
        marks << QStringLiteral("?");
    }
    // The inner select takes the SMS contact with the lowest position. As it is a subquery and not
    // a join, a person without an SMS number still gets a row.
    auto records = db.OpenRecords(
        QStringLiteral("select p.per_id, p.per_name, (select c.cnt_value from tbcontact c where "
                       "c.per_id=p.per_id and c.cnt_kind='sms' order by c.cnt_pos limit 1) "
                       "as number from tbperson p where p.per_id in (%1)")
            .arg(marks.join(QLatin1Char(','))),
        params);
    for (; !records->Eof(); records->MoveNext()) {
        const qint64 id = records->Field(QStringLiteral("per_id")).toLongLong();
        people[id] = {id, records->Text(QStringLiteral("per_name")),
                      records->Text(QStringLiteral("number"))};
    }
    records->Close();
    return people;
}

// Who each level pages at `at`: a level with targets the people they put on call, another
// its stored row. The book and the people are read only when a level names targets.
std::vector<Roster::LevelResolution> Resolve(Roster& roster, DataStore& db,
                                             const std::map<int, Roster::PagedPerson>& rows,
                                             const std::map<int, std::vector<LevelTarget>>& targets,
                                             qint64 at, const OnCallBook* book) {
    // This keeps the book alive when the caller gave none. `book` then points into it, so the code
    // below need not know where the book came from.
    std::optional<OnCallBook> loaded;
    std::map<int, std::vector<qint64>> onCall;
    if (!targets.empty()) {
        if (!book) book = &loaded.emplace(roster.LoadOnCallBook());
        // Each level in `targets` gets an entry here, even if the answer is that nobody is on
        // call. The loop below tells levels with targets from the others by this.
        for (const auto& [level, list] : targets) onCall[level] = book->TargetsAt(list, at);
    }
    // The ids of all levels are collected first so that a single statement can read the people.
    std::set<qint64> ids;
    for (const auto& [level, people] : onCall) ids.insert(people.begin(), people.end());
    const std::map<qint64, Roster::PagedPerson> paged = ReadPaged(db, ids);

    // A level may have a stored row, targets or both, so the two sets are joined. With rows for 1
    // and 2 and targets for 2 and 3 the result is 1 from its row and 2 and 3 from their targets,
    // in rising order.
    std::set<int> levels;
    for (const auto& row : rows) levels.insert(row.first);
    for (const auto& target : targets) levels.insert(target.first);
    std::vector<Roster::LevelResolution> resolved;
    for (int level : levels) {
        Roster::LevelResolution resolution;
        resolution.level = level;
        // Targets take the place of the stored row and are not added to it. If they put nobody on
        // call, the level comes out with `targeted` set and no people; it does not fall back to
        // its row.
        if (const auto it = onCall.find(level); it != onCall.end()) {
            resolution.targeted = true;
            // The order that the book gave is kept. An id that has no row in tbperson is left out.
            for (qint64 id : it->second)
                if (const auto person = paged.find(id); person != paged.end())
                    resolution.people.push_back(person->second);
        } else {
            // at() finds the row: a level missing from onCall has no targets, so it can only have
            // come from `rows`.
            resolution.people.push_back(rows.at(level));
        }
        resolved.push_back(std::move(resolution));
    }
    return resolved;
}

}  // namespace

// ---- What the rest of the Roster asks ---------------------------------------------------

namespace roster_sql {

// The answer is a list of phrases, one for each place that names the person, and empty if there is
// none of those looked up here. Four kinds of places are searched: rotations, rules, overrides and
// level targets.
QStringList OnCallUsesOfPerson(DataStore& db, qint64 person) {
    QStringList uses;
    for (const QString& name :
         Column(db,
                QStringLiteral("select r.rot_name as v from tbrotmember m join tbrotation r on "
                               "r.rot_id=m.rot_id where m.per_id=? order by r.rot_name"),
                {person}))
        uses << QStringLiteral("in the rotation %1").arg(name);
    for (const QString& name : RuleSchedules(db, "per_id", person))
        uses << QStringLiteral("named by a rule of the schedule %1").arg(name);
    // The person may be the one an override is about or the one who takes over, hence the two
    // marks and the id given twice. The time of the override plays no part, so one that has ended
    // still counts.
    for (const QString& name :
         Column(db,
                QStringLiteral("select s.sch_name as v from tboverride o join tbschedule s on "
                               "s.sch_id=o.sch_id where o.per_id=? or o.ovr_with=? "
                               "order by s.sch_name"),
                {person, person}))
        uses << QStringLiteral("named by an override of the schedule %1").arg(name);
    for (const QString& level : TargetLevels(db, "per_id", person))
        uses << QStringLiteral("a target of %1").arg(level);
    return uses;
}

// A group may have targets at a level that has no row in tbalertusr, and whoever lists the levels
// from that table alone would miss it. With rows at 1 and 2 and targets at 2 and 3 this gives 3.
QList<int> TargetOnlyLevels(DataStore& db, const QString& group) {
    auto records = db.OpenRecords(
        QStringLiteral("select distinct t.usr_lvl from tblvltarget t where t.grp_code=? and not "
                       "exists (select 1 from tbalertusr u where u.grp_code=t.grp_code and "
                       "u.usr_lvl=t.usr_lvl) order by t.usr_lvl"),
        {TextValue(group)});
    QList<int> levels;
    for (; !records->Eof(); records->MoveNext())
        levels << StoredCount(records->Field(QStringLiteral("usr_lvl")));
    records->Close();
    return levels;
}

// Stored rows and targets have to move together, or the targets would stay behind at the old level
// and take effect for whatever comes to stand there. Two statements are run and no transaction is
// opened here, so the caller has to hold one. Whether `to` is in use is not checked: rows already
// there would share the level with the moved ones.
void MoveLevel(DataStore& db, const QString& group, int from, int to) {
    for (const char* table : {"tbalertusr", "tblvltarget"})
        db.ExecuteSql(QStringLiteral("update %1 set usr_lvl=? where grp_code=? and usr_lvl=?")
                          .arg(QLatin1String(table)),
                      {to, TextValue(group), from});
}

}  // namespace roster_sql

// ---- Rotations ----------------------------------------------------------------------------

OnCallBook Roster::LoadOnCallBook() {
    // The book is a snapshot: a rotation or schedule changed later does not show in it. It reads
    // both tables whole, so a caller with several questions does better to load it once and pass
    // it on, as ResolveLevels allows.
    OnCallBook book;
    for (RotationEntry& entry : Rotations()) book.rotations[entry.id] = std::move(entry);
    for (ScheduleEntry& entry : Schedules()) book.schedules[entry.id] = std::move(entry);
    return book;
}

std::vector<RotationEntry> Roster::Rotations() {
    return ReadRotations(m_db, {}, {});
}

std::optional<RotationEntry> Roster::FindRotation(const QString& nameOrId) {
    // The name has to match as the database compares it, with no trimming before. A malformed "#"
    // text gives none, the same answer as an entry that does not exist.
    const auto where = ByNameOrId(nameOrId, "rot_id", "rot_name");
    if (!where) return std::nullopt;
    return First(ReadRotations(m_db, where->first, {where->second}));
}

// The fields are checked first without the database, then what depends on other rows within the
// transaction that also writes. `id` may be null; it is set after the last statement, so a refusal
// leaves it as it was.
SaveOutcome Roster::AddRotation(const RotationEntry& entry, qint64* id) {
    if (SaveOutcome checked = CheckRotationFields(entry); !checked.Ok()) return checked;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (SaveOutcome free = CheckNameFree(m_db, "rotation", entry.name, 0, 0); !free.Ok())
            return free;
        // A positive id is kept as given and must therefore be free. Zero or less asks for a new
        // one, which NextId supplies below.
        if (entry.id > 0 && RotationExists(m_db, entry.id))
            return Duplicate("rotation", IdText(entry.id), QStringLiteral("exists already"));
        if (SaveOutcome people = CheckPeopleExist(m_db, entry.people); !people.Ok()) return people;
        if (entry.holdPerson && !PersonExists(m_db, *entry.holdPerson))
            return NoPerson(*entry.holdPerson);
        const qint64 newId =
            entry.id > 0 ? entry.id
                         : NextId(m_db, QStringLiteral("tbrotation"), QStringLiteral("rot_id"));
        // A hold comes only whole: the person and the end of the shift.
        const bool hold = entry.holdPerson && entry.holdUntil;
        m_db.ExecuteSql(QStringLiteral("insert into tbrotation (rot_id, rot_name, rot_zone, "
                                       "rot_kind, rot_length, rot_start, rot_hold_per, "
                                       "rot_hold_until) values (?,?,?,?,?,?,?,?)"),
                        {newId, entry.name, entry.zone, entry.kind, entry.length,
                         entry.firstHandover, IntOrNull(hold ? entry.holdPerson : std::nullopt),
                         IntOrNull(hold ? entry.holdUntil : std::nullopt)});
        // The members carry the rotation's id, so they can be written only after newId is settled.
        WriteMembers(m_db, newId, entry.people);
        if (id) *id = newId;
        return {};
    });
}

// A hold keeps the person on call in place when the list of people changes. It is worked out here
// from the stored rotation; the hold fields of `entry` are not used, so a caller cannot set or
// clear a hold this way.
SaveOutcome Roster::SaveRotation(const RotationEntry& entry, qint64 now) {
    if (SaveOutcome checked = CheckRotationFields(entry); !checked.Ok()) return checked;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        // The stored entry is needed in full and not just as proof that it exists: its people and
        // its hold decide who stays on call after the change.
        const std::optional<RotationEntry> stored = FindRotation(IdText(entry.id));
        if (!stored) return NoRotation(entry.id);
        if (SaveOutcome free = CheckNameFree(m_db, "rotation", entry.name, entry.id, 0); !free.Ok())
            return free;
        if (SaveOutcome people = CheckPeopleExist(m_db, entry.people); !people.Ok()) return people;
        // If the people stay the same, a hold that is still running is carried over, even when the
        // name, zone or length changes.
        std::optional<qint64> holdPerson = stored->holdPerson;
        std::optional<qint64> holdUntil = stored->holdUntil;
        // A hold that ends exactly at `now` is over. Person and end are cleared together, as one
        // without the other means nothing.
        if (!holdUntil || *holdUntil <= now) holdPerson = holdUntil = std::nullopt;
        // The comparison includes the order, so swapping two people counts as a change. Say 5 is
        // on call, the shift ends at 2000 and the new list is saved at 1500: the hold becomes 5
        // until 2000. A later save at 2000 with the same people drops it.
        if (entry.people != stored->people) {
            // Whoever is on call now by the stored list stays until the end of the shift.
            OnCallBook book;
            // The book holds just the stored rotation, as it was before the update. Asked with the
            // new entry it would answer for the new list, and the person to be kept would be lost.
            book.rotations[stored->id] = *stored;
            const std::optional<qint64> person = book.RotationAt(stored->id, now);
            const std::optional<Span> shift = book.RotationShiftAt(stored->id, now);
            // An older hold gives way to what is worked out now. If the stored rotation has nobody
            // on call, none is written and the new list applies at once.
            holdPerson = holdUntil = std::nullopt;
            if (person && shift && shift->end > now) {
                holdPerson = person;
                holdUntil = shift->end;
            }
        }
        m_db.ExecuteSql(QStringLiteral("update tbrotation set rot_name=?, rot_zone=?, rot_kind=?, "
                                       "rot_length=?, rot_start=?, rot_hold_per=?, "
                                       "rot_hold_until=? where rot_id=?"),
                        {entry.name, entry.zone, entry.kind, entry.length, entry.firstHandover,
                         IntOrNull(holdPerson), IntOrNull(holdUntil), entry.id});
        WriteMembers(m_db, entry.id, entry.people);
        return {};
    });
}

// A rotation that is still named elsewhere is not removed, as the rule or level would be left
// pointing at nothing. All its uses are collected before the refusal, so the user sees the whole
// list at once.
SaveOutcome Roster::RemoveRotation(qint64 id) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        const std::optional<RotationEntry> stored = FindRotation(IdText(id));
        if (!stored) return NoRotation(id);
        QStringList uses;
        for (const QString& name : RuleSchedules(m_db, "rot_id", id))
            uses << QStringLiteral("named by a rule of the schedule %1").arg(name);
        for (const QString& level : TargetLevels(m_db, "rot_id", id))
            uses << QStringLiteral("a target of %1").arg(level);
        if (!uses.isEmpty())
            return Invalid(
                "rotation", stored->name,
                QStringLiteral("is %1; change those first").arg(uses.join(QStringLiteral(", "))));
        // The member rows go before the rotation they belong to, so that none is left with an id
        // that has no rotation.
        m_db.ExecuteSql(QStringLiteral("delete from tbrotmember where rot_id=?"), {id});
        m_db.ExecuteSql(QStringLiteral("delete from tbrotation where rot_id=?"), {id});
        return {};
    });
}

// ---- Schedules and overrides --------------------------------------------------------------

std::vector<ScheduleEntry> Roster::Schedules() {
    return ReadSchedules(m_db, {}, {});
}

std::optional<ScheduleEntry> Roster::FindSchedule(const QString& nameOrId) {
    const auto where = ByNameOrId(nameOrId, "sch_id", "sch_name");
    if (!where) return std::nullopt;
    return First(ReadSchedules(m_db, where->first, {where->second}));
}

// A schedule is stored with its rules; overrides that `wanted` may carry are not written and have
// to be added through AddOverride.
SaveOutcome Roster::AddSchedule(const ScheduleEntry& wanted, qint64* id) {
    if (SaveOutcome name = CheckOnCallName("schedule", wanted.name); !name.Ok()) return name;
    if (SaveOutcome zone = CheckZone(wanted.zone); !zone.Ok()) return zone;
    // CheckRules rewrites the times, so it works on this copy and the caller's entry stays as it
    // was.
    ScheduleEntry entry = wanted;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (SaveOutcome free = CheckNameFree(m_db, "schedule", entry.name, 0, 0); !free.Ok())
            return free;
        if (entry.id > 0 && ScheduleExists(m_db, entry.id))
            return Duplicate("schedule", IdText(entry.id), QStringLiteral("exists already"));
        // This has to come before WriteRules, which stores the times as it gets them: only the
        // checked copy has them as "HH:mm".
        if (SaveOutcome rules = CheckRules(m_db, entry.rules); !rules.Ok()) return rules;
        const qint64 newId =
            entry.id > 0 ? entry.id
                         : NextId(m_db, QStringLiteral("tbschedule"), QStringLiteral("sch_id"));
        m_db.ExecuteSql(QStringLiteral("insert into tbschedule (sch_id, sch_name, sch_zone, "
                                       "sch_notices) values (?,?,?,?)"),
                        {newId, entry.name, entry.zone, int(entry.notices)});
        WriteRules(m_db, newId, entry.rules);
        if (id) *id = newId;
        return {};
    });
}

// The caller has to hand over the complete list of rules, as a rule that is missing from it is
// deleted. To change the name alone, read the schedule with FindSchedule, change it and save it.
SaveOutcome Roster::SaveSchedule(const ScheduleEntry& wanted) {
    if (SaveOutcome name = CheckOnCallName("schedule", wanted.name); !name.Ok()) return name;
    if (SaveOutcome zone = CheckZone(wanted.zone); !zone.Ok()) return zone;
    ScheduleEntry entry = wanted;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!ScheduleExists(m_db, entry.id)) return NoSchedule(entry.id);
        // The schedule's own id is excepted so that it can be saved under its present name.
        if (SaveOutcome free = CheckNameFree(m_db, "schedule", entry.name, 0, entry.id); !free.Ok())
            return free;
        if (SaveOutcome rules = CheckRules(m_db, entry.rules); !rules.Ok()) return rules;
        // The overrides and sch_noticed are not touched, so a save keeps the overrides that were
        // entered and how far notices have been recorded.
        m_db.ExecuteSql(
            QStringLiteral("update tbschedule set sch_name=?, sch_zone=?, sch_notices=? "
                           "where sch_id=?"),
            {entry.name, entry.zone, int(entry.notices), entry.id});
        WriteRules(m_db, entry.id, entry.rules);
        return {};
    });
}

SaveOutcome Roster::RemoveSchedule(qint64 id) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        const std::optional<ScheduleEntry> stored = FindSchedule(IdText(id));
        if (!stored) return NoSchedule(id);
        // Rules and overrides belong to the schedule and go with it. A level target belongs to a
        // group, so it stops the removal until someone has changed it.
        const QStringList levels = TargetLevels(m_db, "sch_id", id);
        if (!levels.isEmpty())
            return Invalid("schedule", stored->name,
                           QStringLiteral("is a target of %1; change those levels first")
                               .arg(levels.join(QStringLiteral(", "))));
        // The schedule's own row goes last, after the rows that refer to it by sch_id.
        for (const char* table : {"tboverride", "tbschedrule", "tbschedule"})
            m_db.ExecuteSql(
                QStringLiteral("delete from %1 where sch_id=?").arg(QLatin1String(table)), {id});
        return {};
    });
}

SaveOutcome Roster::AddOverride(const OverrideEntry& entry, qint64* id) {
    if (entry.kind != QLatin1String(kOverrideAdd) && entry.kind != QLatin1String(kOverrideRemove) &&
        entry.kind != QLatin1String(kOverrideReplace))
        return Invalid("kind", entry.kind,
                       QStringLiteral("is not one of: %1, %2, %3")
                           .arg(QLatin1String(kOverrideAdd), QLatin1String(kOverrideRemove),
                                QLatin1String(kOverrideReplace)));
    // An override must last some time: with start and end both at 1000 it is refused, with an end
    // of 1001 it passes.
    if (entry.end <= entry.start)
        return Invalid(
            "end", LocalMomentText(entry.end),
            QStringLiteral("is not after the start, %1").arg(LocalMomentText(entry.start)));
    const bool replace = entry.kind == QLatin1String(kOverrideReplace);
    // This check is also what allows `*entry.replacement` to be read in the transaction below.
    if (replace && !entry.replacement)
        return Invalid("replacement", QString(),
                       QStringLiteral("a replace names the person who takes over"));
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!ScheduleExists(m_db, entry.schedule)) return NoSchedule(entry.schedule);
        if (!PersonExists(m_db, entry.person)) return NoPerson(entry.person);
        if (replace && !PersonExists(m_db, *entry.replacement)) return NoPerson(*entry.replacement);
        // Unlike AddRotation and AddSchedule, this takes no id from the caller: entry.id is
        // ignored and a new number is drawn.
        const qint64 newId = NextId(m_db, QStringLiteral("tboverride"), QStringLiteral("ovr_id"));
        // A replacement given with an add or a remove is dropped and stored as null. The column
        // ovr_created is not part of the insert, so entry.created has no effect.
        m_db.ExecuteSql(QStringLiteral("insert into tboverride (ovr_id, sch_id, ovr_kind, "
                                       "ovr_start, ovr_end, per_id, ovr_with, ovr_reason, ovr_by) "
                                       "values (?,?,?,?,?,?,?,?,?)"),
                        {newId, entry.schedule, entry.kind, entry.start, entry.end, entry.person,
                         IntOrNull(replace ? entry.replacement : std::nullopt),
                         TextValue(entry.reason), TextValue(entry.by)});
        if (id) *id = newId;
        return {};
    });
}

SaveOutcome Roster::RemoveOverride(qint64 id) {
    // The count of deleted rows tells whether the override existed, which saves a lookup
    // beforehand. It has to be read before another statement runs on the same store.
    m_db.ExecuteSql(QStringLiteral("delete from tboverride where ovr_id=?"), {id});
    if (m_db.RowsAffected() == 0)
        return NotFound("override", IdText(id), QStringLiteral("does not exist"));
    return {};
}

// For a schedule that does not exist the update finds no row and nothing is reported.
void Roster::SetNoticedUntil(qint64 schedule, qint64 at) {
    m_db.ExecuteSql(QStringLiteral("update tbschedule set sch_noticed=? where sch_id=?"),
                    {at, schedule});
}

// None is also the answer for an unknown schedule, so it does not prove that the schedule exists.
std::optional<qint64> Roster::NoticedUntil(qint64 schedule) {
    auto records = m_db.OpenRecords(
        QStringLiteral("select sch_noticed from tbschedule where sch_id=?"), {schedule});
    std::optional<qint64> at;
    if (!records->Eof()) at = OptionalInt(records->Field(QStringLiteral("sch_noticed")));
    records->Close();
    return at;
}

// ---- Level targets ------------------------------------------------------------------------

std::map<int, std::vector<LevelTarget>> Roster::LevelTargets(const QString& group) {
    // Only levels that have targets appear in the map; a level that pages its stored row is
    // missing from it.
    return ReadTargets(m_db, group, std::nullopt);
}

// The given list replaces what the level had. An empty one removes its targets, after which
// Resolve uses the stored row again, if there is one.
SaveOutcome Roster::SetLevelTargets(const QString& group, int level,
                                    const std::vector<LevelTarget>& targets) {
    if (SaveOutcome check = CheckLevel(level); !check.Ok()) return check;
    // The kinds are checked before the transaction starts, so TargetColumn cannot return null
    // where the insert is put together further down.
    for (const LevelTarget& target : targets)
        if (!TargetColumn(target.kind))
            return Invalid("target kind", target.kind,
                           QStringLiteral("is not one of: %1, %2, %3")
                               .arg(QLatin1String(kTargetPerson), QLatin1String(kTargetSchedule),
                                    QLatin1String(kTargetRotation)));
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!GroupExists(group)) return NotFound("group", group, QStringLiteral("does not exist"));
        // The whole list is checked before the delete, so a refusal at the last target comes
        // before a single row has been changed.
        for (const LevelTarget& target : targets) {
            if (target.kind == QLatin1String(kTargetPerson) && !PersonExists(m_db, target.id))
                return NoPerson(target.id);
            if (target.kind == QLatin1String(kTargetSchedule) && !ScheduleExists(m_db, target.id))
                return NoSchedule(target.id);
            if (target.kind == QLatin1String(kTargetRotation) && !RotationExists(m_db, target.id))
                return NoRotation(target.id);
        }
        m_db.ExecuteSql(QStringLiteral("delete from tblvltarget where grp_code=? and usr_lvl=?"),
                        {TextValue(group), level});
        // A target named twice is one target.
        std::vector<LevelTarget> written;
        // The position is the length of `written` after the new target was added. For A, B, A the
        // rows are A at 1 and B at 2; the repeat is skipped without leaving a gap.
        for (const LevelTarget& target : targets) {
            if (std::find(written.begin(), written.end(), target) != written.end()) continue;
            written.push_back(target);
            // One of the three id columns is named, by the kind of the target; ReadTargets later
            // recognises the kind by which column is filled.
            m_db.ExecuteSql(QStringLiteral("insert into tblvltarget (grp_code, usr_lvl, tg_pos, "
                                           "%1) values (?,?,?,?)")
                                .arg(QLatin1String(TargetColumn(target.kind))),
                            {TextValue(group), level, int(written.size()), target.id});
        }
        return {};
    });
}

// The text is the kind, a blank and the best name there is: for a person the name, or the first
// number if the name is empty. Each call makes its own lookup, which adds up in long lists.
QString Roster::TargetText(const LevelTarget& target) {
    QString name;
    if (target.kind == QLatin1String(kTargetPerson)) {
        if (const std::optional<PersonEntry> person = FindPerson(target.id))
            name = person->name.isEmpty() ? person->FirstNumber() : person->name;
    } else if (target.kind == QLatin1String(kTargetSchedule)) {
        if (const std::optional<ScheduleEntry> schedule = FindSchedule(IdText(target.id)))
            name = schedule->name;
    } else if (target.kind == QLatin1String(kTargetRotation)) {
        if (const std::optional<RotationEntry> rotation = FindRotation(IdText(target.id)))
            name = rotation->name;
    }
    // This serves both for an entry that is no longer there and for a person with neither name nor
    // number, so the text after the kind is not left empty.
    if (name.isEmpty()) name = IdText(target.id);
    return target.kind + QLatin1Char(' ') + name;
}

// The book may be null and is then loaded if a level of the group names targets. A caller that
// asks for many groups should pass one book, which saves the loading and lets the answers rest on
// the same state.
std::vector<Roster::LevelResolution> Roster::ResolveLevels(const QString& group, qint64 at,
                                                           const OnCallBook* book) {
    return Resolve(*this, m_db, ReadLevelRows(m_db, group, std::nullopt),
                   ReadTargets(m_db, group, std::nullopt), at, book);
}

std::optional<Roster::LevelResolution> Roster::ResolveLevel(const QString& group, int level,
                                                            qint64 at) {
    // Both reads are limited to the one level, so the result has one entry at most.
    std::vector<LevelResolution> resolved = Resolve(*this, m_db, ReadLevelRows(m_db, group, level),
                                                    ReadTargets(m_db, group, level), at, nullptr);
    // This means that the level has neither a stored row nor targets. A level whose targets put
    // nobody on call does give a resolution, with an empty list of people.
    if (resolved.empty()) return std::nullopt;
    return std::move(resolved.front());
}

// ---- Maintenance windows ------------------------------------------------------------------

std::vector<MaintenanceEntry> Roster::Maintenances(const QString& group) {
    // An empty group stands for the windows of every group, not for a group without a code.
    if (group.isEmpty()) return ReadMaintenances(m_db, {}, {});
    return ReadMaintenances(m_db, QStringLiteral(" where grp_code=?"), {group});
}

// Windows of one group may overlap, as nothing here looks at those already stored;
// ActiveMaintenance chooses among them. The id is drawn anew and entry.id is ignored.
SaveOutcome Roster::AddMaintenance(const MaintenanceEntry& entry, qint64* id) {
    // The moments count seconds. For the weekly limit below that makes 7 * 24 * 3600 = 604800: a
    // window of 604799 seconds passes and one of 604800 is refused.
    if (entry.end <= entry.start)
        return Invalid(
            "end", LocalMomentText(entry.end),
            QStringLiteral("is not after the start, %1").arg(LocalMomentText(entry.start)));
    // A weekly window that lasted a week or more would never end.
    if (entry.weekly && entry.end - entry.start >= 7 * 24 * 3600)
        return Invalid("end", LocalMomentText(entry.end),
                       QStringLiteral("a weekly window lasts less than a week"));
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!GroupExists(entry.group))
            return NotFound("group", entry.group, QStringLiteral("does not exist"));
        const qint64 newId = NextId(m_db, QStringLiteral("tbmaint"), QStringLiteral("mnt_id"));
        m_db.ExecuteSql(QStringLiteral("insert into tbmaint (mnt_id, grp_code, mnt_start, mnt_end, "
                                       "mnt_reason, mnt_by, mnt_weekly, mnt_drop) "
                                       "values (?,?,?,?,?,?,?,?)"),
                        {newId, entry.group, entry.start, entry.end, TextValue(entry.reason),
                         TextValue(entry.by), int(entry.weekly), int(entry.drop)});
        if (id) *id = newId;
        return {};
    });
}

SaveOutcome Roster::RemoveMaintenance(qint64 id) {
    // As in RemoveOverride, the count of deleted rows shows whether the window was there, and it
    // must be read straight after the delete.
    m_db.ExecuteSql(QStringLiteral("delete from tbmaint where mnt_id=?"), {id});
    if (m_db.RowsAffected() == 0)
        return NotFound("maintenance", IdText(id), QStringLiteral("does not exist"));
    return {};
}

// Of several windows that are on at `at`, the one whose present span ends last is returned. The
// entry is given as it is stored, so for a weekly window start and end are those of the stored
// span, which need not be this week's.
std::optional<MaintenanceEntry> Roster::ActiveMaintenance(const QString& group, qint64 at) {
    // Only windows that can be on at `at` are read: the weekly ones and those around it.
    const std::vector<MaintenanceEntry> windows = ReadMaintenances(
        m_db,
        QStringLiteral(" where grp_code=? and (mnt_weekly<>0 or (mnt_start<=? and mnt_end>?))"),
        {TextValue(group), at, at});
    std::optional<MaintenanceEntry> active;
    // This has a meaning only once `active` is set, which is why the test below looks at `active`
    // first.
    qint64 activeEnd = 0;
    for (const MaintenanceEntry& window : windows) {
        // The statement lets weekly windows through whatever the time, so this call decides
        // whether one is on. The span's end is compared and not window.end, since a weekly window
        // may have been stored weeks ago.
        const std::optional<Span> span = MaintenanceSpanAt(window, at);
        // With spans ending at 500 and 900 the second window wins. If both end at 900 the first
        // one read stays, the one that starts earlier or, at equal starts, has the lower id.
        if (span && (!active || span->end > activeEnd)) {
            active = window;
            activeEnd = span->end;
        }
    }
    return active;
}

}  // namespace kestrins
