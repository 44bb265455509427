#pragma once
// The integrations and heartbeats of the configuration document (config_document.h), and the
// few readers of its fields that the rest of the document shares.

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <optional>

#include "config_document.h"

namespace kestrins {

// ---- Shared by the parts of the document ----------------------------------------------------

// A refusal of the document's field `field` ("groups[1].code").
SaveOutcome Bad(const QString& field, const QString& value, const QString& why);
// The value as the document wrote it, for a refusal; "(missing)" for none.
QString ValueText(const QJsonValue& value);
// A whole number from `low` to `high`, or nothing.
std::optional<qint64> WholeIn(const QJsonValue& value, qint64 low, qint64 high);
// A group code or a name as the document compares them: case aside.
QString Folded(const QString& code);
// A limit of alerts a minute for the list of changes: "none" for 0.
QString LimitText(int perMinute);
// The fields of an entry of the document: unknown ones are refused, so that a misspelt one
// is not silently left at its default. `what` names the entry ("a heartbeat").
SaveOutcome OnlyFields(const QJsonObject& o, const QString& at, const QStringList& known,
                       const char* what);
// The entry of `entries` named `name`, case aside; nullptr when there is none.
template <typename Entry>
const Entry* Named(const std::optional<std::vector<Entry>>& entries, const QString& name) {
    if (!entries) return nullptr;
    for (const Entry& e : *entries)
        if (Folded(e.name) == Folded(name)) return &e;
    return nullptr;
}

// ---- Integrations and heartbeats ------------------------------------------------------------

// What the database holds, as the document carries it.
void ReadIntake(Roster& roster, ConfigurationDocument& document);
// Adds "integrations" and "heartbeats" to `root` when the document speaks of them.
void IntakeToJson(const ConfigurationDocument& document, QJsonObject& root);
// Reads "integrations" and "heartbeats" of `root` into `document`, whose groups are read
// already (an entry names one of them): Saved, or the refusal that names the field.
SaveOutcome ParseIntake(const QJsonObject& root, ConfigurationDocument& document);
// The lines of Changes for them.
void IntakeChanges(const ConfigurationDocument& now, const ConfigurationDocument& wanted,
                   QStringList& lines);
// Applying `wanted` happens in two halves around the groups' changes, inside the import's
// transaction: what goes (or comes back changed) is removed before a group it names can go,
// and what is new is added once the groups it names exist.
SaveOutcome RemoveIntake(Roster& roster, const ConfigurationDocument& now,
                         const ConfigurationDocument& wanted);
SaveOutcome AddIntake(Roster& roster, const ConfigurationDocument& now,
                      const ConfigurationDocument& wanted);

}  // namespace kestrins
