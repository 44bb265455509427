#pragma once
// An error on the general error path of the service handlers: logged as
// "[" + number + "] " + description.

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

}  // namespace kestrins
