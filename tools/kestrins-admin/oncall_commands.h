#pragma once
// kestrins-admin's commands for who is on call: rotations, schedules and their rules,
// overrides, maintenance windows, the targets a level names, and `oncall`, which prints who
// is on call for each level and the coming hand-overs, counted by the same Roster as the
// server's pages.

#include <QStringList>

#include "admin_cli.h"
#include "roster.h"

namespace kestrins::admin {

class OnCallCommands {
  public:
    OnCallCommands(Roster& roster, const Arguments& args) : m_roster(roster), m_args(args) {}

    int Rotation();
    int Schedule();
    int Override();
    int Maintenance();
    int OnCall();
    // level set GROUP LEVEL --person P --schedule S --rotation R ...: the level names them.
    int SetTargets(const GroupEntry& group, int level);
    // level clear GROUP LEVEL: the level names no targets.
    int ClearTargets(const GroupEntry& group, int level);
    // Whether the command line names a level's targets.
    static bool NamesTargets(const Arguments& args);
    // "level 2 targets\tschedule ops-week, person Ann" for each level of `group` that names any.
    QStringList TargetLines(const QString& group);

  private:
    QString Word(int i) const { return m_args.words.value(i); }
    bool Count(int n) const { return m_args.words.size() == n; }
    bool Has(const char* option) const { return m_args.Has(QLatin1String(option)); }
    QString Value(const char* option) const { return m_args.Value(QLatin1String(option)); }

    std::optional<PersonEntry> Person(const QString& text, SaveOutcome& refusal);
    std::optional<RotationEntry> FindRotation(const QString& name, SaveOutcome& refusal);
    std::optional<ScheduleEntry> FindSchedule(const QString& name, SaveOutcome& refusal);
    // The options of `rotation add` and `rotation set` over `entry`.
    SaveOutcome RotationOptions(RotationEntry& entry);
    SaveOutcome ScheduleOptions(ScheduleEntry& entry);
    // A moment typed as a local date and time of `zone` (the server's when empty).
    SaveOutcome Moment(const char* option, const QString& zone, qint64& at) const;
    QString PersonText(qint64 id);
    QString PeopleText(const std::vector<qint64>& people);
    QString RuleText(const ScheduleRule& rule);
    QString OverrideText(const OverrideEntry& entry, const QString& zone);
    QString WindowText(const MaintenanceEntry& window);
    void PrintRotation(const RotationEntry& entry);
    void PrintSchedule(const ScheduleEntry& entry);
    // Who set an override or a window: --set-by, else the user running the command.
    QString SetBy() const;

    Roster& m_roster;
    const Arguments& m_args;
};

}  // namespace kestrins::admin
