/*
 * Moves a whole configuration between the roster, JSON and a list of changes. ReadConfiguration
 * builds a document from the roster and ParseConfiguration builds one from JSON; both end in
 * SortDocument, so the two can be compared. Changes describes the differences as lines,
 * ApplyConfiguration carries them out in one transaction, and ToJson writes a document out.
 * Refusals travel as a SaveOutcome, which parsing labels with the path of the entry in the JSON.
 * The intake and on-call sections are handled by helper functions, called at fixed points among
 * the steps for people and groups.
 */
#include "config_document.h"

#include <QJsonArray>
#include <QJsonParseError>
#include <QSet>
#include <algorithm>
#include <map>
#include <tuple>
#include <variant>

#include "client_address.h"
#include "datastore.h"
#include "intake_document.h"
#include "oncall_document.h"
#include "textutil.h"

namespace kestrins {

// Builds the refusals of the parser. `field` is a path into the JSON, such as people[3].name with
// indexes from 0, so that the entry can be found in the document as it was written.
SaveOutcome Bad(const QString& field, const QString& value, const QString& why) {
    return SaveOutcome::Refused(SaveStatus::Invalid, field, value, why);
}

// Renders a JSON value for a refusal. A QJsonDocument takes only an array or an object at its top,
// so the value is wrapped in an array and the brackets are cut off again: 2.5 becomes [2.5] and
// then 2.5. Texts come back without quotes, and an absent key as "(missing)".
QString ValueText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isUndefined()) return QStringLiteral("(missing)");
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

std::optional<qint64> WholeIn(const QJsonValue& value, qint64 low, qint64 high) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (d != double(qint64(d)) || d < double(low) || d > double(high)) return std::nullopt;
    return qint64(d);
}

// Group codes are matched in this form, so "Ops" and "ops" are the same group. The spelling is
// kept in the document, and a change of spelling alone is still reported and saved.
QString Folded(const QString& code) {
    return code.toLower();
}

// Zero means no limit, so it is spelt out; a bare 0 would read as if no alerts were let through.
QString LimitText(int perMinute) {
    return perMinute == 0 ? QStringLiteral("none") : QString::number(perMinute);
}

namespace {

// Entries in the order of their addresses: IPv4 before IPv6, each in numeric order, a block
// after the address it starts at; text that no longer reads as an address last.
bool ClientBefore(const ClientEntry& a, const ClientEntry& b) {
    // Tuples compare part by part: the kind of address, its 16 bytes, the prefix, then the text.
    // An IPv4 address converted to IPv6 has the same fixed twelve bytes in front of its own four,
    // so comparing the bytes in order gives numeric order within each kind.
    const auto key = [](const ClientEntry& e) {
        const std::optional<ClientRange> range = ParseClientRange(e.address);
        // Unreadable entries tie on the first three parts and are ordered by their text. Both
        // returns must build the same tuple type for the lambda to compile, hence the empty
        // fillers here and in the other one.
        if (!range) return std::tuple(2, QByteArray(), 0, e.address);
        const Q_IPV6ADDR bytes = range->network.toIPv6Address();
        return std::tuple(range->network.protocol() == QAbstractSocket::IPv4Protocol ? 0 : 1,
                          QByteArray(reinterpret_cast<const char*>(bytes.c), sizeof bytes.c),
                          range->prefix, QString());
    };
    return key(a) < key(b);
}

// Whether the entry has nothing but its address, in which case ClientJson writes it as a bare
// text. A setting added to ClientEntry has to be tested here too, or an entry with only that
// setting would lose it in the JSON.
bool IsPlain(const ClientEntry& e) {
    return e.name.isEmpty() && e.tokenHash.isEmpty() && e.groups.isEmpty() &&
           e.maxAlertsPerMinute == 0;
}

// An empty list means that the client is not tied to particular groups, so it is shown as "all"
// and not as nothing.
QString GroupsText(const QStringList& groups) {
    return groups.isEmpty() ? QStringLiteral("all") : groups.join(QStringLiteral(", "));
}

// "name \"a\" -> \"b\", token none -> set": the fields that differ.
QString ClientChangeText(const ClientEntry& a, const ClientEntry& b) {
    QStringList parts;
    if (a.name != b.name) parts << QStringLiteral("name \"%1\" -> \"%2\"").arg(a.name, b.name);
    // The change is told as set, removed or replaced; the hashes themselves are not printed.
    if (a.tokenHash != b.tokenHash)
        parts << (a.tokenHash.isEmpty()   ? QStringLiteral("token none -> set")
                  : b.tokenHash.isEmpty() ? QStringLiteral("token set -> none")
                                          : QStringLiteral("token replaced"));
    // The lists are compared in order, so the same codes in another order count as a change.
    if (a.groups != b.groups)
        parts << QStringLiteral("groups %1 -> %2").arg(GroupsText(a.groups), GroupsText(b.groups));
    if (a.maxAlertsPerMinute != b.maxAlertsPerMinute)
        parts << QStringLiteral("alerts a minute %1 -> %2")
                     .arg(LimitText(a.maxAlertsPerMinute), LimitText(b.maxAlertsPerMinute));
    return parts.join(QStringLiteral(", "));
}

// Gives both kinds of document, read and parsed, one order. ApplyConfiguration compares the levels
// of a group as whole lists, so without this levels written as 2, 1 would differ from the stored
// 1, 2 and be rewritten for nothing. The intake and on-call data are not ordered here.
void SortDocument(ConfigurationDocument& d) {
    std::sort(d.people.begin(), d.people.end(),
              [](const PersonEntry& a, const PersonEntry& b) { return a.id < b.id; });
    std::sort(d.groups.begin(), d.groups.end(), [](const GroupDocument& a, const GroupDocument& b) {
        return Folded(a.group.code) < Folded(b.group.code);
    });
    for (GroupDocument& g : d.groups)
        std::sort(g.levels.begin(), g.levels.end(),
                  [](const LevelDocument& a, const LevelDocument& b) { return a.level < b.level; });
    std::sort(d.clients.begin(), d.clients.end(), ClientBefore);
}

// An empty text is written as null. The parser reads null back as an empty text, so the value
// survives the round trip.
QJsonValue TextOrNull(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Describes whom a level reaches. A person is given by id, with the name if `names` has one: "#7
// Desk", or just "#7" when the name is empty or unknown. The caller picks the map, because the
// same id may have one name before the change and another after it.
QString LevelText(const LevelDocument& level, const std::map<qint64, QString>& names) {
    if (level.person) {
        const auto name = names.find(*level.person);
        return QStringLiteral("#%1").arg(*level.person) +
               (name != names.end() && !name->second.isEmpty() ? QStringLiteral(" ") + name->second
                                                               : QString());
    }
    return level.number +
           (level.name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(level.name));
}

// All five values go into a single arg call, which fills the places in one pass. With chained
// calls, a description that itself contains "%2" would have that part replaced by a later value. A
// group without a response time of its own is shown as "global".
QString GroupSettingsText(const GroupEntry& g) {
    return QStringLiteral(
               "description \"%1\", response time %2, repeat %3, confirm %4, "
               "notify resolve %5")
        .arg(g.desc, g.responseTime ? QString::number(*g.responseTime) : QStringLiteral("global"),
             QString::number(g.repeat), g.confirm ? QStringLiteral("on") : QStringLiteral("off"),
             g.notifyResolve ? QStringLiteral("on") : QStringLiteral("off"));
}

// Keeps the order of the contact points, so a change that only reorders them can be seen in the
// text.
QString ContactsText(const PersonEntry& p) {
    QStringList parts;
    for (const ContactPoint& c : p.contacts) parts << c.kind + QLatin1Char(' ') + c.value;
    return parts.join(QStringLiteral(", "));
}

// Whether the person's rules are those a person with these contact points is made with, which
// the document leaves out (as earlier versions wrote every person).
bool DefaultRules(const PersonEntry& p) {
    return p.rules == InitialNotificationRules(p.contacts);
}

}  // namespace

// Takes the present state from the roster, asking for the members of each group in turn. The
// result serves as `now` for Changes and ApplyConfiguration, and as the input of ToJson.
ConfigurationDocument ReadConfiguration(Roster& roster) {
    ConfigurationDocument d;
    d.responseTime = roster.ResponseTime();
    d.people = roster.People();
    for (const GroupEntry& group : roster.Groups()) {
        GroupDocument g{group, {}, {}};
        for (const MemberEntry& m : roster.Members(group.code)) {
            LevelDocument level;
            level.level = m.level;
            level.person = m.personId;
            // Number and name are copied only for a level without a person. A level with one
            // carries just the id, so renaming that person leaves the level's entry as it was.
            if (!m.personId) {
                level.number = m.mobile;
                level.name = m.name;
            }
            g.levels.push_back(level);
        }
        d.groups.push_back(g);
    }
    for (ClientEntry entry : roster.Clients()) {
        entry.id = 0;  // the document does not carry ids
        d.clients.push_back(entry);
    }
    // The helpers get the document with its people, groups and clients already in it; the sorting
    // comes after them.
    ReadIntake(roster, d);
    ReadOnCall(roster, d);
    SortDocument(d);
    return d;
}

// Writes only the settings that differ from their defaults. ReadClient gives an absent field the
// same default, an empty text, an empty list or 0, so nothing is lost by leaving it out.
QJsonValue ClientJson(const ClientEntry& e) {
    if (IsPlain(e)) return e.address;
    QJsonObject o{{QStringLiteral("address"), e.address}};
    if (!e.name.isEmpty()) o[QStringLiteral("name")] = e.name;
    if (!e.tokenHash.isEmpty()) o[QStringLiteral("tokenHash")] = e.tokenHash;
    if (!e.groups.isEmpty()) o[QStringLiteral("groups")] = QJsonArray::fromStringList(e.groups);
    if (e.maxAlertsPerMinute != 0) o[QStringLiteral("maxAlertsPerMinute")] = e.maxAlertsPerMinute;
    return o;
}

// Lists the settings a new client comes with. The result is empty for an entry that is only an
// address, and Changes then leaves out the colon. A token is mentioned without its hash.
QString ClientSettingsText(const ClientEntry& e) {
    QStringList parts;
    if (!e.name.isEmpty()) parts << QStringLiteral("name \"%1\"").arg(e.name);
    if (!e.tokenHash.isEmpty()) parts << QStringLiteral("token");
    if (!e.groups.isEmpty()) parts << QStringLiteral("groups ") + GroupsText(e.groups);
    if (e.maxAlertsPerMinute != 0)
        parts << QStringLiteral("%1 alerts a minute").arg(e.maxAlertsPerMinute);
    return parts.join(QStringLiteral(", "));
}

// Builds the JSON that ParseConfiguration reads. Keys and defaults have to agree between the two,
// or a document written here would be refused or read back with other settings.
QJsonObject ToJson(const ConfigurationDocument& d) {
    QJsonArray people;
    for (const PersonEntry& p : d.people) {
        QJsonArray contacts;
        for (const ContactPoint& c : p.contacts)
            contacts.append(
                QJsonObject{{QStringLiteral("kind"), c.kind}, {QStringLiteral("value"), c.value}});
        QJsonObject person{{QStringLiteral("id"), p.id},
                           {QStringLiteral("name"), TextOrNull(p.name)},
                           {QStringLiteral("contacts"), contacts}};
        // Rules are left out when the parser would arrive at the same ones from the contact
        // points; it calls InitialNotificationRules for a person without "rules", just as
        // DefaultRules does.
        if (!DefaultRules(p)) person[QStringLiteral("rules")] = NotificationRulesText(p.rules);
        people.append(person);
    }
    QJsonArray groups;
    for (const GroupDocument& g : d.groups) {
        QJsonArray levels;
        for (const LevelDocument& l : g.levels) {
            QJsonObject level{{QStringLiteral("level"), l.level}};
            // A level is written with either a person or a number and name. The parser goes by
            // whether the key "person" is present, so it must not be written as null for a number.
            if (l.person) {
                level[QStringLiteral("person")] = *l.person;
            } else {
                level[QStringLiteral("number")] = l.number;
                level[QStringLiteral("name")] = TextOrNull(l.name);
            }
            levels.append(level);
        }
        groups.append(QJsonObject{{QStringLiteral("code"), g.group.code},
                                  {QStringLiteral("description"), TextOrNull(g.group.desc)},
                                  {QStringLiteral("responseTime"),
                                   g.group.responseTime ? QJsonValue(*g.group.responseTime)
                                                        : QJsonValue(QJsonValue::Null)},
                                  {QStringLiteral("repeat"), g.group.repeat},
                                  {QStringLiteral("confirm"), g.group.confirm},
                                  {QStringLiteral("notifyResolve"), g.group.notifyResolve},
                                  {QStringLiteral("levels"), levels}});
    }
    QJsonArray clients;
    for (const ClientEntry& c : d.clients) clients.append(ClientJson(c));
    QJsonObject root{{QStringLiteral("format"), QLatin1String(kDocumentFormat)},
                     {QStringLiteral("version"), kDocumentVersion},
                     {QStringLiteral("responseTime"), d.responseTime},
                     {QStringLiteral("people"), people},
                     {QStringLiteral("groups"), groups},
                     {QStringLiteral("clients"), clients}};
    // Both helpers receive the finished root and put their own data into it, so they have to run
    // after the people, groups and clients are in place.
    IntakeToJson(d, root);
    OnCallToJson(d, root);
    return root;
}

namespace {

// One entry of "clients": an address, or an object with one and the fields it sets; its
// groups are the document's (`groups`), spelt as the document spells them.
std::variant<ClientEntry, SaveOutcome> ReadClient(const QJsonValue& value, const QString& at,
                                                  const std::vector<GroupDocument>& groups) {
    ClientEntry entry;
    // Where a refused address is reported: the entry itself when it is a bare text, and its
    // "address" field when it is an object.
    QString addressAt = at;
    if (value.isString()) {
        entry.address = value.toString();
    } else if (value.isObject()) {
        const QJsonObject o = value.toObject();
        const QStringList known{QStringLiteral("address"), QStringLiteral("name"),
                                QStringLiteral("tokenHash"), QStringLiteral("groups"),
                                QStringLiteral("maxAlertsPerMinute")};
        // An unknown key is refused, so a misspelt "group" cannot pass unnoticed and leave the
        // client with the default of all groups.
        for (const QString& key : o.keys())
            if (!known.contains(key))
                return Bad(at + QLatin1Char('.') + key, ValueText(o.value(key)),
                           QStringLiteral("is not a field of a client entry (%1)")
                               .arg(known.join(QStringLiteral(", "))));
        addressAt = at + QStringLiteral(".address");
        const QJsonValue address = o.value(QStringLiteral("address"));
        if (!address.isString())
            return Bad(addressAt, ValueText(address), QStringLiteral("is not a text"));
        entry.address = address.toString();
        // The types are checked before the conversions below, since toString turns a number or a
        // list into an empty text and the mistake would look like an absent field. Null and a
        // missing key are both accepted as empty.
        for (const char* field : {"name", "tokenHash"}) {
            const QJsonValue v = o.value(QLatin1String(field));
            if (!v.isString() && !v.isNull() && !v.isUndefined())
                return Bad(at + QLatin1Char('.') + QLatin1String(field), ValueText(v),
                           QStringLiteral("is not a text or null"));
        }
        entry.name = TrimSpaces(o.value(QStringLiteral("name")).toString());
        // Lower case gives a hash one spelling, so the same hash in capitals does not show up as a
        // replaced token.
        entry.tokenHash = o.value(QStringLiteral("tokenHash")).toString().trimmed().toLower();
        if (!entry.tokenHash.isEmpty() && !IsTokenHash(entry.tokenHash))
            return Bad(at + QStringLiteral(".tokenHash"), entry.tokenHash,
                       QStringLiteral("is not a SHA-256 hash in 64 hex digits"));
        const QJsonValue list = o.value(QStringLiteral("groups"));
        // A missing list, null and an empty list all leave entry.groups empty, which stands for
        // all groups.
        if (!list.isArray() && !list.isNull() && !list.isUndefined())
            return Bad(at + QStringLiteral(".groups"), ValueText(list),
                       QStringLiteral("is not a list of group codes"));
        const QJsonArray codes = list.toArray();
        for (qsizetype g = 0; g < codes.size(); ++g) {
            // An element that is not a text becomes an empty code here and is looked up like the
            // others; the refusal then quotes the element as it stands in the JSON.
            const QString code = TrimSpaces(codes[g].toString());
            const auto group = std::find_if(
                groups.begin(), groups.end(),
                [&](const GroupDocument& doc) { return Folded(doc.group.code) == Folded(code); });
            if (group == groups.end())
                return Bad(at + QStringLiteral(".groups[%1]").arg(g), ValueText(codes[g]),
                           QStringLiteral("is not the code of a group in the document"));
            // The spelling of the group is stored, not that of the client entry, and repeats are
            // dropped. With a group "ops", the list "OPS", "ops" becomes the single code "ops", so
            // differences in case do not count as changes.
            if (!entry.groups.contains(group->group.code)) entry.groups << group->group.code;
        }
        const QJsonValue limit = o.value(QStringLiteral("maxAlertsPerMinute"));
        // A missing limit or null keeps the default of the entry, while an explicit 0 is accepted
        // and means no limit.
        if (!limit.isUndefined() && !limit.isNull()) {
            const auto perMinute = WholeIn(limit, 0, kMaxAlertsPerMinuteLimit);
            if (!perMinute)
                return Bad(at + QStringLiteral(".maxAlertsPerMinute"), ValueText(limit),
                           QStringLiteral("is not a whole number from 0 (no limit) to %1")
                               .arg(kMaxAlertsPerMinuteLimit));
            entry.maxAlertsPerMinute = int(*perMinute);
        }
    } else {
        return Bad(at, ValueText(value), QStringLiteral("is not an address or an object"));
    }
    // CheckClient names its own fields, so they are translated into JSON paths: "client" to the
    // address, "client name" to ".name", and anything else to the entry as a whole.
    if (SaveOutcome check = Roster::CheckClient(entry); !check.Ok())
        return Bad(check.field == QLatin1String("client")        ? addressAt
                   : check.field == QLatin1String("client name") ? at + QStringLiteral(".name")
                                                                 : at,
                   check.value, check.error);
    // Stores the form that Text() gives, because duplicates, Changes and ApplyConfiguration all
    // match clients by the text of the address. The dereference relies on CheckClient having
    // refused an address that ParseClientRange cannot read.
    entry.address = ParseClientRange(entry.address)->Text();
    return entry;
}

}  // namespace

// Reads and checks the JSON without touching a roster. The first refusal ends the reading and is
// returned with no document; otherwise the document comes with an empty outcome. People are read
// before groups and groups before clients, since each later section refers to the earlier ones.
ParsedDocument ParseConfiguration(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        const qsizetype line = json.left(error.offset).count('\n') + 1;
        return {std::nullopt, Bad(QStringLiteral("document"), QStringLiteral("line %1").arg(line),
                                  QStringLiteral("is not JSON: ") + error.errorString())};
    }
    if (!parsed.isObject())
        return {std::nullopt,
                Bad(QStringLiteral("document"), QString(), QStringLiteral("is not a JSON object"))};
    const QJsonObject root = parsed.object();
    if (root.value(QStringLiteral("format")).toString() != QLatin1String(kDocumentFormat))
        return {std::nullopt,
                Bad(QStringLiteral("format"), ValueText(root.value(QStringLiteral("format"))),
                    QStringLiteral("is not \"%1\"").arg(QLatin1String(kDocumentFormat)))};
    // Comparing the optional with 1 covers both cases at once: an empty optional, from a missing
    // or unsuitable version, is unequal to 1 too.
    if (WholeIn(root.value(QStringLiteral("version")), 1, 1) != 1)
        return {std::nullopt,
                Bad(QStringLiteral("version"), ValueText(root.value(QStringLiteral("version"))),
                    QStringLiteral("is not a version this program reads (1)"))};

    ConfigurationDocument d;
    const auto minutes =
        WholeIn(root.value(QStringLiteral("responseTime")), 1, kMaxGroupResponseTime);
    if (!minutes)
        return {std::nullopt, Bad(QStringLiteral("responseTime"),
                                  ValueText(root.value(QStringLiteral("responseTime"))),
                                  QStringLiteral("is not a whole number of minutes from 1 to %1")
                                      .arg(kMaxGroupResponseTime))};
    d.responseTime = *minutes;

    // `ids` is kept beyond this loop, as the levels below may name only people found here. `names`
    // holds lower-case names for the duplicate check.
    QSet<qint64> ids;
    QSet<QString> names;
    const QJsonArray people = root.value(QStringLiteral("people")).toArray();
    for (qsizetype i = 0; i < people.size(); ++i) {
        // An element that is not an object becomes an empty one, so it is refused below for its
        // missing id.
        const QJsonObject p = people[i].toObject();
        const QString at = QStringLiteral("people[%1]").arg(i);
        PersonEntry person;
        // The upper bound of 2 to the power of 50 lies below 2 to the power of 53, up to which a
        // double represents whole numbers exactly, so an id is not altered by passing through one.
        const auto id = WholeIn(p.value(QStringLiteral("id")), 1, 1LL << 50);
        if (!id || ids.contains(*id))
            return {std::nullopt,
                    Bad(at + QStringLiteral(".id"), ValueText(p.value(QStringLiteral("id"))),
                        QStringLiteral("is not a positive whole number of its own"))};
        person.id = *id;
        ids.insert(*id);
        const QJsonValue name = p.value(QStringLiteral("name"));
        if (!name.isNull() && !name.isUndefined() && !name.isString())
            return {std::nullopt, Bad(at + QStringLiteral(".name"), ValueText(name),
                                      QStringLiteral("is not a text or null"))};
        person.name = TrimSpaces(name.toString());
        if (SaveOutcome check = Roster::CheckPersonName(person.name); !check.Ok())
            return {std::nullopt, Bad(at + QStringLiteral(".name"), person.name, check.error)};
        // Names must differ by more than case: "Desk" after "desk" is refused. Empty names are
        // exempt from this check, although the line below adds them to the set as well.
        if (!person.name.isEmpty() && names.contains(person.name.toLower()))
            return {std::nullopt, Bad(at + QStringLiteral(".name"), person.name,
                                      QStringLiteral("is another person's name"))};
        names.insert(person.name.toLower());
        const QJsonArray contacts = p.value(QStringLiteral("contacts")).toArray();
        // A missing "contacts", or one that is not a list, gives an empty array and is refused
        // here too.
        if (contacts.isEmpty())
            return {std::nullopt, Bad(at + QStringLiteral(".contacts"), QString(),
                                      QStringLiteral("a person needs at least one"))};
        for (qsizetype c = 0; c < contacts.size(); ++c) {
            // A number alone, or an object without a kind, is an SMS number.
            const QJsonObject o = contacts[c].isString()
                                      ? QJsonObject{{QStringLiteral("value"), contacts[c]}}
                                      : contacts[c].toObject();
            // The argument of toString is the fallback for a missing kind, so the bare text
            // wrapped above ends up as an SMS contact.
            const ContactPoint contact{
                o.value(QStringLiteral("kind")).toString(QLatin1String(kSmsContact)),
                TrimSpaces(o.value(QStringLiteral("value")).toString())};
            if (SaveOutcome check = Roster::CheckContact(contact); !check.Ok())
                return {std::nullopt,
                        Bad(at + QStringLiteral(".contacts[%1]").arg(c), check.value, check.error)};
            // A repeated contact point is dropped without a refusal, and the first one keeps its
            // place in the order.
            if (std::find(person.contacts.begin(), person.contacts.end(), contact) ==
                person.contacts.end())
                person.contacts.push_back(contact);
        }
        const QJsonValue rules = p.value(QStringLiteral("rules"));
        // The rules depend on the contact points, so they can be derived or checked only after the
        // loop above has collected them.
        if (rules.isUndefined() || rules.isNull()) {
            person.rules = InitialNotificationRules(person.contacts);
        } else {
            const QString rat = at + QStringLiteral(".rules");
            if (!rules.isString())
                return {std::nullopt, Bad(rat, ValueText(rules), QStringLiteral("is not a text"))};
            ParsedRules parsed = ParseNotificationRules(rules.toString());
            if (!parsed.Ok())
                return {std::nullopt, Bad(rat, parsed.refusal.value, parsed.refusal.error)};
            // Each rule needs a contact point of its kind, or it would have nothing to notify.
            // ApplyConfiguration counts on this when it sets the rules before removing old contact
            // points.
            for (const NotificationRule& rule : parsed.rules)
                if (!person.HasContact(rule.kind))
                    return {std::nullopt,
                            Bad(rat, rules.toString(),
                                QStringLiteral("names %1, and the person has no %1 contact point")
                                    .arg(rule.kind))};
            person.rules = std::move(parsed.rules);
        }
        d.people.push_back(person);
    }

    // Holds the folded codes, because that is the key by which groups are matched later; two
    // spellings of one code would collide there.
    QSet<QString> codes;
    const QJsonArray groups = root.value(QStringLiteral("groups")).toArray();
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QJsonObject o = groups[i].toObject();
        const QString at = QStringLiteral("groups[%1]").arg(i);
        GroupDocument g;
        g.group.code = TrimSpaces(o.value(QStringLiteral("code")).toString());
        g.group.desc = TrimSpaces(o.value(QStringLiteral("description")).toString());
        // Null or a missing key leaves the optional empty, which means that the group follows the
        // global response time.
        const QJsonValue own = o.value(QStringLiteral("responseTime"));
        if (!own.isNull() && !own.isUndefined()) {
            const auto m = WholeIn(own, 1, kMaxGroupResponseTime);
            if (!m)
                return {std::nullopt, Bad(at + QStringLiteral(".responseTime"), ValueText(own),
                                          QStringLiteral("is not null or a whole number of "
                                                         "minutes from 1 to %1")
                                              .arg(kMaxGroupResponseTime))};
            g.group.responseTime = int(*m);
        }
        const QJsonValue repeat = o.value(QStringLiteral("repeat"));
        // Only a missing "repeat" defaults to 0. Null is not a number, so WholeIn gives nothing
        // and it is refused, unlike a null response time.
        const auto rounds =
            repeat.isUndefined() ? std::optional<qint64>(0) : WholeIn(repeat, 0, kMaxGroupRepeat);
        if (!rounds)
            return {std::nullopt,
                    Bad(at + QStringLiteral(".repeat"), ValueText(repeat),
                        QStringLiteral("is not a whole number from 0 to %1").arg(kMaxGroupRepeat))};
        g.group.repeat = int(*rounds);
        // A missing flag reads as false, so both settings are off unless the document turns them
        // on.
        g.group.confirm = o.value(QStringLiteral("confirm")).toBool();
        g.group.notifyResolve = o.value(QStringLiteral("notifyResolve")).toBool();
        // The field named by CheckGroup is appended to the path as it is.
        if (SaveOutcome check = Roster::CheckGroup(g.group); !check.Ok())
            return {std::nullopt,
                    Bad(at + QStringLiteral(".") + check.field, check.value, check.error)};
        if (codes.contains(Folded(g.group.code)))
            return {std::nullopt, Bad(at + QStringLiteral(".code"), g.group.code,
                                      QStringLiteral("is another group's code"))};
        codes.insert(Folded(g.group.code));
        // Level numbers must be unique within their group; the next group starts with an empty
        // set.
        QSet<int> taken;
        const QJsonArray levels = o.value(QStringLiteral("levels")).toArray();
        for (qsizetype l = 0; l < levels.size(); ++l) {
            const QJsonObject lo = levels[l].toObject();
            const QString lat = at + QStringLiteral(".levels[%1]").arg(l);
            LevelDocument level;
            const auto number = WholeIn(lo.value(QStringLiteral("level")), 1, kMaxLevel);
            if (!number || taken.contains(int(*number)))
                return {
                    std::nullopt,
                    Bad(lat + QStringLiteral(".level"),
                        ValueText(lo.value(QStringLiteral("level"))),
                        QStringLiteral("is not a level from 1 to %1 of its own").arg(kMaxLevel))};
            level.level = int(*number);
            // The number is recorded before the test for targets below, so a level with targets
            // and an ordinary one cannot share a number.
            taken.insert(level.level);
            if (TargetsOnly(lo)) continue;  // read with the on-call sections
            // The presence of the key decides, not its value: "person": null is refused as an
            // unknown id and does not fall back to the number.
            if (lo.contains(QStringLiteral("person"))) {
                const auto person = WholeIn(lo.value(QStringLiteral("person")), 1, 1LL << 50);
                if (!person || !ids.contains(*person))
                    return {std::nullopt, Bad(lat + QStringLiteral(".person"),
                                              ValueText(lo.value(QStringLiteral("person"))),
                                              QStringLiteral("is not the id of a person in the "
                                                             "document"))};
                level.person = *person;
            } else {
                level.number = TrimSpaces(lo.value(QStringLiteral("number")).toString());
                level.name = TrimSpaces(lo.value(QStringLiteral("name")).toString());
                if (SaveOutcome check = Roster::CheckNumber(level.number); !check.Ok())
                    return {std::nullopt,
                            Bad(lat + QStringLiteral(".number"), level.number, check.error)};
            }
            g.levels.push_back(level);
        }
        d.groups.push_back(g);
    }

    const QJsonArray clients = root.value(QStringLiteral("clients")).toArray();
    for (qsizetype i = 0; i < clients.size(); ++i) {
        const QString at = QStringLiteral("clients[%1]").arg(i);
        std::variant<ClientEntry, SaveOutcome> read = ReadClient(clients[i], at, d.groups);
        // The variant holds either the entry or the refusal, so std::get below cannot fail once
        // this test has passed.
        if (auto* refusal = std::get_if<SaveOutcome>(&read)) return {std::nullopt, *refusal};
        const ClientEntry& entry = std::get<ClientEntry>(read);
        bool listed = false;
        // Compares the entry with those kept so far. The same address with the same settings is
        // dropped as a repeat, and with other settings it is refused, since it would be unclear
        // which one applies. A name already used by a different address is refused as well,
        // ignoring case.
        for (const ClientEntry& other : d.clients) {
            if (other.address == entry.address) {
                if (other == entry) {
                    listed = true;
                    continue;
                }
                return {std::nullopt, Bad(at, entry.address,
                                          QStringLiteral("is listed twice, with other settings"))};
            }
            if (!entry.name.isEmpty() && other.name.compare(entry.name, Qt::CaseInsensitive) == 0)
                return {std::nullopt, Bad(at + QStringLiteral(".name"), entry.name,
                                          QStringLiteral("is another client's name"))};
        }
        if (!listed) d.clients.push_back(entry);
    }
    // These sections are read last, when the people and groups in `d` are complete. Levels that
    // were skipped above for having only targets are left to them.
    if (SaveOutcome o = ParseIntake(root, d); !o.Ok()) return {std::nullopt, o};
    if (SaveOutcome o = ParseOnCall(root, d); !o.Ok()) return {std::nullopt, o};
    // Sorting waits until here, so the indexes in the refusals are those of the JSON as written.
    SortDocument(d);
    return {d, {}};
}

// Describes how to get from `now` to `wanted`, one line for each difference: "+" for something
// new, "~" for a change and "-" for something that goes. Each section indexes the present entries
// by key, erases those it finds again among the wanted ones, and reports what is left as removed.
// Nothing is saved here.
QStringList Changes(const ConfigurationDocument& now, const ConfigurationDocument& wanted) {
    QStringList lines;
    if (now.responseTime != wanted.responseTime)
        lines << QStringLiteral("~ response time %1 -> %2 minutes")
                     .arg(now.responseTime)
                     .arg(wanted.responseTime);

    // The map holds pointers into now.people, so `now` must stay unchanged while they are in use;
    // the maps for groups, levels and clients below work the same way.
    std::map<qint64, const PersonEntry*> before;
    std::map<qint64, QString> names;
    for (const PersonEntry& p : now.people) before[p.id] = &p;
    for (const PersonEntry& p : wanted.people) names[p.id] = p.name;
    for (const PersonEntry& p : wanted.people) {
        const auto old = before.find(p.id);
        if (old == before.end()) {
            // The number is filled in first and both texts together in one call, so a percent sign
            // with a digit in a name is not taken for a place to fill.
            lines << QStringLiteral("+ person #%1 %2: %3").arg(p.id).arg(p.name, ContactsText(p)) +
                         (DefaultRules(p)
                              ? QString()
                              : QStringLiteral("; rules ") + NotificationRulesText(p.rules));
            continue;
        }
        if (old->second->name != p.name)
            lines << QStringLiteral("~ person #%1: name \"%2\" -> \"%3\"")
                         .arg(p.id)
                         .arg(old->second->name, p.name);
        // Contact points are compared in order, so moving one to the front is reported although
        // none was added or removed.
        if (old->second->contacts != p.contacts)
            lines << QStringLiteral("~ person #%1: contacts %2 -> %3")
                         .arg(p.id)
                         .arg(ContactsText(*old->second), ContactsText(p));
        if (old->second->rules != p.rules)
            lines << QStringLiteral("~ person #%1: rules %2 -> %3")
                         .arg(p.id)
                         .arg(NotificationRulesText(old->second->rules),
                              NotificationRulesText(p.rules));
        // Marks the person as still present; whoever remains in the map after the loop is reported
        // as removed.
        before.erase(old);
    }
    for (const auto& [id, p] : before)
        lines << QStringLiteral("- person #%1 %2").arg(id).arg(p->name);

    std::map<QString, const GroupDocument*> groups;
    for (const GroupDocument& g : now.groups) groups[Folded(g.group.code)] = &g;
    // Old levels are described with the names from before the change and new ones with the wanted
    // names. If person 7 is renamed, each side shows the name that belongs to it.
    std::map<qint64, QString> oldNames;
    for (const PersonEntry& p : now.people) oldNames[p.id] = p.name;
    for (const GroupDocument& g : wanted.groups) {
        const auto old = groups.find(Folded(g.group.code));
        const QString code = g.group.code;
        // Stays empty for a new group, so each of its levels is reported as added.
        std::map<int, const LevelDocument*> levels;
        if (old == groups.end()) {
            lines << QStringLiteral("+ group %1: %2").arg(code, GroupSettingsText(g.group));
        } else {
            // Codes that differ only in case still match, so a new spelling gets a line of its own
            // here.
            if (old->second->group.code != code)
                lines
                    << QStringLiteral("~ group %1: code -> %2").arg(old->second->group.code, code);
            // The copy takes over the new spelling, so the comparison sees only the settings.
            // Changing "ops" to "Ops" and nothing else gives the line above and no second one with
            // equal settings on both sides.
            GroupEntry a = old->second->group;
            a.code = code;
            if (!(a == g.group))
                lines << QStringLiteral("~ group %1: %2 -> %3")
                             .arg(code, GroupSettingsText(a), GroupSettingsText(g.group));
            // The pointers lead into now.groups and not into the map, so they stay valid when the
            // entry is erased below.
            for (const LevelDocument& l : old->second->levels) levels[l.level] = &l;
            groups.erase(old);
        }
        for (const LevelDocument& l : g.levels) {
            const auto was = levels.find(l.level);
            if (was == levels.end()) {
                lines << QStringLiteral("+ level %1/%2: %3")
                             .arg(code)
                             .arg(l.level)
                             .arg(LevelText(l, names));
                continue;
            }
            if (!(*was->second == l))
                lines << QStringLiteral("~ level %1/%2: %3 -> %4")
                             .arg(code)
                             .arg(l.level)
                             .arg(LevelText(*was->second, oldNames), LevelText(l, names));
            levels.erase(was);
        }
        // What the wanted levels did not claim is gone from the group.
        for (const auto& [number, l] : levels)
            lines << QStringLiteral("- level %1/%2: %3")
                         .arg(code)
                         .arg(number)
                         .arg(LevelText(*l, oldNames));
    }
    // A removed group gets a single line; its levels are not listed.
    for (const auto& [folded, g] : groups) lines << QStringLiteral("- group %1").arg(g->group.code);

    std::map<QString, const ClientEntry*> clients;
    // Clients are matched by the text of the address alone. Giving an entry another address
    // therefore shows as one client removed and one added.
    for (const ClientEntry& c : now.clients) clients[c.address] = &c;
    for (const ClientEntry& c : wanted.clients) {
        const auto old = clients.find(c.address);
        if (old == clients.end()) {
            const QString settings = ClientSettingsText(c);
            lines << QStringLiteral("+ client ") + c.address +
                         (settings.isEmpty() ? QString() : QStringLiteral(": ") + settings);
            continue;
        }
        if (!(*old->second == c))
            lines << QStringLiteral("~ client %1: %2")
                         .arg(c.address, ClientChangeText(*old->second, c));
        clients.erase(old);
    }
    for (const auto& [address, c] : clients) lines << QStringLiteral("- client %1").arg(address);
    IntakeChanges(now, wanted, lines);
    OnCallChanges(now, wanted, lines);
    return lines;
}

// Carries out the differences between `now` and `wanted`. They are worked out from `now`, so it
// has to describe what the roster holds at this moment. The order of the steps matters: names are
// freed before they are taken, people exist before levels name them, and what refers to a group or
// person goes before the group or person does.
SaveOutcome ApplyConfiguration(Roster& roster, DataStore& db, const ConfigurationDocument& now,
                               const ConfigurationDocument& wanted) {
    Transaction tx(db);
    // The steps sit in a lambda so that a refusal can leave from any depth with a plain return,
    // while the decision to commit is made in one place after the call.
    const auto apply = [&]() -> SaveOutcome {
        if (now.responseTime != wanted.responseTime)
            if (SaveOutcome o = roster.SaveResponseTime(int(wanted.responseTime)); !o.Ok())
                return o;

        // People first, so that the levels can name them; those no level names in the end go
        // last. A name that moves from one person to another is freed before it is taken.
        std::map<qint64, const PersonEntry*> before;
        for (const PersonEntry& p : now.people) before[p.id] = &p;
        for (const PersonEntry& p : wanted.people) {
            // If #1 "A" and #2 "B" swap names, both are emptied here and the later loop sets "B"
            // and "A". Renaming them directly would leave two people called "B" after the first
            // step.
            const auto old = before.find(p.id);
            if (old != before.end() && old->second->name != p.name)
                if (SaveOutcome o = roster.RenamePerson(p.id, QString()); !o.Ok()) return o;
        }
        // People who leave are removed only after the groups, but their names may be needed
        // earlier. If #3 "Desk" goes and #8 "Desk" comes, #3 is emptied here, #8 is added with the
        // name, and #3 is removed further down.
        for (const auto& [id, p] : before) {
            const bool kept = std::any_of(wanted.people.begin(), wanted.people.end(),
                                          [id = id](const PersonEntry& w) { return w.id == id; });
            if (!kept && !p->name.isEmpty())
                if (SaveOutcome o = roster.RenamePerson(id, QString()); !o.Ok()) return o;
        }
        for (const PersonEntry& p : wanted.people) {
            const auto old = before.find(p.id);
            if (old == before.end()) {
                // The id of the document is passed on, because the levels set below name the
                // person by it.
                if (SaveOutcome o = roster.AddPerson(p.name, p.contacts, nullptr, p.id); !o.Ok())
                    return o;
                // Rules are saved separately only when they differ from those a new person is made
                // with.
                if (!DefaultRules(p))
                    if (SaveOutcome o = roster.SetNotificationRules(p.id, p.rules); !o.Ok())
                        return o;
                continue;
            }
            // The name was emptied above, so this sets it even when it only moved from someone
            // else.
            if (old->second->name != p.name)
                if (SaveOutcome o = roster.RenamePerson(p.id, p.name); !o.Ok()) return o;
            // The wanted contact points are added before the rules change and the others go, so
            // that one always remains and every rule has its kind; then the order is made the
            // document's.
            for (const ContactPoint& c : p.contacts)
                if (std::find(old->second->contacts.begin(), old->second->contacts.end(), c) ==
                    old->second->contacts.end())
                    if (SaveOutcome o = roster.AddContact(p.id, c); !o.Ok()) return o;
            if (old->second->rules != p.rules)
                if (SaveOutcome o = roster.SetNotificationRules(p.id, p.rules); !o.Ok()) return o;
            // For a person whose only number changes from X to Y, Y has been added above, X is
            // removed here, and at no point is the person without a contact point.
            if (old->second->contacts != p.contacts) {
                for (const ContactPoint& c : old->second->contacts)
                    if (std::find(p.contacts.begin(), p.contacts.end(), c) == p.contacts.end())
                        if (SaveOutcome o = roster.RemoveContact(p.id, c); !o.Ok()) return o;
                // Adding and removing settle which contact points there are but not their order,
                // and a mere reordering comes through here as well.
                if (SaveOutcome o = roster.OrderContacts(p.id, p.contacts); !o.Ok()) return o;
            }
        }

        // Integrations and heartbeats that go leave before the groups they name.
        if (SaveOutcome o = RemoveIntake(roster, now, wanted); !o.Ok()) return o;
        // Rotations and schedules are made as the document has them while every person the
        // database or the document names is there.
        if (SaveOutcome o = ApplyOnCallBeforeGroups(roster, now, wanted); !o.Ok()) return o;
        // Groups are matched by folded code, as in Changes; a code that changes in more than case
        // means a new group and the deletion of the old one.
        std::map<QString, const GroupDocument*> groups;
        for (const GroupDocument& g : now.groups) groups[Folded(g.group.code)] = &g;
        for (const GroupDocument& g : wanted.groups) {
            const auto old = groups.find(Folded(g.group.code));
            if (old == groups.end()) {
                if (SaveOutcome o = roster.AddGroup(g.group); !o.Ok()) return o;
            } else {
                // The group is addressed by its old spelling, as that is the one stored so far;
                // the calls after this use the new one.
                if (!(old->second->group == g.group))
                    if (SaveOutcome o = roster.SaveGroup(old->second->group.code, g.group); !o.Ok())
                        return o;
                // Compared before the erase, which makes `old` unusable. Both lists are sorted by
                // level, so equal sets of levels compare equal.
                const bool same = old->second->levels == g.levels;
                groups.erase(old);
                if (same) continue;
                // Changed levels are not patched one by one: all are cleared and then set again
                // from the document, which also gets rid of levels it no longer has. A new group
                // skips this, having none yet.
                roster.ClearLevels(g.group.code);
            }
            for (const LevelDocument& l : g.levels) {
                SaveOutcome o =
                    l.person ? roster.SetLevel(g.group.code, l.level, *l.person)
                             : roster.SetLevelNumber(g.group.code, l.level, l.number, l.name);
                if (!o.Ok()) return o;
            }
        }
        // The entries left in the map matched no wanted group.
        for (const auto& [folded, g] : groups)
            if (SaveOutcome o = roster.DeleteGroup(g->group.code); !o.Ok()) return o;

        // By now the groups have their wanted levels, so the people who leave are no longer named
        // by them.
        for (const auto& [id, p] : before) {
            const bool kept = std::any_of(wanted.people.begin(), wanted.people.end(),
                                          [id = id](const PersonEntry& w) { return w.id == id; });
            if (!kept)
                if (SaveOutcome o = roster.RemovePerson(id); !o.Ok()) return o;
        }

        // Entries that go first, then names that move from one entry to another are freed
        // before they are taken.
        std::map<QString, const ClientEntry*> clients;
        for (const ClientEntry& c : now.clients) clients[c.address] = &c;
        QStringList gone;
        for (const auto& [address, c] : clients)
            if (std::none_of(wanted.clients.begin(), wanted.clients.end(),
                             [&](const ClientEntry& w) { return w.address == address; }))
                gone << address;
        if (!gone.isEmpty())
            if (SaveOutcome o = roster.RemoveClients(gone); !o.Ok()) return o;
        for (const ClientEntry& c : wanted.clients) {
            const auto old = clients.find(c.address);
            // Nothing has to be freed for a new entry, one that keeps its name, or one that had
            // none.
            if (old == clients.end() || old->second->name == c.name || old->second->name.isEmpty())
                continue;
            // Starts from the present entry and clears only the name, so the other settings stay
            // as they are until the next loop writes the wanted ones. A name moving between two
            // entries is thus free whichever of them is saved first.
            ClientEntry unnamed = *old->second;
            unnamed.name.clear();
            if (SaveOutcome o = roster.SaveClient(c.address, unnamed); !o.Ok()) return o;
        }
        for (const ClientEntry& c : wanted.clients) {
            const auto old = clients.find(c.address);
            // An unchanged client leaves this as constructed, so the loop relies on a default
            // SaveOutcome being Ok.
            SaveOutcome o;
            if (old == clients.end())
                o = roster.AddClient(c);
            else if (!(*old->second == c))
                o = roster.SaveClient(c.address, c);
            if (!o.Ok()) return o;
        }
        // New intake data comes after the groups it may name have been added, the mirror image of
        // RemoveIntake above. The remaining on-call steps close the sequence, and their outcome is
        // that of the whole.
        if (SaveOutcome o = AddIntake(roster, now, wanted); !o.Ok()) return o;
        return ApplyOnCallAfterGroups(roster, now, wanted);
    };
    SaveOutcome outcome = apply();
    if (!outcome.Ok()) return outcome;  // the guard rolls everything back
    tx.Commit();
    return outcome;
}

}  // namespace kestrins
