#include "intakepanel.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "clock.h"
#include "consoledata.h"
#include "formparts.h"
#include "groupdialogs.h"
#include "intakedialogs.h"
#include "messages.h"
#include "reportlist.h"

namespace kestrins {

namespace {

QString LimitText(int perMinute) {
    return perMinute == 0 ? QStringLiteral("no limit") : QString::number(perMinute);
}

}  // namespace

IntakePanel::IntakePanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("picIntake"));
    m_lsvIntegrations = NewReportList(
        this, "lsvIntegrations",
        {QStringLiteral("Integration"), QStringLiteral("Group"), QStringLiteral("Kind"),
         QStringLiteral("Alerts a minute"), QStringLiteral("Created")});
    m_lsvHeartbeats = NewReportList(
        this, "lsvHeartbeats",
        {QStringLiteral("Heartbeat"), QStringLiteral("Group"), QStringLiteral("Every"),
         QStringLiteral("Last beat"), QStringLiteral("State")});
    for (QTreeWidget* list : {m_lsvIntegrations, m_lsvHeartbeats}) {
        list->header()->resizeSection(0, 160);
        list->header()->resizeSection(3, 140);
        connect(list, &QTreeWidget::itemSelectionChanged, this, &IntakePanel::UpdateActions);
    }

    const auto item = [this](QMenu* menu, const char* name, const QString& caption,
                             void (IntakePanel::*slot)()) {
        return NewMenuItem(menu, name, caption, [this, slot] { (this->*slot)(); });
    };
    m_mnuIntegrations =
        NewListMenu(m_lsvIntegrations, "mnuIntegrations", QStringLiteral("Integrations"));
    item(m_mnuIntegrations, "mnuIntegrationAdd", QStringLiteral("Add…"),
         &IntakePanel::mnuIntegrationAdd_Click);
    m_mnuIntegrationRotate =
        item(m_mnuIntegrations, "mnuIntegrationRotate", QStringLiteral("New Key…"),
             &IntakePanel::mnuIntegrationRotate_Click);
    m_mnuIntegrationRemove =
        item(m_mnuIntegrations, "mnuIntegrationRemove", QStringLiteral("Remove"),
             &IntakePanel::mnuIntegrationRemove_Click);
    m_mnuHeartbeats = NewListMenu(m_lsvHeartbeats, "mnuHeartbeats", QStringLiteral("Heartbeats"));
    item(m_mnuHeartbeats, "mnuHeartbeatAdd", QStringLiteral("Add…"),
         &IntakePanel::mnuHeartbeatAdd_Click);
    m_mnuHeartbeatRemove = item(m_mnuHeartbeats, "mnuHeartbeatRemove", QStringLiteral("Remove"),
                                &IntakePanel::mnuHeartbeatRemove_Click);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    AddListWithButtons(layout, m_lsvIntegrations, m_mnuIntegrations,
                       QStringLiteral("Integrations: the keys with which monitoring raises "
                                      "alerts through the events API"));
    AddListWithButtons(layout, m_lsvHeartbeats, m_mnuHeartbeats,
                       QStringLiteral("Heartbeats: a group is paged when one falls silent"));
    UpdateActions();
}

void IntakePanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
}

void IntakePanel::Refresh(const QString& select) {
    const auto Keep = [&select](const QTreeWidget* list) {
        if (!select.isEmpty()) return select;
        const QTreeWidgetItem* selected = SelectedItem(list);
        return selected ? selected->text(0) : QString();
    };
    const QString integration = Keep(m_lsvIntegrations);
    const QString heartbeat = Keep(m_lsvHeartbeats);
    m_lsvIntegrations->clear();
    for (const IntegrationEntry& e : ReadIntegrations()) {
        auto* item = new QTreeWidgetItem(
            m_lsvIntegrations,
            {e.name, e.group, e.kind, LimitText(e.maxAlertsPerMinute), e.created});
        if (e.name.compare(integration, Qt::CaseInsensitive) == 0)
            m_lsvIntegrations->setCurrentItem(item);
    }
    m_lsvHeartbeats->clear();
    for (const HeartbeatEntry& e : ReadHeartbeats()) {
        auto* item = new QTreeWidgetItem(
            m_lsvHeartbeats,
            {e.name, e.group, IntervalText(e.everySeconds),
             e.lastBeat ? FormatDateTime(QDateTime::fromSecsSinceEpoch(*e.lastBeat)) : QString(),
             HeartbeatState(e)});
        if (e.name.compare(heartbeat, Qt::CaseInsensitive) == 0)
            m_lsvHeartbeats->setCurrentItem(item);
    }
    UpdateActions();
}

void IntakePanel::UpdateActions() {
    m_mnuIntegrationRotate->setEnabled(SelectedItem(m_lsvIntegrations) != nullptr);
    m_mnuIntegrationRemove->setEnabled(SelectedItem(m_lsvIntegrations) != nullptr);
    m_mnuHeartbeatRemove->setEnabled(SelectedItem(m_lsvHeartbeats) != nullptr);
}

void IntakePanel::mnuIntegrationAdd_Click() {
    auto* dialog = new frmIntegrationAdd(this);
    dialog->SetSaveHandler([this](const IntegrationEntry& entry, QString* key) {
        const SaveOutcome outcome = AddIntegration(entry, key);
        if (outcome.Ok()) Refresh(entry.name);
        return outcome;
    });
    OpenModal(dialog);
}

void IntakePanel::mnuIntegrationRotate_Click() {
    const QTreeWidgetItem* selected = SelectedItem(m_lsvIntegrations);
    if (!selected) return;
    const QString name = selected->text(0);
    if (!AskYesNo(
            this, QStringLiteral("New Key"),
            QStringLiteral("Give %1 a new key? The old key stops working at once.").arg(name)))
        return;
    QString key;
    const SaveOutcome outcome = RotateIntegrationKey(name, &key);
    if (!ReportOutcome(this, outcome, QString())) return;
    ShowIntegrationKey(this, name, key);
}

void IntakePanel::mnuIntegrationRemove_Click() {
    const QTreeWidgetItem* selected = SelectedItem(m_lsvIntegrations);
    if (!selected) return;
    const QString name = selected->text(0);
    if (!AskYesNo(
            this, QStringLiteral("Remove"),
            QStringLiteral("Remove the integration %1? Its key stops working at once.").arg(name)))
        return;
    if (!ReportOutcome(this, RemoveIntegration(name), QString())) return;
    Refresh();
}

void IntakePanel::mnuHeartbeatAdd_Click() {
    auto* dialog = new frmHeartbeatAdd(this);
    dialog->SetSaveHandler([this](const HeartbeatEntry& entry) {
        const SaveOutcome outcome = AddHeartbeat(entry);
        if (outcome.Ok()) Refresh(entry.name);
        return outcome;
    });
    OpenModal(dialog);
}

void IntakePanel::mnuHeartbeatRemove_Click() {
    const QTreeWidgetItem* selected = SelectedItem(m_lsvHeartbeats);
    if (!selected) return;
    const QString name = selected->text(0);
    if (!AskYesNo(this, QStringLiteral("Remove"),
                  QStringLiteral("Remove the heartbeat %1? Its group is no longer paged when "
                                 "it falls silent.")
                      .arg(name)))
        return;
    if (!ReportOutcome(this, RemoveHeartbeat(name), QString())) return;
    Refresh();
}

}  // namespace kestrins
