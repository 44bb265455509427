/*
 * Reads and changes the paging roster in the store: groups and their levels, people with their
 * contact points and rules, clients, integrations and heartbeats. Input is checked first by
 * functions that look at the values alone. Changes that depend on other rows then look those up
 * and write inside InTransaction, and a refusal comes back as a SaveOutcome with field, value and
 * reason. A level row points to a person by per_id and also carries a copy of that person's first
 * number and name, so code that changes a name or contact points must call SyncLevels afterwards.
 * A group's code is likewise repeated in the tables that refer to it, and SaveGroup and
 * DeleteGroup keep those in step.
 */
#include "roster.h"

#include <algorithm>
#include <limits>

#include <QCryptographicHash>
#include <QDateTime>

#include "client_address.h"
#include "clock.h"
#include "datastore.h"
#include "roster_sql.h"
#include "secret.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

using namespace roster_sql;

namespace {

// A group as the current row holds it. A response time of 0 or less, which the alert server
// takes for the global one, reads as none.
GroupEntry GroupFromRecord(const Records& records) {
    GroupEntry group;
    group.code = records.Text(QStringLiteral("grp_code"));
    group.desc = records.Text(QStringLiteral("grp_desc"));
    const QVariant minutes = records.Field(QStringLiteral("grp_rsp_time"));
    // NULL and values below 1 leave the optional empty, so a group has one form of "no time of its
    // own". Options turns that form back into 0 for its callers.
    if (!minutes.isNull() && minutes.toLongLong() > 0) group.responseTime = StoredCount(minutes);
    group.repeat = StoredCount(records.Field(QStringLiteral("grp_repeat")));
    group.confirm = records.Field(QStringLiteral("grp_confirm")).toInt() != 0;
    group.notifyResolve = records.Field(QStringLiteral("grp_notify_resolve")).toInt() != 0;
    return group;
}

// The group's values in the order the insert and the update name their columns; no response
// time is stored as NULL.
SqlParams GroupParams(const GroupEntry& group) {
    // The order is a contract with two statements: AddGroup binds these six values to its column
    // list, and SaveGroup appends the old code as a seventh for its where clause. A new column has
    // to be added here and in both statements at the same position.
    return {TextValue(group.code),
            TextValue(group.desc),
            group.responseTime ? QVariant(*group.responseTime) : NoInt(),
            group.repeat,
            int(group.confirm),
            int(group.notifyResolve)};
}

// The four numbers of a dotted IPv4 address (0.0.0.0 included, as the old list may hold it),
// as the old list's columns take them; nothing for any other text.
std::optional<SqlParams> DottedParts(const QString& text) {
    // Empty parts are kept by this split, so 10..0.1 gives four parts of which one is empty and is
    // refused below, while 10.0.0.1.5 gives five and fails the count.
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    SqlParams params;
    for (const QString& part : parts) {
        // The limit of three characters comes before the conversion, so toInt works on 999 at most
        // and cannot overflow.
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        // The explicit range admits ASCII digits alone; QChar::isDigit would also take the digits
        // of other scripts. Signs and blanks inside a part fail here too.
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        if (part.toInt() > 255) return std::nullopt;
        // The part goes in as a number, so a leading zero disappears: 010 becomes 10 and matches a
        // row that holds 10.
        params << part.toInt();
    }
    return params;
}

// The most alerts a minute of a client entry or an integration: 0 (no limit) or up to the
// limit.
SaveOutcome CheckRate(int maxAlertsPerMinute) {
    if (maxAlertsPerMinute < 0 || maxAlertsPerMinute > kMaxAlertsPerMinuteLimit)
        return Invalid(
            "alerts per minute", QString::number(maxAlertsPerMinute),
            QStringLiteral("is not from 0 (no limit) to %1").arg(kMaxAlertsPerMinuteLimit));
    // A default-built outcome is the success value throughout this code; callers test it with Ok()
    // and return anything else unchanged.
    return {};
}

}  // namespace

SaveOutcome SaveOutcome::Refused(SaveStatus status, const QString& field, const QString& value,
                                 const QString& why) {
    SaveOutcome outcome;
    outcome.status = status;
    outcome.field = field;
    outcome.value = value;
    outcome.error = why;
    return outcome;
}

// Gives an empty text for a person who has only call or email contact points. SyncLevels copies
// this value into the person's levels, so it decides what number a level row shows.
QString PersonEntry::FirstNumber() const {
    return FirstContact(QLatin1String(kSmsContact));
}

// First means first in the vector, which FindPerson and People fill in the order of cnt_pos.
// Reordering the contact points therefore changes the answer.
QString PersonEntry::FirstContact(const QString& kind) const {
    for (const ContactPoint& contact : contacts)
        if (contact.kind == kind) return contact.value;
    return {};
}

// ---- Notification rules --------------------------------------------------------------------

namespace {

// The refusal texts of CheckRule and CheckContact spell these kinds out by hand, and CheckContact
// treats each kind but email as a phone number. Both need a look when a kind is added here.
const char* const kContactKinds[] = {kSmsContact, kCallContact, kEmailContact};

// The comparison is exact and lower case. ReadRules lowers the kind before it asks; other callers
// must pass it in that form already.
bool IsContactKind(const QString& kind) {
    return std::any_of(std::begin(kContactKinds), std::end(kContactKinds),
                       [&kind](const char* k) { return kind == QLatin1String(k); });
}

// This is the form ReadRules parses, such as call 2, and also the form kept in per_rules. A change
// here must leave stored rules readable, or StoredRules falls back to the default for them.
QString RuleText(const NotificationRule& rule) {
    return rule.kind + QLatin1Char(' ') + QString::number(rule.minutes);
}

// The refusal of one rule, or Saved.
SaveOutcome CheckRule(const NotificationRule& rule) {
    if (!IsContactKind(rule.kind))
        return Invalid("rule", RuleText(rule),
                       QStringLiteral("\"%1\" is not one of: sms, call, email").arg(rule.kind));
    // ReadRules passes -1 for minutes it could not read as a number, and relies on this range
    // check to refuse them.
    if (rule.minutes < 0 || rule.minutes > kMaxRuleMinutes)
        return Invalid(
            "rule", RuleText(rule),
            QStringLiteral("the minutes are not a whole number from 0 to %1").arg(kMaxRuleMinutes));
    return {};
}

// The refusal of a list of rules as a whole or of one of them, or Saved.
SaveOutcome CheckRules(const std::vector<NotificationRule>& rules) {
    // An empty list is an error rather than a way to switch notification off: a person keeps at
    // least one rule.
    if (rules.empty())
        return Invalid("rules", QString(),
                       QStringLiteral("cannot be empty; give at least one, as sms 0"));
    // The count is tested before the loop, which also bounds the pairwise comparison below.
    if (rules.size() > size_t(kMaxNotificationRules))
        return Invalid("rules", QString::number(rules.size()),
                       QStringLiteral("are more than %1").arg(kMaxNotificationRules));
    for (size_t i = 0; i < rules.size(); ++i) {
        if (SaveOutcome check = CheckRule(rules[i]); !check.Ok()) return check;
        // Each rule is looked for among the ones before it, so the later copy is the one reported.
        // For sms 0, call 2, sms 0 the search at i = 2 covers the first two, finds the match at
        // index 0 and refuses; at i = 0 the range is empty and nothing is found.
        if (std::find(rules.begin(), rules.begin() + qsizetype(i), rules[i]) !=
            rules.begin() + qsizetype(i))
            return Invalid("rule", RuleText(rules[i]), QStringLiteral("is given twice"));
    }
    return {};
}

}  // namespace

// The same list stands for a NULL per_rules. AddPerson relies on that when it leaves the column
// unset for people whose first rules equal this one.
std::vector<NotificationRule> DefaultNotificationRules() {
    return {{QLatin1String(kSmsContact), 0}};
}

// The rules for a new person have to name a kind the person has. With any sms contact point that
// is sms 0; with an email address alone it is email 0; with email before call it is email 0 as
// well, because the first contact point decides. An empty list gives the default.
std::vector<NotificationRule> InitialNotificationRules(const std::vector<ContactPoint>& contacts) {
    const bool sms = std::any_of(contacts.begin(), contacts.end(), [](const ContactPoint& c) {
        return c.kind == QLatin1String(kSmsContact);
    });
    if (sms || contacts.empty()) return DefaultNotificationRules();
    return {{contacts.front().kind, 0}};
}

// Builds the text that per_rules stores, as in "sms 0, call 2". ParseNotificationRules must be
// able to read it back, since StoredRules does so each time a person is loaded.
QString NotificationRulesText(const std::vector<NotificationRule>& rules) {
    QStringList items;
    for (const NotificationRule& rule : rules) items << RuleText(rule);
    return items.join(QStringLiteral(", "));
}

namespace {

// The rules read up to the first refused item.
ParsedRules ReadRules(const QString& text) {
    ParsedRules parsed;
    // Blank text is handled apart because the split below would give one empty item and blame a
    // comma that is not there. Passing an empty list to CheckRules yields the refusal for a
    // missing rule instead.
    if (text.trimmed().isEmpty()) {
        parsed.refusal = CheckRules({});
        return parsed;
    }
    // Empty items are kept on purpose of the check below: "sms 0,,call 2" and a trailing comma
    // both produce an item without words and are refused rather than skipped.
    for (const QString& item : text.split(QLatin1Char(','))) {
        // simplified() turns tabs and runs of blanks into single blanks, so the split on one blank
        // afterwards sees just the words. The tidied text is also what the refusals quote.
        const QString written = item.simplified();
        const QStringList words = written.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty()) {
            parsed.refusal = Invalid("rules", text.trimmed(),
                                     QStringLiteral("has an empty rule between two commas"));
            return parsed;
        }
        if (words.size() != 2) {
            parsed.refusal =
                Invalid("rule", written,
                        QStringLiteral("is not a kind and minutes after the level was notified, "
                                       "as call 2"));
            return parsed;
        }
        const QString& minutes = words[1];
        // At most four digits are converted, which keeps toInt far from overflow. A longer number,
        // a sign or a letter makes this false, and the minutes become -1.
        const bool digits =
            minutes.size() <= 4 && std::all_of(minutes.begin(), minutes.end(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            });
        // The kind is lowered here, so SMS 0 is read as sms 0 and is later stored in that form.
        const NotificationRule rule{words[0].toLower(), digits ? minutes.toInt() : -1};
        if (SaveOutcome check = CheckRule(rule); !check.Ok()) {
            // CheckRule quotes the rule as RuleText writes it, which for unreadable minutes would
            // show -1. The user's own wording replaces it: "call soon" is reported as "call soon",
            // not "call -1".
            check.value = written;
            parsed.refusal = check;
            return parsed;
        }
        parsed.rules.push_back(rule);
    }
    // The single rules have passed by now; this pass adds what concerns the list as a whole,
    // namely its length and repeated rules.
    parsed.refusal = CheckRules(parsed.rules);
    return parsed;
}

}  // namespace

// All or nothing: a refusal in the third rule also drops the two that were read before it, so a
// caller cannot act on half a list.
ParsedRules ParseNotificationRules(const QString& text) {
    ParsedRules parsed = ReadRules(text);
    if (!parsed.Ok()) parsed.rules.clear();
    return parsed;
}

// Reads a number from the front of a text and ignores what follows: "  -12abc" gives -12, "+7"
// gives 7, and a text without leading digits gives 0. A result of 0 therefore does not tell a
// written zero from no number at all.
int LeadingNumber(const QString& text) {
    qsizetype at = 0;
    while (at < text.size() && text.at(at) == QLatin1Char(' ')) ++at;
    bool negative = false;
    if (at < text.size() && (text.at(at) == QLatin1Char('-') || text.at(at) == QLatin1Char('+'))) {
        negative = text.at(at) == QLatin1Char('-');
        ++at;
    }
    // The sum is kept in 64 bits and stops growing once it passes a million, so the cast to int at
    // the end holds. For 12345678 the loop ends at 1234567; the result is then too large rather
    // than exact, which is enough for a later range check to refuse it.
    qint64 value = 0;
    for (; at < text.size() && text.at(at).isDigit(); ++at) {
        value = value * 10 + text.at(at).digitValue();
        if (value > 1000000) break;  // far beyond any value the console accepts
    }
    return int(negative ? -value : value);
}

// ---- Checks --------------------------------------------------------------------------------

SaveOutcome Roster::CheckNumber(const QString& number) {
    if (!IsValidMobileNumber(number))
        return Invalid("number", number,
                       QStringLiteral("is not a phone number: ") + MobileNumberRule());
    return {};
}

// An empty name passes, since a person may have none. Whether another person has the name already
// depends on the store and is left to NameTaken.
SaveOutcome Roster::CheckPersonName(const QString& name) {
    if (name.size() > kMaxMemberName)
        return Invalid("name", name,
                       QStringLiteral("has more than %1 characters").arg(kMaxMemberName));
    // FindPerson reads a text such as #12 as the id 12, so a person with a name of that form could
    // not be found by it.
    if (name.startsWith(QLatin1Char('#')))
        return Invalid("name", name, QStringLiteral("may not start with # (that names an id)"));
    if (IsValidMobileNumber(name))
        return Invalid("name", name, QStringLiteral("is a phone number, not a name"));
    return {};
}

// Email has its own check and must branch off first. After the test of the kind just sms and call
// are left, and both take a phone number.
SaveOutcome Roster::CheckContact(const ContactPoint& contact) {
    if (contact.kind == QLatin1String(kEmailContact)) return CheckEmailAddress(contact.value);
    if (!IsContactKind(contact.kind))
        return Invalid("contact kind", contact.kind,
                       QStringLiteral("is not one of: sms, call, email"));
    return CheckNumber(contact.value);
}

SaveOutcome Roster::CheckEmailAddress(const QString& address) {
    // The check works on the trimmed text because AddPerson and AddContact store the trimmed
    // value; blanks around the address are no error.
    const QString text = TrimSpaces(address);
    if (text.size() > kMaxEmailAddress)
        return Invalid("e-mail address", text,
                       QStringLiteral("has more than %1 characters").arg(kMaxEmailAddress));
    // The format category covers characters that do not show, such as a zero-width space. Two
    // addresses that look alike could otherwise be stored as different contact points.
    if (std::any_of(text.begin(), text.end(), [](QChar c) {
            return c.isSpace() || c.category() == QChar::Other_Control ||
                   c.category() == QChar::Other_Format;
        }))
        return Invalid("e-mail address", text,
                       QStringLiteral("has a blank or a control character"));
    // The split is at the first @, so a second one ends up in the domain and is refused there.
    // Without any @ the index is -1; left and mid then both give the whole text, which does no
    // harm because at <= 0 refuses it.
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    const QString local = text.left(at);
    const QString domain = text.mid(at + 1);
    const QStringList labels = domain.split(QLatin1Char('.'));
    if (at <= 0 || domain.contains(QLatin1Char('@')) || labels.size() < 2 ||
        std::any_of(labels.begin(), labels.end(), [](const QString& l) { return l.isEmpty(); }))
        return Invalid("e-mail address", text,
                       QStringLiteral("is not of the form name@example.org"));
    return {};
}

// Looks at the values alone. A name that is taken already is found by AddGroup and SaveGroup.
SaveOutcome Roster::CheckGroup(const GroupEntry& group) {
    // Trimming serves this test alone: a code with blanks around it passes, and the length below
    // counts those blanks.
    if (TrimSpaces(group.code).isEmpty())
        return Invalid("group", group.code, QStringLiteral("cannot be blank"));
    if (group.code.size() > kMaxGroupCode)
        return Invalid("group", group.code,
                       QStringLiteral("has more than %1 characters").arg(kMaxGroupCode));
    if (group.desc.size() > kMaxGroupDesc)
        return Invalid("description", group.desc,
                       QStringLiteral("has more than %1 characters").arg(kMaxGroupDesc));
    // No response time of its own is an empty optional, not 0; a group that holds an explicit 0 is
    // refused.
    if (group.responseTime &&
        (*group.responseTime < 1 || *group.responseTime > kMaxGroupResponseTime))
        return Invalid("response time", QString::number(*group.responseTime),
                       QStringLiteral("is not from 1 to %1 minutes").arg(kMaxGroupResponseTime));
    // Unlike the response time, 0 is a valid repeat.
    if (group.repeat < 0 || group.repeat > kMaxGroupRepeat)
        return Invalid("repeat", QString::number(group.repeat),
                       QStringLiteral("is not from 0 to %1").arg(kMaxGroupRepeat));
    return {};
}

// Levels count from 1, which the renumbering in DeleteMembers relies on when it starts at 1.
SaveOutcome Roster::CheckLevel(int level) {
    if (level < 1 || level > kMaxLevel)
        return Invalid("level", QString::number(level),
                       QStringLiteral("is not from 1 to %1").arg(kMaxLevel));
    return {};
}

// ---- Groups --------------------------------------------------------------------------------

QList<GroupEntry> Roster::Groups() {
    // The query asks for no order, so the groups come as the store yields them; a caller that
    // needs an order has to sort.
    QList<GroupEntry> groups;
    auto records = m_db.OpenRecords(QStringLiteral("select * from tbalertgrp"), {});
    for (; !records->Eof(); records->MoveNext()) groups.append(GroupFromRecord(*records));
    records->Close();
    return groups;
}

// The entry carries the code as it is stored, which may differ in case from the one asked for.
std::optional<GroupEntry> Roster::FindGroup(const QString& code) {
    auto records = m_db.OpenRecords(QStringLiteral("select * from tbalertgrp where grp_code=?"),
                                    {TextValue(code)});
    std::optional<GroupEntry> group;
    if (!records->Eof()) group = GroupFromRecord(*records);
    records->Close();
    return group;
}

bool Roster::GroupExists(const QString& code) {
    return Exists(m_db, QStringLiteral("select 1 from tbalertgrp where grp_code=?"),
                  {TextValue(code)});
}

// Expects an entry that CheckGroup has accepted: the one thing looked up here is whether the name
// is free.
SaveOutcome Roster::AddGroup(const GroupEntry& group) {
    if (GroupExists(group.code))
        return Duplicate("group", group.code, QStringLiteral("exists already"));
    m_db.ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc, grp_rsp_time, "
                       "grp_repeat, grp_confirm, grp_notify_resolve) values (?,?,?,?,?,?)"),
        GroupParams(group));
    return {};
}

// The group is changed under the code it was loaded with, and each table that repeats the code
// follows. A new table that refers to a group by its code needs an update here and a delete or a
// refusal in DeleteGroup. The values are expected to have passed CheckGroup.
SaveOutcome Roster::SaveGroup(const QString& loadedCode, const GroupEntry& group) {
    // The look-up runs only for a changed name; the store compares names without regard to
    // case, so a change of case alone finds the group itself.
    if (group.code != loadedCode && GroupExists(group.code))
        return Duplicate("group", group.code, QStringLiteral("exists already"));
    // The levels must never be left under the old name: both updates or neither.
    return InTransaction(m_db, [&]() -> SaveOutcome {
        m_db.ExecuteSql(
            QStringLiteral("update tbalertgrp set grp_code=?,grp_desc=?,grp_rsp_time=?,"
                           "grp_repeat=?,grp_confirm=?,grp_notify_resolve=? where grp_code=?"),
            GroupParams(group) << TextValue(loadedCode));
        // The count belongs to the statement run last, so it must be read before the updates that
        // follow. No row means the group was renamed or deleted since it was loaded, and nothing
        // else is touched then.
        if (m_db.RowsAffected() == 0)
            return NotFound("group", loadedCode, QStringLiteral("does not exist"));
        m_db.ExecuteSql(QStringLiteral("update tbalertusr set grp_code=? where grp_code=?"),
                        {TextValue(group.code), TextValue(loadedCode)});
        // The integrations and heartbeats of the group follow its new name.
        m_db.ExecuteSql(QStringLiteral("update tbintegration set int_group=? where int_group=?"),
                        {TextValue(group.code), TextValue(loadedCode)});
        m_db.ExecuteSql(QStringLiteral("update tbheartbeat set hb_group=? where hb_group=?"),
                        {TextValue(group.code), TextValue(loadedCode)});
        // So do the targets of its levels and its maintenance windows.
        m_db.ExecuteSql(QStringLiteral("update tblvltarget set grp_code=? where grp_code=?"),
                        {TextValue(group.code), TextValue(loadedCode)});
        m_db.ExecuteSql(QStringLiteral("update tbmaint set grp_code=? where grp_code=?"),
                        {TextValue(group.code), TextValue(loadedCode)});
        return {};
    });
}

// Refuses while an integration or a heartbeat still names the group, and otherwise deletes the
// dependent rows before the group itself. The names are compared here without regard to case, as
// the store does. A code no group has deletes nothing and is no refusal.
SaveOutcome Roster::DeleteGroup(const QString& code) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        // An integration or a heartbeat of the group would page nobody and could not be
        // imported again: it goes first, by the operator's hand.
        for (const IntegrationEntry& integration : Integrations())
            if (integration.group.compare(code, Qt::CaseInsensitive) == 0)
                return Invalid("group", code,
                               QStringLiteral("is paged by the integration %1: remove it first")
                                   .arg(integration.name));
        for (const HeartbeatEntry& heartbeat : Heartbeats())
            if (heartbeat.group.compare(code, Qt::CaseInsensitive) == 0)
                return Invalid("group", code,
                               QStringLiteral("is paged by the heartbeat %1: remove it first")
                                   .arg(heartbeat.name));
        // Levels, level targets and maintenance windows go with the group. Left behind, they would
        // attach themselves to a later group of the same code.
        m_db.ExecuteSql(QStringLiteral("delete from tbalertusr where grp_code=?"),
                        {TextValue(code)});
        m_db.ExecuteSql(QStringLiteral("delete from tblvltarget where grp_code=?"),
                        {TextValue(code)});
        m_db.ExecuteSql(QStringLiteral("delete from tbmaint where grp_code=?"), {TextValue(code)});
        m_db.ExecuteSql(QStringLiteral("delete from tbalertgrp where grp_code=?"),
                        {TextValue(code)});
        return {};
    });
}

// An unknown group gets the default options rather than an error. A group without a response time
// of its own gets 0 minutes, which stands for the global one.
GroupOptions Roster::Options(const QString& group) {
    const std::optional<GroupEntry> entry = FindGroup(group);
    GroupOptions options;
    if (!entry) return options;
    options.responseMinutes = entry->responseTime.value_or(0);
    options.repeat = entry->repeat;
    options.confirm = entry->confirm;
    options.notifyResolve = entry->notifyResolve;
    return options;
}

// Holds just the groups with a time of their own; a group missing from the map uses the global
// one. The comparison in the query leaves out NULL as well as 0 and less.
std::map<QString, int> Roster::GroupResponseTimes() {
    std::map<QString, int> times;
    auto records = m_db.OpenRecords(QStringLiteral("select grp_code, grp_rsp_time from tbalertgrp "
                                                   "where grp_rsp_time > 0"),
                                    {});
    // The keys are lower case, because std::map compares exactly while the store does not regard
    // case. A look-up must lower the group's code first.
    for (; !records->Eof(); records->MoveNext())
        times[records->Text(QStringLiteral("grp_code")).toLower()] =
            StoredCount(records->Field(QStringLiteral("grp_rsp_time")));
    records->Close();
    return times;
}

// ---- Levels --------------------------------------------------------------------------------

QList<MemberEntry> Roster::Members(const QString& group) {
    QList<MemberEntry> members;
    // The renumbering after a delete relies on ascending levels.
    auto records = m_db.OpenRecords(QStringLiteral("select %1 from tbalertusr u where u.grp_code=? "
                                                   "order by u.usr_lvl")
                                        .arg(kMemberColumns),
                                    {TextValue(group)});
    // The column names number, name, per_id and usr_lvl read below have to be supplied by
    // kMemberColumns.
    for (; !records->Eof(); records->MoveNext()) {
        MemberEntry member;
        member.level = StoredCount(records->Field(QStringLiteral("usr_lvl")));
        member.mobile = records->Text(QStringLiteral("number"));
        member.name = records->Text(QStringLiteral("name"));
        const QVariant person = records->Field(QStringLiteral("per_id"));
        // A level written by SetLevelNumber has a number but no person. Its personId stays unset,
        // which keeps it apart from a level that points to somebody.
        if (!person.isNull()) member.personId = person.toLongLong();
        members.append(member);
    }
    records->Close();
    return members;
}

// An empty text means that the level has no row or that its row yields no number; the caller
// cannot tell the two apart.
QString Roster::LevelNumber(const QString& group, qint64 level) {
    auto records = m_db.OpenRecords(QStringLiteral("select %1 as number from tbalertusr u "
                                                   "where u.grp_code=? and u.usr_lvl=? limit 1")
                                        .arg(kLevelNumber),
                                    {group, level});
    QString number;
    if (!records->Eof()) number = records->Text(QStringLiteral("number"));
    records->Close();
    return number;
}

// Joins two sources: the number in the level row itself, which covers levels without a person, and
// all sms contact points of the person at the level. The union keeps repeats, so a person with the
// numbers A and B at level 2 gives three entries: A from the level row, then A and B from the
// contact points, in no fixed order within the level.
std::vector<LevelContact> Roster::LevelNumbers(const QString& group) {
    auto records = m_db.OpenRecords(
        QStringLiteral("select usr_lvl as l, usr_mobile as n from tbalertusr where grp_code=? "
                       "union all select u.usr_lvl as l, c.cnt_value as n from tbcontact c "
                       "join tbalertusr u on u.per_id=c.per_id "
                       "where u.grp_code=? and c.cnt_kind='sms' order by l"),
        {group, group});
    std::vector<LevelContact> numbers;
    for (; !records->Eof(); records->MoveNext()) {
        const QString number = records->Text(QStringLiteral("n"));
        // The level row of a person without any sms contact point has no number, and such a row is
        // left out here.
        if (!number.isEmpty())
            numbers.push_back({StoredCount(records->Field(QStringLiteral("l"))), number});
    }
    records->Close();
    return numbers;
}

// Drops the repeats LevelNumbers gives and keeps the first occurrence, so the numbers stand in the
// order of the lowest level each one is reached at. The comparison is of the exact text.
QStringList Roster::GroupNumbers(const QString& group) {
    QStringList numbers;
    for (const LevelContact& n : LevelNumbers(group))
        if (!numbers.contains(n.number)) numbers << n.number;
    return numbers;
}

// Finds the person who has the number as an sms contact point, or makes one with it. With rename
// set, a different name is written to the person found, and an empty name clears it; without it
// the stored name stands. The caller has a transaction open, and RenamePerson and AddPerson enter
// InTransaction again within it, so that helper must go on accepting nested calls.
SaveOutcome Roster::PersonForNumber(const QString& number, const QString& name, bool rename,
                                    qint64* id) {
    // The number decides before the name does: a known number leads to its person even when the
    // name given is new.
    if (const std::optional<PersonEntry> found = FindPersonByNumber(number)) {
        *id = found->id;
        if (rename && name != found->name) return RenamePerson(found->id, name);
        return {};
    }
    // A name another person has already is refused, as it would be for a person made by name.
    if (!name.isEmpty() && NameTaken(name, 0))
        return Duplicate("name", name, QStringLiteral("is another person's name"));
    return AddPerson(name, {{QLatin1String(kSmsContact), number}}, id);
}

SaveOutcome Roster::AddMember(const QString& group, const MemberEntry& member, int* level) {
    const QString number = TrimSpaces(member.mobile);
    return InTransaction(m_db, [&]() -> SaveOutcome {
        qint64 person = 0;
        // The rename flag follows the name: adding a member by number alone must not wipe out the
        // name the person has already.
        SaveOutcome found = PersonForNumber(number, member.name, !member.name.isEmpty(), &person);
        if (!found.Ok()) return found;
        auto records = m_db.OpenRecords(
            QStringLiteral("select max(usr_lvl)+1 as next_lvl from tbalertusr where grp_code=?"),
            {TextValue(group)});
        // max() over no rows yields one row holding NULL, which stands for an empty group and
        // gives level 1. For the levels 1, 2 and 5 the result is 6: the new member goes after the
        // last level, and a gap is not filled.
        const QVariant next =
            records->Eof() ? QVariant() : records->Field(QStringLiteral("next_lvl"));
        records->Close();
        const int newLevel = next.isNull() || !next.isValid() ? 1 : next.toInt();
        m_db.ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, usr_mobile, per_id) "
                           "values (?,?,?,?)"),
            {TextValue(group), newLevel, TextValue(number), person});
        // The insert leaves usr_name out and stores the number that was typed. SyncLevels then
        // fills in the name and replaces the number by the person's first one, which differs when
        // the typed number is the person's second.
        SyncLevels(person);
        if (level) *level = newLevel;
        return {};
    });
}

// Puts the person of the given number at an existing level. A new number moves the level to
// another person, or a new one; it does not change the number of the person who was there.
SaveOutcome Roster::SaveMember(const QString& group, int level, const MemberEntry& member) {
    const QString number = TrimSpaces(member.mobile);
    return InTransaction(m_db, [&]() -> SaveOutcome {
        qint64 person = 0;
        // Here the name counts even when it is empty, unlike in AddMember: clearing it in the
        // entry clears the person's name, and so the name at each other level of that person.
        SaveOutcome found = PersonForNumber(number, member.name, true, &person);
        if (!found.Ok()) return found;
        m_db.ExecuteSql(QStringLiteral("update tbalertusr set usr_mobile=?, per_id=? "
                                       "where grp_code=? and usr_lvl=?"),
                        {TextValue(number), person, TextValue(group), level});
        SyncLevels(person);
        return {};
    });
}

// Deletes the given levels and renumbers what is left from 1 without gaps. The caller names the
// levels that remain, each of them once; a level listed twice would be moved on a second time to
// the next number.
SaveOutcome Roster::DeleteMembers(const QString& group, const QList<int>& removed,
                                  const QList<int>& remaining) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        // The member row and the targets of a level go together. Targets left behind would count
        // as a target-only level and be kept by the step below.
        for (int level : removed)
            for (const char* table : {"tbalertusr", "tblvltarget"})
                m_db.ExecuteSql(QStringLiteral("delete from %1 where grp_code=? and usr_lvl=?")
                                    .arg(QLatin1String(table)),
                                {TextValue(group), level});
        // A level that only names targets has no member row the caller could list: it keeps
        // its place among the remaining ones.
        QList<int> order = remaining;
        for (int level : TargetOnlyLevels(m_db, group))
            if (!removed.contains(level) && !order.contains(level)) order << level;
        std::sort(order.begin(), order.end());
        // Ascending order and n never above the old level: no update meets a level still
        // taken.
        int n = 1;
        // With the levels 1, 2, 3 and 5 and level 2 removed, the order is 1, 3, 5: level 1 stays,
        // 3 becomes 2 and 5 becomes 3. Each number is free by the time a level moves to it.
        for (int level : order) MoveLevel(m_db, group, level, n++);
        return {};
    });
}

// Puts a person who exists already at a level, whether or not the level has a row. Group and
// person are looked up inside the transaction, so that the level cannot be tied to one that is
// missing.
SaveOutcome Roster::SetLevel(const QString& group, int level, qint64 personId) {
    if (SaveOutcome check = CheckLevel(level); !check.Ok()) return check;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!GroupExists(group)) return NotFound("group", group, QStringLiteral("does not exist"));
        const std::optional<PersonEntry> person = FindPerson(personId);
        if (!person) return NotFound("person", IdText(personId), QStringLiteral("does not exist"));
        m_db.ExecuteSql(
            QStringLiteral("update tbalertusr set per_id=? where grp_code=? and usr_lvl=?"),
            {personId, group, level});
        // The count of the update says whether the level had a row; with none, one is inserted. It
        // has to be read before any other statement runs.
        if (m_db.RowsAffected() == 0)
            m_db.ExecuteSql(QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, per_id) "
                                           "values (?,?,?)"),
                            {group, level, personId});
        // Neither statement above touches the number and the name in the row. Without this call a
        // reused row would show those of the person before, and a new row would lack them.
        SyncLevels(personId);
        return {};
    });
}

// Writes a level that stands for a bare number and name instead of a person. Number and name are
// stored as given; SyncLevels selects by per_id and so leaves such a row alone.
SaveOutcome Roster::SetLevelNumber(const QString& group, int level, const QString& number,
                                   const QString& name) {
    if (SaveOutcome check = CheckLevel(level); !check.Ok()) return check;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!GroupExists(group)) return NotFound("group", group, QStringLiteral("does not exist"));
        // The row is replaced and not updated, so that a per_id it held is gone. Otherwise the
        // next SyncLevels of that person would overwrite the number set here.
        m_db.ExecuteSql(QStringLiteral("delete from tbalertusr where grp_code=? and usr_lvl=?"),
                        {group, level});
        m_db.ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, usr_mobile, usr_name) "
                           "values (?,?,?,?)"),
            {group, level, TextValue(number), TextValue(name)});
        return {};
    });
}

// Empties the group of members and of level targets alike, but keeps the group. The steps inside
// refuse nothing, so the outcome is not passed on.
void Roster::ClearLevels(const QString& group) {
    InTransaction(m_db, [&]() -> SaveOutcome {
        m_db.ExecuteSql(QStringLiteral("delete from tbalertusr where grp_code=?"),
                        {TextValue(group)});
        m_db.ExecuteSql(QStringLiteral("delete from tblvltarget where grp_code=?"),
                        {TextValue(group)});
        return {};
    });
}

// Removes one level and moves those above it down by one. Unlike DeleteMembers it keeps gaps that
// were there before.
SaveOutcome Roster::RemoveLevel(const QString& group, int level) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!GroupExists(group)) return NotFound("group", group, QStringLiteral("does not exist"));
        m_db.ExecuteSql(QStringLiteral("delete from tbalertusr where grp_code=? and usr_lvl=?"),
                        {group, level});
        // The count is taken between the two deletes, because the second one replaces it. A level
        // may consist of a member, of targets or of both, and it counts as missing just when
        // neither table had a row.
        qint64 deleted = m_db.RowsAffected();
        m_db.ExecuteSql(QStringLiteral("delete from tblvltarget where grp_code=? and usr_lvl=?"),
                        {group, level});
        deleted += m_db.RowsAffected();
        if (deleted == 0)
            return NotFound("level", QString::number(level),
                            QStringLiteral("of %1 has nobody").arg(group));
        // The levels to move are collected in full before the first move, so that no query runs
        // over rows that are being renumbered.
        QList<int> above;
        for (const MemberEntry& member : Members(group))
            if (member.level > level) above << member.level;
        for (int old : TargetOnlyLevels(m_db, group))
            if (old > level) above << old;
        // Members and target-only levels come from two sources and must be merged into one
        // ascending order for the moves below.
        std::sort(above.begin(), above.end());
        // With the levels 1, 2, 4 and 5 and level 2 removed, 4 becomes 3 and then 5 becomes 4. In
        // the reverse order 5 would move to 4 while that level is still taken.
        for (int old : above) MoveLevel(m_db, group, old, old - 1);
        return {};
    });
}

// Rewrites the number and name in each level row of the person, in all groups at once. It has to
// run after the change to the person or the contact points, since it reads them afresh. A person
// without an sms contact point gets an empty number here, and an unknown id changes nothing.
void Roster::SyncLevels(qint64 id) {
    const std::optional<PersonEntry> person = FindPerson(id);
    if (!person) return;
    m_db.ExecuteSql(QStringLiteral("update tbalertusr set usr_mobile=?, usr_name=? where per_id=?"),
                    {TextValue(person->FirstNumber()), TextValue(person->name), id});
}

// ---- People --------------------------------------------------------------------------------

namespace {

// The rules a person's per_rules holds: none (a person of an earlier version) is `sms 0`, and
// so is a text that no longer reads as rules, so that the person is still paged as before.
std::vector<NotificationRule> StoredRules(const QVariant& stored) {
    if (stored.isNull()) return DefaultNotificationRules();
    // The stored text passes through the same parser and checks as typed rules, so a lowered limit
    // also affects rules that were saved under the old one.
    ParsedRules parsed = ParseNotificationRules(stored.toString());
    return parsed.Ok() ? std::move(parsed.rules) : DefaultNotificationRules();
}

}  // namespace

// Loads all people with two queries instead of one more per person, and joins the contact points
// in memory. This works because both results are sorted by per_id.
std::vector<PersonEntry> Roster::People() {
    std::vector<PersonEntry> people;
    auto records = m_db.OpenRecords(
        QStringLiteral("select per_id, per_name, per_rules from tbperson order by per_id"), {});
    for (; !records->Eof(); records->MoveNext())
        people.push_back({records->Field(QStringLiteral("per_id")).toLongLong(),
                          records->Text(QStringLiteral("per_name")),
                          {},
                          StoredRules(records->Field(QStringLiteral("per_rules")))});
    records->Close();
    auto contacts =
        m_db.OpenRecords(QStringLiteral("select per_id, cnt_kind, cnt_value from tbcontact "
                                        "order by per_id, cnt_pos"),
                         {});
    // The index moves forward alone, across the whole loop. With the people 1 and 3 and contact
    // points of 1, 2 and 3, the row of 2 advances it to person 3, matches nobody and is skipped;
    // the row of 3 then matches. An unsorted result would silently lose contact points.
    size_t at = 0;
    for (; !contacts->Eof(); contacts->MoveNext()) {
        const qint64 id = contacts->Field(QStringLiteral("per_id")).toLongLong();
        while (at < people.size() && people[at].id < id) ++at;
        if (at < people.size() && people[at].id == id)
            people[at].contacts.push_back({contacts->Text(QStringLiteral("cnt_kind")),
                                           contacts->Text(QStringLiteral("cnt_value"))});
    }
    contacts->Close();
    return people;
}

std::optional<PersonEntry> Roster::FindPerson(qint64 id) {
    auto records = m_db.OpenRecords(
        QStringLiteral("select per_name, per_rules from tbperson where per_id=?"), {id});
    std::optional<PersonEntry> person;
    if (!records->Eof())
        person = PersonEntry{id,
                             records->Text(QStringLiteral("per_name")),
                             {},
                             StoredRules(records->Field(QStringLiteral("per_rules")))};
    // The first record set is closed before the second query is opened, and an unknown id ends
    // here without that query.
    records->Close();
    if (!person) return person;
    auto contacts = m_db.OpenRecords(QStringLiteral("select cnt_kind, cnt_value from tbcontact "
                                                    "where per_id=? order by cnt_pos"),
                                     {id});
    // The order by cnt_pos matters beyond display: FirstContact takes the first of its kind in
    // this order.
    for (; !contacts->Eof(); contacts->MoveNext())
        person->contacts.push_back({contacts->Text(QStringLiteral("cnt_kind")),
                                    contacts->Text(QStringLiteral("cnt_value"))});
    contacts->Close();
    return person;
}

// Takes the two ways a person is named: #12 for the id 12, anything else as the name.
std::optional<PersonEntry> Roster::FindPerson(const QString& nameOrId) {
    if (nameOrId.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        // The whole rest must be a number, so #12x finds nobody. It is not tried as a name
        // afterwards, since CheckPersonName lets no name start with #.
        const qint64 id = nameOrId.mid(1).toLongLong(&ok);
        if (!ok) return std::nullopt;
        return FindPerson(id);
    }
    // People without a name may exist, so an empty text must not pick one of them.
    if (nameOrId.isEmpty()) return std::nullopt;
    auto records = m_db.OpenRecords(QStringLiteral("select per_id from tbperson where per_name=?"),
                                    {nameOrId});
    std::optional<qint64> id;
    if (!records->Eof()) id = records->Field(QStringLiteral("per_id")).toLongLong();
    records->Close();
    if (!id) return std::nullopt;
    return FindPerson(*id);
}

// Looks at sms contact points alone; a number that is stored just for calls does not lead to its
// person. When several people share a number, the one with the lowest id is taken, so the answer
// stays the same from call to call.
std::optional<PersonEntry> Roster::FindPersonByNumber(const QString& number) {
    auto records =
        m_db.OpenRecords(QStringLiteral("select per_id from tbcontact where cnt_kind='sms' and "
                                        "cnt_value=? order by per_id limit 1"),
                         {TrimSpaces(number)});
    std::optional<qint64> id;
    if (!records->Eof()) id = records->Field(QStringLiteral("per_id")).toLongLong();
    records->Close();
    if (!id) return std::nullopt;
    return FindPerson(*id);
}

// The id in except is left out of the search, so that a person can keep or respell the name they
// have. A person not yet stored passes 0.
bool Roster::NameTaken(const QString& name, qint64 except) {
    return Exists(m_db, QStringLiteral("select 1 from tbperson where per_name=? and per_id<>?"),
                  {name, except});
}

qint64 Roster::NextPersonId() {
    return NextId(m_db, QStringLiteral("tbperson"), QStringLiteral("per_id"));
}

// Makes a person together with the contact points and the first rules. A wantedId above 0 asks for
// that very id and is refused when taken; 0 or less lets NextPersonId choose. The id is handed
// back through the pointer, which may be null.
SaveOutcome Roster::AddPerson(const QString& name, const std::vector<ContactPoint>& contacts,
                              qint64* id, qint64 wantedId) {
    if (SaveOutcome check = CheckPersonName(name); !check.Ok()) return check;
    if (contacts.empty())
        return Invalid("contact", QString(), QStringLiteral("a person needs at least one"));
    for (const ContactPoint& contact : contacts)
        if (SaveOutcome check = CheckContact(contact); !check.Ok()) return check;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!name.isEmpty() && NameTaken(name, 0))
            return Duplicate("name", name, QStringLiteral("is another person's name"));
        if (wantedId > 0 && FindPerson(wantedId))
            return Duplicate("person", IdText(wantedId), QStringLiteral("exists already"));
        const qint64 newId = wantedId > 0 ? wantedId : NextPersonId();
        m_db.ExecuteSql(QStringLiteral("insert into tbperson (per_id, per_name) values (?,?)"),
                        {newId, TextValue(name)});
        // The position goes up just when a row is inserted. For sms A, sms A with a blank after
        // it, and email B, the second is the same as the first once trimmed and is skipped; the
        // stored positions are 1 for A and 2 for B.
        int position = 0;
        for (const ContactPoint& contact : contacts) {
            const QString value = TrimSpaces(contact.value);
            if (Exists(m_db,
                       QStringLiteral("select 1 from tbcontact where per_id=? and cnt_kind=? "
                                      "and cnt_value=?"),
                       {newId, contact.kind, value}))
                continue;
            m_db.ExecuteSql(QStringLiteral("insert into tbcontact (per_id, cnt_pos, cnt_kind, "
                                           "cnt_value) values (?,?,?,?)"),
                            {newId, ++position, contact.kind, value});
        }
        // The rules are written just when they differ from the default, as email 0 does for a
        // person with an email address alone. For others per_rules is left out, and StoredRules
        // gives the default for a NULL there.
        if (const std::vector<NotificationRule> rules = InitialNotificationRules(contacts);
            rules != DefaultNotificationRules())
            m_db.ExecuteSql(QStringLiteral("update tbperson set per_rules=? where per_id=?"),
                            {NotificationRulesText(rules), newId});
        if (id) *id = newId;
        return {};
    });
}

// An empty name is allowed and takes the name away. The person's own id is excepted from the
// look-up, so a change of case alone is no duplicate.
SaveOutcome Roster::RenamePerson(qint64 id, const QString& name) {
    if (SaveOutcome check = CheckPersonName(name); !check.Ok()) return check;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!FindPerson(id))
            return NotFound("person", IdText(id), QStringLiteral("does not exist"));
        if (!name.isEmpty() && NameTaken(name, id))
            return Duplicate("name", name, QStringLiteral("is another person's name"));
        m_db.ExecuteSql(QStringLiteral("update tbperson set per_name=? where per_id=?"),
                        {TextValue(name), id});
        // The level rows carry a copy of the name and would go on showing the old one without this
        // call.
        SyncLevels(id);
        return {};
    });
}

// Each entry has the form group/level, such as ops/2, sorted by group and then by level.
// RemovePerson quotes them in its refusal and takes an empty list as "at no level".
QStringList Roster::LevelsOf(qint64 id) {
    auto records =
        m_db.OpenRecords(QStringLiteral("select grp_code, usr_lvl from tbalertusr where per_id=? "
                                        "order by grp_code, usr_lvl"),
                         {id});
    QStringList levels;
    for (; !records->Eof(); records->MoveNext())
        levels << records->Text(QStringLiteral("grp_code")) + QLatin1Char('/') +
                      records->Text(QStringLiteral("usr_lvl"));
    records->Close();
    return levels;
}

// A person is removed only when nothing refers to them any more: neither a level nor one of the
// uses OnCallUsesOfPerson reports. The checks run in the same transaction as the deletes, and the
// contact points go before the person they belong to.
SaveOutcome Roster::RemovePerson(qint64 id) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (!FindPerson(id))
            return NotFound("person", IdText(id), QStringLiteral("does not exist"));
        const QStringList levels = LevelsOf(id);
        if (!levels.isEmpty())
            return Invalid("person", IdText(id),
                           QStringLiteral("is paged at %1; set those levels first")
                               .arg(levels.join(QStringLiteral(", "))));
        const QStringList uses = OnCallUsesOfPerson(m_db, id);
        if (!uses.isEmpty())
            return Invalid(
                "person", IdText(id),
                QStringLiteral("is %1; change those first").arg(uses.join(QStringLiteral(", "))));
        m_db.ExecuteSql(QStringLiteral("delete from tbcontact where per_id=?"), {id});
        m_db.ExecuteSql(QStringLiteral("delete from tbperson where per_id=?"), {id});
        return {};
    });
}

SaveOutcome Roster::AddContact(qint64 id, const ContactPoint& contact) {
    if (SaveOutcome check = CheckContact(contact); !check.Ok()) return check;
    // Both the comparison with the existing contact points and the insert use the trimmed value,
    // so the same number with a blank after it is seen as a duplicate.
    const QString value = TrimSpaces(contact.value);
    return InTransaction(m_db, [&]() -> SaveOutcome {
        const std::optional<PersonEntry> person = FindPerson(id);
        if (!person) return NotFound("person", IdText(id), QStringLiteral("does not exist"));
        for (const ContactPoint& existing : person->contacts)
            if (existing.kind == contact.kind && existing.value == value)
                return Duplicate("contact", value, QStringLiteral("is this person's already"));
        auto records = m_db.OpenRecords(
            QStringLiteral("select max(cnt_pos) as v from tbcontact where per_id=?"), {id});
        // For a person without rows max() is NULL, which toInt reads as 0, and the position
        // becomes 1. After a removal the positions may have gaps: with 1 and 3 left the next is 4,
        // which is fine because just their order is used.
        const int position = records->Eof() ? 1 : records->Field(QStringLiteral("v")).toInt() + 1;
        records->Close();
        m_db.ExecuteSql(
            QStringLiteral("insert into tbcontact (per_id, cnt_pos, cnt_kind, cnt_value) "
                           "values (?,?,?,?)"),
            {id, position, contact.kind, value});
        // The new contact point may be the person's first sms number, for example after an email
        // address alone, and the levels then need it.
        SyncLevels(id);
        return {};
    });
}

// Numbers the contact points from 1 in the order given. The list should hold all of the person's:
// one left out keeps its old position and may end up level with another.
SaveOutcome Roster::OrderContacts(qint64 id, const std::vector<ContactPoint>& order) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        int position = 0;
        for (const ContactPoint& contact : order)
            m_db.ExecuteSql(
                QStringLiteral("update tbcontact set cnt_pos=? where per_id=? and cnt_kind=? "
                               "and cnt_value=?"),
                {++position, id, contact.kind, TrimSpaces(contact.value)});
        // Another number may now be the first sms contact point, and the levels show that one.
        SyncLevels(id);
        return {};
    });
}

// Keeps two rules: a person has at least one contact point, and each kind a rule uses has one.
// SetNotificationRules guards the second from the other side.
SaveOutcome Roster::RemoveContact(qint64 id, const ContactPoint& contact) {
    const QString value = TrimSpaces(contact.value);
    return InTransaction(m_db, [&]() -> SaveOutcome {
        const std::optional<PersonEntry> person = FindPerson(id);
        if (!person) return NotFound("person", IdText(id), QStringLiteral("does not exist"));
        // Kind and trimmed value must both match, as the same number may be listed once for sms
        // and once for call.
        const auto it = std::find(person->contacts.begin(), person->contacts.end(),
                                  ContactPoint{contact.kind, value});
        if (it == person->contacts.end())
            return NotFound("contact", value, QStringLiteral("is not this person's"));
        if (person->contacts.size() == 1)
            return Invalid("contact", value,
                           QStringLiteral("is the person's last; a person keeps at least one"));
        // With sms A, email B and the rule sms 0, removing A is refused, since A is the last sms
        // and the rule would have nothing to send to. With a second sms number, or with the rule
        // email 0 alone, A may go.
        const bool lastOfKind = std::count_if(person->contacts.begin(), person->contacts.end(),
                                              [&contact](const ContactPoint& c) {
                                                  return c.kind == contact.kind;
                                              }) == 1;
        for (const NotificationRule& rule : person->rules)
            if (lastOfKind && rule.kind == contact.kind)
                return Invalid("contact", value,
                               QStringLiteral("is the person's last %1 contact point, which the "
                                              "rule %2 uses; change the rules first")
                                   .arg(contact.kind, RuleText(rule)));
        m_db.ExecuteSql(QStringLiteral("delete from tbcontact where per_id=? and cnt_kind=? and "
                                       "cnt_value=?"),
                        {id, contact.kind, value});
        // When the first sms number was removed the levels must take the next one, or an empty
        // number if there is none.
        SyncLevels(id);
        return {};
    });
}

// An unknown id gets the default rules instead of an error, so this cannot be used to test whether
// a person exists.
std::vector<NotificationRule> Roster::NotificationRules(qint64 id) {
    const std::optional<PersonEntry> person = FindPerson(id);
    return person ? person->rules : DefaultNotificationRules();
}

// Replaces the whole list. The rules are checked by themselves first and then against the person:
// a rule for call needs a call contact point, even if the same number is there for sms.
SaveOutcome Roster::SetNotificationRules(qint64 id, const std::vector<NotificationRule>& rules) {
    if (SaveOutcome check = CheckRules(rules); !check.Ok()) return check;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        const std::optional<PersonEntry> person = FindPerson(id);
        if (!person) return NotFound("person", IdText(id), QStringLiteral("does not exist"));
        for (const NotificationRule& rule : rules)
            if (!person->HasContact(rule.kind))
                return Invalid("rule", RuleText(rule),
                               QStringLiteral("the person has no %1 contact point; add one first")
                                   .arg(rule.kind));
        // Rules equal to the default are written out here too; both that text and NULL read back
        // as the same list.
        m_db.ExecuteSql(QStringLiteral("update tbperson set per_rules=? where per_id=?"),
                        {NotificationRulesText(rules), id});
        return {};
    });
}

// ---- Clients and the response time ---------------------------------------------------------

namespace {

// The old list's rows that have no entry of their own: written the old way after the upgrade.
const QString kLegacyAddresses = QStringLiteral(
    "select IP11, IP21, IP31, IP41 from tbIPAllowed a where not exists (select 1 from "
    "tbclient c where c.cli_address = a.IP11 || '.' || a.IP21 || '.' || a.IP31 || '.' || "
    "a.IP41) order by IP11, IP21, IP31, IP41");

// The counterpart of the join in ClientParams: names are separated by commas, blanks around them
// are cut and empty ones dropped, so an empty column gives an empty list.
QStringList GroupList(const QString& text) {
    QStringList groups;
    for (const QString& group : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!group.trimmed().isEmpty()) groups << group.trimmed();
    return groups;
}

// Address and id are left out because the update and the insert put them in different places. The
// order of these four must match the column order in both statements.
SqlParams ClientParams(const ClientEntry& entry) {
    return {TextValue(entry.name), TextValue(entry.tokenHash),
            TextValue(entry.groups.join(QLatin1Char(','))), entry.maxAlertsPerMinute};
}

}  // namespace

// Gives the entries of tbclient first and then the addresses that stand in the old list alone. The
// latter have nothing but an address.
std::vector<ClientEntry> Roster::Clients() {
    std::vector<ClientEntry> entries;
    auto records = m_db.OpenRecords(
        QStringLiteral("select cli_id, cli_address, cli_name, cli_token, cli_groups, cli_rate "
                       "from tbclient order by cli_id"),
        {});
    for (; !records->Eof(); records->MoveNext()) {
        ClientEntry entry;
        entry.id = records->Field(QStringLiteral("cli_id")).toLongLong();
        entry.address = records->Text(QStringLiteral("cli_address"));
        entry.name = records->Text(QStringLiteral("cli_name"));
        entry.tokenHash = records->Text(QStringLiteral("cli_token"));
        entry.groups = GroupList(records->Text(QStringLiteral("cli_groups")));
        entry.maxAlertsPerMinute = records->Field(QStringLiteral("cli_rate")).toInt();
        entries.push_back(entry);
    }
    records->Close();
    auto legacy = m_db.OpenRecords(kLegacyAddresses, {});
    for (; !legacy->Eof(); legacy->MoveNext()) {
        // The id is left at its default, by which SaveClient tells such a row from a stored entry.
        ClientEntry entry;
        entry.address =
            QStringList{legacy->Text(QStringLiteral("IP11")), legacy->Text(QStringLiteral("IP21")),
                        legacy->Text(QStringLiteral("IP31")), legacy->Text(QStringLiteral("IP41"))}
                .join(QLatin1Char('.'));
        entries.push_back(entry);
    }
    legacy->Close();
    return entries;
}

// ParseClientRange supplies the reason for the refusal through its second argument. Names and
// groups that depend on other entries are checked in SaveClient.
SaveOutcome Roster::CheckClient(const ClientEntry& entry) {
    QString why;
    if (!ParseClientRange(entry.address, &why)) return Invalid("client", entry.address, why);
    if (entry.name.trimmed().size() > kMaxMemberName)
        return Invalid("client name", entry.name,
                       QStringLiteral("is longer than %1 characters").arg(kMaxMemberName));
    return CheckRate(entry.maxAlertsPerMinute);
}

// An empty address tells SaveClient that no existing entry is meant, so the one code path serves
// adding and changing.
SaveOutcome Roster::AddClient(const ClientEntry& entry, qint64* id) {
    return SaveClient({}, entry, id);
}

// Changes the entry listed under address, or adds one when address is empty. The entry's id comes
// back through the pointer, which may be null.
SaveOutcome Roster::SaveClient(const QString& address, const ClientEntry& wanted, qint64* id) {
    // This must stay ahead of the lines below: the result of ParseClientRange is used there
    // without a test, which holds because CheckClient has refused an address that does not parse.
    if (SaveOutcome checked = CheckClient(wanted); !checked.Ok()) return checked;
    ClientEntry entry = wanted;
    // The address is stored in the one spelling Text() gives, so that the comparison with other
    // entries and the delete in RemoveClients can be by plain text.
    entry.address = ParseClientRange(wanted.address)->Text();
    entry.name = wanted.name.trimmed();
    return InTransaction(m_db, [&]() -> SaveOutcome {
        const std::vector<ClientEntry> all = Clients();
        // The address has to match a listed one exactly as Clients gives it. The iterator points
        // into the vector all, which must live as long as old is used.
        const auto old = std::find_if(all.begin(), all.end(), [&](const ClientEntry& e) {
            return !address.isEmpty() && e.address == address;
        });
        if (!address.isEmpty() && old == all.end())
            return NotFound("client", address, QStringLiteral("is not listed"));
        for (const ClientEntry& other : all) {
            // The entry being changed is skipped by identity and not by value, so it may keep its
            // own address and name. The test against end() comes first, since end() must not be
            // dereferenced.
            if (old != all.end() && &other == &*old) continue;
            if (other.address == entry.address)
                return Duplicate("client", entry.address, QStringLiteral("is listed already"));
            // Names are unique without regard to case, but any number of entries may have none.
            if (!entry.name.isEmpty() && other.name.compare(entry.name, Qt::CaseInsensitive) == 0)
                return Duplicate("client name", entry.name,
                                 QStringLiteral("is the name of %1 already").arg(other.address));
        }
        for (const QString& group : entry.groups)
            if (!GroupExists(group))
                return NotFound("group", group, QStringLiteral("does not exist"));
        // A non-zero id marks an entry with a row of its own, which is updated in place and keeps
        // its id. An old list row has no such row to update and goes on to the insert below.
        if (old != all.end() && old->id != 0) {
            m_db.ExecuteSql(QStringLiteral("update tbclient set cli_address=?, cli_name=?, "
                                           "cli_token=?, cli_groups=?, cli_rate=? "
                                           "where cli_id=?"),
                            SqlParams{entry.address} + ClientParams(entry) + SqlParams{old->id});
            if (id) *id = old->id;
            return {};
        }
        // A new entry, or one that was a row of the old list: it becomes an entry of its own.
        if (old != all.end()) RemoveLegacyAddress(old->address);
        const qint64 next = NextId(m_db, QStringLiteral("tbclient"), QStringLiteral("cli_id"));
        m_db.ExecuteSql(QStringLiteral("insert into tbclient (cli_id, cli_address, cli_name, "
                                       "cli_token, cli_groups, cli_rate) "
                                       "values (?,?,?,?,?,?)"),
                        SqlParams{next, entry.address} + ClientParams(entry));
        if (id) *id = next;
        return {};
    });
}

void Roster::RemoveLegacyAddress(const QString& address) {
    const std::optional<SqlParams> parts = DottedParts(address);
    if (!parts) return;
    m_db.ExecuteSql(QStringLiteral("delete from tbIPAllowed "
                                   "where IP11=? and IP21=? and IP31=? and IP41=?"),
                    *parts);
}

SaveOutcome Roster::RemoveClients(const QStringList& addresses) {
    return InTransaction(m_db, [&]() -> SaveOutcome {
        for (const QString& address : addresses) {
            const std::optional<ClientRange> range = ParseClientRange(address);
            // An address that parses is looked up in its stored spelling. One that does not is
            // tried as written, so the call still works on text ParseClientRange refuses.
            // Addresses that are not listed are passed over without an error.
            const QString text = range ? range->Text() : address.trimmed();
            m_db.ExecuteSql(QStringLiteral("delete from tbclient where cli_address=?"), {text});
            // The old list's row of the address goes too, or it would admit it still.
            RemoveLegacyAddress(text);
        }
        return {};
    });
}

// The plain token exists just in the return value. What the tables keep is the HashToken of it, so
// the caller has to show it to the user at once.
QString Roster::NewToken() {
    return QString::fromLatin1(RandomHexToken());
}

// Gives 64 lower-case hexadecimal digits, the form IsTokenHash asks for. The same token gives the
// same hash each time, which is what lets FindIntegrationByKey search by it; a salt per row would
// break that look-up.
QString Roster::HashToken(const QString& token) {
    return QString::fromLatin1(
        QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The token is hashed and the hashes are compared, as the token itself is not stored. The stored
// side is lowered first, because a hash that was written in upper case means the same bytes.
bool Roster::TokenMatches(const QString& token, const QString& hash) {
    return SameSecret(HashToken(token).toLatin1(), hash.toLatin1().toLower());
}

// ---- Integrations and heartbeats -----------------------------------------------------------

namespace {

// The longest integration or heartbeat name: it goes into log lines, alert keys and URLs.
constexpr int kMaxIntegrationName = 64;

// A name of the form an integration and a heartbeat take: 1 to kMaxIntegrationName letters,
// digits, '.', '_' and '-', so that it stands in a URL path and an alert key as it is.
SaveOutcome CheckIntakeName(const char* field, const QString& name) {
    if (name.isEmpty()) return Invalid(field, name, QStringLiteral("cannot be blank"));
    if (name.size() > kMaxIntegrationName)
        return Invalid(field, name,
                       QStringLiteral("has more than %1 characters").arg(kMaxIntegrationName));
    // The ranges are spelled out for ASCII; QChar::isLetter would also let through letters that
    // need escaping in a URL.
    for (QChar c : name) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('.') || c == QLatin1Char('_') ||
                             c == QLatin1Char('-');
        if (!allowed)
            return Invalid(field, name,
                           QStringLiteral("may hold only letters, digits, '.', '_' and '-'"));
    }
    return {};
}

// The text in where is appended to the statement as it is and so must start with a blank. Callers
// pass fixed text with placeholders and hand the values over in params; input must not be put into
// where.
std::vector<IntegrationEntry> ReadIntegrations(DataStore& db, const QString& where,
                                               const SqlParams& params) {
    std::vector<IntegrationEntry> entries;
    auto records = db.OpenRecords(
        QStringLiteral("select int_id, int_name, int_group, int_kind, int_key, int_rate, "
                       "int_created from tbintegration") +
            where,
        params);
    for (; !records->Eof(); records->MoveNext()) {
        IntegrationEntry entry;
        entry.id = records->Field(QStringLiteral("int_id")).toLongLong();
        entry.name = records->Text(QStringLiteral("int_name"));
        entry.group = records->Text(QStringLiteral("int_group"));
        entry.kind = records->Text(QStringLiteral("int_kind"));
        entry.keyHash = records->Text(QStringLiteral("int_key"));
        entry.maxAlertsPerMinute = StoredCount(records->Field(QStringLiteral("int_rate")));
        entry.created = records->Text(QStringLiteral("int_created"));
        entries.push_back(entry);
    }
    records->Close();
    return entries;
}

// Works like ReadIntegrations, with the same demand on where.
std::vector<HeartbeatEntry> ReadHeartbeats(DataStore& db, const QString& where,
                                           const SqlParams& params) {
    std::vector<HeartbeatEntry> entries;
    auto records = db.OpenRecords(
        QStringLiteral("select hb_name, hb_group, hb_every, hb_last, hb_missed, hb_created "
                       "from tbheartbeat") +
            where,
        params);
    for (; !records->Eof(); records->MoveNext()) {
        HeartbeatEntry entry;
        entry.name = records->Text(QStringLiteral("hb_name"));
        entry.group = records->Text(QStringLiteral("hb_group"));
        entry.everySeconds = records->Field(QStringLiteral("hb_every")).toLongLong();
        // NULL stays apart from a time here: no hb_last means that no beat has come yet, and no
        // hb_missed that the heartbeat is not overdue as far as recorded.
        entry.lastBeat = OptionalInt(records->Field(QStringLiteral("hb_last")));
        entry.missedSince = OptionalInt(records->Field(QStringLiteral("hb_missed")));
        entry.created = records->Text(QStringLiteral("hb_created"));
        entries.push_back(entry);
    }
    records->Close();
    return entries;
}

SaveOutcome NoIntegration(const QString& name) {
    return NotFound("integration", name, QStringLiteral("does not exist"));
}

}  // namespace

// Upper-case digits are refused, since hashes are compared and searched in lower case. A caller
// with a hash from elsewhere lowers it first, as AddIntegration does.
bool IsTokenHash(const QString& text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// Reads a whole number with an optional unit s, m, h or d, in either case: 90 is 90 seconds, 5m is
// 300, 2H is 7200 and 1d is 86400. Zero is accepted here; whether the length suits a heartbeat is
// for CheckHeartbeat to say.
std::optional<qint64> ParseInterval(const QString& text) {
    QString digits = text.trimmed().toLower();
    qint64 unit = 1;
    if (!digits.isEmpty() && !digits.back().isDigit()) {
        const QChar suffix = digits.back();
        // The suffix is cut off before it is judged. A unit without a number, such as m, leaves an
        // empty text and is refused below.
        digits.chop(1);
        if (suffix == QLatin1Char('m'))
            unit = 60;
        else if (suffix == QLatin1Char('h'))
            unit = 3600;
        else if (suffix == QLatin1Char('d'))
            unit = 24 * 3600;
        else if (suffix != QLatin1Char('s'))
            return std::nullopt;
    }
    // Digits only: no sign, no blank between the number and its unit; at most 9 of them, so
    // that the product stays far from any overflow.
    if (digits.isEmpty() || digits.size() > 9) return std::nullopt;
    // isDigit above also takes digits of other scripts for part of the number; this loop refuses
    // them.
    for (QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    return digits.toLongLong() * unit;
}

// Uses the largest unit that divides the seconds without rest, so no precision is lost and
// ParseInterval reads the same value back: 172800 gives 2d, 7200 gives 2h, 5400 gives 90m because
// an hour does not divide it, and 45 gives 45s. Zero is divisible by each unit and is kept out of
// the loop, giving 0s.
QString IntervalText(qint64 seconds) {
    for (const auto& [unit, suffix] :
         {std::pair{qint64(24 * 3600), 'd'}, {qint64(3600), 'h'}, {qint64(60), 'm'}})
        if (seconds > 0 && seconds % unit == 0)
            return QString::number(seconds / unit) + QLatin1Char(suffix);
    return QString::number(seconds) + QLatin1Char('s');
}

QString HeartbeatState(const HeartbeatEntry& entry) {
    // The miss is tested first because an overdue heartbeat usually has a last beat as well and
    // would otherwise be reported as beating.
    if (entry.missedSince)
        return QStringLiteral("missed since ") +
               FormatDateTime(QDateTime::fromSecsSinceEpoch(*entry.missedSince));
    return entry.lastBeat ? QStringLiteral("beating") : QStringLiteral("no beat yet");
}

// Covers name, kind and rate. The key hash, the group and the uniqueness of name and key are
// checked by AddIntegration.
SaveOutcome Roster::CheckIntegration(const IntegrationEntry& entry) {
    if (SaveOutcome name = CheckIntakeName("integration", entry.name); !name.Ok()) return name;
    if (entry.kind != QLatin1String(kIntegrationEvents) &&
        entry.kind != QLatin1String(kIntegrationAlertmanager))
        return Invalid(
            "kind", entry.kind,
            QStringLiteral("is not one of: %1, %2")
                .arg(QLatin1String(kIntegrationEvents), QLatin1String(kIntegrationAlertmanager)));
    return CheckRate(entry.maxAlertsPerMinute);
}

SaveOutcome Roster::CheckHeartbeat(const HeartbeatEntry& entry) {
    if (SaveOutcome name = CheckIntakeName("heartbeat", entry.name); !name.Ok()) return name;
    // The refusal states the upper limit in days as fixed text, so it has to be changed together
    // with kMaxHeartbeatSeconds.
    if (entry.everySeconds < kMinHeartbeatSeconds || entry.everySeconds > kMaxHeartbeatSeconds)
        return Invalid("interval", QString::number(entry.everySeconds),
                       QStringLiteral("is not from %1 to %2 seconds (31 days)")
                           .arg(kMinHeartbeatSeconds)
                           .arg(kMaxHeartbeatSeconds));
    return {};
}

std::vector<IntegrationEntry> Roster::Integrations() {
    return ReadIntegrations(m_db, QStringLiteral(" order by int_id"), {});
}

std::optional<IntegrationEntry> Roster::FindIntegration(const QString& name) {
    return First(ReadIntegrations(m_db, QStringLiteral(" where int_name=?"), {TextValue(name)}));
}

// The caller gives the plain key, and its hash is what the table is searched for. An empty key is
// turned away before hashing, so that a request without a key cannot match any row.
std::optional<IntegrationEntry> Roster::FindIntegrationByKey(const QString& key) {
    if (key.isEmpty()) return std::nullopt;
    return First(ReadIntegrations(m_db, QStringLiteral(" where int_key=?"), {HashToken(key)}));
}

// Works in two ways. With a key pointer a new key is made and entry.keyHash is ignored; without
// one the entry must bring the hash of a key that exists already, as when a saved roster is read
// in.
SaveOutcome Roster::AddIntegration(const IntegrationEntry& entry, QString* key, qint64* id) {
    if (SaveOutcome checked = CheckIntegration(entry); !checked.Ok()) return checked;
    const QString newKey = key ? NewToken() : QString();
    // The given hash is lowered before the check and the insert, so upper-case input is accepted
    // and later look-ups still find it.
    const QString hash = key ? HashToken(newKey) : entry.keyHash.toLower();
    if (!IsTokenHash(hash))
        return Invalid("key hash", entry.keyHash,
                       QStringLiteral("is not 64 hexadecimal digits (a SHA-256)"));
    SaveOutcome outcome = InTransaction(m_db, [&]() -> SaveOutcome {
        if (FindIntegration(entry.name))
            return Duplicate("integration", entry.name, QStringLiteral("exists already"));
        if (!GroupExists(entry.group))
            return NotFound("group", entry.group, QStringLiteral("does not exist"));
        // The key alone identifies the integration in FindIntegrationByKey, which takes the first
        // match. Two rows with one hash would make the second unreachable.
        if (Exists(m_db, QStringLiteral("select 1 from tbintegration where int_key=?"), {hash}))
            return Duplicate("key hash", hash,
                             QStringLiteral("is another integration's key already"));
        const qint64 next = NextId(m_db, QStringLiteral("tbintegration"), QStringLiteral("int_id"));
        m_db.ExecuteSql(
            QStringLiteral("insert into tbintegration (int_id, int_name, int_group, "
                           "int_kind, int_key, int_rate) values (?,?,?,?,?,?)"),
            {next, entry.name, entry.group, entry.kind, hash, entry.maxAlertsPerMinute});
        if (id) *id = next;
        return {};
    });
    // The key is handed out after the transaction has succeeded, so a refusal leaves the caller's
    // variable as it was.
    if (outcome.Ok() && key) *key = newKey;
    return outcome;
}

// Replaces the hash in one statement, so the old key stops matching as soon as the update is done.
// An unknown name changes no row, and the new key is then dropped without reaching the caller.
SaveOutcome Roster::RotateIntegrationKey(const QString& name, QString* key) {
    const QString newKey = NewToken();
    m_db.ExecuteSql(QStringLiteral("update tbintegration set int_key=? where int_name=?"),
                    {HashToken(newKey), TextValue(name)});
    if (m_db.RowsAffected() == 0) return NoIntegration(name);
    if (key) *key = newKey;
    return {};
}

// The rate is checked before the store is touched; 0 lifts the limit.
SaveOutcome Roster::SetIntegrationRate(const QString& name, int maxAlertsPerMinute) {
    if (SaveOutcome checked = CheckRate(maxAlertsPerMinute); !checked.Ok()) return checked;
    m_db.ExecuteSql(QStringLiteral("update tbintegration set int_rate=? where int_name=?"),
                    {maxAlertsPerMinute, TextValue(name)});
    if (m_db.RowsAffected() == 0) return NoIntegration(name);
    return {};
}

SaveOutcome Roster::RemoveIntegration(const QString& name) {
    m_db.ExecuteSql(QStringLiteral("delete from tbintegration where int_name=?"),
                    {TextValue(name)});
    // A delete that met no row is reported, so that a mistyped name is not taken for a removal.
    if (m_db.RowsAffected() == 0) return NoIntegration(name);
    return {};
}

std::vector<HeartbeatEntry> Roster::Heartbeats() {
    return ReadHeartbeats(m_db, QStringLiteral(" order by hb_name"), {});
}

std::optional<HeartbeatEntry> Roster::FindHeartbeat(const QString& name) {
    return First(ReadHeartbeats(m_db, QStringLiteral(" where hb_name=?"), {TextValue(name)}));
}

// The interval is expected in seconds, as ParseInterval gives it. The group must exist, and from
// then on DeleteGroup refuses to delete it until the heartbeat is removed.
SaveOutcome Roster::AddHeartbeat(const HeartbeatEntry& entry) {
    if (SaveOutcome checked = CheckHeartbeat(entry); !checked.Ok()) return checked;
    return InTransaction(m_db, [&]() -> SaveOutcome {
        if (FindHeartbeat(entry.name))
            return Duplicate("heartbeat", entry.name, QStringLiteral("exists already"));
        if (!GroupExists(entry.group))
            return NotFound("group", entry.group, QStringLiteral("does not exist"));
        m_db.ExecuteSql(
            QStringLiteral("insert into tbheartbeat (hb_name, hb_group, hb_every) values (?,?,?)"),
            {entry.name, entry.group, entry.everySeconds});
        return {};
    });
}

SaveOutcome Roster::RemoveHeartbeat(const QString& name) {
    m_db.ExecuteSql(QStringLiteral("delete from tbheartbeat where hb_name=?"), {TextValue(name)});
    if (m_db.RowsAffected() == 0)
        return NotFound("heartbeat", name, QStringLiteral("does not exist"));
    return {};
}

// Stores the time and clears the miss in a single statement, so nobody can read a fresh beat
// together with an old miss. The time is in seconds since the epoch, as HeartbeatState reads its
// counterpart.
SaveOutcome Roster::RecordBeat(const QString& name, qint64 at) {
    m_db.ExecuteSql(
        QStringLiteral("update tbheartbeat set hb_last=?, hb_missed=null where hb_name=?"),
        {at, TextValue(name)});
    if (m_db.RowsAffected() == 0)
        return NotFound("heartbeat", name, QStringLiteral("does not exist"));
    return {};
}

// Sets the miss whatever the row holds by now. Where a beat may arrive between reading and
// writing, MarkMissedUnlessBeaten is the one to use.
void Roster::MarkMissed(const QString& name, qint64 since) {
    m_db.ExecuteSql(QStringLiteral("update tbheartbeat set hb_missed=? where hb_name=?"),
                    {since, TextValue(name)});
}

// Marks the miss just when the row is still as the caller saw it. If seen holds the beat 1000 and
// a beat at 1060 is recorded meanwhile, the comparison of 1060 with 1000 fails, no row changes and
// the result is false. A heartbeat marked already gives false too, so of two callers with the same
// view one gets true and can raise the alert.
bool Roster::MarkMissedUnlessBeaten(const HeartbeatEntry& seen, qint64 since) {
    m_db.ExecuteSql(QStringLiteral("update tbheartbeat set hb_missed=? where hb_name=? and "
                                   "hb_missed is null and coalesce(hb_last, -1)=?"),
                    {since, TextValue(seen.name), seen.lastBeat.value_or(-1)});
    return m_db.RowsAffected() == 1;
}

// The global time in minutes, which applies to groups without one of their own. Without a row, or
// with NULL in it, the answer is 10; any other stored value is returned unchecked.
qint64 Roster::ResponseTime() {
    auto records = m_db.OpenRecords(QStringLiteral("select rsp_time from tbalertnum"), {});
    qint64 minutes = 10;
    // The column's full width: 40000 is 40000, not a 16-bit -25536.
    if (!records->Eof()) {
        const QVariant value = records->Field(QStringLiteral("rsp_time"));
        if (!value.isNull()) minutes = value.toLongLong();
    }
    records->Close();
    return minutes;
}

// Uses the same range as a group's own response time but does not accept "none", since there is
// nothing further to fall back on. The update has no where clause, as tbalertnum is read for a
// single value.
SaveOutcome Roster::SaveResponseTime(int minutes) {
    if (minutes < 1 || minutes > kMaxGroupResponseTime)
        return Invalid("response time", QString::number(minutes),
                       QStringLiteral("is not from 1 to %1 minutes").arg(kMaxGroupResponseTime));
    m_db.ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=?"), {minutes});
    return {};
}

}  // namespace kestrins
