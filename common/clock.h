#pragma once
// The program's one clock. Everything that asks "what time is it" (timer ticks, the SQL
// date functions, journal stamps, the archive age) asks this, so that tests can move time
// instead of waiting for it.

#include <QDateTime>

namespace kestrins {

class Clock {
  public:
    // Local date and time as the program sees it: the system clock, moved by the offset.
    static QDateTime Now();
    // Now() in the stored form ('YYYY-MM-DD HH:MM:SS'). Cheap enough for every statement
    // that asks the database for the time: the text is made once per second and thread.
    static QString NowText();
    // Seconds added to the system clock. The environment variable KESTRINS_CLOCK_OFFSET
    // (whole seconds) sets the starting offset, so that tests can start a real binary in
    // the future or the past.
    static qint64 Offset();
    static void SetOffset(qint64 seconds);
    static void Advance(qint64 seconds);
};

// Milliseconds on the steady clock (never set back), for measuring how long since.
qint64 SteadyMilliseconds();

// Date-times are stored as text 'YYYY-MM-DD HH:MM:SS' in local time.
QString FormatDateTime(const QDateTime& when);
// Reads the stored form (also a bare 'YYYY-MM-DD'); an invalid QDateTime when it is not one.
QDateTime ParseDateTime(const QString& text);

}  // namespace kestrins
