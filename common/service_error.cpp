#include "service_error.h"

#include <exception>

#include "datastore.h"
#include "eventlog.h"

namespace kestrins {

void RaiseStatementFailure(const QString& what, const QString& engineError) {
    throw ServiceError(kStatementFailed, what + QStringLiteral(": ") + engineError);
}

void RaiseStatementFailure(const QString& what, const QString& statement,
                           const QString& engineError) {
    throw StatementError(what, statement, engineError);
}

void LogCaughtFailure(FailureStyle style, const QString& context) {
    int number = 5;
    QString description;
    try {
        throw;
    } catch (const ServiceError& e) {
        number = e.Number();
        description = e.Description();
    } catch (const DataStoreError& e) {
        number = e.Number();
        description = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        description = QString::fromUtf8(e.what());
    } catch (...) {
        description = QStringLiteral("Unexpected error");
    }
    description.prepend(context);
    LogServiceEvent(style == FailureStyle::Bracketed
                        ? QStringLiteral("[%1] %2").arg(number).arg(description)
                        : QStringLiteral("Error %1: %2").arg(number).arg(description));
}

}  // namespace kestrins
