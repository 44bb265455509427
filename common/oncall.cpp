// Who is on call: the pure reckoning of oncall.h.
#include "oncall.h"

namespace kestrins {

std::optional<Span> MaintenanceSpanAt(const MaintenanceEntry&, qint64) {
    return std::nullopt;
}
std::optional<Span> NextMaintenanceSpan(const MaintenanceEntry&, qint64) {
    return std::nullopt;
}
std::optional<qint64> OnCallBook::RotationAt(qint64, qint64) const {
    return std::nullopt;
}
std::optional<Span> OnCallBook::RotationShiftAt(qint64, qint64) const {
    return std::nullopt;
}
std::vector<qint64> OnCallBook::ScheduleAt(qint64, qint64) const {
    return {};
}
std::vector<qint64> OnCallBook::TargetsAt(const std::vector<LevelTarget>&, qint64) const {
    return {};
}
std::vector<qint64> OnCallBook::Boundaries(const std::vector<LevelTarget>&, qint64, qint64) const {
    return {};
}
std::vector<OnCallBook::Stretch> OnCallBook::Timeline(const std::vector<LevelTarget>&, qint64,
                                                      qint64) const {
    return {};
}
bool IsKnownZone(const QString&) {
    return false;
}
std::optional<int> ParseWeekdays(const QString&) {
    return std::nullopt;
}
QString WeekdaysText(int) {
    return {};
}
std::optional<int> ParseClockMinutes(const QString&) {
    return std::nullopt;
}
std::optional<qint64> ParseLocalMoment(const QString&, const QString&) {
    return std::nullopt;
}
QString LocalMomentText(qint64, const QString&) {
    return {};
}

}  // namespace kestrins
