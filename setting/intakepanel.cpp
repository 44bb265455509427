#include "intakepanel.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "clock.h"
#include "consoledata.h"
#include "groupdialogs.h"
#include "intakedialogs.h"
#include "messages.h"
#include "reportlist.h"

namespace kestrins {

namespace {

QTreeWidgetItem* Selected(const QTreeWidget* list) {
    QTreeWidgetItem* current = list->currentItem();
    return current && current->isSelected() ? current : nullptr;
}

QString LimitText(int perMinute) {
    return perMinute == 0 ? QStringLiteral("no limit") : QString::number(perMinute);
}

void OpenModal(QDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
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
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        list->header()->resizeSection(0, 160);
        list->header()->resizeSection(3, 140);
        connect(list, &QTreeWidget::itemSelectionChanged, this, &IntakePanel::UpdateActions);
    }

    m_mnuIntegrations = new QMenu(QStringLiteral("Integrations"), this);
    m_mnuIntegrations->setObjectName(QStringLiteral("mnuIntegrations"));
    m_mnuIntegrations->addAction(NewAction("mnuIntegrationAdd", QStringLiteral("Add…"),
                                           &IntakePanel::mnuIntegrationAdd_Click));
    m_mnuIntegrationRotate = NewAction("mnuIntegrationRotate", QStringLiteral("New Key…"),
                                       &IntakePanel::mnuIntegrationRotate_Click);
    m_mnuIntegrations->addAction(m_mnuIntegrationRotate);
    m_mnuIntegrationRemove = NewAction("mnuIntegrationRemove", QStringLiteral("Remove"),
                                       &IntakePanel::mnuIntegrationRemove_Click);
    m_mnuIntegrations->addAction(m_mnuIntegrationRemove);
    m_mnuHeartbeats = new QMenu(QStringLiteral("Heartbeats"), this);
    m_mnuHeartbeats->setObjectName(QStringLiteral("mnuHeartbeats"));
    m_mnuHeartbeats->addAction(
        NewAction("mnuHeartbeatAdd", QStringLiteral("Add…"), &IntakePanel::mnuHeartbeatAdd_Click));
    m_mnuHeartbeatRemove = NewAction("mnuHeartbeatRemove", QStringLiteral("Remove"),
                                     &IntakePanel::mnuHeartbeatRemove_Click);
    m_mnuHeartbeats->addAction(m_mnuHeartbeatRemove);
    connect(m_lsvIntegrations, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
        m_mnuIntegrations->popup(m_lsvIntegrations->viewport()->mapToGlobal(at));
    });
    connect(m_lsvHeartbeats, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
        m_mnuHeartbeats->popup(m_lsvHeartbeats->viewport()->mapToGlobal(at));
    });

    // Each list with its caption and a row of buttons for its menu's items.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (const auto& [list, menu, caption] :
         {std::tuple{m_lsvIntegrations, m_mnuIntegrations,
                     QStringLiteral("Integrations: the keys with which monitoring raises "
                                    "alerts through the events API")},
          std::tuple{m_lsvHeartbeats, m_mnuHeartbeats,
                     QStringLiteral("Heartbeats: a group is paged when one falls silent")}}) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(caption, this), 1);
        for (QAction* action : menu->actions()) {
            auto* button = new QToolButton(this);
            button->setDefaultAction(action);
            row->addWidget(button);
        }
        layout->addLayout(row);
        layout->addWidget(list, 1);
    }
    UpdateActions();
}

QAction* IntakePanel::NewAction(const char* name, const QString& caption,
                                void (IntakePanel::*slot)()) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QLatin1String(name));
    connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
    return action;
}

void IntakePanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
}

void IntakePanel::Refresh(const QString& select) {
    const auto Keep = [&select](const QTreeWidget* list) {
        if (!select.isEmpty()) return select;
        const QTreeWidgetItem* selected = Selected(list);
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
    m_mnuIntegrationRotate->setEnabled(Selected(m_lsvIntegrations) != nullptr);
    m_mnuIntegrationRemove->setEnabled(Selected(m_lsvIntegrations) != nullptr);
    m_mnuHeartbeatRemove->setEnabled(Selected(m_lsvHeartbeats) != nullptr);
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
    const QTreeWidgetItem* selected = Selected(m_lsvIntegrations);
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
    const QTreeWidgetItem* selected = Selected(m_lsvIntegrations);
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
    const QTreeWidgetItem* selected = Selected(m_lsvHeartbeats);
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
