#pragma once
// The console's main window: a tree chooses one of its panels (alert groups with their
// members, client addresses, response time, recent alerts, integrations and heartbeats,
// people, and the schedules with who is on call). Adding and
// editing go through the dialogs; deleting and the response time are handled here. A toolbar and
// its keys add, edit and delete in the list being worked on; the status bar names the database and
// says how the alert server is.

#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStatusBar;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrins {

class AlertsPanel;
class IntakePanel;
class PeoplePanel;
class SchedulesPanel;
class ServerStatusWatcher;

class frmSetting : public QWidget {
    Q_OBJECT
  public:
    explicit frmSetting(QWidget* parent = nullptr);
    ~frmSetting() override;

    // Builds the tree, opens the database (raises DataError) and fills the window.
    void Load();

    void BuildTree();
    void PopulateGroups();
    // The client list, read again; the entry listed as `select` becomes the current one.
    void PopulateIPs(const QString& select = QString());
    void PopulateMembers();

    // Menu items (also reached by double-click on the lists).
    void mnuMessageAdd_Click();
    void mnuMessageEdit_Click();
    void mnuMessageDelete_Click();
    void mnuMemberAdd_Click();
    void mnuMemberEdit_Click();
    void mnuMemberDelete_Click();
    void mnuIPAdd_Click();
    void mnuIPEdit_Click();
    void mnuIPDelete_Click();

    // The toolbar's buttons (and keys): on the list being worked on.
    void tbrAdd_Click();
    void tbrEdit_Click();
    void tbrDelete_Click();
    // The list that the toolbar acts on: the groups or the members (whichever had the focus
    // last) while the group panel is shown, the addresses while theirs is; else none.
    QTreeWidget* ActiveList() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* NewPanel(const char* name);
    QTreeWidget* NewList(const char* name, const QStringList& headers);
    QAction* NewItem(QMenu* menu, const char* name, const QString& caption,
                     void (frmSetting::*slot)());
    void trvMain_NodeClick(QTreeWidgetItem* node);
    void PopUp(QMenu* menu, QTreeWidget* list, const QPoint& at);
    // The selected entry of a list: the current one when it is selected.
    QTreeWidgetItem* SelectedGroup() const;
    QTreeWidgetItem* SelectedMember() const;
    void txtResponseTime_GotFocus();
    void txtResponseTime_LostFocus();
    void cmdSaveResponse_Click();
    // Refuses 0 with a warning, else writes `value`; true when it was saved.
    bool StoreResponseTime(int value);
    int ResponseTimeValue() const;
    void UpdateActions();
    // Runs the handler that belongs to ActiveList(); nothing when no list is active.
    void OnActiveList(void (frmSetting::*group)(), void (frmSetting::*member)(),
                      void (frmSetting::*address)());
    // Asks before a delete of `count` entries named `what` (or `one` when it is a single one).
    bool ConfirmDelete(qsizetype count, const QString& one, const QString& several);
    void Unload();

    QTreeWidget* m_trvMain = nullptr;
    QWidget* m_picGroup = nullptr;
    QTreeWidget* m_lsvGroup = nullptr;
    QTreeWidget* m_lsvMembers = nullptr;
    QWidget* m_picIPAllowed = nullptr;
    QTreeWidget* m_lsvIPAllowed = nullptr;
    QWidget* m_picResponse = nullptr;
    QLabel* m_Label1 = nullptr;
    QLineEdit* m_txtResponseTime = nullptr;
    QLabel* m_Label2 = nullptr;
    QPushButton* m_cmdSaveResponse = nullptr;
    QLabel* m_lblResponseNote = nullptr;
    IntakePanel* m_picIntake = nullptr;
    AlertsPanel* m_picAlerts = nullptr;
    PeoplePanel* m_picPeople = nullptr;
    SchedulesPanel* m_picSchedules = nullptr;
    QPushButton* m_cmdExit = nullptr;
    QToolBar* m_tlbMain = nullptr;
    QAction* m_tbrAdd = nullptr;
    QAction* m_tbrEdit = nullptr;
    QAction* m_tbrDelete = nullptr;
    QStatusBar* m_staMain = nullptr;
    QLabel* m_lblDatabase = nullptr;
    QLabel* m_lblServer = nullptr;
    ServerStatusWatcher* m_serverStatus = nullptr;
    // In the group panel, the members list rather than the groups list is being worked on.
    bool m_membersActive = false;
    QMenu* m_mnuGroups = nullptr;
    QMenu* m_mnuMembers = nullptr;
    QMenu* m_mnuIPAllowed = nullptr;

    // The response time that the box held when it last got the focus.
    int m_ResponseTimeOnFocus = 0;
    bool m_responseTimeFocused = false;
    bool m_loaded = false;  // the database is open
};

}  // namespace kestrins
