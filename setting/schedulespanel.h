#pragma once
// The Schedules view, in four tabs. The timeline shows who is on call for the next 14 days:
// for each level of a chosen group, or for a chosen schedule or rotation. The rotations and
// the schedules (with their rules and overrides) are listed, added, changed and removed
// through their dialogs, overrides added and removed; the maintenance windows of every group
// are listed, added and removed. Everything is read again whenever the view is shown and
// after each change, so the timeline always shows what the server would page.

#include <QWidget>
#include <vector>

#include "oncall.h"
#include "roster.h"

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QTabWidget;
class QTreeWidget;

namespace kestrins {

class OnCallTimeline;
struct TimelineRow;

// How long the timeline looks ahead.
inline constexpr qint64 kTimelineSeconds = 14 * 86400;

// The rows of the timeline from `from` to `to`: one per level of `group` (a level that pages
// its own number has one bar for it), or one for the schedule or rotation `target`. Each
// person is shown as the People view labels them.
std::vector<TimelineRow> GroupTimeline(Roster& roster, const QString& group, qint64 from,
                                       qint64 to);
std::vector<TimelineRow> TargetTimeline(Roster& roster, const LevelTarget& target, qint64 from,
                                        qint64 to);

class SchedulesPanel : public QWidget {
    Q_OBJECT
  public:
    explicit SchedulesPanel(QWidget* parent = nullptr);

    // Reads every list and the timeline again.
    void Refresh();
    // Draws the timeline of what the chooser names, from now.
    void RefreshTimeline();

    void mnuRotationAdd_Click();
    void mnuRotationEdit_Click();
    void mnuRotationRemove_Click();
    void mnuScheduleAdd_Click();
    void mnuScheduleEdit_Click();
    void mnuScheduleRemove_Click();
    void mnuOverrideAdd_Click();
    void mnuOverrideRemove_Click();
    void mnuMaintenanceAdd_Click();
    void mnuMaintenanceRemove_Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* NewPage(const char* name, const QString& title);
    // The id held by the selected entry of `list`; 0 when none is selected.
    static qint64 SelectedId(const QTreeWidget* list);
    // Asks, then runs `remove`; the lists are read again when it went through.
    void RemoveAfterAsking(const QString& question,
                           const std::function<SaveOutcome(Roster&)>& remove);
    void FillChooser();
    void UpdateActions();

    QTabWidget* m_tabSchedules = nullptr;
    QComboBox* m_cboTimeline = nullptr;
    QLabel* m_lblTimeline = nullptr;
    OnCallTimeline* m_ctlTimeline = nullptr;
    QTreeWidget* m_lsvRotations = nullptr;
    QTreeWidget* m_lsvSchedules = nullptr;
    QTreeWidget* m_lsvOverrides = nullptr;
    QTreeWidget* m_lsvMaintenance = nullptr;
    std::vector<QAction*> m_needsRotation;
    std::vector<QAction*> m_needsSchedule;
    QAction* m_mnuOverrideRemove = nullptr;
    QAction* m_mnuMaintenanceRemove = nullptr;

    // As last read.
    std::vector<PersonEntry> m_people;
    std::vector<RotationEntry> m_rotations;
    std::vector<ScheduleEntry> m_schedules;
};

}  // namespace kestrins
