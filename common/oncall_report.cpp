// Who is on call, as kestrins-admin prints it and the status endpoint answers it. Groups are
// resolved by Roster::ResolveLevels, as the server resolves them when it pages; hand-overs are
// the changes of the book's timeline of each level that names targets.
#include "oncall_report.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <map>

#include "textutil.h"

namespace kestrins {

bool NobodyToPage(const std::vector<Roster::PagedPerson>& people) {
    return std::none_of(people.begin(), people.end(), [](const Roster::PagedPerson& person) {
        return IsValidMobileNumber(person.number);
    });
}

namespace {

using People = std::map<qint64, Roster::PagedPerson>;

People PeopleById(Roster& roster) {
    People people;
    for (const PersonEntry& person : roster.People())
        people[person.id] = {person.id, person.name, person.FirstNumber()};
    return people;
}

std::vector<Roster::PagedPerson> Paged(const std::vector<qint64>& ids, const People& people) {
    std::vector<Roster::PagedPerson> paged;
    for (qint64 id : ids)
        if (const auto it = people.find(id); it != people.end()) paged.push_back(it->second);
    return paged;
}

// The changes of who the targets put on call in (at, at + next], as hand-overs of `level`.
void AddHandovers(OnCallReport& report, int level, const std::vector<LevelTarget>& targets,
                  const OnCallBook& book, const People& people, qint64 nextSeconds) {
    if (nextSeconds <= 0) return;
    for (const OnCallBook::Stretch& stretch :
         book.Timeline(targets, report.at, report.at + nextSeconds))
        if (stretch.start > report.at)
            report.handovers.push_back({stretch.start, level, Paged(stretch.people, people)});
}

OnCallReport GroupReport(Roster& roster, const QString& code, qint64 at, qint64 nextSeconds,
                         const OnCallBook& book, const People& people) {
    OnCallReport report;
    report.kind = QStringLiteral("group");
    report.name = code;
    report.at = at;
    const std::map<int, std::vector<LevelTarget>> targets = roster.LevelTargets(code);
    for (Roster::LevelResolution& resolved : roster.ResolveLevels(code, at, &book)) {
        OnCallLevel level;
        level.level = resolved.level;
        if (const auto it = targets.find(resolved.level); it != targets.end()) {
            for (const LevelTarget& target : it->second) level.targets << roster.TargetText(target);
            AddHandovers(report, resolved.level, it->second, book, people, nextSeconds);
        }
        level.people = std::move(resolved.people);
        level.gap = NobodyToPage(level.people);
        report.levels.push_back(std::move(level));
    }
    report.maintenance = roster.ActiveMaintenance(code, at);
    std::stable_sort(report.handovers.begin(), report.handovers.end(),
                     [](const OnCallHandover& a, const OnCallHandover& b) {
                         return a.at != b.at ? a.at < b.at : a.level < b.level;
                     });
    return report;
}

// A schedule or rotation asked for itself: one level, 0, that names it.
OnCallReport TargetReport(Roster& roster, const LevelTarget& target, const QString& name, qint64 at,
                          qint64 nextSeconds, const OnCallBook& book, const People& people) {
    OnCallReport report;
    report.kind = target.kind;
    report.name = name;
    report.at = at;
    OnCallLevel level;
    level.targets << roster.TargetText(target);
    level.people = Paged(book.TargetsAt({target}, at), people);
    level.gap = NobodyToPage(level.people);
    report.levels.push_back(std::move(level));
    AddHandovers(report, 0, {target}, book, people, nextSeconds);
    return report;
}

// ---- Text ---------------------------------------------------------------------------------

QString PersonText(const Roster::PagedPerson& person) {
    if (person.number.isEmpty()) {
        if (!person.name.isEmpty()) return person.name + QStringLiteral(" (no number)");
        if (person.personId != 0) return QStringLiteral("#%1 (no number)").arg(person.personId);
        return QStringLiteral("no number");
    }
    if (person.name.isEmpty()) return person.number;
    return person.name + QLatin1Char(' ') + person.number;
}

QString PeopleText(const std::vector<Roster::PagedPerson>& people) {
    if (people.empty()) return QStringLiteral("nobody on call");
    QStringList texts;
    for (const Roster::PagedPerson& person : people) texts << PersonText(person);
    return texts.join(QStringLiteral(", "));
}

QString LevelLabel(int level) {
    return level == 0 ? QStringLiteral("on call") : QStringLiteral("level %1").arg(level);
}

// The span of the window on at `at`: a weekly window's of this week.
Span SpanOn(const MaintenanceEntry& window, qint64 at) {
    return MaintenanceSpanAt(window, at).value_or(Span{window.start, window.end});
}

QString MaintenanceText(const MaintenanceEntry& window, qint64 at) {
    QString text = QStringLiteral("  maintenance until ") +
                   LocalMomentText(SpanOn(window, at).end) +
                   (window.weekly ? QStringLiteral(", weekly") : QString());
    if (!window.reason.isEmpty()) text += QStringLiteral(": ") + window.reason;
    if (!window.by.isEmpty()) text += QStringLiteral(" (set by %1)").arg(window.by);
    if (window.drop) text += QStringLiteral(", alerts resolved meanwhile end quietly");
    return text;
}

// ---- JSON ---------------------------------------------------------------------------------

QString IsoMoment(qint64 at) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(at);
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

QJsonValue TextOrNull(const QString& text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonArray PeopleJson(const std::vector<Roster::PagedPerson>& people, bool maskNumbers) {
    QJsonArray list;
    for (const Roster::PagedPerson& person : people)
        list.append(QJsonObject{
            {"id", person.personId == 0 ? QJsonValue() : QJsonValue(person.personId)},
            {"name", TextOrNull(person.name)},
            {"number", TextOrNull(maskNumbers ? MaskedNumber(person.number) : person.number)}});
    return list;
}

QJsonValue MaintenanceJson(const std::optional<MaintenanceEntry>& window, qint64 at) {
    if (!window) return QJsonValue();
    const Span span = SpanOn(*window, at);
    return QJsonObject{{"id", window->id},
                       {"start", IsoMoment(span.start)},
                       {"end", IsoMoment(span.end)},
                       {"reason", TextOrNull(window->reason)},
                       {"by", TextOrNull(window->by)},
                       {"weekly", window->weekly},
                       {"drop", window->drop}};
}

}  // namespace

std::optional<std::vector<OnCallReport>> BuildOnCallReports(Roster& roster, const QString& name,
                                                            qint64 at, qint64 nextSeconds,
                                                            QString* error) {
    const OnCallBook book = roster.LoadOnCallBook();
    const People people = PeopleById(roster);
    std::vector<OnCallReport> reports;
    if (name.isEmpty()) {
        for (const GroupEntry& group : roster.Groups())
            if (!roster.Members(group.code).isEmpty() || !roster.LevelTargets(group.code).empty())
                reports.push_back(GroupReport(roster, group.code, at, nextSeconds, book, people));
        return reports;
    }
    // A name is a group's first: a level and `oncall` find rotations and schedules by the
    // names groups do not take.
    if (const std::optional<GroupEntry> group = roster.FindGroup(name)) {
        reports.push_back(GroupReport(roster, group->code, at, nextSeconds, book, people));
    } else if (const std::optional<ScheduleEntry> schedule = roster.FindSchedule(name)) {
        reports.push_back(TargetReport(roster, {QLatin1String(kTargetSchedule), schedule->id},
                                       schedule->name, at, nextSeconds, book, people));
    } else if (const std::optional<RotationEntry> rotation = roster.FindRotation(name)) {
        reports.push_back(TargetReport(roster, {QLatin1String(kTargetRotation), rotation->id},
                                       rotation->name, at, nextSeconds, book, people));
    } else {
        if (error) *error = QStringLiteral("%1 is not a group, a schedule or a rotation").arg(name);
        return std::nullopt;
    }
    return reports;
}

QString OnCallText(const std::vector<OnCallReport>& reports) {
    if (reports.empty()) return QStringLiteral("No group has levels.\n");
    QStringList lines;
    for (const OnCallReport& report : reports) {
        if (!lines.isEmpty()) lines << QString();
        lines << (report.kind == QLatin1String("group")
                      ? report.name
                      : report.kind + QLatin1Char(' ') + report.name) +
                     QStringLiteral(" at ") + LocalMomentText(report.at);
        for (const OnCallLevel& level : report.levels) {
            QString line =
                QStringLiteral("  %1: %2").arg(LevelLabel(level.level), PeopleText(level.people));
            if (!level.targets.isEmpty())
                line += QStringLiteral(" (%1)").arg(level.targets.join(QStringLiteral(", ")));
            lines << line;
        }
        if (report.maintenance) lines << MaintenanceText(*report.maintenance, report.at);
        if (report.handovers.empty()) {
            lines << QStringLiteral("  hand-overs: none");
            continue;
        }
        lines << QStringLiteral("  hand-overs:");
        for (const OnCallHandover& handover : report.handovers)
            lines << QStringLiteral("    %1 %2: %3")
                         .arg(LocalMomentText(handover.at), LevelLabel(handover.level),
                              PeopleText(handover.people));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QByteArray OnCallJson(const std::vector<OnCallReport>& reports, bool maskNumbers) {
    QJsonArray list;
    for (const OnCallReport& report : reports) {
        QJsonArray levels;
        for (const OnCallLevel& level : report.levels)
            levels.append(QJsonObject{{"level", level.level},
                                      {"targets", QJsonArray::fromStringList(level.targets)},
                                      {"on_call", PeopleJson(level.people, maskNumbers)},
                                      {"gap", level.gap}});
        QJsonArray handovers;
        for (const OnCallHandover& handover : report.handovers)
            handovers.append(QJsonObject{{"at", IsoMoment(handover.at)},
                                         {"level", handover.level},
                                         {"on_call", PeopleJson(handover.people, maskNumbers)}});
        list.append(QJsonObject{{"kind", report.kind},
                                {"name", report.name},
                                {"levels", levels},
                                {"maintenance", MaintenanceJson(report.maintenance, report.at)},
                                {"handovers", handovers}});
    }
    const QJsonObject answer{
        {"at", reports.empty() ? QJsonValue() : QJsonValue(IsoMoment(reports.front().at))},
        {"reports", list}};
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

}  // namespace kestrins
