#pragma once
// Groups, people and levels, the client address list and the response time: the one module
// that reads and writes tbalertgrp, tbalertusr, tbperson, tbcontact, tbclient, tbIPAllowed
// and tbalertnum.rsp_time. The server, the console and kestrins-admin all go through it.
//
// A person has a stable id, a name (unique without regard to case, or none), contact points
// in order (an SMS number, a number to call, an e-mail address) and notification rules: which
// kind of contact point is reached how many minutes after the level was notified. A level of
// a group names a person and pages the person's first SMS number. A level written into tbalertusr
// without a person (group, level, number, as earlier versions and scripts did) pages its own
// number, exactly as before, and is shown as it stands. Levels keep usr_mobile and usr_name in step
// with their person, so that a statement of an earlier time that reads them sees the truth.
//
// Failing: a statement that fails raises DataError (service_error.h), which names the
// statement and the engine's message. What the operator asked for and cannot be done
// (a name taken, an unknown group, a value that is not allowed) is not a failure of the
// store: it comes back as an Outcome naming the field and the value, and nothing is changed.

#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

#include "oncall.h"

namespace kestrins {

class DataStore;

// The longest response time a group can have, in minutes (as the global one), and the most
// rounds of its levels after the first.
inline constexpr int kMaxGroupResponseTime = 999;
inline constexpr int kMaxGroupRepeat = 99;
// The longest member or person name taken.
inline constexpr int kMaxMemberName = 64;
// The longest group code and description the console and kestrins-admin take.
inline constexpr int kMaxGroupCode = 50;
inline constexpr int kMaxGroupDesc = 160;
// The most levels a group may have.
inline constexpr int kMaxLevel = 99;

struct GroupEntry {
    QString code;
    QString desc;
    // How the alert server escalates the group's alerts. The defaults are what a group that
    // never had these settings does.
    std::optional<int> responseTime;  // minutes at each level; nothing: the global response time
    int repeat = 0;                   // rounds of the levels after the first one ran out
    bool confirm = false;  // acknowledgements are confirmed to the member and the others paged
    bool notifyResolve = false;  // everyone paged is told when the client resolves the alert

    bool operator==(const GroupEntry&) const = default;
};

enum class SaveStatus {
    Saved,
    Duplicate,    // the name or address exists already; nothing was written
    QueryFailed,  // the look-up before the write failed (the statement has been shown)
    StoreFailed,  // the store refused the write; nothing was written
    NotFound,     // the group, level, person or contact named does not exist
    Invalid,      // a value that is not allowed (a number that is not a phone number, ...)
};

// What a change came to: Saved, or why nothing was changed. `field` and `value` name what
// was refused ("group", "OPS"); `error` is the store's message, or a sentence for the others.
struct SaveOutcome {
    SaveStatus status = SaveStatus::Saved;
    QString error;
    QString field;
    QString value;

    SaveOutcome() = default;
    SaveOutcome(SaveStatus s, const QString& e) : status(s), error(e) {}

    bool Ok() const { return status == SaveStatus::Saved; }
    static SaveOutcome Refused(SaveStatus status, const QString& field, const QString& value,
                               const QString& why);
};

// A level of a group as the lists show it.
struct MemberEntry {
    int level = 0;
    QString mobile;  // the number the level pages
    QString name;    // the person's name (or the level's own); empty when there is none
    std::optional<qint64> personId = std::nullopt;  // none for a level written without a person
};

struct ContactPoint {
    QString kind;  // kSmsContact, kCallContact or kEmailContact
    QString value;

    bool operator==(const ContactPoint&) const = default;
};
inline constexpr const char* kSmsContact = "sms";      // a number that gets text messages
inline constexpr const char* kCallContact = "call";    // a number the modem rings
inline constexpr const char* kEmailContact = "email";  // an e-mail address
// The longest e-mail address taken.
inline constexpr int kMaxEmailAddress = 254;

// One of a person's notification rules: the person's contact points of `kind` are reached
// `minutes` (0 to kMaxRuleMinutes) after the level was notified.
struct NotificationRule {
    QString kind;
    int minutes = 0;

    bool operator==(const NotificationRule&) const = default;
};
inline constexpr int kMaxRuleMinutes = 1440;
// The most rules a person may have.
inline constexpr int kMaxNotificationRules = 20;

// The rules of a person who never had any (every person of an earlier version): `sms 0`, an
// SMS at once, as before.
std::vector<NotificationRule> DefaultNotificationRules();
// The rules of a new person with these contact points: DefaultNotificationRules, or for a
// person without an SMS number, the kind of the first contact point at once.
std::vector<NotificationRule> InitialNotificationRules(const std::vector<ContactPoint>& contacts);
// The rules as they are written: "sms 0, call 2, email 0".
QString NotificationRulesText(const std::vector<NotificationRule>& rules);
// Rules as an operator writes them: items "KIND MINUTES" separated by commas, in the order
// they are to be read; blanks around them and the case of the kind do not count. A kind may
// come more than once (call 2, call 10), the same rule not. The empty text is refused.
struct ParsedRules {
    std::vector<NotificationRule> rules;
    SaveOutcome refusal;  // Saved, or the item refused ("rule", "fax 0")

    bool Ok() const { return refusal.Ok(); }
};
ParsedRules ParseNotificationRules(const QString& text);

struct PersonEntry {
    qint64 id = 0;
    QString name;  // empty for none
    std::vector<ContactPoint> contacts;
    // Never empty for a person read from the roster (DefaultNotificationRules when none are
    // stored).
    std::vector<NotificationRule> rules;

    // The first SMS number; empty when there is none.
    QString FirstNumber() const;
    // The value of the first contact point of `kind`; empty when there is none.
    QString FirstContact(const QString& kind) const;
    // Whether the person has a contact point of `kind`.
    bool HasContact(const QString& kind) const { return !FirstContact(kind).isEmpty(); }
};

// An entry of the client list: who may send alert requests, and what it may do.
struct ClientEntry {
    qint64 id = 0;    // 0 for a row written into tbIPAllowed the old way
    QString address;  // an address or a block, as ClientRange::Text writes it
    QString name;     // shown in the log; empty for none
    // The hex SHA-256 of the entry's token; empty when requests need none. The token itself
    // is shown once, when it is made, and never stored.
    QString tokenHash;
    QStringList groups;          // the groups it may page; empty: every group
    int maxAlertsPerMinute = 0;  // 0: no limit

    // The name, or the address when it has none.
    QString Label() const { return name.isEmpty() ? address : name; }
    bool operator==(const ClientEntry&) const = default;
};
// The most alerts a minute an entry may be given as its limit.
inline constexpr int kMaxAlertsPerMinuteLimit = 100000;

// An integration of the events API: a named key that raises alerts for one group.
struct IntegrationEntry {
    qint64 id = 0;
    QString name;   // unique without regard to case; shown in the log and as who acknowledged
    QString group;  // the group its alerts page
    QString kind;   // kIntegrationEvents or kIntegrationAlertmanager
    // The hex SHA-256 of its key (Roster::HashToken). The key itself is shown once, when it
    // is made or rotated, and never stored.
    QString keyHash;
    int maxAlertsPerMinute = 0;  // 0: no limit
    QString created;             // as stored

    bool operator==(const IntegrationEntry&) const = default;
};
inline constexpr const char* kIntegrationEvents = "events";
inline constexpr const char* kIntegrationAlertmanager = "alertmanager";

// A heartbeat: a beat is expected every `everySeconds`; when none comes for that long plus a
// tenth, the group gets an alert keyed "heartbeat/<name>".
struct HeartbeatEntry {
    QString name;  // unique without regard to case; letters, digits, '.', '_' and '-'
    QString group;
    qint64 everySeconds = 0;  // 10 s to 31 days
    // Seconds since 1970 (the program's clock): the last beat; none before the first.
    std::optional<qint64> lastBeat;
    // Seconds since 1970: since when it is missed (its alert was raised); none while it beats.
    std::optional<qint64> missedSince;
    QString created;  // as stored

    bool operator==(const HeartbeatEntry&) const = default;
};
inline constexpr qint64 kMinHeartbeatSeconds = 10;
inline constexpr qint64 kMaxHeartbeatSeconds = 31 * 24 * 3600;

// True for a hash as Roster::HashToken writes it: 64 lower-case hexadecimal digits.
bool IsTokenHash(const QString& text);
// A heartbeat's interval as an operator writes it: whole seconds, or a whole number followed
// by s, m, h or d ("30s", "5m", "2h", "1d"); none for any other text.
std::optional<qint64> ParseInterval(const QString& text);
// The interval in the largest unit that gives it whole: "90s", "5m", "2h", "1d".
QString IntervalText(qint64 seconds);
// How a heartbeat stands, as the lists show it: "missed since <local time>", "beating" or
// "no beat yet".
QString HeartbeatState(const HeartbeatEntry& entry);

// The number that a text starts with: leading spaces are skipped, then an optional sign and
// the digits up to the first other character; 0 when there are none.
int LeadingNumber(const QString& text);

// What a group asks beyond its levels (all off for a group made before they existed).
struct GroupOptions {
    int responseMinutes = 0;  // 0: the global response time
    int repeat = 0;           // rounds of the levels after the first
    bool confirm = false;     // tell the people paged of an acknowledgement or no answer
    bool notifyResolve = false;
};

// A number a level of a group reaches.
struct LevelContact {
    int level = 0;
    QString number;
};

class Roster {
  public:
    explicit Roster(DataStore& db) : m_db(db) {}

    // ---- Groups ------------------------------------------------------------------------
    QList<GroupEntry> Groups();  // in the order stored
    std::optional<GroupEntry> FindGroup(const QString& code);
    SaveOutcome AddGroup(const GroupEntry& group);
    // Changes the group loaded as `loadedCode` (all its fields); its levels follow a new name.
    // A new name that differs from the loaded one (case counts) must not be taken.
    SaveOutcome SaveGroup(const QString& loadedCode, const GroupEntry& group);
    // Deletes the group and its levels in one transaction; the people stay.
    SaveOutcome DeleteGroup(const QString& code);
    // The group's own settings; the defaults when it has none or does not exist.
    GroupOptions Options(const QString& group);
    // Each group's own response time in minutes, by code folded to lower case; groups without
    // one are left out.
    std::map<QString, int> GroupResponseTimes();

    // ---- Levels ------------------------------------------------------------------------
    QList<MemberEntry> Members(const QString& group);  // ascending levels
    // The number level `level` of `group` pages: "" when the level has nobody.
    QString LevelNumber(const QString& group, qint64 level);
    // Every number of the people at the levels of `group` (and of levels without a person).
    QStringList GroupNumbers(const QString& group);
    // The same, each with its level, in the order of the levels.
    std::vector<LevelContact> LevelNumbers(const QString& group);

    // The console's member: `member.mobile` finds the person with that SMS number, or a new
    // person is made for it, named `member.name`. Adds it at the group's highest level plus
    // one (1 for an empty group).
    SaveOutcome AddMember(const QString& group, const MemberEntry& member, int* level);
    // Points `level` at the person of `member.mobile` (found or made) and gives that person
    // `member.name`.
    SaveOutcome SaveMember(const QString& group, int level, const MemberEntry& member);
    // Deletes the levels at `removed` and renumbers those at `remaining` (ascending) from 1,
    // all in one transaction: every person keeps who they are and moves with their level.
    SaveOutcome DeleteMembers(const QString& group, const QList<int>& removed,
                              const QList<int>& remaining);
    // kestrins-admin: level `level` (1 to kMaxLevel) of an existing group names the person.
    SaveOutcome SetLevel(const QString& group, int level, qint64 personId);
    // Level `level` of an existing group pages `number` without a person, as a level written
    // by an earlier version does (an import gives such levels back as they were exported).
    SaveOutcome SetLevelNumber(const QString& group, int level, const QString& number,
                               const QString& name);
    // Removes every level of the group.
    void ClearLevels(const QString& group);
    // Removes one level; the levels above move down by one, each with its person.
    SaveOutcome RemoveLevel(const QString& group, int level);

    // ---- People ------------------------------------------------------------------------
    std::vector<PersonEntry> People();  // by id
    std::optional<PersonEntry> FindPerson(qint64 id);
    // By name (without regard to case), or `#<id>`.
    std::optional<PersonEntry> FindPerson(const QString& nameOrId);
    // The person whose SMS number is `number` (compared as written, blanks aside).
    std::optional<PersonEntry> FindPersonByNumber(const QString& number);
    // A new person with at least one contact point; its id in *id. `wantedId` (above 0) is
    // the id to give it (an import keeps the ids of its document); it must be free. Its rules
    // are InitialNotificationRules.
    SaveOutcome AddPerson(const QString& name, const std::vector<ContactPoint>& contacts,
                          qint64* id, qint64 wantedId = 0);
    SaveOutcome RenamePerson(qint64 id, const QString& name);
    // Refused while a level names the person: say which.
    SaveOutcome RemovePerson(qint64 id);
    SaveOutcome AddContact(qint64 id, const ContactPoint& contact);
    // Gives the person's contact points the order of `order` (the same points, as a list).
    SaveOutcome OrderContacts(qint64 id, const std::vector<ContactPoint>& order);
    // The last contact point of a person stays, and so does the last one of a kind that a
    // rule of the person uses (the refusal names the rule).
    SaveOutcome RemoveContact(qint64 id, const ContactPoint& contact);
    // The person's rules: DefaultNotificationRules for a person who has none stored, a rule
    // text that no longer reads as rules, or no such person.
    std::vector<NotificationRule> NotificationRules(qint64 id);
    // Refuses an empty list, a rule outside what ParseNotificationRules takes, and a rule of a
    // kind the person has no contact point of (say which).
    SaveOutcome SetNotificationRules(qint64 id, const std::vector<NotificationRule>& rules);
    // The groups and levels that name the person, as "OPS/1".
    QStringList LevelsOf(qint64 id);

    // ---- Clients and the response time -------------------------------------------------
    // Every entry, in the order they were made; rows written into tbIPAllowed the old way
    // after the upgrade follow, as plain entries (id 0). Entries whose address no longer
    // reads as one come too: the server ignores them with a warning.
    std::vector<ClientEntry> Clients();
    // Refuses an address that is listed already or is not one (ClientRange), a name taken by
    // another entry, and groups that do not exist. `id` receives the new entry's id.
    SaveOutcome AddClient(const ClientEntry& entry, qint64* id = nullptr);
    // Replaces the entry listed under `address` (its id stays); an empty `address` adds one.
    SaveOutcome SaveClient(const QString& address, const ClientEntry& entry, qint64* id = nullptr);
    SaveOutcome RemoveClients(const QStringList& addresses);
    // A new random token (32 hex characters) and its hash for ClientEntry::tokenHash.
    static QString NewToken();
    static QString HashToken(const QString& token);
    // Whether `token` is the one whose hash is `hash`, in time that does not depend on where
    // they differ.
    static bool TokenMatches(const QString& token, const QString& hash);

    // ---- Integrations and heartbeats ----------------------------------------------------
    std::vector<IntegrationEntry> Integrations();  // by id
    // By name, without regard to case.
    std::optional<IntegrationEntry> FindIntegration(const QString& name);
    // The integration whose key is `key` (its hash is looked up); none for an empty key.
    std::optional<IntegrationEntry> FindIntegrationByKey(const QString& key);
    // A new integration with a new random key (NewToken), given back in *key once. Refuses
    // a name taken or not of the allowed form (CheckIntegration), an unknown group, a kind
    // other than the two. `entry.keyHash` is ignored unless `key` is null: an import gives
    // the hash it exported. Its id in *id.
    SaveOutcome AddIntegration(const IntegrationEntry& entry, QString* key, qint64* id = nullptr);
    // A new key for the integration; the old one is refused from then on.
    SaveOutcome RotateIntegrationKey(const QString& name, QString* key);
    SaveOutcome SetIntegrationRate(const QString& name, int maxAlertsPerMinute);
    SaveOutcome RemoveIntegration(const QString& name);

    std::vector<HeartbeatEntry> Heartbeats();  // by name
    std::optional<HeartbeatEntry> FindHeartbeat(const QString& name);
    // Refuses a name taken or not of the allowed form, an unknown group, an interval outside
    // kMinHeartbeatSeconds..kMaxHeartbeatSeconds.
    SaveOutcome AddHeartbeat(const HeartbeatEntry& entry);
    SaveOutcome RemoveHeartbeat(const QString& name);
    // The server's side: a beat of `name` at `at` (seconds since 1970) ends a miss.
    // NotFound when there is no such heartbeat.
    SaveOutcome RecordBeat(const QString& name, qint64 at);
    // The miss of `name` began at `since` (its alert was raised).
    void MarkMissed(const QString& name, qint64 since);
    // The same for the heartbeat as `seen` was read, unless it beat since or is missed
    // already (another server's beat, another leader's miss): false then, and nothing changed.
    bool MarkMissedUnlessBeaten(const HeartbeatEntry& seen, qint64 since);

    // ---- On call (oncall.h) -----------------------------------------------------------
    // Every rotation and schedule with its rules and overrides: who is on call is counted
    // from it.
    OnCallBook LoadOnCallBook();
    std::vector<RotationEntry> Rotations();  // by name
    // By name (without regard to case), or `#<id>`.
    std::optional<RotationEntry> FindRotation(const QString& nameOrId);
    // Refuses a name taken by a rotation or schedule, a zone this machine does not know, a
    // kind other than the three, a length outside 1..kMaxShiftLength, a first hand-over that
    // is not a local date-time, and people who do not exist. `entry.id` (above 0) is the id
    // to give it (an import keeps its document's ids); it must be free. A hold of `entry` is
    // kept as it is. Its id in *id.
    SaveOutcome AddRotation(const RotationEntry& entry, qint64* id = nullptr);
    // Changes the rotation of that id (every field). A list of people that differs from the
    // stored one keeps the person on call now until the end of the current shift (the hold);
    // `now` is the moment of the change.
    SaveOutcome SaveRotation(const RotationEntry& entry, qint64 now);
    // Refused while a schedule rule or a level names it: say which.
    SaveOutcome RemoveRotation(qint64 id);

    std::vector<ScheduleEntry> Schedules();  // by name, with rules and overrides
    std::optional<ScheduleEntry> FindSchedule(const QString& nameOrId);
    // Refuses a name taken by a rotation or schedule, an unknown zone, a rule whose times
    // are not "HH:mm", whose days are none, that names neither or both of a person and a
    // rotation, or one that does not exist. The overrides of `entry` are ignored. `entry.id`
    // (above 0) is the id to give it; it must be free. Its id in *id.
    SaveOutcome AddSchedule(const ScheduleEntry& entry, qint64* id = nullptr);
    // Changes the schedule of that id: name, zone, notices and rules; overrides stay.
    SaveOutcome SaveSchedule(const ScheduleEntry& entry);
    // Refused while a level names it. Its overrides go with it.
    SaveOutcome RemoveSchedule(qint64 id);
    // Refuses an unknown schedule or person, a kind other than the three, an end not after
    // the start, a replace without its replacement. Its id in *id.
    SaveOutcome AddOverride(const OverrideEntry& entry, qint64* id = nullptr);
    SaveOutcome RemoveOverride(qint64 id);
    // Schedules with hand-over notices on, and the moment up to which they were sent (none
    // before the first look).
    void SetNoticedUntil(qint64 schedule, qint64 at);
    std::optional<qint64> NoticedUntil(qint64 schedule);

    // The targets of each level of `group` that names any, by level.
    std::map<int, std::vector<LevelTarget>> LevelTargets(const QString& group);
    // Level `level` (1..kMaxLevel) of an existing group names `targets` (people, schedules
    // and rotations that exist; none removes them, and the level pages its number again, if
    // it has one).
    SaveOutcome SetLevelTargets(const QString& group, int level,
                                const std::vector<LevelTarget>& targets);
    // A target as the lists show it: "person Ann", "schedule ops-week", "rotation night".
    QString TargetText(const LevelTarget& target);

    // Who a level of a group pages.
    struct PagedPerson {
        qint64 personId = 0;  // 0 for a level's own number without a person
        QString name;
        QString number;  // the first SMS number; empty when the person has none
        bool operator==(const PagedPerson&) const = default;
    };
    struct LevelResolution {
        int level = 0;
        bool targeted = false;  // the level names targets; else it pages its stored number
        std::vector<PagedPerson> people;  // who is on call at the moment asked, each once
    };
    // Every level of `group` (those of tbalertusr and those that name targets), ascending,
    // with who each pages at `at`. `book`: the one to count with (loaded when none is given).
    std::vector<LevelResolution> ResolveLevels(const QString& group, qint64 at,
                                               const OnCallBook* book = nullptr);
    // The same for one level: none when the group has no such level.
    std::optional<LevelResolution> ResolveLevel(const QString& group, int level, qint64 at);

    std::vector<MaintenanceEntry> Maintenances(const QString& group = {});  // by start
    // Refuses an unknown group, an end not after the start and a weekly window of a week or
    // more. Its id in *id.
    SaveOutcome AddMaintenance(const MaintenanceEntry& entry, qint64* id = nullptr);
    SaveOutcome RemoveMaintenance(qint64 id);
    // The window of `group` that `at` lies in (the one ending last, should several), if any.
    std::optional<MaintenanceEntry> ActiveMaintenance(const QString& group, qint64 at);

    // tbalertnum.rsp_time at its full width; 10 when the table has no row.
    qint64 ResponseTime();
    SaveOutcome SaveResponseTime(int minutes);

    // Checks of what the operator types, shared by the console and kestrins-admin: the
    // refusal, or Saved.
    static SaveOutcome CheckNumber(const QString& number);
    static SaveOutcome CheckPersonName(const QString& name);
    // An SMS number and a number to call as CheckNumber; an e-mail address of the usual
    // form (CheckEmailAddress).
    static SaveOutcome CheckContact(const ContactPoint& contact);
    // One @ between a local part and a domain of at least two labels, no blanks or control
    // characters, at most kMaxEmailAddress characters.
    static SaveOutcome CheckEmailAddress(const QString& address);
    static SaveOutcome CheckGroup(const GroupEntry& group);
    static SaveOutcome CheckLevel(int level);
    static SaveOutcome CheckClient(const ClientEntry& entry);
    static SaveOutcome CheckIntegration(const IntegrationEntry& entry);
    static SaveOutcome CheckHeartbeat(const HeartbeatEntry& entry);

  private:
    // The person for the console's member: found by number, or made (named `name` when that
    // is free, else by the number).
    SaveOutcome PersonForNumber(const QString& number, const QString& name, bool rename,
                                qint64* id);
    // Writes the person's name and first number into the levels that name it.
    void SyncLevels(qint64 id);
    bool GroupExists(const QString& code);
    // Deletes the old list's row of a dotted IPv4 address, if there is one.
    void RemoveLegacyAddress(const QString& address);
    bool NameTaken(const QString& name, qint64 except);
    qint64 NextPersonId();

    DataStore& m_db;
};

}  // namespace kestrins
