#pragma once
// The date functions that statements use: Now(), Date(), datediff(interval, a, b) and
// dateadd(interval, n, d). Intervals: "yyyy" years, "q" quarters, "m" months, "d"/"y"/"w"
// days, "ww" weeks, "h" hours, "n" minutes, "s" seconds. The data layer registers them with
// the engine; they read the program's clock.

#include <QDateTime>
#include <QString>
#include <optional>

namespace kestrins {

// d moved by n intervals. Month arithmetic keeps the day, clamped to the month's last day
// (31 March minus one month is 28 or 29 February). nullopt for an unknown interval.
std::optional<QDateTime> DateAdd(const QString& interval, qint64 n, const QDateTime& d);

// Number of interval boundaries crossed from a to b (negative when b is earlier): seconds,
// minutes and hours as elapsed units, days by calendar date, months and years by calendar
// month and year. nullopt for an unknown interval.
std::optional<qint64> DateDiff(const QString& interval, const QDateTime& a, const QDateTime& b);

}  // namespace kestrins
