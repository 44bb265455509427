#pragma once
// The program's local time zone set for one test, and set back after it.

#include <time.h>

#include <QByteArray>
#include <QtGlobal>

namespace kestrins::test {

class LocalZone {
  public:
    explicit LocalZone(const char* zone = "Europe/London") : m_saved(qgetenv("TZ")) {
        qputenv("TZ", zone);
        tzset();
    }
    ~LocalZone() {
        if (m_saved.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_saved);
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

  private:
    QByteArray m_saved;
};

}  // namespace kestrins::test
