#include "service_error.h"

#include <exception>

#include "eventlog.h"

namespace kestrins {

namespace {

// How much of a failed statement the event log shows.
constexpr qsizetype kShownStatement = 120;

}  // namespace

void LogCaughtFailure(FailureStyle style, const QString& context) {
    int number = 5;
    QString description;
    try {
        throw;
    } catch (const DataError& e) {
        // The statement says what was being done; its values are bound, never in its text.
        number = e.Number();
        description = e.Description();
        if (!e.Statement().isEmpty())
            description += QStringLiteral(" (in: %1)").arg(e.Statement().left(kShownStatement));
    } catch (const ServiceError& e) {
        number = e.Number();
        description = e.Description();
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
