#pragma once
// The Alerts panel: the recent alerts, those still waiting for an acknowledgement first, and
// below them the levels of the selected one (who was paged with which code, and what became
// of each page). It reads the database again every few seconds while it is shown and keeps
// the operator's selection.

#include <QWidget>
#include <vector>

#include "alert_history.h"

class QLabel;
class QTimer;
class QTreeWidget;

namespace kestrins {

class AlertsPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kRefreshMs = 3000;
    static constexpr int kMaxAlerts = 200;  // of each kind: waiting, and the rest

    explicit AlertsPanel(QWidget* parent = nullptr);

    // Reads the alerts again; the selected alert stays selected while it is listed.
    void Refresh();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void ShowLevels();
    qint64 SelectedAlert() const;

    QTreeWidget* m_lsvAlerts = nullptr;
    QTreeWidget* m_lsvLevels = nullptr;
    QLabel* m_lblAlerts = nullptr;  // how many wait, or why the alerts cannot be read
    QTimer* m_timer = nullptr;
    std::vector<AlertView> m_alerts;  // as listed
};

}  // namespace kestrins
