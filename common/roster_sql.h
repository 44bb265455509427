#pragma once
// What the Roster's two source files share: how values are bound and read, how ids are drawn,
// how a refusal is written, and the on-call tables' part in removing a person. Not for use
// outside the Roster.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "datastore.h"
#include "roster.h"

namespace kestrins::roster_sql {

// An empty text is stored as NULL, as the rest of the system expects.
inline QVariant TextValue(const QString& text) {
    if (text.isEmpty()) return QVariant(QMetaType::fromType<QString>());
    return text;
}

inline QVariant NoInt() {
    return QVariant(QMetaType::fromType<int>());
}

inline QVariant IntOrNull(const std::optional<qint64>& value) {
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<qint64>());
}

inline std::optional<qint64> OptionalInt(const QVariant& value) {
    if (value.isNull() || !value.isValid()) return std::nullopt;
    return value.toLongLong();
}

inline bool Exists(DataStore& db, const QString& sql, const SqlParams& params) {
    auto records = db.OpenRecords(sql, params);
    const bool found = !records->Eof();
    records->Close();
    return found;
}

// A whole transaction around `change`: committed when it answers Saved, rolled back when it
// answers anything else or raises; a commit that fails raises.
template <typename Change>
SaveOutcome InTransaction(DataStore& db, Change change) {
    Transaction tx(db);
    SaveOutcome outcome = change();
    if (!outcome.Ok()) return outcome;  // the guard rolls back
    tx.Commit();
    return outcome;
}

inline int StoredCount(const QVariant& value) {
    return int(std::clamp<qint64>(value.toLongLong(), 0, std::numeric_limits<int>::max()));
}

// One more than the largest id of the table (1 for none); `table` and `column` are the
// Roster's own names.
inline qint64 NextId(DataStore& db, const QString& table, const QString& column) {
    auto records =
        db.OpenRecords(QStringLiteral("select max(%1) as v from %2").arg(column, table), {});
    const qint64 next = records->Eof() ? 1 : records->Field(QStringLiteral("v")).toLongLong() + 1;
    records->Close();
    return std::max<qint64>(next, 1);
}

inline SaveOutcome NotFound(const char* field, const QString& value, const QString& why) {
    return SaveOutcome::Refused(SaveStatus::NotFound, QLatin1String(field), value, why);
}

inline SaveOutcome Invalid(const char* field, const QString& value, const QString& why) {
    return SaveOutcome::Refused(SaveStatus::Invalid, QLatin1String(field), value, why);
}

inline SaveOutcome Duplicate(const char* field, const QString& value, const QString& why) {
    return SaveOutcome::Refused(SaveStatus::Duplicate, QLatin1String(field), value, why);
}

// The first of the entries read, if any.
template <typename Entry>
std::optional<Entry> First(std::vector<Entry> entries) {
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front());
}

// An entry named by its id, as `#<id>` finds it.
inline QString IdText(qint64 id) {
    return QStringLiteral("#%1").arg(id);
}

// The number a level pages: its person's first SMS number, else its own.
inline const QString kLevelNumber = QStringLiteral(
    "coalesce((select c.cnt_value from tbcontact c where c.per_id=u.per_id and "
    "c.cnt_kind='sms' order by c.cnt_pos limit 1), u.usr_mobile)");

// The levels' columns as the lists show them: the person's name where the level has one.
inline const QString kMemberColumns =
    QStringLiteral(
        "u.usr_lvl, %1 as number, u.per_id, "
        "coalesce((select p.per_name from tbperson p where p.per_id=u.per_id), "
        "case when u.per_id is null then u.usr_name end) as name")
        .arg(kLevelNumber);

// The rotations, schedule rules, overrides and level targets that name the person, as
// sentences ("in the rotation night"); empty when none does.
QStringList OnCallUsesOfPerson(DataStore& db, qint64 person);
// The levels of `group` that name targets and have no member row, ascending.
QList<int> TargetOnlyLevels(DataStore& db, const QString& group);
// Level `from` of `group` becomes level `to`, its member row and its targets; `to` is free.
void MoveLevel(DataStore& db, const QString& group, int from, int to);

}  // namespace kestrins::roster_sql
