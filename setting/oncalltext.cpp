/*
 * Turns a rotation's people and a schedule's rules into editable text and back, against lists the
 * caller passes in; nothing is kept between calls. Both parsers resolve names through one lookup,
 * which takes "#12" as an id and other text as a name in either case. Writing falls back to
 * "#<id>" and adds a kind word where a name alone could be read two ways. Parsing stops at the
 * first bad item, and the refusal carries the text that failed.
 */
#include "oncalltext.h"

#include <QRegularExpression>
#include <QStringList>
#include <optional>

namespace kestrins {

namespace {

// "#12" as an id.
std::optional<qint64> IdToken(const QString& token) {
    // Needs the sign and a whole number: "#12" gives 12, while "12", "#" and "#12a" give nothing
    // and are then tried as names.
    if (!token.startsWith(QLatin1Char('#'))) return std::nullopt;
    bool ok = false;
    const qint64 id = token.mid(1).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

// The first match in list order wins. A token that reads as an id is compared with ids only, so
// "#12" never matches an entry's name.
template <typename Entry>
std::optional<qint64> Lookup(const std::vector<Entry>& entries, const QString& token) {
    const std::optional<qint64> id = IdToken(token);
    for (const Entry& e : entries)
        if (id ? e.id == *id : e.name.compare(token, Qt::CaseInsensitive) == 0) return e.id;
    return std::nullopt;
}

// Points into `entries`, so the result holds only while that vector is unchanged; null when no
// entry has the id.
template <typename Entry>
const Entry* ById(const std::vector<Entry>& entries, qint64 id) {
    for (const Entry& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

// An id that is not in the list is still written, 7 as "#7", so it stays visible in the box;
// reading that text back against the same list is refused.
QString PersonTokenOf(const std::vector<PersonEntry>& people, qint64 id) {
    const PersonEntry* person = ById(people, id);
    return person ? PersonToken(*person) : QStringLiteral("#%1").arg(id);
}

SaveOutcome BadRule(const QString& line, const QString& why) {
    return SaveOutcome::Refused(SaveStatus::Invalid, QStringLiteral("rule"), line, why);
}

}  // namespace

QString PersonLabel(const PersonEntry& person) {
    if (!person.name.isEmpty()) return person.name;
    const QString number = person.FirstNumber();
    return number.isEmpty() ? QStringLiteral("#%1").arg(person.id) : number;
}

QString PersonToken(const PersonEntry& person) {
    return person.name.isEmpty() ? QStringLiteral("#%1").arg(person.id) : person.name;
}

// Empty items are skipped: "Ann,, Bob," gives two ids and blank text succeeds with none. On a
// refusal `ids` holds the people read before the bad name, so use it only after success.
SaveOutcome ParsePeopleList(const QString& text, const std::vector<PersonEntry>& people,
                            std::vector<qint64>* ids) {
    ids->clear();
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString token = part.trimmed();
        if (token.isEmpty()) continue;
        const std::optional<qint64> id = Lookup(people, token);
        if (!id)
            return SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("person"), token,
                                        QStringLiteral("does not exist"));
        ids->push_back(*id);
    }
    return {};
}

QString PeopleListText(const std::vector<qint64>& ids, const std::vector<PersonEntry>& people) {
    QStringList names;
    for (qint64 id : ids) names << PersonTokenOf(people, id);
    return names.join(QStringLiteral(", "));
}

SaveOutcome ParseRuleLines(const QString& text, const std::vector<PersonEntry>& people,
                           const std::vector<RotationEntry>& rotations,
                           std::vector<ScheduleRule>* rules) {
    // Spaces may surround the dash between the times but not split the days: "mon-fri 9:00 - 18:00
    // Ann" matches, "mon - fri 9:00-18:00 Ann" does not. Digits are only counted, so 99:99 gets
    // through to the clock check below.
    static const QRegularExpression kRule(
        QStringLiteral("^(\\S+)\\s+(\\d{1,2}:\\d{2})\\s*-\\s*(\\d{1,2}:\\d{2})\\s+(.+)$"));
    static const QRegularExpression kKind(QStringLiteral("^(person|rotation)\\s+(.+)$"),
                                          QRegularExpression::CaseInsensitiveOption);
    rules->clear();
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.simplified();
        if (line.isEmpty()) continue;
        const QRegularExpressionMatch match = kRule.match(line);
        if (!match.hasMatch())
            return BadRule(line, QStringLiteral("is not <days> <from>-<to> <person or rotation>, "
                                                "such as mon-fri 09:00-18:00 Ann"));
        ScheduleRule rule;
        const std::optional<int> days = ParseWeekdays(match.captured(1));
        if (!days)
            return BadRule(line, QStringLiteral("has days that are not such as mon-fri, "
                                                "sat,sun or daily"));
        // Each time is checked by itself; the end may come before the start, as in 18:00-09:00.
        if (!ParseClockMinutes(match.captured(2)) || !ParseClockMinutes(match.captured(3)))
            return BadRule(line, QStringLiteral("has a time that is not from 00:00 to 23:59"));
        rule.days = *days;
        // Kept as "HH:mm", the way the store and the other tools write them.
        rule.start = match.captured(2).rightJustified(5, QLatin1Char('0'));
        rule.end = match.captured(3).rightJustified(5, QLatin1Char('0'));
        QString who = match.captured(4);
        const QRegularExpressionMatch kind = kKind.match(who);
        const bool asPerson = kind.hasMatch() && kind.captured(1).toLower() == u"person";
        const bool asRotation = kind.hasMatch() && !asPerson;
        if (kind.hasMatch()) who = kind.captured(2);
        // Without a kind word both lists are searched, so a bare name can set both fields; with
        // one, only its own list is. Given a person 4 and a rotation 4, "#4" is refused as
        // ambiguous while "person #4" sets just the person.
        if (!asRotation) rule.person = Lookup(people, who);
        if (!asPerson) rule.rotation = Lookup(rotations, who);
        if (rule.person && rule.rotation)
            return BadRule(line, QStringLiteral("names both a person and a rotation %1; write "
                                                "person %1 or rotation %1")
                                     .arg(who));
        if (!rule.person && !rule.rotation)
            return BadRule(line,
                           QStringLiteral("names %1, which is no %2")
                               .arg(who, asPerson     ? QStringLiteral("person")
                                         : asRotation ? QStringLiteral("rotation")
                                                      : QStringLiteral("person or rotation")));
        rules->push_back(rule);
    }
    return {};
}

QString RuleLinesText(const std::vector<ScheduleRule>& rules,
                      const std::vector<PersonEntry>& people,
                      const std::vector<RotationEntry>& rotations) {
    QStringList lines;
    for (const ScheduleRule& rule : rules) {
        QString who;
        // A rotation is written with its kind word every time, so it needs no clash check; one
        // missing from the list becomes "rotation #7".
        if (rule.rotation) {
            const RotationEntry* rotation = ById(rotations, *rule.rotation);
            who = QStringLiteral("rotation ") +
                  (rotation ? rotation->name : QStringLiteral("#%1").arg(*rule.rotation));
        } else if (rule.person) {
            who = PersonTokenOf(people, *rule.person);
            // A name that is also a rotation's says which it is.
            if (Lookup(rotations, who)) who = QStringLiteral("person ") + who;
        }
        // All four values go in with one call, so a "%1" inside a name is left as it is.
        lines << QStringLiteral("%1 %2-%3 %4")
                     .arg(WeekdaysText(rule.days), rule.start, rule.end, who);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace kestrins
