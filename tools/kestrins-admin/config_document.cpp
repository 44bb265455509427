#include "config_document.h"

#include <QJsonArray>
#include <QJsonParseError>
#include <QSet>
#include <algorithm>
#include <map>

#include "datastore.h"
#include "textutil.h"

namespace kestrins {

namespace {

QString Folded(const QString& code) {
    return code.toLower();
}

// The four parts of a dotted address as one number, for the order of the list.
quint32 AddressOrder(const QString& text) {
    quint32 value = 0;
    for (const QString& part : text.split(QLatin1Char('.'))) value = value * 256 + part.toUInt();
    return value;
}

void SortDocument(ConfigurationDocument& d) {
    std::sort(d.people.begin(), d.people.end(),
              [](const PersonEntry& a, const PersonEntry& b) { return a.id < b.id; });
    std::sort(d.groups.begin(), d.groups.end(), [](const GroupDocument& a, const GroupDocument& b) {
        return Folded(a.group.code) < Folded(b.group.code);
    });
    for (GroupDocument& g : d.groups)
        std::sort(g.levels.begin(), g.levels.end(),
                  [](const LevelDocument& a, const LevelDocument& b) { return a.level < b.level; });
    std::sort(d.clients.begin(), d.clients.end(),
              [](const QString& a, const QString& b) { return AddressOrder(a) < AddressOrder(b); });
}

QJsonValue TextOrNull(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

SaveOutcome Bad(const QString& field, const QString& value, const QString& why) {
    return SaveOutcome::Refused(SaveStatus::Invalid, field, value, why);
}

QString ValueText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isUndefined()) return QStringLiteral("(missing)");
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// A whole number from `low` to `high`, or nothing.
std::optional<qint64> WholeIn(const QJsonValue& value, qint64 low, qint64 high) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (d != double(qint64(d)) || d < double(low) || d > double(high)) return std::nullopt;
    return qint64(d);
}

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

QString GroupSettingsText(const GroupEntry& g) {
    return QStringLiteral(
               "description \"%1\", response time %2, repeat %3, confirm %4, "
               "notify resolve %5")
        .arg(g.desc, g.responseTime ? QString::number(*g.responseTime) : QStringLiteral("global"),
             QString::number(g.repeat), g.confirm ? QStringLiteral("on") : QStringLiteral("off"),
             g.notifyResolve ? QStringLiteral("on") : QStringLiteral("off"));
}

QString ContactsText(const PersonEntry& p) {
    QStringList parts;
    for (const ContactPoint& c : p.contacts) parts << c.kind + QLatin1Char(' ') + c.value;
    return parts.join(QStringLiteral(", "));
}

}  // namespace

ConfigurationDocument ReadConfiguration(Roster& roster) {
    ConfigurationDocument d;
    d.responseTime = roster.ResponseTime();
    d.people = roster.People();
    for (const GroupEntry& group : roster.Groups()) {
        GroupDocument g{group, {}};
        for (const MemberEntry& m : roster.Members(group.code)) {
            LevelDocument level;
            level.level = m.level;
            level.person = m.personId;
            if (!m.personId) {
                level.number = m.mobile;
                level.name = m.name;
            }
            g.levels.push_back(level);
        }
        d.groups.push_back(g);
    }
    for (const IpAddress& address : roster.Addresses()) d.clients << address.Text();
    SortDocument(d);
    return d;
}

QJsonObject ToJson(const ConfigurationDocument& d) {
    QJsonArray people;
    for (const PersonEntry& p : d.people) {
        QJsonArray contacts;
        for (const ContactPoint& c : p.contacts)
            contacts.append(
                QJsonObject{{QStringLiteral("kind"), c.kind}, {QStringLiteral("value"), c.value}});
        people.append(QJsonObject{{QStringLiteral("id"), p.id},
                                  {QStringLiteral("name"), TextOrNull(p.name)},
                                  {QStringLiteral("contacts"), contacts}});
    }
    QJsonArray groups;
    for (const GroupDocument& g : d.groups) {
        QJsonArray levels;
        for (const LevelDocument& l : g.levels) {
            QJsonObject level{{QStringLiteral("level"), l.level}};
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
    return QJsonObject{{QStringLiteral("format"), QLatin1String(kDocumentFormat)},
                       {QStringLiteral("version"), kDocumentVersion},
                       {QStringLiteral("responseTime"), d.responseTime},
                       {QStringLiteral("people"), people},
                       {QStringLiteral("groups"), groups},
                       {QStringLiteral("clients"), QJsonArray::fromStringList(d.clients)}};
}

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

    QSet<qint64> ids;
    QSet<QString> names;
    const QJsonArray people = root.value(QStringLiteral("people")).toArray();
    for (qsizetype i = 0; i < people.size(); ++i) {
        const QJsonObject p = people[i].toObject();
        const QString at = QStringLiteral("people[%1]").arg(i);
        PersonEntry person;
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
        if (!person.name.isEmpty() && names.contains(person.name.toLower()))
            return {std::nullopt, Bad(at + QStringLiteral(".name"), person.name,
                                      QStringLiteral("is another person's name"))};
        names.insert(person.name.toLower());
        const QJsonArray contacts = p.value(QStringLiteral("contacts")).toArray();
        if (contacts.isEmpty())
            return {std::nullopt, Bad(at + QStringLiteral(".contacts"), QString(),
                                      QStringLiteral("a person needs at least one"))};
        for (qsizetype c = 0; c < contacts.size(); ++c) {
            const QJsonObject o = contacts[c].toObject();
            const ContactPoint contact{o.value(QStringLiteral("kind")).toString(),
                                       TrimSpaces(o.value(QStringLiteral("value")).toString())};
            if (SaveOutcome check = Roster::CheckContact(contact); !check.Ok())
                return {std::nullopt,
                        Bad(at + QStringLiteral(".contacts[%1]").arg(c), check.value, check.error)};
            if (std::find(person.contacts.begin(), person.contacts.end(), contact) ==
                person.contacts.end())
                person.contacts.push_back(contact);
        }
        d.people.push_back(person);
    }

    QSet<QString> codes;
    const QJsonArray groups = root.value(QStringLiteral("groups")).toArray();
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QJsonObject o = groups[i].toObject();
        const QString at = QStringLiteral("groups[%1]").arg(i);
        GroupDocument g;
        g.group.code = TrimSpaces(o.value(QStringLiteral("code")).toString());
        g.group.desc = TrimSpaces(o.value(QStringLiteral("description")).toString());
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
        const auto rounds =
            repeat.isUndefined() ? std::optional<qint64>(0) : WholeIn(repeat, 0, kMaxGroupRepeat);
        if (!rounds)
            return {std::nullopt,
                    Bad(at + QStringLiteral(".repeat"), ValueText(repeat),
                        QStringLiteral("is not a whole number from 0 to %1").arg(kMaxGroupRepeat))};
        g.group.repeat = int(*rounds);
        g.group.confirm = o.value(QStringLiteral("confirm")).toBool();
        g.group.notifyResolve = o.value(QStringLiteral("notifyResolve")).toBool();
        if (SaveOutcome check = Roster::CheckGroup(g.group); !check.Ok())
            return {std::nullopt,
                    Bad(at + QStringLiteral(".") + check.field, check.value, check.error)};
        if (codes.contains(Folded(g.group.code)))
            return {std::nullopt, Bad(at + QStringLiteral(".code"), g.group.code,
                                      QStringLiteral("is another group's code"))};
        codes.insert(Folded(g.group.code));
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
            taken.insert(level.level);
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
        const std::optional<IpAddress> address = IpAddress::Parse(clients[i].toString());
        if (!address)
            return {std::nullopt, Bad(QStringLiteral("clients[%1]").arg(i), ValueText(clients[i]),
                                      QStringLiteral("is not a dotted IPv4 address"))};
        if (!d.clients.contains(address->Text())) d.clients << address->Text();
    }
    SortDocument(d);
    return {d, {}};
}

QStringList Changes(const ConfigurationDocument& now, const ConfigurationDocument& wanted) {
    QStringList lines;
    if (now.responseTime != wanted.responseTime)
        lines << QStringLiteral("~ response time %1 -> %2 minutes")
                     .arg(now.responseTime)
                     .arg(wanted.responseTime);

    std::map<qint64, const PersonEntry*> before;
    std::map<qint64, QString> names;
    for (const PersonEntry& p : now.people) before[p.id] = &p;
    for (const PersonEntry& p : wanted.people) names[p.id] = p.name;
    for (const PersonEntry& p : wanted.people) {
        const auto old = before.find(p.id);
        if (old == before.end()) {
            lines << QStringLiteral("+ person #%1 %2: %3").arg(p.id).arg(p.name, ContactsText(p));
            continue;
        }
        if (old->second->name != p.name)
            lines << QStringLiteral("~ person #%1: name \"%2\" -> \"%3\"")
                         .arg(p.id)
                         .arg(old->second->name, p.name);
        if (old->second->contacts != p.contacts)
            lines << QStringLiteral("~ person #%1: contacts %2 -> %3")
                         .arg(p.id)
                         .arg(ContactsText(*old->second), ContactsText(p));
        before.erase(old);
    }
    for (const auto& [id, p] : before)
        lines << QStringLiteral("- person #%1 %2").arg(id).arg(p->name);

    std::map<QString, const GroupDocument*> groups;
    for (const GroupDocument& g : now.groups) groups[Folded(g.group.code)] = &g;
    std::map<qint64, QString> oldNames;
    for (const PersonEntry& p : now.people) oldNames[p.id] = p.name;
    for (const GroupDocument& g : wanted.groups) {
        const auto old = groups.find(Folded(g.group.code));
        const QString code = g.group.code;
        std::map<int, const LevelDocument*> levels;
        if (old == groups.end()) {
            lines << QStringLiteral("+ group %1: %2").arg(code, GroupSettingsText(g.group));
        } else {
            if (old->second->group.code != code)
                lines
                    << QStringLiteral("~ group %1: code -> %2").arg(old->second->group.code, code);
            GroupEntry a = old->second->group;
            a.code = code;
            if (!(a == g.group))
                lines << QStringLiteral("~ group %1: %2 -> %3")
                             .arg(code, GroupSettingsText(a), GroupSettingsText(g.group));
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
        for (const auto& [number, l] : levels)
            lines << QStringLiteral("- level %1/%2: %3")
                         .arg(code)
                         .arg(number)
                         .arg(LevelText(*l, oldNames));
    }
    for (const auto& [folded, g] : groups) lines << QStringLiteral("- group %1").arg(g->group.code);

    for (const QString& client : wanted.clients)
        if (!now.clients.contains(client)) lines << QStringLiteral("+ client %1").arg(client);
    for (const QString& client : now.clients)
        if (!wanted.clients.contains(client)) lines << QStringLiteral("- client %1").arg(client);
    return lines;
}

SaveOutcome ApplyConfiguration(Roster& roster, DataStore& db, const ConfigurationDocument& now,
                               const ConfigurationDocument& wanted) {
    Transaction tx(db);
    const auto apply = [&]() -> SaveOutcome {
        if (now.responseTime != wanted.responseTime)
            if (SaveOutcome o = roster.SaveResponseTime(int(wanted.responseTime)); !o.Ok())
                return o;

        // People first, so that the levels can name them; those no level names in the end go
        // last. A name that moves from one person to another is freed before it is taken.
        std::map<qint64, const PersonEntry*> before;
        for (const PersonEntry& p : now.people) before[p.id] = &p;
        for (const PersonEntry& p : wanted.people) {
            const auto old = before.find(p.id);
            if (old != before.end() && old->second->name != p.name)
                if (SaveOutcome o = roster.RenamePerson(p.id, QString()); !o.Ok()) return o;
        }
        for (const auto& [id, p] : before) {
            const bool kept = std::any_of(wanted.people.begin(), wanted.people.end(),
                                          [id = id](const PersonEntry& w) { return w.id == id; });
            if (!kept && !p->name.isEmpty())
                if (SaveOutcome o = roster.RenamePerson(id, QString()); !o.Ok()) return o;
        }
        for (const PersonEntry& p : wanted.people) {
            const auto old = before.find(p.id);
            if (old == before.end()) {
                if (SaveOutcome o = roster.AddPerson(p.name, p.contacts, nullptr, p.id); !o.Ok())
                    return o;
                continue;
            }
            if (old->second->name != p.name)
                if (SaveOutcome o = roster.RenamePerson(p.id, p.name); !o.Ok()) return o;
            if (old->second->contacts != p.contacts) {
                // The wanted ones are added before the others go, so that one always remains;
                // then the order is made the document's.
                for (const ContactPoint& c : p.contacts)
                    if (std::find(old->second->contacts.begin(), old->second->contacts.end(), c) ==
                        old->second->contacts.end())
                        if (SaveOutcome o = roster.AddContact(p.id, c); !o.Ok()) return o;
                for (const ContactPoint& c : old->second->contacts)
                    if (std::find(p.contacts.begin(), p.contacts.end(), c) == p.contacts.end())
                        if (SaveOutcome o = roster.RemoveContact(p.id, c); !o.Ok()) return o;
                if (SaveOutcome o = roster.OrderContacts(p.id, p.contacts); !o.Ok()) return o;
            }
        }

        std::map<QString, const GroupDocument*> groups;
        for (const GroupDocument& g : now.groups) groups[Folded(g.group.code)] = &g;
        for (const GroupDocument& g : wanted.groups) {
            const auto old = groups.find(Folded(g.group.code));
            if (old == groups.end()) {
                if (SaveOutcome o = roster.AddGroup(g.group); !o.Ok()) return o;
            } else {
                if (!(old->second->group == g.group))
                    if (SaveOutcome o = roster.SaveGroup(old->second->group.code, g.group); !o.Ok())
                        return o;
                const bool same = old->second->levels == g.levels;
                groups.erase(old);
                if (same) continue;
                roster.ClearLevels(g.group.code);
            }
            for (const LevelDocument& l : g.levels) {
                SaveOutcome o =
                    l.person ? roster.SetLevel(g.group.code, l.level, *l.person)
                             : roster.SetLevelNumber(g.group.code, l.level, l.number, l.name);
                if (!o.Ok()) return o;
            }
        }
        for (const auto& [folded, g] : groups)
            if (SaveOutcome o = roster.DeleteGroup(g->group.code); !o.Ok()) return o;

        for (const auto& [id, p] : before) {
            const bool kept = std::any_of(wanted.people.begin(), wanted.people.end(),
                                          [id = id](const PersonEntry& w) { return w.id == id; });
            if (!kept)
                if (SaveOutcome o = roster.RemovePerson(id); !o.Ok()) return o;
        }

        QList<IpAddress> gone;
        for (const QString& client : now.clients)
            if (!wanted.clients.contains(client)) gone << *IpAddress::Parse(client);
        if (!gone.isEmpty())
            if (SaveOutcome o = roster.DeleteAddresses(gone); !o.Ok()) return o;
        for (const QString& client : wanted.clients)
            if (!now.clients.contains(client))
                if (SaveOutcome o = roster.AddAddress(*IpAddress::Parse(client)); !o.Ok()) return o;
        return {};
    };
    SaveOutcome outcome = apply();
    if (!outcome.Ok()) return outcome;  // the guard rolls everything back
    tx.Commit();
    return outcome;
}

}  // namespace kestrins
