#pragma once
// The whole configuration as one JSON document: the response time, the people with their
// contact points, the groups with their settings and levels, and the client entries. Export
// writes it; import reads one, says what would change and applies it, so that a team can keep
// its on-call set-up in version control. The document describes everything: what it leaves
// out is removed by an import.
//
//   {"format": "kestrins-configuration", "version": 1, "responseTime": 10,
//    "people": [{"id": 1, "name": "Ann", "contacts": [{"kind": "sms", "value": "+441"}]},
//               {"id": 2, "name": "Bob",
//                "contacts": [{"kind": "sms", "value": "+442"}, {"kind": "call", "value": "+442"},
//                             {"kind": "email", "value": "bob@example.org"}],
//                "rules": "sms 0, call 2, email 0"}],
//    "groups": [{"code": "OPS", "description": "Operations", "responseTime": null,
//                "repeat": 0, "confirm": false, "notifyResolve": false,
//                "levels": [{"level": 1, "person": 1},
//                           {"level": 2, "number": "+442", "name": "Desk"}]}],
//    "clients": ["10.0.0.7",
//                {"address": "fd00:1::/64", "name": "web", "tokenHash": "9f86…",
//                 "groups": ["OPS"], "maxAlertsPerMinute": 30}],
//    "integrations": [{"name": "prometheus", "group": "OPS", "kind": "alertmanager",
//                      "maxAlertsPerMinute": 0, "keyHash": "5e88…"}],
//    "heartbeats": [{"name": "nightly-backup", "group": "OPS", "every": 86400}]}
//
// A person's contact points are in order; a contact point that is a number alone, or an
// object without a kind, is an SMS number (as a hand-written document may have it). A
// person's "rules" are the notification rules in their written form; they are left out when
// they are those a person with these contact points is made with (InitialNotificationRules:
// "sms 0" for a person with an SMS number), so a document of an earlier version, which has
// none, gives every person "sms 0", as that version paged them.
//
// A level names a person by id, or (as a level written by an earlier version) a number. A
// client entry with nothing but its address is written as the address alone, as earlier
// versions wrote every entry; an object leaves out the fields it does not set. The token
// itself is never in the document, only its hash; so is an integration's key, and the keys
// handed out keep working after an import. A heartbeat's interval is in seconds; its beats
// are the server's and stay out of the document. A document without "integrations" (or
// "heartbeats"), as earlier versions wrote them, leaves those as they are. The rotations,
// schedules, overrides, level targets and maintenance windows are described in
// oncall_document.h.

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

#include "oncall.h"
#include "roster.h"

namespace kestrins {

struct LevelDocument {
    int level = 0;
    std::optional<qint64> person;  // else `number` and `name`, without a person
    QString number;
    QString name;

    bool operator==(const LevelDocument&) const = default;
};

// What a level names besides its own person or number: a person by id, or a schedule or a
// rotation by name.
struct TargetDocument {
    QString kind;  // kTargetPerson, kTargetSchedule or kTargetRotation
    qint64 person = 0;
    QString name;

    bool operator==(const TargetDocument&) const = default;
};

struct GroupDocument {
    GroupEntry group;
    std::vector<LevelDocument> levels;  // ascending
    // The targets of the levels that name any, by level (oncall_document.h).
    std::map<int, std::vector<TargetDocument>> targets;

    bool operator==(const GroupDocument&) const = default;
};

// A schedule's rule, its rotation named.
struct RuleDocument {
    int days = kEveryDay;
    QString start;  // "HH:mm"
    QString end;
    std::optional<qint64> person;
    QString rotation;  // empty for a person's rule

    bool operator==(const RuleDocument&) const = default;
};

// The fields of the entries that the document carries: no ids, holds or times of making.
struct RotationDocument {
    QString name;
    QString zone;
    QString kind;
    int length = 1;
    QString firstHandover;
    std::vector<qint64> people;

    bool operator==(const RotationDocument&) const = default;
};

struct OverrideDocument {
    QString kind;
    qint64 start = 0;
    qint64 end = 0;
    qint64 person = 0;
    std::optional<qint64> replacement;
    QString reason;
    QString by;

    bool operator==(const OverrideDocument&) const = default;
};

struct ScheduleDocument {
    QString name;
    QString zone;
    bool notices = false;
    std::vector<RuleDocument> rules;
    std::vector<OverrideDocument> overrides;  // by start

    bool operator==(const ScheduleDocument&) const = default;
};

struct ConfigurationDocument {
    qint64 responseTime = 10;
    std::vector<PersonEntry> people;    // by id
    std::vector<GroupDocument> groups;  // by code, without regard to case
    std::vector<ClientEntry> clients;   // ids 0; IPv4 before IPv6, each in numeric order
    // By name, case aside; ids 0 and no time of making. None: the document does not speak of
    // them, and an import leaves them as they are.
    std::optional<std::vector<IntegrationEntry>> integrations;
    // By name, case aside; name, group and interval only (the beats are the server's).
    std::optional<std::vector<HeartbeatEntry>> heartbeats;
    // By name, case aside. None, as above: the document does not speak of them.
    std::optional<std::vector<RotationDocument>> rotations;
    std::optional<std::vector<ScheduleDocument>> schedules;
    // By group and start; ids 0 and no time of making.
    std::optional<std::vector<MaintenanceEntry>> maintenance;
    // Whether the groups' targets are the document's; else an import leaves them as they are.
    bool levelTargets = false;
};

inline constexpr const char* kDocumentFormat = "kestrins-configuration";
inline constexpr int kDocumentVersion = 1;

// What the database holds now, client entries the server ignores (an address that no longer
// reads as one) included. Raises ServiceError when it cannot be read.
ConfigurationDocument ReadConfiguration(Roster& roster);
QJsonObject ToJson(const ConfigurationDocument& document);
// The entry as the document writes it: the address alone, or an object of the fields it sets.
QJsonValue ClientJson(const ClientEntry& entry);
// What an entry sets besides its address ("name \"web\", token, groups OPS, 30 alerts a
// minute"); empty for a plain one.
QString ClientSettingsText(const ClientEntry& entry);

// A document read from JSON, or the refusal that names the field and the value.
struct ParsedDocument {
    std::optional<ConfigurationDocument> document;
    SaveOutcome refusal;
};
ParsedDocument ParseConfiguration(const QByteArray& json);

// One line per change that applying `wanted` to `now` makes ("+ group NET", "~ level OPS/1:
// Ann -> Bob", "- client 10.0.0.9", "~ client 10.0.0.8: token none -> set"); empty when they
// are the same.
QStringList Changes(const ConfigurationDocument& now, const ConfigurationDocument& wanted);

// Makes the database hold `wanted`, in one transaction: everything or, on a refusal or a
// failure, nothing. Raises ServiceError when the store fails.
SaveOutcome ApplyConfiguration(Roster& roster, DataStore& db, const ConfigurationDocument& now,
                               const ConfigurationDocument& wanted);

}  // namespace kestrins
