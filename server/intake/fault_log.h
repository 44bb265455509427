#pragma once
// Bad requests from one address are told once a minute: the first at once, those that follow
// within the minute only counted, and the count told when the minute is over. A client stuck
// in a loop of bad requests costs one log entry a minute instead of one each.

#include <QHash>
#include <QList>
#include <QString>
#include <deque>

namespace kestrins {

class FaultLog {
  public:
    static constexpr qint64 kWindowMs = 60000;

    // A bad request from `peer` at `nowMs` (a steady clock): true when it is to be logged now,
    // false when it is only counted. Due comes first, or a count whose minute is over is lost.
    bool Take(const QString& peer, qint64 nowMs);

    struct Untold {
        QString peer;
        int count = 0;
    };
    // The addresses whose minute is over with bad requests not logged, and how many; those
    // addresses start afresh.
    QList<Untold> Due(qint64 nowMs);
    // Whether any address has bad requests counted and not told yet.
    bool HasUntold() const;

  private:
    struct Window {
        qint64 startedMs = 0;
        int untold = 0;
    };
    QHash<QString, Window> m_windows;
};

// The alerts one client entry raised within the last minute, for its MaxAlertsPerMinute.
class MinuteCount {
  public:
    // One more at `nowMs` (a steady clock) when fewer than `most` came within the minute
    // before: true; false (and not counted) otherwise.
    bool Take(int most, qint64 nowMs);

  private:
    std::deque<qint64> m_times;
};

}  // namespace kestrins
