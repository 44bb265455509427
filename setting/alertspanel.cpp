/*
 * Shows alerts in an upper list and the levels of the selected one in a lower list, both filled
 * from a single copy of the data, m_alerts. Refresh replaces that copy, rebuilds the upper list
 * around the operator's selection and scroll position, and then has ShowLevels fill the lower one;
 * a click on a row runs ShowLevels alone, without touching the database. The timer that repeats
 * Refresh runs from a show event to the next hide event. Each row carries its alert code as item
 * data, which links the selection to m_alerts.
 */
#include "alertspanel.h"

#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSplitter>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "consoledata.h"
#include "datastore.h"
#include "reportlist.h"
#include "textutil.h"

namespace kestrins {

namespace {

// The widths apply to the columns from the left. Both callers give one fewer than there are
// headers, so the last column is not sized here.
QTreeWidget* NewList(QWidget* parent, const char* name, const QStringList& headers,
                     std::initializer_list<int> widths) {
    QTreeWidget* list = NewReportList(parent, name, headers);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    int column = 0;
    for (int width : widths) list->header()->resizeSection(column++, width);
    return list;
}

// An alert's text from a client: its lines, each with its control and bidi characters
// escaped, so that none of them reorders or hides what the list shows.
QStringList ShownLines(const QString& text) {
    // The two-character break must come first in the pattern: "a\r\nb" then splits into two lines,
    // where a leading \r alternative would leave an empty third one between them.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(lineBreak);
    // Escaping follows the split, so the line breaks are already out of the text and each caller
    // can join the lines with its own separator.
    for (QString& line : lines) line = EscapeControls(line);
    return lines;
}

// An alert's text on one line of the list (the whole text is its tooltip).
QString OneLine(const QString& text) {
    return ShownLines(text).join(QLatin1Char(' '));
}

// The whole text as a tooltip, always plain text: Qt would render a tooltip that looks like
// HTML as rich text, and a client's text must show as it was sent.
QString PlainToolTip(const QString& text) {
    // The conversion turns markup characters into entities and newlines into HTML breaks, which is
    // why the lines are joined with \n. WhiteSpaceNormal lets a long line wrap.
    return Qt::convertFromPlainText(ShownLines(text).join(QLatin1Char('\n')), Qt::WhiteSpaceNormal);
}

}  // namespace

AlertsPanel::AlertsPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("picAlerts"));
    m_lblAlerts = new QLabel(this);
    m_lblAlerts->setObjectName(QStringLiteral("lblAlerts"));
    m_lblAlerts->setWordWrap(true);
    // It may show a database engine's message.
    m_lblAlerts->setTextFormat(Qt::PlainText);
    m_lsvAlerts =
        NewList(this, "lsvAlerts",
                {QStringLiteral("Group"), QStringLiteral("Text"), QStringLiteral("Created"),
                 QStringLiteral("Level"), QStringLiteral("State")},
                {110, 250, 150, 45});
    m_lsvLevels = NewList(
        this, "lsvLevels",
        {QStringLiteral("Level"), QStringLiteral("Code"), QStringLiteral("Sent"),
         QStringLiteral("Delivered"), QStringLiteral("Failed"), QStringLiteral("Acknowledged"),
         QStringLiteral("Expired"), QStringLiteral("Calls")},
        {45, 50, 140, 140, 140, 140, 140});
    // Replaces the single selection that NewList has set; these rows are only read.
    m_lsvLevels->setSelectionMode(QAbstractItemView::NoSelection);

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(m_lsvAlerts);
    split->addWidget(m_lsvLevels);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    // Without this, dragging the handle could fold either list away completely.
    split->setChildrenCollapsible(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_lblAlerts);
    layout->addWidget(split, 1);

    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &AlertsPanel::Refresh);
    connect(m_lsvAlerts, &QTreeWidget::itemSelectionChanged, this, &AlertsPanel::ShowLevels);
}

// Refreshes at once, because the timer's first tick comes only after a full kRefreshMs.
void AlertsPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
    m_timer->start();
}

void AlertsPanel::hideEvent(QHideEvent* event) {
    m_timer->stop();
    QWidget::hideEvent(event);
}

// Returns 0 for no selection, which ShowLevels relies on, so 0 cannot serve as the code of a real
// alert. The code comes from the item data that Refresh stores in column 0.
qint64 AlertsPanel::SelectedAlert() const {
    const QList<QTreeWidgetItem*> selected = m_lsvAlerts->selectedItems();
    return selected.isEmpty() ? 0 : selected.first()->data(0, Qt::UserRole).toLongLong();
}

void AlertsPanel::Refresh() {
    if (!DataStoreIsOpen()) return;
    try {
        // The assignment happens only when the read has succeeded, so after a failure m_alerts
        // still matches the rows on screen and ShowLevels keeps working.
        m_alerts = ReadAlertsOverview(kMaxAlerts);
    } catch (const DataError& e) {
        // The list keeps what it showed; the next refresh tries again.
        m_lblAlerts->setText(QStringLiteral("The alerts cannot be read: ") + e.Message());
        return;
    }
    // Selection and scroll position are taken before clear(), which loses both. The alert is
    // remembered by code, since new alerts shift the row numbers.
    const qint64 selected = SelectedAlert();
    const int scrolled = m_lsvAlerts->verticalScrollBar()->value();
    int waiting = 0;
    {
        // Reselecting a row would otherwise emit itemSelectionChanged and run ShowLevels in the
        // middle of the rebuild. The block ends with this scope, before the explicit call below.
        const QSignalBlocker quiet(m_lsvAlerts);
        m_lsvAlerts->clear();
        for (const AlertView& alert : m_alerts) {
            auto* item =
                new QTreeWidgetItem(m_lsvAlerts, {alert.group, OneLine(alert.text), alert.created,
                                                  QString::number(alert.level), alert.state});
            item->setData(0, Qt::UserRole, alert.alertCode);
            item->setToolTip(1, PlainToolTip(alert.text));
            if (alert.state == QLatin1String(kAlertWaiting)) {
                // Counts listed rows, not the whole table, so the figure in the label is bounded
                // by the limit passed to the read.
                ++waiting;
                QFont bold = item->font(0);
                bold.setBold(true);
                for (int column = 0; column < m_lsvAlerts->columnCount(); ++column)
                    item->setFont(column, bold);
            }
            // An alert that has dropped out of the list matches no row; nothing is then selected
            // and the lower list ends up empty.
            if (alert.alertCode == selected) {
                m_lsvAlerts->setCurrentItem(item);
                item->setSelected(true);
            }
        }
        // Has to follow the loop, because making a row current can scroll the list to it.
        m_lsvAlerts->verticalScrollBar()->setValue(scrolled);
    }
    // Either text also replaces a failure message left by an earlier refresh.
    if (m_alerts.empty())
        m_lblAlerts->setText(QStringLiteral("No alerts in the database."));
    else
        m_lblAlerts->setText(QStringLiteral("%1 waiting for an acknowledgement; %2 alerts shown. "
                                            "Select one to see its levels.")
                                 .arg(waiting)
                                 .arg(m_alerts.size()));
    // Needed even when the selection is unchanged: the signal was blocked, and the levels of the
    // same alert may have new times or calls.
    ShowLevels();
}

void AlertsPanel::ShowLevels() {
    m_lsvLevels->clear();
    const qint64 code = SelectedAlert();
    if (code == 0) return;
    for (const AlertView& alert : m_alerts) {
        if (alert.alertCode != code) continue;
        for (const AlertLevelView& level : alert.levels) {
            // Who acknowledged, and through which path.
            QString acknowledged = level.acknowledged;
            // A level acknowledged at time T with ackBy "Ann" and ackVia "web" reads "T by Ann
            // (web)"; an empty part is left out along with its punctuation.
            if (!level.ackBy.isEmpty())
                acknowledged += QStringLiteral(" by ") + EscapeControls(level.ackBy);
            if (!level.ackVia.isEmpty()) acknowledged += QStringLiteral(" (%1)").arg(level.ackVia);
            // Each call placed for it: when, to whom, and what it came to.
            QStringList calls;
            for (const AlertLevelView::Call& call : level.calls) {
                // A call started at S to number N, answered, lasting 12 seconds and with reason R
                // reads "S N answered after 12 s (R)". Several calls share the cell, separated by
                // semicolons.
                QString shown = QStringLiteral("%1 %2 %3 after %4 s")
                                    .arg(call.start, EscapeControls(call.number), call.outcome)
                                    .arg(call.seconds);
                if (!call.reason.isEmpty())
                    shown += QStringLiteral(" (%1)").arg(EscapeControls(call.reason));
                calls << shown;
            }
            new QTreeWidgetItem(m_lsvLevels,
                                {QString::number(level.level), QString::number(level.responseCode),
                                 level.sent, level.delivered, level.failed, acknowledged,
                                 level.expired, calls.join(QStringLiteral("; "))});
        }
        return;
    }
}

}  // namespace kestrins
