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

// The one error of the data layer. A statement that did not run is number kStatementFailed
// and keeps the engine ("sqlite", "postgresql"), the engine's code for the failure, the
// statement and the engine's message apart, for a caller that shows them (the console). A
// store that cannot be opened keeps its own number (3024, 3035, 3049, 3051, 91, ...).
class DataError : public ServiceError {
  public:
    DataError(int number, const QString& description) : ServiceError(number, description) {}
    DataError(const QString& engine, const QString& code, const QString& statement,
              const QString& message)
        : ServiceError(kStatementFailed, message),
          m_engine(engine),
          m_code(code),
          m_statement(statement) {}
    const QString& Engine() const { return m_engine; }
    const QString& Code() const { return m_code; }
    const QString& Statement() const { return m_statement; }
    // The engine's own message (the description).
    const QString& Message() const { return Description(); }

  private:
    QString m_engine;
    QString m_code;
    QString m_statement;
};

enum class FailureStyle {
    Bracketed,  // "[3078] Unable to ..."
    ErrorWord,  // "Error 3078: Unable to ..."
};

// Logs the exception that is being handled; call it from a catch block. ServiceError and
// DataError keep their numbers (a DataError names the start of its statement); any other
// exception is number 5. `context` goes in front
// of the description ("Archive: ").
void LogCaughtFailure(FailureStyle style = FailureStyle::Bracketed, const QString& context = {});

}  // namespace kestrins
