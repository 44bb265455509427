/*
 * Carries integrations and heartbeats between the database, the JSON document, the list of changes
 * and the import. Reading and parsing both produce lists sorted by folded name, with what only the
 * database knows left out, so stored and wanted entries can be compared directly with ==. Entries
 * are paired by name, case aside, and an unset list in the wanted document switches off listing,
 * removing and adding for that kind. Applying takes two calls that must agree on which entries are
 * replaced: the removing half runs first, then the groups change, then the adding half runs. Each
 * step stops at its first refusal and hands it back, so undoing earlier steps is left to the
 * surrounding transaction.
 */
#include "intake_document.h"

#include <QJsonArray>
#include <QSet>
#include <algorithm>

namespace kestrins {

// Reports the first unknown key in the order keys() gives them, not all of them. With `at`
// "heartbeats[0]" and a key "evry", the refused field is "heartbeats[0].evry", and the message
// lists the known names so the right spelling is at hand.
SaveOutcome OnlyFields(const QJsonObject& o, const QString& at, const QStringList& known,
                       const char* what) {
    for (const QString& key : o.keys())
        if (!known.contains(key))
            return Bad(at + QLatin1Char('.') + key, ValueText(o.value(key)),
                       QStringLiteral("is not a field of %1 (%2)")
                           .arg(QLatin1String(what), known.join(QStringLiteral(", "))));
    // A default-made SaveOutcome counts as success: callers go on when Ok() holds. The other
    // functions here that return {} rely on the same.
    return {};
}

namespace {

template <typename Entry>
void SortByName(std::vector<Entry>& entries) {
    // std::sort does not keep the order of equal elements, but parsed entries have names that
    // differ even with case aside, so their order is fully determined and does not depend on the
    // order in the document.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return Folded(a.name) < Folded(b.name); });
}

// What the document carries of an entry: what the database adds (ids, times, beats) cleared.
IntegrationEntry Carried(IntegrationEntry entry) {
    // A parsed entry has no id and no time of making, so these are reset here to keep them from
    // counting as a difference. The key hash stays, because an import needs it to keep the
    // handed-out keys working.
    entry.id = 0;
    entry.created.clear();
    return entry;
}

HeartbeatEntry Carried(const HeartbeatEntry& stored) {
    // Starts from a fresh entry and copies three fields, rather than clearing the others, so
    // whatever else a stored heartbeat holds falls back to its default and stays out of
    // comparisons.
    HeartbeatEntry entry;
    entry.name = stored.name;
    entry.group = stored.group;
    entry.everySeconds = stored.everySeconds;
    return entry;
}

QString RateText(int perMinute) {
    return perMinute == 0 ? QStringLiteral("no limit")
                          : QStringLiteral("%1 alerts a minute").arg(perMinute);
}

QString IntegrationText(const IntegrationEntry& e) {
    return QStringLiteral("group %1, kind %2, %3")
        .arg(e.group, e.kind, RateText(e.maxAlertsPerMinute));
}

// Lists only the fields that differ, such as "group OPS -> NET, alerts a minute none -> 30". The
// two entries were paired by name with case aside, so a name part appears only for a change of
// case, as in "name Web -> web".
QString IntegrationChangeText(const IntegrationEntry& a, const IntegrationEntry& b) {
    QStringList parts;
    if (a.name != b.name) parts << QStringLiteral("name %1 -> %2").arg(a.name, b.name);
    if (a.group != b.group) parts << QStringLiteral("group %1 -> %2").arg(a.group, b.group);
    if (a.kind != b.kind) parts << QStringLiteral("kind %1 -> %2").arg(a.kind, b.kind);
    if (a.maxAlertsPerMinute != b.maxAlertsPerMinute)
        parts << QStringLiteral("alerts a minute %1 -> %2")
                     .arg(LimitText(a.maxAlertsPerMinute), LimitText(b.maxAlertsPerMinute));
    // Says only that the key changed; neither hash is put into the list of changes.
    if (a.keyHash != b.keyHash) parts << QStringLiteral("key replaced");
    return parts.join(QStringLiteral(", "));
}

QString HeartbeatChangeText(const HeartbeatEntry& a, const HeartbeatEntry& b) {
    QStringList parts;
    if (a.name != b.name) parts << QStringLiteral("name %1 -> %2").arg(a.name, b.name);
    if (a.group != b.group) parts << QStringLiteral("group %1 -> %2").arg(a.group, b.group);
    if (a.everySeconds != b.everySeconds)
        parts << QStringLiteral("every %1 -> %2")
                     .arg(IntervalText(a.everySeconds), IntervalText(b.everySeconds));
    return parts.join(QStringLiteral(", "));
}

// Whether applying `wanted` over `now` must remove the integration and make it again: all but
// its limit are fixed once it is made.
bool RemadeIntegration(const IntegrationEntry& now, const IntegrationEntry& wanted) {
    // Levelling the limit first makes == answer for all the other fields at once. If only the
    // limit goes from 0 to 30, the copy equals `wanted` and the result is false, so the limit is
    // changed in place; a change of group, kind, key hash or even the case of the name gives true.
    IntegrationEntry same = now;
    same.maxAlertsPerMinute = wanted.maxAlertsPerMinute;
    return !(same == wanted);
}

// An entry's name, which no other of `names` (case aside) may have, and its group, one of
// the document's and spelt as the document spells it.
template <typename Entry>
SaveOutcome NameAndGroup(Entry& e, const QJsonObject& o, const QString& at,
                         const ConfigurationDocument& d, QSet<QString>& names, const char* whose) {
    // The set holds folded names of the entries accepted so far, so "Web" after "web" is refused.
    // The caller keeps one set per list, which lets an integration and a heartbeat share a name.
    if (names.contains(Folded(e.name)))
        return Bad(at + QStringLiteral(".name"), e.name,
                   QStringLiteral("is another %1 name").arg(QLatin1String(whose)));
    const QJsonValue group = o.value(QStringLiteral("group"));
    // Needs d.groups to be filled already. A group that is missing or not a string reads as an
    // empty string here and is looked up like any other code; the refusal then shows the original
    // value.
    const auto found = std::find_if(d.groups.begin(), d.groups.end(), [&](const GroupDocument& g) {
        return Folded(g.group.code) == Folded(group.toString().trimmed());
    });
    if (found == d.groups.end())
        return Bad(at + QStringLiteral(".group"), ValueText(group),
                   QStringLiteral("is not a group of the document"));
    // Taking the group's own spelling means " ops " in an entry becomes "OPS" when the group is
    // written so, and a mere difference in typing is not listed as a change or applied as one.
    e.group = found->group.code;
    names.insert(Folded(e.name));
    return {};
}

// A refusal of the Roster's checks, named as the document's field.
SaveOutcome AtField(const QString& at, const SaveOutcome& check) {
    // The checks report a bad name under the kind of entry, while the document calls that field
    // "name". A refusal of "integration" at "integrations[2]" thus becomes "integrations[2].name";
    // other field names pass through as they are.
    const QString field =
        check.field == QLatin1String("integration") || check.field == QLatin1String("heartbeat")
            ? QStringLiteral("name")
            : check.field;
    return Bad(at + QLatin1Char('.') + field, check.value, check.error);
}

// Collects into a local list and sets d.integrations only after the last entry passes, so a
// refusal leaves that member untouched. An empty JSON array still sets it, to an empty list, which
// on import removes every stored integration, unlike leaving the key out.
SaveOutcome ParseIntegrations(const QJsonArray& list, ConfigurationDocument& d) {
    std::vector<IntegrationEntry> entries;
    QSet<QString> names;
    QSet<QString> hashes;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString at = QStringLiteral("integrations[%1]").arg(i);
        if (!list[i].isObject())
            return Bad(at, ValueText(list[i]), QStringLiteral("is not an object"));
        const QJsonObject o = list[i].toObject();
        if (SaveOutcome known =
                OnlyFields(o, at,
                           {QStringLiteral("name"), QStringLiteral("group"), QStringLiteral("kind"),
                            QStringLiteral("maxAlertsPerMinute"), QStringLiteral("keyHash")},
                           "an integration");
            !known.Ok())
            return known;
        IntegrationEntry e;
        e.name = o.value(QStringLiteral("name")).toString();
        const QJsonValue kind = o.value(QStringLiteral("kind"));
        // Only an absent kind gets the default. A kind that is present but not a string turns into
        // an empty string and goes on to the check below.
        e.kind = kind.isUndefined() ? QLatin1String(kIntegrationEvents) : kind.toString();
        const QJsonValue rate = o.value(QStringLiteral("maxAlertsPerMinute"));
        // Absent means 0, no limit. An explicit null is not undefined, so it goes to WholeIn and
        // is refused rather than taken as the default.
        const auto perMinute = rate.isUndefined() ? std::optional<qint64>(0)
                                                  : WholeIn(rate, 0, kMaxAlertsPerMinuteLimit);
        if (!perMinute)
            return Bad(at + QStringLiteral(".maxAlertsPerMinute"), ValueText(rate),
                       QStringLiteral("is not a whole number from 0 (no limit) to %1")
                           .arg(kMaxAlertsPerMinuteLimit));
        e.maxAlertsPerMinute = int(*perMinute);
        // The group and the key hash are not filled in yet at this point, so this check cannot
        // cover them; NameAndGroup and the hash tests below do.
        if (SaveOutcome check = Roster::CheckIntegration(e); !check.Ok()) return AtField(at, check);
        if (SaveOutcome named = NameAndGroup(e, o, at, d, names, "integration's"); !named.Ok())
            return named;
        e.keyHash = o.value(QStringLiteral("keyHash")).toString();
        if (!IsTokenHash(e.keyHash))
            return Bad(at + QStringLiteral(".keyHash"),
                       ValueText(o.value(QStringLiteral("keyHash"))),
                       QStringLiteral("is not a key's hash (64 lower-case hexadecimal digits)"));
        // An exact comparison is enough, since the accepted form has lower-case digits only and
        // one hash cannot be spelt in two ways.
        if (hashes.contains(e.keyHash))
            return Bad(at + QStringLiteral(".keyHash"), e.keyHash,
                       QStringLiteral("is another integration's key"));
        hashes.insert(e.keyHash);
        entries.push_back(e);
    }
    SortByName(entries);
    d.integrations = entries;
    return {};
}

// Works like ParseIntegrations: the list is stored only when all entries pass, and an empty array
// is kept as an empty list.
SaveOutcome ParseHeartbeats(const QJsonArray& list, ConfigurationDocument& d) {
    std::vector<HeartbeatEntry> entries;
    QSet<QString> names;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString at = QStringLiteral("heartbeats[%1]").arg(i);
        if (!list[i].isObject())
            return Bad(at, ValueText(list[i]), QStringLiteral("is not an object"));
        const QJsonObject o = list[i].toObject();
        if (SaveOutcome known = OnlyFields(
                o, at, {QStringLiteral("name"), QStringLiteral("group"), QStringLiteral("every")},
                "a heartbeat");
            !known.Ok())
            return known;
        HeartbeatEntry e;
        e.name = o.value(QStringLiteral("name")).toString();
        const QJsonValue every = o.value(QStringLiteral("every"));
        // The interval has no default, unlike an integration's limit: leaving out "every" is
        // refused, with "(missing)" as the value. A daily job is written as 86400.
        const auto seconds = WholeIn(every, kMinHeartbeatSeconds, kMaxHeartbeatSeconds);
        if (!seconds)
            return Bad(at + QStringLiteral(".every"), ValueText(every),
                       QStringLiteral("is not a whole number of seconds from %1 to %2 (31 days)")
                           .arg(kMinHeartbeatSeconds)
                           .arg(kMaxHeartbeatSeconds));
        e.everySeconds = *seconds;
        if (SaveOutcome check = Roster::CheckHeartbeat(e); !check.Ok()) return AtField(at, check);
        if (SaveOutcome named = NameAndGroup(e, o, at, d, names, "heartbeat's"); !named.Ok())
            return named;
        entries.push_back(e);
    }
    SortByName(entries);
    d.heartbeats = entries;
    return {};
}

}  // namespace

// Sets both lists even when the database has no entries, so a document read from the database
// always speaks of both kinds, and RemoveIntake, which needs the present list as well as the
// wanted one, can do its work.
void ReadIntake(Roster& roster, ConfigurationDocument& d) {
    std::vector<IntegrationEntry> integrations;
    for (const IntegrationEntry& e : roster.Integrations()) integrations.push_back(Carried(e));
    SortByName(integrations);
    d.integrations = integrations;
    std::vector<HeartbeatEntry> heartbeats;
    for (const HeartbeatEntry& e : roster.Heartbeats()) heartbeats.push_back(Carried(e));
    SortByName(heartbeats);
    d.heartbeats = heartbeats;
}

void IntakeToJson(const ConfigurationDocument& d, QJsonObject& root) {
    // An unset list writes no key, while an empty one writes []. The two must stay distinct,
    // because an import leaves the entries alone for the first and removes them all for the
    // second.
    if (d.integrations) {
        QJsonArray list;
        for (const IntegrationEntry& e : *d.integrations)
            list.append(QJsonObject{{QStringLiteral("name"), e.name},
                                    {QStringLiteral("group"), e.group},
                                    {QStringLiteral("kind"), e.kind},
                                    {QStringLiteral("maxAlertsPerMinute"), e.maxAlertsPerMinute},
                                    {QStringLiteral("keyHash"), e.keyHash}});
        root[QStringLiteral("integrations")] = list;
    }
    if (d.heartbeats) {
        QJsonArray list;
        for (const HeartbeatEntry& e : *d.heartbeats)
            list.append(QJsonObject{{QStringLiteral("name"), e.name},
                                    {QStringLiteral("group"), e.group},
                                    {QStringLiteral("every"), e.everySeconds}});
        root[QStringLiteral("heartbeats")] = list;
    }
}

SaveOutcome ParseIntake(const QJsonObject& root, ConfigurationDocument& d) {
    // Pairs each key with its parser so that both share the same tests. Integrations come first;
    // if the heartbeats are then refused, `d` already holds the integrations, so it should not be
    // used after a refusal.
    const struct {
        const char* key;
        SaveOutcome (*parse)(const QJsonArray&, ConfigurationDocument&);
    } parts[] = {{"integrations", ParseIntegrations}, {"heartbeats", ParseHeartbeats}};
    for (const auto& part : parts) {
        const QJsonValue value = root.value(QLatin1String(part.key));
        // Skipping leaves the optional unset. A null value is not undefined and falls through to
        // the refusal below.
        if (value.isUndefined()) continue;  // a document of an earlier version
        if (!value.isArray())
            return Bad(QLatin1String(part.key), ValueText(value), QStringLiteral("is not a list"));
        if (SaveOutcome o = part.parse(value.toArray(), d); !o.Ok()) return o;
    }
    return {};
}

// For each kind, added and changed entries come first in the order of the wanted list, then the
// removed ones. A remade integration is shown as a single "~" line, although applying it removes
// and adds it.
void IntakeChanges(const ConfigurationDocument& now, const ConfigurationDocument& wanted,
                   QStringList& lines) {
    if (wanted.integrations) {
        for (const IntegrationEntry& w : *wanted.integrations) {
            // Pairing ignores case but the == below does not, so an entry whose name changed only
            // in case gives a "~" line instead of a "-" and a "+".
            const IntegrationEntry* old = Named(now.integrations, w.name);
            if (!old)
                lines << QStringLiteral("+ integration %1: %2").arg(w.name, IntegrationText(w));
            else if (!(*old == w))
                lines << QStringLiteral("~ integration %1: %2")
                             .arg(w.name, IntegrationChangeText(*old, w));
        }
        // When `now` has no list it counts as empty: everything wanted was listed as added above,
        // and there is nothing to list as removed.
        for (const IntegrationEntry& n : now.integrations.value_or(std::vector<IntegrationEntry>{}))
            if (!Named(wanted.integrations, n.name))
                lines << QStringLiteral("- integration %1").arg(n.name);
    }
    if (wanted.heartbeats) {
        for (const HeartbeatEntry& w : *wanted.heartbeats) {
            const HeartbeatEntry* old = Named(now.heartbeats, w.name);
            if (!old)
                lines << QStringLiteral("+ heartbeat %1: group %2, every %3")
                             .arg(w.name, w.group, IntervalText(w.everySeconds));
            else if (!(*old == w))
                lines << QStringLiteral("~ heartbeat %1: %2")
                             .arg(w.name, HeartbeatChangeText(*old, w));
        }
        for (const HeartbeatEntry& n : now.heartbeats.value_or(std::vector<HeartbeatEntry>{}))
            if (!Named(wanted.heartbeats, n.name))
                lines << QStringLiteral("- heartbeat %1").arg(n.name);
    }
}

SaveOutcome RemoveIntake(Roster& roster, const ConfigurationDocument& now,
                         const ConfigurationDocument& wanted) {
    if (wanted.integrations && now.integrations) {
        for (const IntegrationEntry& n : *now.integrations) {
            const IntegrationEntry* w = Named(wanted.integrations, n.name);
            // An integration that differs only in its limit is kept here, and AddIntake changes it
            // in place. The test must match the one in AddIntake: an entry removed here but not
            // added there would be lost.
            if (!w || RemadeIntegration(n, *w))
                if (SaveOutcome o = roster.RemoveIntegration(n.name); !o.Ok()) return o;
        }
    }
    if (wanted.heartbeats && now.heartbeats) {
        for (const HeartbeatEntry& n : *now.heartbeats) {
            const HeartbeatEntry* w = Named(wanted.heartbeats, n.name);
            // Heartbeats have no change in place here, so any difference, such as an interval from
            // 3600 to 86400, removes the entry for AddIntake to make again.
            if (!w || !(*w == n))
                if (SaveOutcome o = roster.RemoveHeartbeat(n.name); !o.Ok()) return o;
        }
    }
    return {};
}

// Expects RemoveIntake to have run with the same two documents, since an entry that is to be
// remade would otherwise still be there under its name. For instance, "prometheus" moving from OPS
// to NET was removed there and is added here with the document's hash, while a limit going from 0
// to 30 only calls SetIntegrationRate.
SaveOutcome AddIntake(Roster& roster, const ConfigurationDocument& now,
                      const ConfigurationDocument& wanted) {
    if (wanted.integrations) {
        for (const IntegrationEntry& w : *wanted.integrations) {
            const IntegrationEntry* old = Named(now.integrations, w.name);
            // Stays at its default, which is Ok, when the integration is unchanged and neither
            // branch runs.
            SaveOutcome o;
            if (!old || RemadeIntegration(*old, w))
                o = roster.AddIntegration(w, nullptr);  // with the document's key hash
            else if (old->maxAlertsPerMinute != w.maxAlertsPerMinute)
                o = roster.SetIntegrationRate(w.name, w.maxAlertsPerMinute);
            if (!o.Ok()) return o;
        }
    }
    if (wanted.heartbeats) {
        for (const HeartbeatEntry& w : *wanted.heartbeats) {
            const HeartbeatEntry* old = Named(now.heartbeats, w.name);
            // Skips exactly the heartbeats that RemoveIntake left in place; the rest are either
            // new or were removed there because they differ.
            if (old && *old == w) continue;
            if (SaveOutcome o = roster.AddHeartbeat(w); !o.Ok()) return o;
        }
    }
    return {};
}

}  // namespace kestrins
