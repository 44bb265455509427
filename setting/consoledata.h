#pragma once
// What the console reads from and writes to the shared database: groups, members, client
// entries, integrations and heartbeats and the response time (through the shared Roster, roster.h),
// and the recent alerts it shows. No widgets here; the window and its dialogs call these and keep
// their lists in step with the result. A failure of the store is caught here: a list reads as
// empty, a change as StoreFailed with the store's message.
//
// Every value typed by the operator goes into its statement as a bound parameter. Each call
// opens and closes its own record sets, so nothing stays open while a dialog waits for the
// operator and the alert server is never kept waiting on the console.

#include <QList>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "alert_history.h"
#include "roster.h"

namespace kestrins {

// Runs `read` on the shared roster. When the store fails, the console's data layer shows the
// statement and false comes back (what was read so far stays as it is).
bool ReadRoster(const std::function<void(Roster&)>& read);
// A change through the shared roster; StoreFailed with the store's message when it fails.
SaveOutcome ChangeRoster(const std::function<SaveOutcome(Roster&)>& change);

// The lists of the main window, in the order the window shows them. A query that fails
// gives an empty list (the console's data layer has shown its statement).
QList<GroupEntry> ReadGroups();
QList<MemberEntry> ReadMembers(const QString& group);  // ascending levels
std::vector<ClientEntry> ReadClients();

// The response time in minutes; 10 when the table has no row.
int ReadResponseTime();
SaveOutcome SaveResponseTime(int minutes);

SaveOutcome AddGroup(const GroupEntry& group);
// The stored group `code` (name, description and settings), or nothing when there is none.
std::optional<GroupEntry> LoadGroup(const QString& code);
// Changes the group loaded as `loadedCode` (all its fields); its members follow a new name. A
// new name that differs from the loaded one (case counts) must not be taken by any group.
SaveOutcome SaveGroup(const QString& loadedCode, const GroupEntry& group);
// Deletes the group and its members in one transaction.
SaveOutcome DeleteGroup(const QString& code);

// Adds a member (number and name; its level is ignored) at the group's highest level plus
// one (1 for an empty group).
SaveOutcome AddMember(const QString& group, const MemberEntry& member, int* level);
// Changes the number and name of the member at `level`.
SaveOutcome SaveMember(const QString& group, int level, const MemberEntry& member);
// Deletes the members at `removed` and renumbers those at `remaining` (ascending) from 1,
// all in one transaction.
SaveOutcome DeleteMembers(const QString& group, const QList<int>& removed,
                          const QList<int>& remaining);

// Replaces the entry listed under `address`, or adds one when `address` is empty. Refuses an
// address that is listed already or is not one, a name that another entry has, and groups
// that do not exist.
SaveOutcome SaveClient(const QString& address, const ClientEntry& entry);
SaveOutcome RemoveClients(const QStringList& addresses);
// The address as the list shows it once saved ("FD00:1:0::/64" as "fd00:1::/64"); text that is
// not an address as typed.
QString ListedAddress(const QString& typed);

// The integrations of the events API (by id) and the heartbeats (by name). A new or rotated
// key comes back in *key, to be shown once.
std::vector<IntegrationEntry> ReadIntegrations();
SaveOutcome AddIntegration(const IntegrationEntry& entry, QString* key);
SaveOutcome RotateIntegrationKey(const QString& name, QString* key);
SaveOutcome RemoveIntegration(const QString& name);
std::vector<HeartbeatEntry> ReadHeartbeats();
SaveOutcome AddHeartbeat(const HeartbeatEntry& entry);
SaveOutcome RemoveHeartbeat(const QString& name);

// The alerts of the Alerts view: those still waiting first, newest first, then the newest of
// the others; at most `limit` of each. An alert that changed its state between the two reads
// is shown once. Raises DataError when the tables cannot be read.
std::vector<AlertView> ReadAlertsOverview(int limit);
// The same order over the two lists as read (pure).
std::vector<AlertView> OpenAlertsFirst(std::vector<AlertView> open,
                                       const std::vector<AlertView>& all);

}  // namespace kestrins
