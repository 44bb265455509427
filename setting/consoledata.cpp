/*
 * Reads and writes the console's tables through OpenRecords and ExecuteSql, and turns rows into
 * plain structs and back. Writes report a SaveOutcome, so a caller can tell a name or address
 * already taken from a failed look-up and from a refused write. Changes that need several
 * statements run between BeginTrans and CommitTrans, and a statement that fails there leaves
 * through Abandon. Addresses are compared and stored as four numbers, whatever spacing their texts
 * have.
 */
#include "consoledata.h"

#include <QSet>
#include <algorithm>
#include <limits>

#include "datastore.h"
#include "textutil.h"

namespace kestrins {

namespace {

// An empty text is stored as NULL, as the rest of the system expects.
QVariant TextValue(const QString& text) {
    // A null value that still has the text type, so the parameter is bound as NULL and not as an
    // empty string.
    if (text.isEmpty()) return QVariant(QMetaType::fromType<QString>());
    return text;
}

// Reads the store's last error, so it has to be called right after the statement that failed,
// before another one can replace the message.
SaveOutcome StoreFailure() {
    return {SaveStatus::StoreFailed,
            DataStoreIsOpen() ? Store().LastError() : QStringLiteral("The database is not open")};
}

// Rolls the open transaction back and reports what made it fail.
SaveOutcome Abandon() {
    // The message is fetched before the rollback, which is itself a store operation and could
    // change the last error.
    SaveOutcome outcome = StoreFailure();
    Rollback();
    return outcome;
}

// Whether a query finds a row: true, false, or nothing when the query failed.
std::optional<bool> RowExists(const QString& sql, const SqlParams& params) {
    // A failed query must not look like "not found", or the callers would go on to write without
    // having checked for a duplicate.
    auto records = OpenRecords(sql, params);
    if (!records) return std::nullopt;
    const bool found = !records->Eof();
    records->Close();
    return found;
}

SqlParams AddressParams(const IpAddress& address) {
    SqlParams params;
    // Going through LeadingNumber makes " 10" and "010" both 10, so a list entry with a leading
    // space still matches its stored row.
    for (const QString& part : address.parts) params << LeadingNumber(part);
    return params;
}

// Takes the four values of AddressParams, in that order.
const QString kFindAddress =
    QStringLiteral("select * from tbipallowed where IP11=? and IP21=? and IP31=? and IP41=?");

// A default outcome means Saved, which here says that the address is free and the caller may go on
// to write.
SaveOutcome CheckAddressIsNew(const IpAddress& address) {
    const auto found = RowExists(kFindAddress, AddressParams(address));
    if (!found) return {SaveStatus::QueryFailed, {}};
    if (*found) return {SaveStatus::Duplicate, {}};
    return {};
}

// A group as the current row holds it. A response time of 0 or less, which the alert server
// takes for the global one, reads as none.
GroupEntry GroupFromRecord(const Records& records) {
    GroupEntry group;
    group.code = records.Text(QStringLiteral("grp_code"));
    group.desc = records.Text(QStringLiteral("grp_desc"));
    const QVariant minutes = records.Field(QStringLiteral("grp_rsp_time"));
    // The cap comes before the narrowing to int: 5000000000 is read as 2147483647 and does not
    // wrap to some other number.
    if (!minutes.isNull() && minutes.toLongLong() > 0)
        group.responseTime =
            int(std::min<qint64>(minutes.toLongLong(), std::numeric_limits<int>::max()));
    // NULL reads as 0 and so does a negative count such as -3; large values are capped like the
    // response time.
    group.repeat = int(std::clamp<qint64>(records.Field(QStringLiteral("grp_repeat")).toLongLong(),
                                          0, std::numeric_limits<int>::max()));
    // NULL converts to 0, so a group without a stored flag reads as off; every other number than 0
    // reads as on.
    group.confirm = records.Field(QStringLiteral("grp_confirm")).toInt() != 0;
    group.notifyResolve = records.Field(QStringLiteral("grp_notify_resolve")).toInt() != 0;
    return group;
}

// The group's values in the order the insert and the update name their columns; no response
// time is stored as NULL.
SqlParams GroupParams(const GroupEntry& group) {
    // The position is what ties a value to its column. A new column has to be added here and in
    // the statements of AddGroup and SaveGroup at the same place.
    return {
        TextValue(group.code),
        TextValue(group.desc),
        group.responseTime ? QVariant(*group.responseTime) : QVariant(QMetaType::fromType<int>()),
        group.repeat,
        int(group.confirm),
        int(group.notifyResolve)};
}

}  // namespace

QString IpAddress::Text() const {
    return parts[0] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + parts[2] + QLatin1Char('.') +
           parts[3];
}

IpAddress IpAddress::FromText(const QString& text) {
    IpAddress address;
    for (int i = 0; i < 4; ++i) address.parts[i] = SplitField(QStringLiteral("."), text, i);
    return address;
}

int LeadingNumber(const QString& text) {
    qsizetype at = 0;
    while (at < text.size() && text.at(at) == QLatin1Char(' ')) ++at;
    bool negative = false;
    if (at < text.size() && (text.at(at) == QLatin1Char('-') || text.at(at) == QLatin1Char('+'))) {
        // A sign with no digit after it still gives 0, because the loop below then adds nothing.
        negative = text.at(at) == QLatin1Char('-');
        ++at;
    }
    qint64 value = 0;
    for (; at < text.size() && text.at(at).isDigit(); ++at) {
        value = value * 10 + text.at(at).digitValue();
        // Stopping here keeps the result well inside an int: for "12345678" the loop ends after
        // seven digits with 1234567, and the remaining digit is ignored.
        if (value > 1000000) break;  // far beyond any value the console accepts
    }
    return int(negative ? -value : value);
}

QList<GroupEntry> ReadGroups() {
    QList<GroupEntry> groups;
    auto records = OpenRecords(QStringLiteral("select * from tbalertgrp"));
    if (!records) return groups;
    // The statement names no order, so the rows come as the store delivers them.
    for (; !records->Eof(); records->MoveNext()) groups.append(GroupFromRecord(*records));
    records->Close();
    return groups;
}

QList<MemberEntry> ReadMembers(const QString& group) {
    QList<MemberEntry> members;
    // The renumbering after a delete relies on ascending levels.
    auto records =
        OpenRecords(QStringLiteral("select * from tbalertusr where grp_code=? order by usr_lvl"),
                    {TextValue(group)});
    if (!records) return members;
    for (; !records->Eof(); records->MoveNext())
        members.append({records->Field(QStringLiteral("usr_lvl")).toInt(),
                        records->Text(QStringLiteral("usr_mobile")),
                        records->Text(QStringLiteral("usr_name"))});
    records->Close();
    return members;
}

QList<IpAddress> ReadAddresses() {
    QList<IpAddress> addresses;
    auto records = OpenRecords(QStringLiteral("select * from tbipallowed"));
    if (!records) return addresses;
    for (; !records->Eof(); records->MoveNext()) {
        IpAddress address;
        address.parts = {
            records->Text(QStringLiteral("IP11")), records->Text(QStringLiteral("IP21")),
            records->Text(QStringLiteral("IP31")), records->Text(QStringLiteral("IP41"))};
        addresses.append(address);
    }
    records->Close();
    return addresses;
}

// 10 is also the answer when the query fails or the column is NULL, so a caller cannot tell these
// cases from a stored 10.
int ReadResponseTime() {
    auto records = OpenRecords(QStringLiteral("select rsp_time from tbalertnum"));
    if (!records) return 10;
    int minutes = 10;
    if (!records->Eof()) {
        const QVariant value = records->Field(QStringLiteral("rsp_time"));
        // The column's full width: 40000 is 40000, not a 16-bit -25536.
        if (!value.isNull())
            minutes = int(std::clamp<qint64>(value.toLongLong(), std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
    }
    records->Close();
    return minutes;
}

bool SaveResponseTime(int minutes) {
    // No row is singled out: the table is treated as holding one setting, and ReadResponseTime
    // takes the first row it gets.
    return ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=?"), {minutes});
}

SaveOutcome AddGroup(const GroupEntry& group) {
    // Looking first lets a taken name come back as Duplicate, which the caller can tell from a
    // general store error.
    const auto found = RowExists(QStringLiteral("select * from tbalertgrp where grp_code=?"),
                                 {TextValue(group.code)});
    if (!found) return {SaveStatus::QueryFailed, {}};
    if (*found) return {SaveStatus::Duplicate, {}};
    if (!ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code, grp_desc, grp_rsp_time, "
                                   "grp_repeat, grp_confirm, grp_notify_resolve) "
                                   "values (?,?,?,?,?,?)"),
                    GroupParams(group)))
        return StoreFailure();
    return {};
}

// A failed query and an unknown code both give nothing. An empty code is bound as NULL, which
// equals no row in SQL, so it finds nothing either.
std::optional<GroupEntry> LoadGroup(const QString& code) {
    auto records =
        OpenRecords(QStringLiteral("select * from tbalertgrp where grp_code=?"), {TextValue(code)});
    if (!records) return std::nullopt;
    std::optional<GroupEntry> group;
    if (!records->Eof()) group = GroupFromRecord(*records);
    records->Close();
    return group;
}

SaveOutcome SaveGroup(const QString& loadedCode, const GroupEntry& group) {
    // The look-up runs only for a changed name; the store compares names without regard to
    // case, so a change of case alone finds the group itself.
    if (group.code != loadedCode) {
        const auto found = RowExists(QStringLiteral("select * from tbalertgrp where grp_code=?"),
                                     {TextValue(group.code)});
        if (!found) return {SaveStatus::QueryFailed, {}};
        if (*found) return {SaveStatus::Duplicate, {}};
    }
    // The members must never be left under the old name: both updates or neither.
    if (!BeginTrans()) return StoreFailure();
    // GroupParams supplies the six new values and the appended loaded code is the seventh, for the
    // where clause; the row must be found by its old name because this statement changes it.
    if (!ExecuteSql(QStringLiteral("update tbalertgrp set grp_code=?,grp_desc=?,grp_rsp_time=?,"
                                   "grp_repeat=?,grp_confirm=?,grp_notify_resolve=? "
                                   "where grp_code=?"),
                    GroupParams(group) << TextValue(loadedCode)))
        return Abandon();
    // Runs for an unchanged name too, where it writes the same code back.
    if (!ExecuteSql(QStringLiteral("update tbalertusr set grp_code=? where grp_code=?"),
                    {TextValue(group.code), TextValue(loadedCode)}))
        return Abandon();
    if (!CommitTrans()) return StoreFailure();
    return {};
}

SaveOutcome DeleteGroup(const QString& code) {
    if (!BeginTrans()) return StoreFailure();
    // Members go before their group, so a store that enforces the reference between the tables
    // would accept the order as well.
    if (!ExecuteSql(QStringLiteral("delete from tbalertusr where grp_code=?"), {TextValue(code)}))
        return Abandon();
    if (!ExecuteSql(QStringLiteral("delete from tbalertgrp where grp_code=?"), {TextValue(code)}))
        return Abandon();
    if (!CommitTrans()) return StoreFailure();
    return {};
}

SaveOutcome AddMember(const QString& group, const MemberEntry& member, int* level) {
    // max over no rows is NULL, and NULL plus one stays NULL; that is how an empty group is
    // recognised below. With levels 1, 2 and 3 the query gives 4.
    auto records = OpenRecords(
        QStringLiteral("select max(usr_lvl)+1 as next_lvl from tbalertusr where grp_code=?"),
        {TextValue(group)});
    if (!records) return {SaveStatus::QueryFailed, {}};
    const QVariant next = records->Eof() ? QVariant() : records->Field(QStringLiteral("next_lvl"));
    records->Close();
    const int newLevel = next.isNull() || !next.isValid() ? 1 : next.toInt();
    if (!ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, usr_mobile, usr_name) "
                           "values (?,?,?,?)"),
            {TextValue(group), newLevel, TextValue(member.mobile), TextValue(member.name)}))
        return StoreFailure();
    // Written only after the insert succeeded; the caller may pass null when it has no use for the
    // level.
    if (level) *level = newLevel;
    return {};
}

SaveOutcome SaveMember(const QString& group, int level, const MemberEntry& member) {
    // The member is identified by group and level, so two members with the same number are still
    // told apart.
    if (!ExecuteSql(QStringLiteral("update tbalertusr set usr_mobile=?,usr_name=? "
                                   "where grp_code=? and usr_lvl=?"),
                    {TextValue(member.mobile), TextValue(member.name), TextValue(group), level}))
        return StoreFailure();
    return {};
}

SaveOutcome DeleteMembers(const QString& group, const QList<int>& removed,
                          const QList<int>& remaining) {
    if (!BeginTrans()) return StoreFailure();
    // The deletes must come first. With level 2 removed and 3 remaining, renumbering first would
    // put two members at level 2, and the delete would then take both.
    for (int level : removed)
        if (!ExecuteSql(QStringLiteral("delete from tbalertusr where grp_code=? and usr_lvl=?"),
                        {TextValue(group), level}))
            return Abandon();
    // Ascending order and n never above the old level: no update meets a level still taken.
    int n = 1;
    // With levels 1, 3 and 4 left, the updates are 1 to 1, 3 to 2 and 4 to 3. In descending order
    // 4 would land on the 3 still in use, and the next update would move both members to 2.
    for (int level : remaining) {
        if (!ExecuteSql(
                QStringLiteral("update tbalertusr set usr_lvl=? where grp_code=? and usr_lvl=?"),
                {n, TextValue(group), level}))
            return Abandon();
        ++n;
    }
    if (!CommitTrans()) return StoreFailure();
    return {};
}

SaveOutcome AddAddress(const IpAddress& address) {
    const SaveOutcome check = CheckAddressIsNew(address);
    if (!check.Ok()) return check;
    // Stores the numbers and not the typed texts, so ReadAddresses gives the parts back without
    // leading spaces or zeros.
    if (!ExecuteSql(
            QStringLiteral("insert into tbipallowed (IP11,IP21,IP31,IP41) values (?,?,?,?)"),
            AddressParams(address)))
        return StoreFailure();
    return {};
}

SaveOutcome SaveAddress(const IpAddress& old, const IpAddress& address) {
    const SaveOutcome check = CheckAddressIsNew(address);
    if (!check.Ok()) return check;
    // The new address fills the set clause and the old one the where clause, so swapping the two
    // halves would look for the new address.
    if (!ExecuteSql(QStringLiteral("update tbipallowed set IP11=?,IP21=?,IP31=?,IP41=? "
                                   "where IP11=? and IP21=? and IP31=? and IP41=?"),
                    AddressParams(address) + AddressParams(old)))
        return StoreFailure();
    return {};
}

SaveOutcome DeleteAddresses(const QList<IpAddress>& addresses) {
    // One transaction for the whole list: if one delete fails, the earlier ones are undone and the
    // caller can leave its list as it was.
    if (!BeginTrans()) return StoreFailure();
    for (const IpAddress& address : addresses)
        if (!ExecuteSql(QStringLiteral("delete from tbipallowed "
                                       "where IP11=? and IP21=? and IP31=? and IP41=?"),
                        AddressParams(address)))
            return Abandon();
    if (!CommitTrans()) return StoreFailure();
    return {};
}

std::vector<AlertView> OpenAlertsFirst(std::vector<AlertView> open,
                                       const std::vector<AlertView>& all) {
    // Only the codes from open are collected. With open 7, 5 and all 8, 7, 6, 5 the result is 7,
    // 5, 8, 6: an alert in both lists keeps its place and its data from open.
    QSet<qint64> shown;
    for (const AlertView& alert : open) shown.insert(alert.alertCode);
    for (const AlertView& alert : all)
        if (!shown.contains(alert.alertCode)) open.push_back(alert);
    return open;
}

std::optional<std::vector<AlertView>> ReadAlertsOverview(int limit) {
    // Two reads rather than one sorted list, so that an alert still waiting is shown however
    // many newer ones have ended since. The waiting ones are read last: an alert that arrives
    // between the reads is among them.
    const auto all = ReadRecentAlerts(Store(), AlertFilter::All, limit);
    // A failure of either read gives nothing at all, so the caller does not show half an overview
    // as if it were complete.
    if (!all) return std::nullopt;
    auto open = ReadRecentAlerts(Store(), AlertFilter::Open, limit);
    if (!open) return std::nullopt;
    // The limit applies to each read, so the result can hold up to twice that many alerts.
    return OpenAlertsFirst(std::move(*open), *all);
}

}  // namespace kestrins
