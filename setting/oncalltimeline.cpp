/*
 * Draws rows of on-call bars over a span of time, with ticks at the midnights inside it and a
 * tooltip for the bar under the pointer. SetRows stores the span, the zone and the rows; painting,
 * hit testing and sizing read that stored state. Times become pixels in X and rows become
 * rectangles in RowRect. The painter and BarAt both go through these two, so a layout change there
 * moves the picture and the hit areas together.
 */
#include "oncalltimeline.h"

#include <QDateTime>
#include <QHelpEvent>
#include <QPainter>
#include <QTimeZone>
#include <QToolTip>

#include "oncall.h"

namespace kestrins {

namespace {

constexpr int kLabelWidth = 90;
constexpr int kScaleHeight = 20;  // the days' names above the rows
constexpr int kRowHeight = 30;
constexpr int kMargin = 6;

// A zone name Qt does not know falls back to this machine's zone, so the ticks can still be
// placed.
QTimeZone ZoneOf(const QString& zone) {
    const QTimeZone tz(zone.toLatin1());
    return tz.isValid() ? tz : QTimeZone::systemTimeZone();
}

}  // namespace

QString BarText(const TimelineBar& bar) {
    return bar.people.isEmpty() ? QStringLiteral("nobody on call")
                                : bar.people.join(QStringLiteral(", "));
}

OnCallTimeline::OnCallTimeline(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ctlTimeline"));
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void OnCallTimeline::SetRows(qint64 from, qint64 to, const QString& zone,
                             std::vector<TimelineRow> rows) {
    m_from = from;
    // At least one second after `from`, even when `to` is not: X divides by this span and clamps
    // to it.
    m_to = std::max(to, from + 1);
    m_zone = zone;
    m_rows = std::move(rows);
    updateGeometry();
    update();
}

// Steps by calendar day rather than by 86400 seconds, so ticks stay at the start of the day when
// the clocks change. Both ends are left out: Monday 00:00 to Thursday 00:00 gives Tuesday and
// Wednesday.
std::vector<qint64> OnCallTimeline::DayTicks() const {
    std::vector<qint64> ticks;
    const QTimeZone tz = ZoneOf(m_zone);
    QDate day = QDateTime::fromSecsSinceEpoch(m_from, tz).date();
    for (;;) {
        day = day.addDays(1);
        const qint64 midnight = day.startOfDay(tz).toSecsSinceEpoch();
        if (midnight >= m_to) break;
        ticks.push_back(midnight);
    }
    return ticks;
}

QSize OnCallTimeline::sizeHint() const {
    return {kLabelWidth + 14 * 60, minimumSizeHint().height()};
}

QSize OnCallTimeline::minimumSizeHint() const {
    // An empty timeline counts as one row, which leaves room for its message: 20 + 30 + 12 = 62
    // pixels high, against 122 for three rows.
    const int rows = std::max<int>(1, int(m_rows.size()));
    return {kLabelWidth + 14 * 20, kScaleHeight + rows * kRowHeight + 2 * kMargin};
}

// Moments outside the span land on its edges, so a bar that starts earlier is cut at the label
// column. In a widget 996 wide the span gets 900 pixels, and its midpoint falls at 90 + 450 = 540.
int OnCallTimeline::X(qint64 at) const {
    const int left = kLabelWidth;
    const int width = std::max(1, this->width() - left - kMargin);
    const double share = double(std::clamp(at, m_from, m_to) - m_from) / double(m_to - m_from);
    return left + int(share * width);
}

// Row 0 covers y 26 to 51 and row 1 starts at 56; the four pixels between belong to no row.
QRect OnCallTimeline::RowRect(int row) const {
    return {kLabelWidth, kMargin + kScaleHeight + row * kRowHeight,
            std::max(1, width() - kLabelWidth - kMargin), kRowHeight - 4};
}

// The right edge is excluded, so where two bars meet the later one is hit. The result points into
// `m_rows` and holds until the next SetRows; null over the labels, between rows and where a row
// has no bar.
const TimelineBar* OnCallTimeline::BarAt(const QPoint& point) const {
    for (size_t row = 0; row < m_rows.size(); ++row) {
        const QRect rect = RowRect(int(row));
        if (point.y() < rect.top() || point.y() > rect.bottom()) continue;
        for (const TimelineBar& bar : m_rows[row].bars)
            if (point.x() >= X(bar.start) && point.x() < X(bar.end)) return &bar;
    }
    return nullptr;
}

bool OnCallTimeline::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QWidget::event(event);
    auto* help = static_cast<QHelpEvent*>(event);
    if (const TimelineBar* bar = BarAt(help->pos()))
        // Names are the operator's text: escaped, so that none reads as markup.
        QToolTip::showText(
            help->globalPos(),
            QStringLiteral("<p style='white-space:pre'>%1<br>%2 – %3</p>")
                .arg(BarText(*bar).toHtmlEscaped(), LocalMomentText(bar->start, m_zone),
                     LocalMomentText(bar->end, m_zone)),
            this);
    else
        QToolTip::hideText();
    return true;
}

void OnCallTimeline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const QTimeZone tz = ZoneOf(m_zone);
    const QColor line = palette().color(QPalette::Mid);
    const int bottom = kMargin + kScaleHeight + int(m_rows.size()) * kRowHeight;

    for (size_t row = 0; row < m_rows.size(); ++row) {
        const QRect area = RowRect(int(row));
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(QRect(kMargin, area.top(), kLabelWidth - 2 * kMargin, area.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, m_rows[row].label);
        for (const TimelineBar& bar : m_rows[row].bars) {
            // A bar narrower than a pixel is still drawn one pixel wide, so a brief gap does not
            // vanish.
            const QRect box(X(bar.start), area.top(), std::max(1, X(bar.end) - X(bar.start)),
                            area.height());
            if (bar.people.isEmpty()) {
                // A gap stays a gap: an outline only, in the warning colour.
                painter.setPen(QPen(QColor(0xc0, 0x30, 0x30), 1, Qt::DashLine));
                // Drops the fill that a staffed bar drawn earlier may have left on the painter.
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(box.adjusted(0, 0, -1, -1));
                painter.setPen(QColor(0xc0, 0x30, 0x30));
            } else {
                painter.setPen(palette().color(QPalette::Window));
                painter.setBrush(palette().color(QPalette::Highlight));
                painter.drawRect(box.adjusted(0, 0, -1, -1));
                painter.setPen(palette().color(QPalette::HighlightedText));
            }
            const QRect text = box.adjusted(3, 0, -3, 0);
            painter.drawText(
                text, Qt::AlignLeft | Qt::AlignVCenter,
                painter.fontMetrics().elidedText(BarText(bar), Qt::ElideRight, text.width()));
        }
    }
    // A tick at each midnight, over the bars, the day's name after it.
    QColor tickColour = line;
    tickColour.setAlpha(160);
    for (qint64 tick : DayTicks()) {
        const int x = X(tick);
        painter.setPen(tickColour);
        painter.drawLine(x, kMargin, x, bottom);
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(QRect(x + 2, kMargin, 60, kScaleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QDateTime::fromSecsSinceEpoch(tick, tz).toString(QStringLiteral("ddd d")));
    }
    // Without rows the ticks end at y 26, the foot of the scale, and the message is centred in the
    // whole widget.
    if (m_rows.empty()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Nothing to show"));
    }
}

}  // namespace kestrins
