#pragma once
// The one way the server reports a failure. A handler raises ServiceError (number and
// description) and the handler's catch block logs it with LogCaughtFailure, as
// "[" + number + "] " + description, or "Error " + number + ": " + description where the
// dispatcher and the compaction use that form.

#include <QString>
#include <stdexcept>

namespace kestrins {

class ServiceError : public std::runtime_error {
  public:
    ServiceError(int number, const QString& description)
        : std::runtime_error(description.toStdString()), m_number(number), m_text(description) {}
    int Number() const { return m_number; }
    const QString& Description() const { return m_text; }
    QString LogText() const { return QStringLiteral("[%1] %2").arg(m_number).arg(m_text); }

  private:
    int m_number;
    QString m_text;
};

// The engine's error number for a statement that did not run.
inline constexpr int kStatementFailed = 3078;

// A statement that did not run: a ServiceError kStatementFailed that keeps the statement and
// the engine's own message apart, for a caller that shows them (the console).
class StatementError : public ServiceError {
  public:
    StatementError(const QString& what, const QString& statement, const QString& engineError)
        : ServiceError(kStatementFailed, what + QStringLiteral(": ") + engineError),
          m_statement(statement),
          m_engineError(engineError) {}
    const QString& Statement() const { return m_statement; }
    const QString& EngineError() const { return m_engineError; }

  private:
    QString m_statement;
    QString m_engineError;
};

// Raises the failure of a statement: ServiceError kStatementFailed with `what` and the
// engine's own message (a StatementError when the statement is given).
[[noreturn]] void RaiseStatementFailure(const QString& what, const QString& engineError);
[[noreturn]] void RaiseStatementFailure(const QString& what, const QString& statement,
                                        const QString& engineError);

enum class FailureStyle {
    Bracketed,  // "[3078] Unable to ..."
    ErrorWord,  // "Error 3078: Unable to ..."
};

// Logs the exception that is being handled; call it from a catch block. ServiceError and
// DataStoreError keep their numbers; any other exception is number 5. `context` goes in front
// of the description ("Archive: ").
void LogCaughtFailure(FailureStyle style = FailureStyle::Bracketed, const QString& context = {});

}  // namespace kestrins
