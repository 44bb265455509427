#pragma once
// The on-call part of the configuration document (config_document.h): rotations, schedules
// with their rules and overrides, the targets of each level and the groups' maintenance
// windows.
//
//   "rotations": [{"name": "night", "zone": "Europe/London", "kind": "weekly", "length": 1,
//                  "firstHandover": "2027-01-04 09:00", "people": [1, 2, 1]}],
//   "schedules": [{"name": "ops-week", "zone": "Europe/London", "notices": false,
//                  "rules": [{"days": "mon-fri", "from": "09:00", "to": "18:00", "person": 1},
//                            {"days": "daily", "from": "18:00", "to": "09:00",
//                             "rotation": "night"}],
//                  "overrides": [{"kind": "replace", "from": "2027-01-07T09:00:00+00:00",
//                                 "to": "2027-01-08T09:00:00+00:00", "person": 2,
//                                 "replacement": 3, "reason": "", "setBy": "ann"}]}],
//   "maintenance": [{"group": "OPS", "from": "2027-01-09T02:00:00+00:00",
//                    "to": "2027-01-09T03:00:00+00:00", "reason": "backup", "setBy": "ann",
//                    "weekly": true, "drop": false}],
//   and in a group's levels: {"level": 2, "targets": [{"schedule": "ops-week"}, {"person": 1}]}
//
// People are named by their ids in the document, rotations and schedules by name (a rule or a
// target names one of the document's). An override's times are written with the offset of its
// schedule's zone, a window's with the server's; a time without an offset is read in that
// zone. Overrides and windows that have ended (a weekly window never ends) are history, not
// configuration: they are left out of the export and of the comparison, and an import leaves
// them as they are. A document without "rotations", "schedules" or "maintenance", as earlier
// versions wrote them, leaves those as they are; the levels' targets are the document's when
// it has "rotations" or "schedules" or any level names targets.

#include <QJsonObject>
#include <QStringList>

#include "config_document.h"

namespace kestrins {

// What the database holds, as the document carries it.
void ReadOnCall(Roster& roster, ConfigurationDocument& document);
// Leaves out the overrides and windows whose end is at or before `now`.
void LeaveOutEnded(ConfigurationDocument& document, qint64 now);
// Adds the on-call sections to `root`, and the targets to the levels of its "groups".
void OnCallToJson(const ConfigurationDocument& document, QJsonObject& root);
// Reads the on-call sections of `root` into `document`, whose people and groups are read
// already (in the document's order, not yet sorted): Saved, or the refusal naming the field.
SaveOutcome ParseOnCall(const QJsonObject& root, ConfigurationDocument& document);
// Whether a level object of the document is one that only names targets (no person or
// number of its own).
bool TargetsOnly(const QJsonObject& level);
// The lines of Changes for them.
void OnCallChanges(const ConfigurationDocument& now, const ConfigurationDocument& wanted,
                   QStringList& lines);
// The two halves of applying them inside the import's transaction: what goes or changes is
// removed, and the rotations and schedules made as the document has them, once the people are
// made and before those the document leaves out are removed; the targets and windows are set
// once the groups exist.
SaveOutcome ApplyOnCallBeforeGroups(Roster& roster, const ConfigurationDocument& now,
                                    const ConfigurationDocument& wanted);
SaveOutcome ApplyOnCallAfterGroups(Roster& roster, const ConfigurationDocument& now,
                                   const ConfigurationDocument& wanted);

}  // namespace kestrins
