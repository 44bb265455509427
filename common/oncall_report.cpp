// Who is on call, as kestrins-admin prints it and the status endpoint answers it.
#include "oncall_report.h"

namespace kestrins {

std::optional<std::vector<OnCallReport>> BuildOnCallReports(Roster&, const QString&, qint64, qint64,
                                                            QString* error) {
    if (error) *error = QStringLiteral("not built yet");
    return std::nullopt;
}
QString OnCallText(const std::vector<OnCallReport>&) {
    return {};
}
QByteArray OnCallJson(const std::vector<OnCallReport>&) {
    return {};
}

}  // namespace kestrins
