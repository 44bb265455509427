// The Roster's rotations, schedules, overrides, level targets and maintenance windows.
#include "datastore.h"
#include "roster.h"

namespace kestrins {

OnCallBook Roster::LoadOnCallBook() {
    return {};
}
std::vector<RotationEntry> Roster::Rotations() {
    return {};
}
std::optional<RotationEntry> Roster::FindRotation(const QString&) {
    return std::nullopt;
}
SaveOutcome Roster::AddRotation(const RotationEntry&, qint64*) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
SaveOutcome Roster::SaveRotation(const RotationEntry&, qint64) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
SaveOutcome Roster::RemoveRotation(qint64) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
std::vector<ScheduleEntry> Roster::Schedules() {
    return {};
}
std::optional<ScheduleEntry> Roster::FindSchedule(const QString&) {
    return std::nullopt;
}
SaveOutcome Roster::AddSchedule(const ScheduleEntry&, qint64*) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
SaveOutcome Roster::SaveSchedule(const ScheduleEntry&) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
SaveOutcome Roster::RemoveSchedule(qint64) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
SaveOutcome Roster::AddOverride(const OverrideEntry&, qint64*) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
SaveOutcome Roster::RemoveOverride(qint64) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
void Roster::SetNoticedUntil(qint64, qint64) {}
std::optional<qint64> Roster::NoticedUntil(qint64) {
    return std::nullopt;
}
std::map<int, std::vector<LevelTarget>> Roster::LevelTargets(const QString&) {
    return {};
}
SaveOutcome Roster::SetLevelTargets(const QString&, int, const std::vector<LevelTarget>&) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
QString Roster::TargetText(const LevelTarget&) {
    return {};
}
std::vector<Roster::LevelResolution> Roster::ResolveLevels(const QString&, qint64,
                                                           const OnCallBook*) {
    return {};
}
std::optional<Roster::LevelResolution> Roster::ResolveLevel(const QString&, int, qint64) {
    return std::nullopt;
}
std::vector<MaintenanceEntry> Roster::Maintenances(const QString&) {
    return {};
}
SaveOutcome Roster::AddMaintenance(const MaintenanceEntry&, qint64*) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
SaveOutcome Roster::RemoveMaintenance(qint64) {
    return {SaveStatus::Invalid, QStringLiteral("not built yet")};
}
std::optional<MaintenanceEntry> Roster::ActiveMaintenance(const QString&, qint64) {
    return std::nullopt;
}

}  // namespace kestrins
