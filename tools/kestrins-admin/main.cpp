// kestrins-admin: everything the console edits, from a shell, for servers without a display:
// groups and their levels, people with their contact points and rules, the client entries, the
// integrations and heartbeats of the events API, the response time, and the whole
// configuration as one JSON document (export, import). It works
// on the database that kestrins.ini names, through the same module as the server and the
// console.
//
// Exit status: 0 done; 64 the command line is wrong; 65 the data is refused (an unknown group,
// a number that is not a phone number, a malformed import), and nothing was changed; 69 the
// database cannot be opened or a statement failed.
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cstdio>

#include "admin_cli.h"
#include "client_address.h"
#include "clock.h"
#include "config_document.h"
#include "datastore.h"
#include "home.h"
#include "inifile.h"
#include "oncall_commands.h"
#include "oncall_document.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {
namespace {

using namespace admin;

// Printed by main on -h, -help or --help, before the database is touched. Nothing ties this text
// to the parser: a new option has to be named here and also in one of the two lists in main, or
// the command line refuses it as unknown.
const char* const kHelp =
    "Usage: kestrins-admin [-c FILE] COMMAND [ARGUMENTS] [--json]\n"
    "Administers the alert server's database (the one kestrins.ini names).\n"
    "\n"
    "  group list                      the groups\n"
    "  group show GROUP                a group's settings and levels\n"
    "  group add GROUP [--description TEXT] [--response-time MINUTES] [--repeat N]\n"
    "                  [--confirm] [--notify-resolve]\n"
    "  group remove GROUP              the group and its levels (the people stay)\n"
    "  level set GROUP LEVEL PERSON|NUMBER\n"
    "                                  level LEVEL (1 to 99) pages the person, or the\n"
    "                                  person with that number (made when there is none)\n"
    "  level set GROUP LEVEL (--person P | --schedule S | --rotation R)...\n"
    "                                  the level names these targets (any mix, each\n"
    "                                  repeatable): it pages everyone they put on call\n"
    "  level clear GROUP LEVEL         the level names no targets (it pages its own\n"
    "                                  person or number again, if it has one)\n"
    "  level remove GROUP LEVEL        the levels above move down by one\n"
    "  person list                     the people, their contact points and rules\n"
    "  person show PERSON              one person: contact points, rules, levels\n"
    "  person add NAME NUMBER [NUMBER ...]\n"
    "                                  a person with these SMS numbers\n"
    "  person rename PERSON NAME\n"
    "  person remove PERSON            refused while a level names the person\n"
    "  person contact add PERSON [sms|call|email] VALUE\n"
    "                                  an SMS number (the kind may be left out), a number\n"
    "                                  to call, or an e-mail address\n"
    "  person contact remove PERSON [sms|call|email] VALUE\n"
    "                                  refused for the last one of a kind a rule uses\n"
    "  person rules PERSON [RULES]     show, or set, how the person is reached: kinds of\n"
    "                                  contact point and the minutes after the level was\n"
    "                                  notified, as \"sms 0, call 2, email 0\" (0 to 1440;\n"
    "                                  a kind may come more than once)\n"
    "  client list                     the entries allowed to send alerts\n"
    "  client add ADDRESS [--name NAME] [--token] [--groups G1,G2]\n"
    "             [--max-alerts-per-minute N]\n"
    "                                  ADDRESS is an IPv4 or IPv6 address or a block\n"
    "                                  (10.1.0.0/16, fd00:1::/64); --token makes a token\n"
    "                                  that the client must send, printed once on the\n"
    "                                  last line; no --groups: every group; 0: no limit\n"
    "  client set ADDRESS [--name NAME] [--groups G1,G2] [--max-alerts-per-minute N]\n"
    "  client token ADDRESS [--none]   a new token in place of the old, or none\n"
    "  client remove ADDRESS\n"
    "  integration list                the events API's integrations (never their keys)\n"
    "  integration add NAME --group GROUP [--kind events|alertmanager] [--rate N]\n"
    "                                  a key for a sender, printed once on the last line;\n"
    "                                  --rate: the most alerts a minute (0: no limit)\n"
    "  integration set NAME --rate N\n"
    "  integration rotate NAME         a new key; the old one is refused from then on\n"
    "  integration remove NAME\n"
    "  heartbeat list                  the heartbeats and how they stand\n"
    "  heartbeat add NAME --group GROUP --every INTERVAL\n"
    "                                  GROUP is paged when no beat comes for INTERVAL\n"
    "                                  (30s, 5m, 2h, 1d or seconds) and a tenth more;\n"
    "                                  prints the URL to send beats to\n"
    "  heartbeat remove NAME\n"
    "  rotation list | show NAME       the rotations; one, with who is on call now\n"
    "  rotation add NAME --zone ZONE --kind hourly|daily|weekly [--length N]\n"
    "               --start \"yyyy-MM-dd HH:mm\" --people P1,P2,...\n"
    "                                  people take turns in shifts of N hours, days or\n"
    "                                  weeks (1 to 9000; 1 when not given), counted from\n"
    "                                  the first hand-over in ZONE (Europe/London); a\n"
    "                                  person may come more than once\n"
    "  rotation set NAME [--people ...] [--zone ZONE] [--kind KIND] [--length N]\n"
    "               [--start TIME]     new people: the one on call now stays until the\n"
    "                                  next hand-over\n"
    "  rotation remove NAME            refused while a schedule or a level names it\n"
    "  schedule list | show NAME       the schedules; one, with its numbered rules and\n"
    "                                  overrides\n"
    "  schedule add NAME --zone ZONE [--notices on|off]\n"
    "                                  --notices: the people coming on call get an SMS\n"
    "  schedule rule NAME --days DAYS --from HH:mm --to HH:mm (--person P | --rotation R)\n"
    "                                  on DAYS (mon-fri, sat,sun, daily, ...) from --from\n"
    "                                  to --to (before --from: past midnight) P, or R's\n"
    "                                  person, is on call; rules that overlap add up\n"
    "  schedule unrule NAME N          removes rule N as show lists it\n"
    "  schedule set NAME [--notices on|off] [--zone ZONE]\n"
    "  schedule remove NAME            refused while a level names it\n"
    "  override list [SCHEDULE]\n"
    "  override add SCHEDULE --from TIME --to TIME (--add P | --remove P |\n"
    "               --replace P --by Q) [--reason TEXT] [--set-by WHO]\n"
    "                                  TIME is \"yyyy-MM-dd HH:mm\" in the schedule's zone,\n"
    "                                  or with an offset (+01:00) or Z; --set-by: the\n"
    "                                  user running the command when not given\n"
    "  override remove ID\n"
    "  maintenance list [GROUP]\n"
    "  maintenance add GROUP --from TIME --to TIME [--reason TEXT] [--set-by WHO]\n"
    "               [--weekly] [--drop]\n"
    "                                  nobody of GROUP is paged from --from to --to (the\n"
    "                                  server's local time); alerts are held and those\n"
    "                                  still waiting are paged at the end, or with --drop\n"
    "                                  end quietly; --weekly: every week at that time\n"
    "  maintenance remove ID\n"
    "  oncall [GROUP|SCHEDULE|ROTATION] [--at TIME] [--next SPAN]\n"
    "                                  who is on call for each level (every group when\n"
    "                                  no name is given), now or at --at (the server's\n"
    "                                  local time), and the hand-overs of the SPAN after\n"
    "                                  it (12h, 7d; 1d when not given)\n"
    "  response-time [MINUTES]         show, or set (1 to 999)\n"
    "  export [FILE]                   the whole configuration as JSON (standard output)\n"
    "  import FILE|- [--dry-run]       make the configuration the document's, in one\n"
    "                                  transaction; --dry-run only says what would change\n"
    "\n"
    "PERSON is a name (case aside) or #ID. --json prints a list as JSON.\n"
    "  -c FILE   read the configuration from FILE instead of kestrins.ini in the home\n"
    "            directory ($KESTRINS_HOME, else the program's directory)\n"
    "Exit status: 0 done, 64 usage, 65 data refused (nothing changed), 69 database failure.\n";

// The levels come in as a parameter because a PersonEntry does not carry them: Person() asks the
// Roster for them with LevelsOf. Both person list and person show build their JSON here, so a key
// changed here changes in both.
QJsonObject PersonJson(const PersonEntry& p, const QStringList& levels) {
    QJsonArray contacts;
    for (const ContactPoint& c : p.contacts)
        contacts.append(
            QJsonObject{{QStringLiteral("kind"), c.kind}, {QStringLiteral("value"), c.value}});
    // An unnamed person gets a JSON null for the name, not an empty string. Such people exist:
    // level set with an unknown number makes one. The rules go out as the same text that person
    // rules prints.
    return {{QStringLiteral("id"), p.id},
            {QStringLiteral("name"), p.name.isEmpty() ? QJsonValue() : QJsonValue(p.name)},
            {QStringLiteral("contacts"), contacts},
            {QStringLiteral("rules"), NotificationRulesText(p.rules)},
            {QStringLiteral("levels"), QJsonArray::fromStringList(levels)}};
}

// Each contact point is its kind, a space and its value, so an SMS number N and an e-mail address
// A give "sms N, email A". No contact points give an empty string.
QString PersonContactsText(const PersonEntry& p) {
    QStringList contacts;
    for (const ContactPoint& c : p.contacts) contacts << c.kind + QLatin1Char(' ') + c.value;
    return contacts.join(QStringLiteral(", "));
}

// The levels that name a person, as the lists show them.
QString LevelsText(const QStringList& levels) {
    // The placeholder keeps the last column of person list from being blank for somebody whom no
    // level names.
    return levels.isEmpty() ? QStringLiteral("(no level)") : levels.join(QLatin1Char(' '));
}

// Builds a configuration document holding just this group, has ToJson write it, and takes the
// single element back out. That way group list and group show give a group's settings under the
// same keys as export, with no second list of keys to keep in step. The other two parts of the
// element stay empty, so group show fills in "levels" and "targets" itself.
QJsonObject GroupJson(const GroupEntry& g) {
    ConfigurationDocument d;
    d.groups.push_back({g, {}, {}});
    return ToJson(d).value(QStringLiteral("groups")).toArray().first().toObject();
}

// Runs one command. Run picks a method by the first word; that method compares the second word and
// the number of words with the forms it knows, looks up what is named, has the Roster make the
// change and returns the exit status. What matches no form falls through to the Usage call at the
// method's end. Refusals travel as SaveOutcome values, while database failures are left to the
// exception handlers in main.
class Admin {
  public:
    // The Roster is built on the same DataStore that m_db refers to, which is what lets a
    // Transaction on m_db cover changes made through m_roster. The store is held by reference and
    // must outlive this object.
    Admin(DataStore& db, Arguments args) : m_db(db), m_roster(db), m_args(std::move(args)) {}

    // The return value becomes the exit status of the process. The words are compared exactly, so
    // "Group" is an unknown command.
    int Run() {
        const QString noun = Word(0);
        if (noun == QLatin1String("group")) return Group();
        if (noun == QLatin1String("level")) return Level();
        if (noun == QLatin1String("person")) return Person();
        if (noun == QLatin1String("client")) return Client();
        if (noun == QLatin1String("integration")) return Integration();
        if (noun == QLatin1String("heartbeat")) return Heartbeat();
        if (noun == QLatin1String("response-time")) return ResponseTime();
        if (noun == QLatin1String("export")) return Export();
        if (noun == QLatin1String("import")) return Import();
        // Built after the commands above have been ruled out, since the remaining nouns are the
        // ones whose work is done in OnCallCommands. It gets the whole parsed command line,
        // because those commands read their own options from it.
        OnCallCommands onCall(m_roster, m_args);
        if (noun == QLatin1String("rotation")) return onCall.Rotation();
        if (noun == QLatin1String("schedule")) return onCall.Schedule();
        if (noun == QLatin1String("override")) return onCall.Override();
        if (noun == QLatin1String("maintenance")) return onCall.Maintenance();
        if (noun == QLatin1String("oncall")) return onCall.OnCall();
        return Usage(QStringLiteral("unknown command \"%1\"").arg(noun));
    }

  private:
    // A position past the end gives an empty string, not an error. A bare "group" therefore has an
    // empty verb, matches no form and ends in the usage message.
    QString Word(int i) const { return m_args.words.value(i); }
    // Counts the noun and the verb too, so "group show GROUP" is 3 words. Options and their values
    // are not words and do not count. The test is for equality: a surplus word makes the form fail
    // to match, so it is reported and not silently dropped.
    bool Count(int n) const { return m_args.words.size() == n; }

    // Gives the level, or nothing with `refusal` set. Text such as "two" is refused here as not a
    // whole number; a number out of range is for Roster::CheckLevel to refuse, so that the limits
    // stay in one place.
    std::optional<int> LevelNumber(const QString& text, SaveOutcome& refusal) {
        bool ok = false;
        const int level = text.toInt(&ok);
        refusal = ok ? Roster::CheckLevel(level)
                     : SaveOutcome::Refused(SaveStatus::Invalid, QStringLiteral("level"), text,
                                            QStringLiteral("is not a whole number"));
        if (!refusal.Ok()) return std::nullopt;
        return level;
    }

    // Gives nothing together with a filled-in `refusal`, or the person with `refusal` left alone.
    // Callers must test the result before they use it, and pass the refusal to Refused.
    std::optional<PersonEntry> FindPerson(const QString& text, SaveOutcome& refusal) {
        std::optional<PersonEntry> person = m_roster.FindPerson(text);
        if (!person)
            refusal = SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("person"), text,
                                           QStringLiteral("no such person"));
        return person;
    }

    // The same contract as FindPerson. Callers go on with the code of the entry returned and not
    // with the text typed, so that later calls and messages use the stored spelling.
    std::optional<GroupEntry> FindGroup(const QString& code, SaveOutcome& refusal) {
        std::optional<GroupEntry> group = m_roster.FindGroup(code);
        if (!group)
            refusal = SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("group"), code,
                                           QStringLiteral("no such group"));
        return group;
    }

    // The forms of the group command. `refusal` is shared by the lookups below and is read just
    // after one of them has returned nothing.
    int Group() {
        const QString verb = Word(1);
        SaveOutcome refusal;
        if (verb == QLatin1String("list") && Count(2)) {
            const QList<GroupEntry> groups = m_roster.Groups();
            // In JSON the whole list is collected and printed as one array, so no groups still
            // give a valid, empty array. The text form prints a line for each group as it goes.
            if (m_args.json) {
                QJsonArray list;
                for (const GroupEntry& g : groups) list.append(GroupJson(g));
                PrintJson(list);
                return 0;
            }
            // The count in the last column is the number of member entries of the group, which
            // takes one Members lookup per group.
            for (const GroupEntry& g : groups)
                Print(QStringLiteral("%1\t%2\t%3 levels")
                          .arg(g.code, Shown(g.desc))
                          .arg(m_roster.Members(g.code).size()));
            return 0;
        }
        if (verb == QLatin1String("show") && Count(3)) {
            const std::optional<GroupEntry> g = FindGroup(Word(2), refusal);
            if (!g) return Refused(refusal);
            const QList<MemberEntry> members = m_roster.Members(g->code);
            if (m_args.json) {
                // Starts from the group's settings in the shape of the export; the two keys set
                // below replace whatever GroupJson put under those names.
                QJsonObject o = GroupJson(*g);
                QJsonArray levels;
                // A level may have a number without a person, or a person without a name. The
                // missing part is written as null, so that a reader can tell it from an empty
                // text.
                for (const MemberEntry& m : members)
                    levels.append(
                        QJsonObject{{QStringLiteral("level"), m.level},
                                    {QStringLiteral("person"),
                                     m.personId ? QJsonValue(*m.personId) : QJsonValue()},
                                    {QStringLiteral("name"),
                                     m.name.isEmpty() ? QJsonValue() : QJsonValue(m.name)},
                                    {QStringLiteral("number"), m.mobile}});
                o[QStringLiteral("levels")] = levels;
                QJsonObject targets;
                // Targets go in an object keyed by level, and JSON keys are strings, hence the
                // conversion: two targets on level 2 come out as "2" with an array of two texts. A
                // level that LevelTargets does not return has no key at all.
                for (const auto& [level, list] : m_roster.LevelTargets(g->code)) {
                    QJsonArray names;
                    for (const LevelTarget& t : list) names.append(m_roster.TargetText(t));
                    targets[QString::number(level)] = names;
                }
                o[QStringLiteral("targets")] = targets;
                PrintJson(o);
                return 0;
            }
            Print(QStringLiteral("group %1: %2").arg(g->code, Shown(g->desc)));
            // A group without a response time of its own follows the global one, the one that the
            // response-time command shows and sets.
            Print(QStringLiteral("response time: %1")
                      .arg(g->responseTime ? QStringLiteral("%1 minutes").arg(*g->responseTime)
                                           : QStringLiteral("the global one")));
            Print(QStringLiteral("repeat: %1, confirm: %2, notify resolve: %3")
                      .arg(g->repeat)
                      .arg(g->confirm ? "on" : "off", g->notifyResolve ? "on" : "off"));
            for (const MemberEntry& m : members)
                Print(QStringLiteral("level %1\t%2\t%3\t%4")
                          .arg(m.level)
                          .arg(m.personId ? QStringLiteral("#%1").arg(*m.personId)
                                          : QStringLiteral("(no person)"),
                               Shown(m.name), m.mobile));
            // The targets follow the members in the text form as well. OnCallCommands words these
            // lines, and the object is needed for this one call.
            for (const QString& line : OnCallCommands(m_roster, m_args).TargetLines(g->code))
                Print(line);
            return 0;
        }
        // Settings whose option is not given keep the defaults of GroupEntry, apart from the
        // description and the two switches, which are assigned in any case.
        if (verb == QLatin1String("add") && Count(3)) {
            GroupEntry g;
            g.code = TrimSpaces(Word(2));
            g.desc = TrimSpaces(Value(QStringLiteral("--description")));
            // The option is looked for first, because no value at all and a value that is not a
            // number mean different things: the first leaves the group on the global response
            // time, the second is refused.
            if (m_args.values.count(QStringLiteral("--response-time"))) {
                bool ok = false;
                g.responseTime = Value(QStringLiteral("--response-time")).toInt(&ok);
                if (!ok)
                    return Refused(SaveOutcome::Refused(SaveStatus::Invalid,
                                                        QStringLiteral("response time"),
                                                        Value(QStringLiteral("--response-time")),
                                                        QStringLiteral("is not a whole number")));
            }
            if (m_args.values.count(QStringLiteral("--repeat"))) {
                bool ok = false;
                g.repeat = Value(QStringLiteral("--repeat")).toInt(&ok);
                // toInt gives 0 when it fails, which would pass for a typed 0. The -1 keeps the
                // two apart, and CheckGroup below then judges it like any other number.
                if (!ok) g.repeat = -1;
            }
            // A switch can just be present or absent, so leaving it out means off.
            g.confirm = m_args.flags.contains(QStringLiteral("--confirm"));
            g.notifyResolve = m_args.flags.contains(QStringLiteral("--notify-resolve"));
            // The entry is checked as a whole once every option is in it, and before AddGroup is
            // called.
            if (SaveOutcome check = Roster::CheckGroup(g); !check.Ok()) return Refused(check);
            return Report(m_roster.AddGroup(g), QStringLiteral("group %1 added").arg(g.code));
        }
        if (verb == QLatin1String("remove") && Count(3)) {
            // Looked up first, so that an unknown group is refused here and the message names the
            // group as it is stored.
            const std::optional<GroupEntry> g = FindGroup(Word(2), refusal);
            if (!g) return Refused(refusal);
            return Report(m_roster.DeleteGroup(g->code),
                          QStringLiteral("group %1 removed").arg(g->code));
        }
        return Usage(QStringLiteral("group: list, show GROUP, add GROUP or remove GROUP"));
    }

    // Handles two kinds of set. With a plain person or number it does the work itself, in a
    // transaction; with --person, --schedule or --rotation it hands over to OnCallCommands, as it
    // does for clear.
    int Level() {
        const QString verb = Word(1);
        SaveOutcome refusal;
        // Whether the target options are present decides how many words set must have. "level set
        // OPS 2 Ann" is 5 words, and "level set OPS 2 --person Ann" is 4, since an option's value
        // is not a word. Giving both, as in "level set OPS 2 Ann --person Bob", is 5 words where 4
        // are wanted and ends in the usage message.
        const bool targets = OnCallCommands::NamesTargets(m_args);
        if ((verb == QLatin1String("set") && Count(targets ? 4 : 5)) ||
            ((verb == QLatin1String("remove") || verb == QLatin1String("clear")) && Count(4))) {
            // Group and level are settled here for the three verbs together, so the branches below
            // can rely on a group that exists and a level that CheckLevel accepted.
            const std::optional<GroupEntry> g = FindGroup(Word(2), refusal);
            if (!g) return Refused(refusal);
            const std::optional<int> level = LevelNumber(Word(3), refusal);
            if (!level) return Refused(refusal);
            OnCallCommands onCall(m_roster, m_args);
            if (verb == QLatin1String("clear")) return onCall.ClearTargets(*g, *level);
            if (verb == QLatin1String("set") && targets) return onCall.SetTargets(*g, *level);
            if (verb == QLatin1String("remove"))
                return Report(m_roster.RemoveLevel(g->code, *level),
                              QStringLiteral("level %1 of %2 removed").arg(*level).arg(g->code));
            // From here on the verb is set with a single person or number, the other cases having
            // returned above.
            const QString target = TrimSpaces(Word(4));
            // Making a person and putting them on the level are two changes that belong together.
            // Each refusal below returns before Commit, so a person made for this command does not
            // stay behind when SetLevel refuses.
            Transaction tx(m_db);
            std::optional<PersonEntry> person;
            // The order of these tests decides how the word is read: a valid number first, then
            // something that merely looks like a number, and a name or #ID last.
            if (IsValidMobileNumber(target)) {
                // The number is looked up before anybody is made, so repeating the command with
                // the same number uses the same person again.
                person = m_roster.FindPersonByNumber(target);
                if (!person) {
                    qint64 id = 0;
                    // The person is made without a name, with this number as the one SMS contact,
                    // and AddPerson hands back the new ID through the last argument.
                    if (SaveOutcome o = m_roster.AddPerson(
                            QString(), {{QLatin1String(kSmsContact), target}}, &id);
                        !o.Ok())
                        return Refused(o);
                    // Read back by ID because the code below needs a whole PersonEntry: its ID for
                    // SetLevel, and its name and first number for the message.
                    person = m_roster.FindPerson(id);
                }
            } else if (target.startsWith(QLatin1Char('+')) ||
                       (!target.isEmpty() && target[0].isDigit())) {
                // Text that starts with a plus or a digit but is not a valid number is taken for a
                // mistyped number, and CheckNumber supplies the reason. Looking it up as a name
                // would give the less helpful "no such person". It follows that a person whose
                // name starts with a digit has to be given as #ID here.
                return Refused(Roster::CheckNumber(target));
            } else {
                person = FindPerson(target, refusal);
                if (!person) return Refused(refusal);
            }
            if (SaveOutcome o = m_roster.SetLevel(g->code, *level, person->id); !o.Ok())
                return Refused(o);
            // The commit comes before the message, so that the line is printed for a change that
            // has been stored.
            tx.Commit();
            Print(QStringLiteral("level %1 of %2: #%3 %4 (%5)")
                      .arg(*level)
                      .arg(g->code)
                      .arg(person->id)
                      .arg(Shown(person->name), person->FirstNumber()));
            return 0;
        }
        return Usage(QStringLiteral(
            "level: set GROUP LEVEL PERSON|NUMBER, set GROUP LEVEL (--person P | --schedule S | "
            "--rotation R)..., clear GROUP LEVEL or remove GROUP LEVEL"));
    }

    // The forms of the person command. Those that name a person accept a name or #ID through
    // FindPerson and from there on work with the ID, which a rename does not change.
    int Person() {
        const QString verb = Word(1);
        SaveOutcome refusal;
        if (verb == QLatin1String("list") && Count(2)) {
            const std::vector<PersonEntry> people = m_roster.People();
            // Filled in the JSON form alone; the text form prints inside the loop and leaves it
            // empty.
            QJsonArray list;
            for (const PersonEntry& p : people) {
                const QStringList levels = m_roster.LevelsOf(p.id);
                if (m_args.json) {
                    list.append(PersonJson(p, levels));
                    continue;
                }
                Print(QStringLiteral("#%1\t%2\t%3\t%4\t%5")
                          .arg(p.id)
                          .arg(Shown(p.name), PersonContactsText(p), NotificationRulesText(p.rules),
                               LevelsText(levels)));
            }
            // Printed after the loop, so that the output is a single JSON array, which is empty
            // when there is nobody.
            if (m_args.json) PrintJson(list);
            return 0;
        }
        if (verb == QLatin1String("show") && Count(3)) {
            const std::optional<PersonEntry> p = FindPerson(Word(2), refusal);
            if (!p) return Refused(refusal);
            const QStringList levels = m_roster.LevelsOf(p->id);
            if (m_args.json) {
                PrintJson(PersonJson(*p, levels));
                return 0;
            }
            Print(QStringLiteral("person #%1 %2").arg(p->id).arg(Shown(p->name)));
            for (const ContactPoint& c : p->contacts)
                Print(QStringLiteral("contact\t%1\t%2").arg(c.kind, c.value));
            Print(QStringLiteral("rules\t") + NotificationRulesText(p->rules));
            Print(QStringLiteral("levels\t") + LevelsText(levels));
            return 0;
        }
        // Three words show the rules and four set them. The new rules must therefore reach the
        // program as one word, quoted in the shell: "sms 0, call 2" without quotes would be four
        // words by itself and match no form.
        if (verb == QLatin1String("rules") && (Count(3) || Count(4))) {
            const std::optional<PersonEntry> p = FindPerson(Word(2), refusal);
            if (!p) return Refused(refusal);
            if (Count(3)) {
                // Printed bare, without a heading, so that a script can take the line as it is.
                Print(NotificationRulesText(p->rules));
                return 0;
            }
            // The text is parsed in full before the Roster is called, so a mistake in its last
            // rule leaves the stored rules as they were.
            const ParsedRules rules = ParseNotificationRules(Word(3));
            if (!rules.Ok()) return Refused(rules.refusal);
            // The message is made from the parsed rules and not from the text typed, so it shows
            // how the text was understood.
            return Report(m_roster.SetNotificationRules(p->id, rules.rules),
                          QStringLiteral("person #%1: rules %2")
                              .arg(p->id)
                              .arg(NotificationRulesText(rules.rules)));
        }
        // At least four words are needed: the noun, the verb, the name and one number. The words
        // from the fourth on are numbers, so a name with a space in it has to be quoted, or its
        // second part is read as a number.
        if (verb == QLatin1String("add") && m_args.words.size() >= 4) {
            std::vector<ContactPoint> contacts;
            for (int i = 3; i < m_args.words.size(); ++i)
                contacts.push_back({QLatin1String(kSmsContact), TrimSpaces(Word(i))});
            qint64 id = 0;
            const QString name = TrimSpaces(Word(2));
            // The test has to be here because AddPerson itself accepts a person without a name:
            // the level command depends on that when it makes one from a number.
            if (name.isEmpty())
                return Refused(SaveOutcome::Refused(SaveStatus::Invalid, QStringLiteral("name"),
                                                    name, QStringLiteral("cannot be blank")));
            // Kept as a statement of its own. The message below uses the ID that AddPerson writes,
            // and C++ does not fix the order in which the arguments of one call are evaluated, so
            // with both in one call the text could be made while the ID is still 0.
            const SaveOutcome added = m_roster.AddPerson(name, contacts, &id);
            return Report(added, QStringLiteral("person #%1 %2 added").arg(id).arg(name));
        }
        if (verb == QLatin1String("rename") && Count(4)) {
            const std::optional<PersonEntry> p = FindPerson(Word(2), refusal);
            if (!p) return Refused(refusal);
            const QString name = TrimSpaces(Word(3));
            // Trimming comes first, so a name made up of spaces is refused too. Unnamed people
            // come from the level command, not from renaming somebody to nothing.
            if (name.isEmpty())
                return Refused(SaveOutcome::Refused(SaveStatus::Invalid, QStringLiteral("name"),
                                                    name, QStringLiteral("cannot be blank")));
            return Report(m_roster.RenamePerson(p->id, name),
                          QStringLiteral("person #%1 is now %2").arg(p->id).arg(name));
        }
        if (verb == QLatin1String("remove") && Count(3)) {
            const std::optional<PersonEntry> p = FindPerson(Word(2), refusal);
            if (!p) return Refused(refusal);
            // Whether the person may go is decided by RemovePerson; Report passes on its refusal,
            // for example when a level still names the person.
            return Report(m_roster.RemovePerson(p->id),
                          QStringLiteral("person #%1 removed").arg(p->id));
        }
        // The verb here is two words, "contact add" or "contact remove", which moves the person to
        // the fourth word. Five words leave out the kind and six include it.
        if (verb == QLatin1String("contact") && (Count(5) || Count(6)) &&
            (Word(2) == QLatin1String("add") || Word(2) == QLatin1String("remove"))) {
            const std::optional<PersonEntry> p = FindPerson(Word(3), refusal);
            if (!p) return Refused(refusal);
            // With six words the kind is the fifth and the value the sixth; with five the value is
            // the fifth and the kind is SMS. The kind is put in lower case, so "Email" works like
            // "email", but an unknown kind is not caught here: it goes to the Roster as it is.
            const ContactPoint contact{
                Count(6) ? Word(4).toLower() : QString::fromLatin1(kSmsContact),
                TrimSpaces(Word(Count(6) ? 5 : 4))};
            if (Word(2) == QLatin1String("add"))
                return Report(m_roster.AddContact(p->id, contact),
                              QStringLiteral("person #%1: %2 %3 added")
                                  .arg(p->id)
                                  .arg(contact.kind, contact.value));
            return Report(m_roster.RemoveContact(p->id, contact),
                          QStringLiteral("person #%1: %2 %3 removed")
                              .arg(p->id)
                              .arg(contact.kind, contact.value));
        }
        return Usage(
            QStringLiteral("person: list, show PERSON, add NAME NUMBER..., rename PERSON NAME, "
                           "remove PERSON, contact add|remove PERSON [sms|call|email] VALUE, "
                           "rules PERSON [RULES]"));
    }

    // The listed entry of `text`: read as an address where it is one, else as typed, so that
    // an entry the server ignores can still be removed.
    std::optional<ClientEntry> FindClient(const QString& text, SaveOutcome& refusal) {
        // Entries are compared by their exact text. That works across different spellings of one
        // address because client add stores the same ClientRange text that is made here.
        const std::optional<ClientRange> range = ParseClientRange(text);
        const QString address = range ? range->Text() : TrimSpaces(text);
        for (const ClientEntry& e : m_roster.Clients())
            if (e.address == address) return e;
        // The refusal names the text that was searched for, which shows the user how the address
        // was read.
        refusal = SaveOutcome::Refused(SaveStatus::NotFound, QStringLiteral("client"), address,
                                       QStringLiteral("is not listed"));
        return std::nullopt;
    }

    // The settings of the command line over `entry`: --name, --groups (codes, case aside; an
    // empty list for every group) and --max-alerts-per-minute.
    SaveOutcome ClientOptions(ClientEntry& entry) {
        // Just the options that were given are applied; the rest of the entry keeps what the
        // caller put there. For client add these are the defaults, for client set the stored
        // values. After a refusal the entry may be half changed, so callers must drop it.
        if (Has(QStringLiteral("--name"))) entry.name = TrimSpaces(Value(QStringLiteral("--name")));
        if (Has(QStringLiteral("--groups"))) {
            // The option replaces the list and does not add to it. Given with an empty value, it
            // leaves the list empty, which stands for every group.
            entry.groups.clear();
            for (const QString& code :
                 Value(QStringLiteral("--groups")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                // SkipEmptyParts drops empty parts but not parts made of spaces. Without this test
                // "OPS, ,NET" would be refused for a group with a blank name.
                if (TrimSpaces(code).isEmpty()) continue;
                SaveOutcome refusal;
                // Every code must belong to an existing group, and the first that does not ends
                // the whole option.
                const std::optional<GroupEntry> g = FindGroup(TrimSpaces(code), refusal);
                if (!g) return refusal;
                // The stored code is what is compared and kept, so "ops,OPS" gives one entry and
                // not two when both find the same group.
                if (!entry.groups.contains(g->code)) entry.groups << g->code;
            }
        }
        if (Has(QStringLiteral("--max-alerts-per-minute")))
            return RateOption(QStringLiteral("--max-alerts-per-minute"), entry.maxAlertsPerMinute);
        return {};
    }

    // The most alerts a minute given with `option`, into *perMinute; the Roster checks its
    // range.
    SaveOutcome RateOption(const QString& option, int& perMinute) const {
        // Shared by the client and integration commands. It decides just whether the text is a
        // whole number.
        const QString text = Value(option);
        bool ok = false;
        // On failure toInt writes 0, and 0 means no limit. A caller must therefore stop on a
        // refusal and not go on with the number.
        perMinute = text.toInt(&ok);
        if (!ok)
            return SaveOutcome::Refused(SaveStatus::Invalid, QStringLiteral("alerts per minute"),
                                        text, QStringLiteral("is not a whole number"));
        return {};
    }

    // The token alone on the last line, so that a script can take it with tail -n 1.
    static void PrintToken(const QString& token) {
        // The explanation goes first because scripts rely on the token being the last line;
        // nothing may be printed after this method.
        Print(
            QStringLiteral("The token is shown only this once. The client must send it in every "
                           "request as <Token>...</Token>:"));
        Print(token);
    }

    // The forms of the client command. A token is stored as its hash alone, so the moment after it
    // has been made and saved is the one chance to show it.
    int Client() {
        const QString verb = Word(1);
        SaveOutcome refusal;
        if (verb == QLatin1String("list") && Count(2)) {
            QJsonArray list;
            for (const ClientEntry& e : ReadConfiguration(m_roster).clients) {
                QString why;
                // The list uses the test that decides whether an entry counts as an address at
                // all. An entry that fails it is still listed, with the reason from `why`, so that
                // it can be found and removed.
                const bool ignored = !ParseClientRange(e.address, &why);
                if (m_args.json) {
                    QJsonObject o{
                        {QStringLiteral("address"), e.address},
                        {QStringLiteral("name"), e.name.isEmpty() ? QJsonValue() : e.name},
                        {QStringLiteral("token"), !e.tokenHash.isEmpty()},
                        {QStringLiteral("groups"), QJsonArray::fromStringList(e.groups)},
                        {QStringLiteral("maxAlertsPerMinute"), e.maxAlertsPerMinute}};
                    // The key is present just for entries that are ignored, so a reader tests for
                    // its presence and not for a value of false.
                    if (ignored) o[QStringLiteral("ignored")] = why;
                    list.append(o);
                    continue;
                }
                // The reason is appended after the placeholders have been filled in, so a percent
                // sign in it is not taken for a placeholder.
                Print(
                    QStringLiteral("%1\t%2\ttoken %3\tgroups %4\t%5")
                        .arg(e.address, Shown(e.name),
                             e.tokenHash.isEmpty() ? QStringLiteral("none") : QStringLiteral("set"),
                             e.groups.isEmpty() ? QStringLiteral("all")
                                                : e.groups.join(QLatin1Char(',')),
                             e.maxAlertsPerMinute == 0
                                 ? QStringLiteral("no limit")
                                 : QStringLiteral("%1 a minute").arg(e.maxAlertsPerMinute)) +
                    (ignored ? QStringLiteral("\tignored: ") + why : QString()));
            }
            if (m_args.json) PrintJson(list);
            return 0;
        }
        if (verb == QLatin1String("add") && Count(3)) {
            ClientEntry entry;
            // An address that can be read is stored in its normal spelling, the one FindClient
            // searches for. One that cannot be read goes on as typed, and AddClient has the
            // decision.
            const std::optional<ClientRange> range = ParseClientRange(Word(2));
            entry.address = range ? range->Text() : Word(2);
            if (SaveOutcome o = ClientOptions(entry); !o.Ok()) return Refused(o);
            const bool token = m_args.flags.contains(QStringLiteral("--token"));
            // The secret stays in this variable and its hash goes into the entry. Without --token
            // both are empty, and an entry with an empty hash is listed as having no token.
            const QString secret = token ? Roster::NewToken() : QString();
            if (token) entry.tokenHash = Roster::HashToken(secret);
            // Report prints the outcome and gives the exit status. The token is printed after
            // this, and just when the entry was saved, so that nobody is handed a token that the
            // server does not know.
            if (const int status = Report(m_roster.AddClient(entry),
                                          QStringLiteral("client %1 added").arg(entry.address));
                status != 0 || !token)
                return status;
            PrintToken(secret);
            return 0;
        }
        if ((verb == QLatin1String("remove") || verb == QLatin1String("set") ||
             verb == QLatin1String("token")) &&
            Count(3)) {
            // remove, set and token all work on an entry that is listed already. This is a copy,
            // and changes to it count once SaveClient has stored them.
            std::optional<ClientEntry> entry = FindClient(Word(2), refusal);
            if (!entry) return Refused(refusal);
            // Taken from the stored entry and not from the command line, since it tells
            // RemoveClients and SaveClient which entry is meant.
            const QString address = entry->address;
            if (verb == QLatin1String("remove"))
                return Report(m_roster.RemoveClients({address}),
                              QStringLiteral("client %1 removed").arg(address));
            if (verb == QLatin1String("set")) {
                // The options are laid over the stored entry, so settings that were not mentioned,
                // the token hash among them, are written back unchanged.
                if (SaveOutcome o = ClientOptions(*entry); !o.Ok()) return Refused(o);
                const QString settings = ClientSettingsText(*entry);
                return Report(m_roster.SaveClient(address, *entry),
                              QStringLiteral("client %1: %2")
                                  .arg(address, settings.isEmpty() ? QStringLiteral("no settings")
                                                                   : settings));
            }
            if (m_args.flags.contains(QStringLiteral("--none"))) {
                // An empty hash is how an entry without a token is stored; the list shows it as
                // "none".
                entry->tokenHash.clear();
                return Report(m_roster.SaveClient(address, *entry),
                              QStringLiteral("client %1: no token").arg(address));
            }
            // The new hash takes the place of the old one in the same entry, so the old token
            // stops matching as soon as SaveClient succeeds.
            const QString secret = Roster::NewToken();
            entry->tokenHash = Roster::HashToken(secret);
            if (const int status =
                    Report(m_roster.SaveClient(address, *entry),
                           QStringLiteral("client %1: a new token; the old one no longer works")
                               .arg(address));
                status != 0)
                return status;
            PrintToken(secret);
            return 0;
        }
        return Usage(QStringLiteral(
            "client: list, add ADDRESS [options], set ADDRESS [options], token ADDRESS [--none] "
            "or remove ADDRESS"));
    }

    // The group typed, spelt as stored when it exists; the Roster refuses one that does not.
    QString GroupCode(const QString& typed) {
        // Unlike FindGroup, this does not refuse: an unknown code comes back trimmed, and the
        // Roster call that follows is the one to turn it down. When the group exists, the message
        // and the stored entry use its stored spelling.
        const QString code = TrimSpaces(typed);
        const std::optional<GroupEntry> g = m_roster.FindGroup(code);
        return g ? g->code : code;
    }

    // The key alone on the last line, after how the integration's sender gives it.
    static void PrintKey(const IntegrationEntry& entry, const QString& key) {
        // The two kinds of sender pass the key in different places, a header for Alertmanager and
        // a field of the event for the others, so the hint depends on the kind. As with
        // PrintToken, nothing may be printed after the key.
        Print(entry.kind == QLatin1String(kIntegrationAlertmanager)
                  ? QStringLiteral("The key is shown only this once. Alertmanager sends it to "
                                   "/v1/alertmanager in the header Authorization: Bearer KEY:")
                  : QStringLiteral("The key is shown only this once. A sender gives it as the "
                                   "routing_key of every event it posts to /v2/enqueue:"));
        Print(key);
    }

    static QString RateText(int perMinute) {
        // Zero is a setting of its own and means no limit, so it must not read as "0 alerts a
        // minute".
        return perMinute == 0 ? QStringLiteral("no limit")
                              : QStringLiteral("%1 alerts a minute").arg(perMinute);
    }

    // The forms of the integration command. Apart from list, they pass the name as typed to the
    // Roster, which finds the integration or refuses.
    int Integration() {
        const QString verb = Word(1);
        if (verb == QLatin1String("list") && Count(2)) {
            QJsonArray list;
            for (const IntegrationEntry& e : m_roster.Integrations()) {
                if (m_args.json) {
                    list.append(
                        QJsonObject{{QStringLiteral("name"), e.name},
                                    {QStringLiteral("group"), e.group},
                                    {QStringLiteral("kind"), e.kind},
                                    {QStringLiteral("maxAlertsPerMinute"), e.maxAlertsPerMinute},
                                    {QStringLiteral("created"), e.created}});
                    continue;
                }
                Print(QStringLiteral("%1\t%2\t%3\t%4\tcreated %5")
                          .arg(e.name, e.group, e.kind, RateText(e.maxAlertsPerMinute),
                               Shown(e.created)));
            }
            if (m_args.json) PrintJson(list);
            return 0;
        }
        if (verb == QLatin1String("add") && Count(3)) {
            // A missing option is a mistake in the command line, so it is answered with Usage
            // before the database is asked about anything.
            if (!Has(QStringLiteral("--group")))
                return Usage(QStringLiteral("integration add NAME --group GROUP needs a group"));
            IntegrationEntry entry;
            entry.name = Word(2);
            entry.group = GroupCode(Value(QStringLiteral("--group")));
            // The kind is passed on as typed, apart from spaces at the ends; AddIntegration is
            // left to judge it. Without the option the integration is one for the events API.
            entry.kind = Has(QStringLiteral("--kind")) ? Value(QStringLiteral("--kind")).trimmed()
                                                       : QLatin1String(kIntegrationEvents);
            // Without the option the entry keeps the default rate of IntegrationEntry.
            if (Has(QStringLiteral("--rate")))
                if (SaveOutcome o = RateOption(QStringLiteral("--rate"), entry.maxAlertsPerMinute);
                    !o.Ok())
                    return Refused(o);
            // AddIntegration makes the key and hands it back here. The message given to Report
            // does not use it, so making the text in the same call does not depend on which
            // argument is evaluated first.
            QString key;
            if (const int status =
                    Report(m_roster.AddIntegration(entry, &key),
                           QStringLiteral("integration %1 added: group %2, kind %3, %4")
                               .arg(entry.name, entry.group, entry.kind,
                                    RateText(entry.maxAlertsPerMinute)));
                status != 0)
                return status;
            PrintKey(entry, key);
            return 0;
        }
        if (verb == QLatin1String("set") && Count(3)) {
            if (!Has(QStringLiteral("--rate")))
                return Usage(QStringLiteral("integration set NAME --rate N"));
            // The starting value does not matter: RateOption either replaces it or refuses, and a
            // refusal returns before the rate is used.
            int rate = 0;
            if (SaveOutcome o = RateOption(QStringLiteral("--rate"), rate); !o.Ok())
                return Refused(o);
            return Report(m_roster.SetIntegrationRate(Word(2), rate),
                          QStringLiteral("integration %1: %2").arg(Word(2), RateText(rate)));
        }
        if (verb == QLatin1String("rotate") && Count(3)) {
            QString key;
            if (const int status =
                    Report(m_roster.RotateIntegrationKey(Word(2), &key),
                           QStringLiteral("integration %1: a new key; the old one no longer works")
                               .arg(Word(2)));
                status != 0)
                return status;
            // The command line does not say which kind of integration this is, so the entry is
            // read back to choose the right hint. If it cannot be found, a default entry stands
            // in, and the key, which cannot be shown again, is still printed.
            PrintKey(m_roster.FindIntegration(Word(2)).value_or(IntegrationEntry{}), key);
            return 0;
        }
        if (verb == QLatin1String("remove") && Count(3))
            return Report(m_roster.RemoveIntegration(Word(2)),
                          QStringLiteral("integration %1 removed").arg(Word(2)));
        return Usage(QStringLiteral(
            "integration: list, add NAME --group GROUP [--kind events|alertmanager] [--rate N], "
            "set NAME --rate N, rotate NAME or remove NAME"));
    }

    // The forms of the heartbeat command. Adding one prints the URL that beats go to, last, in the
    // way that the other commands end with a token or a key.
    int Heartbeat() {
        const QString verb = Word(1);
        if (verb == QLatin1String("list") && Count(2)) {
            QJsonArray list;
            for (const HeartbeatEntry& e : m_roster.Heartbeats()) {
                // A heartbeat that has had no beat yet gives an empty text here, which becomes
                // null in the JSON form.
                const QString last =
                    e.lastBeat ? FormatDateTime(QDateTime::fromSecsSinceEpoch(*e.lastBeat))
                               : QString();
                if (m_args.json) {
                    list.append(QJsonObject{
                        {QStringLiteral("name"), e.name},
                        {QStringLiteral("group"), e.group},
                        {QStringLiteral("everySeconds"), e.everySeconds},
                        {QStringLiteral("lastBeat"), last.isEmpty() ? QJsonValue() : last},
                        {QStringLiteral("missedSince"),
                         e.missedSince ? QJsonValue(FormatDateTime(
                                             QDateTime::fromSecsSinceEpoch(*e.missedSince)))
                                       : QJsonValue()},
                        {QStringLiteral("state"), HeartbeatState(e)}});
                    continue;
                }
                Print(QStringLiteral("%1\t%2\tevery %3\tlast beat %4\t%5")
                          .arg(e.name, e.group, IntervalText(e.everySeconds), Shown(last),
                               HeartbeatState(e)));
            }
            if (m_args.json) PrintJson(list);
            return 0;
        }
        if (verb == QLatin1String("add") && Count(3)) {
            // Both options are required, since a heartbeat needs a group to page and an interval
            // to wait.
            if (!Has(QStringLiteral("--group")) || !Has(QStringLiteral("--every")))
                return Usage(QStringLiteral("heartbeat add NAME --group GROUP --every INTERVAL"));
            HeartbeatEntry entry;
            entry.name = Word(2);
            entry.group = GroupCode(Value(QStringLiteral("--group")));
            const QString every = Value(QStringLiteral("--every"));
            // The interval is turned into whole seconds, so "5m" is stored as 300. The message
            // below turns the seconds back into text, which shows how the interval was understood.
            const std::optional<qint64> seconds = ParseInterval(every);
            if (!seconds)
                return Refused(SaveOutcome::Refused(
                    SaveStatus::Invalid, QStringLiteral("interval"), every,
                    QStringLiteral("is not an interval (30s, 5m, 2h, 1d or whole seconds)")));
            entry.everySeconds = *seconds;
            if (const int status =
                    Report(m_roster.AddHeartbeat(entry),
                           QStringLiteral("heartbeat %1 added: group %2, every %3")
                               .arg(entry.name, entry.group, IntervalText(entry.everySeconds)));
                status != 0)
                return status;
            // A heartbeat has no key of its own: the sender uses the key of an integration of the
            // same group, and the message says so because the URL alone would not be enough.
            Print(QStringLiteral("Send each beat as a POST to the URL below, with the key of an "
                                 "integration of group %1 in the header Authorization: Bearer "
                                 "KEY:")
                      .arg(entry.group));
            Print(HeartbeatUrl(entry.name));
            return 0;
        }
        if (verb == QLatin1String("remove") && Count(3))
            return Report(m_roster.RemoveHeartbeat(Word(2)),
                          QStringLiteral("heartbeat %1 removed").arg(Word(2)));
        return Usage(QStringLiteral(
            "heartbeat: list, add NAME --group GROUP --every INTERVAL or remove NAME"));
    }

    // Where the server takes the beats of `name`, from the events API's settings: its address,
    // or this machine's name when it listens on every address; https when it has a
    // certificate.
    static QString HeartbeatUrl(const QString& name) {
        // If the file cannot be read, this stays an empty KestrinsIni, and the lookups below are
        // made on that.
        KestrinsIni ini;
        try {
            ini = ReadKestrinsIni();
        } catch (const ServiceError&) {
            // No readable kestrins.ini: the server would run with the defaults as well.
        }
        int port = ini.Value(QStringLiteral("ApiPort")).trimmed().toInt();
        if (port == 0) {
            // The warning goes to standard error, so that the last line of standard output is
            // still the URL. The command goes on, because the heartbeat has been stored by now and
            // the URL holds once the API is turned on at the default port.
            std::fputs(
                "kestrins-admin: the events API is off (ApiPort=0 in kestrins.ini); the "
                "server takes no beat until it is on (by default on port 8073)\n",
                stderr);
            port = 8073;
        }
        // An empty or unreadable address gives a null QHostAddress, and is treated like the two
        // "any" addresses: none of them is something a sender on another machine could connect to,
        // so this machine's name is used.
        const QHostAddress address(ini.Value(QStringLiteral("ApiAddress")).trimmed());
        QString host;
        if (address.isNull() || address == QHostAddress::AnyIPv4 ||
            address == QHostAddress::AnyIPv6)
            host = QHostInfo::localHostName();
        else if (address.protocol() == QAbstractSocket::IPv6Protocol)
            host = QLatin1Char('[') + address.toString() + QLatin1Char(']');
        else
            host = address.toString();
        // The certificate setting alone decides between http and https; the certificate itself is
        // not opened here.
        const bool tls = !ini.Value(QStringLiteral("ApiCertificate")).trimmed().isEmpty();
        return QStringLiteral("%1://%2:%3/v1/heartbeat/%4")
            .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), host)
            .arg(port)
            .arg(name);
    }

    int ResponseTime() {
        // With no second word the command shows the global value, the one that applies to groups
        // without a response time of their own.
        if (Count(1)) {
            Print(QStringLiteral("%1 minutes").arg(m_roster.ResponseTime()));
            return 0;
        }
        if (!Count(2)) return Usage(QStringLiteral("response-time [MINUTES]"));
        bool ok = false;
        const int minutes = Word(1).toInt(&ok);
        // toInt refuses "5.5" and "5m" alike, so minutes must be given as a bare whole number. The
        // range is not tested here but left to SaveResponseTime.
        if (!ok)
            return Refused(SaveOutcome::Refused(SaveStatus::Invalid,
                                                QStringLiteral("response time"), Word(1),
                                                QStringLiteral("is not a whole number")));
        return Report(m_roster.SaveResponseTime(minutes),
                      QStringLiteral("response time: %1 minutes").arg(minutes));
    }

    int Export() {
        // At most one word may follow the command, so no verb is looked for here: the second word
        // is the file.
        if (m_args.words.size() > 2) return Usage(QStringLiteral("export [FILE]"));
        ConfigurationDocument document = ReadConfiguration(m_roster);
        // Leaves out overrides and maintenance windows that are over by now, as Import does on
        // both of its sides, so an exported document does not carry them along.
        LeaveOutEnded(document, Clock::Now().toSecsSinceEpoch());
        // An entry that the server ignores could not be imported again: it is left out, and
        // an import of the document removes it.
        std::erase_if(document.clients, [](const ClientEntry& e) {
            // The warnings go to standard error while the list is being thinned out, because
            // standard output may be carrying the document itself.
            QString why;
            if (ParseClientRange(e.address, &why)) return false;
            std::fprintf(stderr, "kestrins-admin: client \"%s\" left out: %s\n",
                         e.address.toLocal8Bit().constData(), why.toLocal8Bit().constData());
            return true;
        });
        const QByteArray json = QJsonDocument(ToJson(document)).toJson(QJsonDocument::Indented);
        // A "-" stands for standard output, to match import, where it stands for standard input.
        if (Count(1) || Word(1) == QLatin1String("-")) {
            // Written as raw bytes and not through Print, because the JSON is UTF-8 already and
            // should reach a pipe unchanged.
            std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
            return 0;
        }
        QFile file(Word(1));
        // The file is emptied when it is opened, so an earlier export under this name is gone even
        // when the writing then fails. Writing fewer bytes than the document has counts as a
        // failure.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(json) != json.size())
            return Fail(kDataError, QStringLiteral("%1: %2").arg(Word(1), file.errorString()));
        return 0;
    }

    // Works by comparison: the document and the present configuration are both read into the same
    // type, the differences are printed, and then applied. The order matters, since a dry run is
    // this same path stopped before the last step.
    int Import() {
        if (!Count(2)) return Usage(QStringLiteral("import FILE|- [--dry-run]"));
        QFile file;
        const bool standardInput = Word(1) == QLatin1String("-");
        // The comma expression sets the file name before the file is opened, which standard input
        // does not need.
        const bool opened = standardInput
                                ? file.open(stdin, QIODevice::ReadOnly)
                                : (file.setFileName(Word(1)), file.open(QIODevice::ReadOnly));
        if (!opened)
            return Fail(kDataError, QStringLiteral("%1: %2").arg(Word(1), file.errorString()));
        // The whole input is read and parsed before the configuration in the database is read, so
        // a malformed document ends the command before any change.
        const ParsedDocument parsed = ParseConfiguration(file.readAll());
        if (!parsed.document) return Refused(parsed.refusal);
        // Overrides and windows that have ended are history: neither side speaks of them.
        const qint64 moment = Clock::Now().toSecsSinceEpoch();
        ConfigurationDocument wanted = *parsed.document;
        LeaveOutEnded(wanted, moment);
        ConfigurationDocument now = ReadConfiguration(m_roster);
        LeaveOutEnded(now, moment);
        const QStringList changes = Changes(now, wanted);
        // These lines are printed before anything is applied, in a dry run and a real one alike.
        // The line at the end with the number of changes is what says that they were made.
        for (const QString& line : changes) Print(line);
        if (changes.isEmpty()) Print(QStringLiteral("no change"));
        // Leaving here on an empty list saves a transaction that would have nothing to do.
        if (m_args.dryRun || changes.isEmpty()) return 0;
        // Gets both documents: the one read from the database, as the state to start from, and the
        // one to arrive at. m_db goes along with the Roster because the changes are to be made in
        // one transaction.
        if (SaveOutcome o = ApplyConfiguration(m_roster, m_db, now, wanted); !o.Ok())
            return Refused(o);
        Print(QStringLiteral("%1 changes applied").arg(changes.size()));
        return 0;
    }

    bool Has(const QString& option) const { return m_args.Has(option); }
    QString Value(const QString& option) const { return m_args.Value(option); }

    // Used directly where a command needs a transaction of its own; the other reads and changes go
    // through m_roster.
    DataStore& m_db;
    Roster m_roster;
    // The command line as main sorted it: words by position, values by option name, and switches.
    Arguments m_args;
};

}  // namespace
}  // namespace kestrins

// Sorts the command line into Arguments, opens the database and runs the command. Mistakes in the
// options are found before the database is opened, so --help and usage errors work on a machine
// where it cannot be.
int main(int argc, char* argv[]) {
    using namespace kestrins;
    using namespace kestrins::admin;
    QCoreApplication app(argc, argv);
    Arguments args;
    // The options that take the next argument as their value, for all commands together, those of
    // OnCallCommands included. An option missing from this list and the next one is refused as
    // unknown. Being listed does not mean that a command uses it: that is up to the command.
    const QStringList valued{
        QStringLiteral("--description"), QStringLiteral("--response-time"),
        QStringLiteral("--repeat"),      QStringLiteral("--name"),
        QStringLiteral("--groups"),      QStringLiteral("--max-alerts-per-minute"),
        QStringLiteral("--group"),       QStringLiteral("--kind"),
        QStringLiteral("--rate"),        QStringLiteral("--every"),
        QStringLiteral("--zone"),        QStringLiteral("--length"),
        QStringLiteral("--start"),       QStringLiteral("--people"),
        QStringLiteral("--notices"),     QStringLiteral("--days"),
        QStringLiteral("--from"),        QStringLiteral("--to"),
        QStringLiteral("--person"),      QStringLiteral("--schedule"),
        QStringLiteral("--rotation"),    QStringLiteral("--add"),
        QStringLiteral("--remove"),      QStringLiteral("--replace"),
        QStringLiteral("--by"),          QStringLiteral("--reason"),
        QStringLiteral("--set-by"),      QStringLiteral("--at"),
        QStringLiteral("--next")};
    const QStringList flags{QStringLiteral("--confirm"), QStringLiteral("--notify-resolve"),
                            QStringLiteral("--token"),   QStringLiteral("--none"),
                            QStringLiteral("--weekly"),  QStringLiteral("--drop")};
    // Options may stand anywhere, before, between or after the words, because words and options
    // are collected apart. Arguments are handled from left to right, so a mistake in front of
    // --help is reported first.
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--help") || a == QLatin1String("-h") ||
            a == QLatin1String("-help")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == QLatin1String("-c")) {
            // An empty file name is refused here as well, as an unset shell variable in quotes
            // would give.
            if (i + 1 >= argc || !*argv[i + 1]) return Usage(QStringLiteral("-c needs a file"));
            // Has to be set before ConfiguredStoreOptions is called below, since that is what
            // decides which database is opened.
            SetConfigFilePath(QString::fromLocal8Bit(argv[++i]));
        } else if (a == QLatin1String("--json")) {
            args.json = true;
        } else if (a == QLatin1String("--dry-run")) {
            args.dryRun = true;
        } else if (valued.contains(a)) {
            // The next argument is taken as the value whatever it looks like, so "--reason --json"
            // makes "--json" the reason. An empty value is accepted, which --groups needs to stand
            // for every group.
            if (i + 1 >= argc) return Usage(QStringLiteral("%1 needs a value").arg(a));
            // When an option is repeated, the last value wins in `values`, while `ordered` keeps
            // them all in the order given. Commands with repeatable options, such as the targets
            // of level set, need the second.
            args.values[a] = QString::fromLocal8Bit(argv[++i]);
            args.ordered.emplace_back(a, args.values[a]);
        } else if (flags.contains(a)) {
            args.flags << a;
        } else if (a.startsWith(QLatin1String("--"))) {
            // The test is for two dashes, so a lone "-" goes through as a word, as import and
            // export need. The form --name=VALUE is not known here and ends up as an unknown
            // option.
            return Usage(QStringLiteral("unknown option \"%1\"").arg(a));
        } else {
            args.words << a;
        }
    }
    if (args.words.isEmpty()) return Usage(QStringLiteral("no command given"));
    try {
        // Opened inside the try block, so a failure to open and a statement that fails halfway
        // through a command are reported in the same way. The store lives until the end of the
        // block, longer than the Admin object that refers to it.
        auto db = DataStore::Open(ConfiguredStoreOptions());
        return Admin(*db, args).Run();
    } catch (const DataError& e) {
        // What arrives here is a failure of the database and not a refusal of the data: refusals
        // come back from Run as its return value.
        return Fail(kUnavailable, QString::fromUtf8(e.what()));
    } catch (const ServiceError& e) {
        return Fail(kUnavailable, e.Description());
    }
}
