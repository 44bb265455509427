#include "clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace kestrins {

namespace {

qint64 StartingOffset() {
    const char* text = std::getenv("KESTRINS_CLOCK_OFFSET");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (end && *end == '\0') ? value : 0;
}

std::atomic<qint64>& OffsetSeconds() {
    static std::atomic<qint64> offset{StartingOffset()};
    return offset;
}

}  // namespace

QDateTime Clock::Now() {
    return QDateTime::currentDateTime().addSecs(OffsetSeconds().load());
}

QString Clock::NowText() {
    // Local time is worked out (a look at the zone file, a conversion) only when the second
    // changes; within one second the text cannot.
    thread_local qint64 second = std::numeric_limits<qint64>::min();
    thread_local QString text;
    const qint64 now = QDateTime::currentSecsSinceEpoch() + OffsetSeconds().load();
    if (now != second) {
        text = FormatDateTime(QDateTime::fromSecsSinceEpoch(now));
        second = now;
    }
    return text;
}

qint64 Clock::Offset() {
    return OffsetSeconds().load();
}
void Clock::SetOffset(qint64 seconds) {
    OffsetSeconds().store(seconds);
}
void Clock::Advance(qint64 seconds) {
    OffsetSeconds().fetch_add(seconds);
}

QString FormatDateTime(const QDateTime& when) {
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QDateTime ParseDateTime(const QString& text) {
    const QString t = text.trimmed();
    QDateTime d = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!d.isValid()) {
        const QDate day = QDate::fromString(t, QStringLiteral("yyyy-MM-dd"));
        if (day.isValid()) d = QDateTime(day, QTime(0, 0));
    }
    return d;
}

qint64 SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kestrins
