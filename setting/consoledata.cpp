/*
 * Passes the console's reads and changes to a Roster built anew on the shared store for each call,
 * and turns store failures into plain results. Reads go through ReadOr and ReadRoster, which
 * report the failure and leave the caller with a fallback value. Changes go through Change and
 * ChangeRoster, which report nothing themselves but return the failure as a SaveOutcome. The alert
 * overview uses neither path: it queries the store directly and lets DataError reach its caller.
 */
#include "consoledata.h"

#include <QSet>
#include <algorithm>
#include <limits>

#include "client_address.h"
#include "datastore.h"
#include "service_error.h"

namespace kestrins {

namespace {

// The fallback is overwritten only after `read` has returned, so an exception halfway leaves it
// whole. The success flag of ReadRoster is dropped here: a caller that must tell a failed read
// from an empty result has to call ReadRoster itself.
template <typename Read, typename Value>
Value ReadOr(Value empty, Read read) {
    Value value = std::move(empty);
    ReadRoster([&](Roster& r) { value = read(r); });
    return value;
}

// The change runs before this returns, which is why the callers' lambdas can capture their
// parameters by reference.
SaveOutcome Change(const std::function<SaveOutcome(Roster&)>& change) {
    return ChangeRoster(change);
}

}  // namespace

bool ReadRoster(const std::function<void(Roster&)>& read) {
    try {
        // Built inside the try so that an exception from opening the roster is reported like one
        // from the read.
        Roster roster(Store());
        read(roster);
        return true;
    } catch (const DataError& e) {
        ReportQueryFailure(e.Statement(), e.Message());
    } catch (const std::exception& e) {
        // Other exceptions carry no statement, so an empty one is reported with the message.
        ReportQueryFailure(QString(), QString::fromUtf8(e.what()));
    }
    return false;
}

SaveOutcome ChangeRoster(const std::function<SaveOutcome(Roster&)>& change) {
    // A closed store is answered here with a fixed text, before Store() is asked for.
    if (!DataStoreIsOpen())
        return {SaveStatus::StoreFailed, QStringLiteral("The database is not open")};
    try {
        Roster roster(Store());
        // A refusal by the roster is a normal return value and passes through unchanged; only a
        // ServiceError becomes StoreFailed, and other exceptions go on to the caller.
        return change(roster);
    } catch (const ServiceError& e) {
        return {SaveStatus::StoreFailed, e.Description()};
    }
}

QList<GroupEntry> ReadGroups() {
    return ReadOr(QList<GroupEntry>(), [](Roster& r) { return r.Groups(); });
}

QList<MemberEntry> ReadMembers(const QString& group) {
    return ReadOr(QList<MemberEntry>(), [&](Roster& r) { return r.Members(group); });
}

std::vector<ClientEntry> ReadClients() {
    return ReadOr(std::vector<ClientEntry>(), [](Roster& r) { return r.Clients(); });
}

// Also gives 10 when the read fails. The stored value is 64 bits wide and is clamped before the
// cast: 3000000000 becomes 2147483647 instead of wrapping to a negative number. Zero and negative
// values within int's range pass unchanged.
int ReadResponseTime() {
    return ReadOr(10, [](Roster& r) {
        return int(std::clamp<qint64>(r.ResponseTime(), std::numeric_limits<int>::min(),
                                      std::numeric_limits<int>::max()));
    });
}

SaveOutcome SaveResponseTime(int minutes) {
    return Change([&](Roster& r) { return r.SaveResponseTime(minutes); });
}

SaveOutcome AddGroup(const GroupEntry& group) {
    return Change([&](Roster& r) { return r.AddGroup(group); });
}

// Nothing comes back both for an unknown code and for a failed read; the failure has been reported
// by then.
std::optional<GroupEntry> LoadGroup(const QString& code) {
    return ReadOr(std::optional<GroupEntry>(), [&](Roster& r) { return r.FindGroup(code); });
}

SaveOutcome SaveGroup(const QString& loadedCode, const GroupEntry& group) {
    return Change([&](Roster& r) { return r.SaveGroup(loadedCode, group); });
}

SaveOutcome DeleteGroup(const QString& code) {
    return Change([&](Roster& r) { return r.DeleteGroup(code); });
}

// Nothing here sets *level, so it says nothing about the new member unless the outcome is a
// success.
SaveOutcome AddMember(const QString& group, const MemberEntry& member, int* level) {
    return Change([&](Roster& r) { return r.AddMember(group, member, level); });
}

SaveOutcome SaveMember(const QString& group, int level, const MemberEntry& member) {
    return Change([&](Roster& r) { return r.SaveMember(group, level, member); });
}

SaveOutcome DeleteMembers(const QString& group, const QList<int>& removed,
                          const QList<int>& remaining) {
    return Change([&](Roster& r) { return r.DeleteMembers(group, removed, remaining); });
}

SaveOutcome SaveClient(const QString& address, const ClientEntry& entry) {
    return Change([&](Roster& r) { return r.SaveClient(address, entry); });
}

SaveOutcome RemoveClients(const QStringList& addresses) {
    return Change([&](Roster& r) { return r.RemoveClients(addresses); });
}

// Works on the text alone, without the store. Text that does not parse loses its surrounding
// blanks, so " abc " gives "abc".
QString ListedAddress(const QString& typed) {
    const std::optional<ClientRange> range = ParseClientRange(typed);
    return range ? range->Text() : typed.trimmed();
}

std::vector<IntegrationEntry> ReadIntegrations() {
    return ReadOr(std::vector<IntegrationEntry>(), [](Roster& r) { return r.Integrations(); });
}

SaveOutcome AddIntegration(const IntegrationEntry& entry, QString* key) {
    return Change([&](Roster& r) { return r.AddIntegration(entry, key); });
}

SaveOutcome RotateIntegrationKey(const QString& name, QString* key) {
    return Change([&](Roster& r) { return r.RotateIntegrationKey(name, key); });
}

SaveOutcome RemoveIntegration(const QString& name) {
    return Change([&](Roster& r) { return r.RemoveIntegration(name); });
}

std::vector<HeartbeatEntry> ReadHeartbeats() {
    return ReadOr(std::vector<HeartbeatEntry>(), [](Roster& r) { return r.Heartbeats(); });
}

SaveOutcome AddHeartbeat(const HeartbeatEntry& entry) {
    return Change([&](Roster& r) { return r.AddHeartbeat(entry); });
}

SaveOutcome RemoveHeartbeat(const QString& name) {
    return Change([&](Roster& r) { return r.RemoveHeartbeat(name); });
}

// Open alerts 7, 3 and all alerts 9, 7, 5 give 7, 3, 9, 5: both orders are kept, and for a code in
// both lists the entry from `open` stays. Codes are compared only against `open`; a repeat within
// `all` would be kept.
std::vector<AlertView> OpenAlertsFirst(std::vector<AlertView> open,
                                       const std::vector<AlertView>& all) {
    QSet<qint64> shown;
    for (const AlertView& alert : open) shown.insert(alert.alertCode);
    for (const AlertView& alert : all)
        if (!shown.contains(alert.alertCode)) open.push_back(alert);
    return open;
}

std::vector<AlertView> ReadAlertsOverview(int limit) {
    // Two reads rather than one sorted list, so that an alert still waiting is shown however
    // many newer ones have ended since. The waiting ones are read last: an alert that arrives
    // between the reads is among them.
    const auto all = ReadRecentAlerts(Store(), AlertFilter::All, limit);
    // The limit applies to each read, so a limit of 200 can give up to 400 alerts. One that ends
    // between the reads is missing from the open list and appears among the others, still with the
    // state the first read saw, until the next refresh.
    return OpenAlertsFirst(ReadRecentAlerts(Store(), AlertFilter::Open, limit), all);
}

}  // namespace kestrins
