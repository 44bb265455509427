/*
 * Moves a date-time by a number of intervals, and counts the interval boundaries between two
 * date-times. Both functions first turn the interval text into a Unit through UnitOf, and an
 * unknown text ends in std::nullopt. Years, quarters, months, weeks and days are worked on the
 * calendar date alone, hours, minutes and seconds on the whole seconds of WallSeconds.
 */
#include "jetdate.h"

namespace kestrins {

namespace {

enum class Unit { Year, Quarter, Month, Day, Week, Hour, Minute, Second, Invalid };

Unit UnitOf(const QString& interval) {
    const QString i = interval.trimmed().toLower();
    if (i == QLatin1String("yyyy")) return Unit::Year;
    if (i == QLatin1String("q")) return Unit::Quarter;
    if (i == QLatin1String("m")) return Unit::Month;
    if (i == QLatin1String("d") || i == QLatin1String("y") || i == QLatin1String("w"))
        return Unit::Day;
    if (i == QLatin1String("ww")) return Unit::Week;
    if (i == QLatin1String("h")) return Unit::Hour;
    if (i == QLatin1String("n")) return Unit::Minute;
    if (i == QLatin1String("s")) return Unit::Second;
    return Unit::Invalid;
}

// Seconds since an arbitrary fixed point, ignoring time zones and daylight saving: stored
// date-times are wall-clock texts and differences are taken between wall-clock readings.
qint64 WallSeconds(const QDateTime& d) {
    // The zero point is a midnight, so multiples of 60, 3600 and 86400 fall on whole minutes,
    // hours and days; the divisions below rely on it. Milliseconds are dropped.
    return d.date().toJulianDay() * 86400 + d.time().msecsSinceStartOfDay() / 1000;
}

}  // namespace

std::optional<QDateTime> DateAdd(const QString& interval, qint64 n, const QDateTime& d) {
    const QDate day = d.date();
    const QTime time = d.time();
    switch (UnitOf(interval)) {
        case Unit::Year:
            return QDateTime(day.addYears(int(n)), time);
        case Unit::Quarter:
            return QDateTime(day.addMonths(int(n * 3)), time);
        case Unit::Month:
            return QDateTime(day.addMonths(int(n)), time);
        case Unit::Day:
            return QDateTime(day.addDays(n), time);
        case Unit::Week:
            return QDateTime(day.addDays(n * 7), time);
        case Unit::Hour:
        case Unit::Minute:
        case Unit::Second: {
            const qint64 unit = UnitOf(interval) == Unit::Hour     ? 3600
                                : UnitOf(interval) == Unit::Minute ? 60
                                                                   : 1;
            const qint64 total = WallSeconds(d) + n * unit;
            // Rounds down below zero too, so that secs stays within 0 to 86399: a total of -1
            // gives day -1 and 23:59:59.
            const qint64 julian = total >= 0 ? total / 86400 : (total - 86399) / 86400;
            const qint64 secs = total - julian * 86400;
            return QDateTime(QDate::fromJulianDay(julian), QTime(0, 0).addSecs(int(secs)));
        }
        case Unit::Invalid:
            break;
    }
    return std::nullopt;
}

std::optional<qint64> DateDiff(const QString& interval, const QDateTime& a, const QDateTime& b) {
    auto floorDiv = [](qint64 x, qint64 y) { return x >= 0 ? x / y : (x - y + 1) / y; };
    switch (UnitOf(interval)) {
        case Unit::Year:
            return b.date().year() - a.date().year();
        case Unit::Quarter:
            // Quarters number 0 to 3 within a year: December to the next January is 4 + 0 - 3 = 1.
            return (b.date().year() - a.date().year()) * 4 + (b.date().month() - 1) / 3 -
                   (a.date().month() - 1) / 3;
        case Unit::Month:
            return (b.date().year() - a.date().year()) * 12 + b.date().month() - a.date().month();
        case Unit::Day:
            return b.date().toJulianDay() - a.date().toJulianDay();
        // Julian day 0 is a Monday, so adding 1 makes each Sunday a multiple of 7: Saturday to
        // Sunday gives 1, Sunday to the next Saturday 0.
        case Unit::Week:
            // Sundays crossed between the two dates.
            return floorDiv(b.date().toJulianDay() + 1, 7) -
                   floorDiv(a.date().toJulianDay() + 1, 7);
        case Unit::Hour:
            // Each side is rounded down before subtracting, so 10:59:59 to 11:00:00 is 1 and
            // 10:00:00 to 10:59:59 is 0.
            return floorDiv(WallSeconds(b), 3600) - floorDiv(WallSeconds(a), 3600);
        case Unit::Minute:
            return floorDiv(WallSeconds(b), 60) - floorDiv(WallSeconds(a), 60);
        case Unit::Second:
            return WallSeconds(b) - WallSeconds(a);
        case Unit::Invalid:
            break;
    }
    return std::nullopt;
}

}  // namespace kestrins
