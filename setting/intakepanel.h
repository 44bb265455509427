#pragma once
// The Integrations panel: the integrations of the events API (name, group, kind, limit), each
// a key with which a monitoring system raises alerts, and the heartbeats (name, group,
// interval, last beat and how each stands). Integrations are added, given a new key and
// removed here, heartbeats added and removed; a key is shown once, when it is made. The lists
// are read again whenever the panel is shown.

#include <QWidget>

class QAction;
class QMenu;
class QTreeWidget;

namespace kestrins {

class IntakePanel : public QWidget {
    Q_OBJECT
  public:
    explicit IntakePanel(QWidget* parent = nullptr);

    // Reads both lists again; the entry named `select` (in either) becomes the current one.
    void Refresh(const QString& select = QString());

    void mnuIntegrationAdd_Click();
    void mnuIntegrationRotate_Click();
    void mnuIntegrationRemove_Click();
    void mnuHeartbeatAdd_Click();
    void mnuHeartbeatRemove_Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void UpdateActions();

    QTreeWidget* m_lsvIntegrations = nullptr;
    QTreeWidget* m_lsvHeartbeats = nullptr;
    QMenu* m_mnuIntegrations = nullptr;
    QMenu* m_mnuHeartbeats = nullptr;
    QAction* m_mnuIntegrationRotate = nullptr;
    QAction* m_mnuIntegrationRemove = nullptr;
    QAction* m_mnuHeartbeatRemove = nullptr;
};

}  // namespace kestrins
