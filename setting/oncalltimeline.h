#pragma once
// The timeline of the Schedules view: one row per level (or one for a schedule or rotation),
// a bar for each stretch in which who is on call stays the same, labelled with the people's
// names, and a gap, marked "nobody on call", where nobody is. A tick marks each midnight of
// the zone the timeline is shown in. The stretches are counted elsewhere (OnCallBook); the
// widget only draws what it is given and names the bar under the mouse in its tooltip.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

namespace kestrins {

struct TimelineBar {
    qint64 start = 0;
    qint64 end = 0;
    QStringList people;  // names; empty: nobody on call
    bool operator==(const TimelineBar&) const = default;
};

struct TimelineRow {
    QString label;  // "Level 1", or the schedule's name
    std::vector<TimelineBar> bars;
    bool operator==(const TimelineRow&) const = default;
};

// The text a bar is labelled with.
QString BarText(const TimelineBar& bar);

class OnCallTimeline : public QWidget {
    Q_OBJECT
  public:
    explicit OnCallTimeline(QWidget* parent = nullptr);

    // Shows `rows` from `from` to `to`, with the days of `zone` (this machine's when empty).
    void SetRows(qint64 from, qint64 to, const QString& zone, std::vector<TimelineRow> rows);
    const std::vector<TimelineRow>& Rows() const { return m_rows; }
    qint64 From() const { return m_from; }
    qint64 To() const { return m_to; }
    // The midnights between From() and To(), where the ticks are drawn.
    std::vector<qint64> DayTicks() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    int X(qint64 at) const;
    QRect RowRect(int row) const;
    // The bar under `point`, if any.
    const TimelineBar* BarAt(const QPoint& point) const;

    qint64 m_from = 0;
    qint64 m_to = 0;
    QString m_zone;
    std::vector<TimelineRow> m_rows;
};

}  // namespace kestrins
