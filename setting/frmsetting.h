#pragma once
// The console's main window: a tree chooses one of three panels (alert groups with their
// members, client addresses, response time). Adding and editing go through the dialogs;
// deleting and the response time are handled here.

#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrins {

class frmSetting : public QWidget {
    Q_OBJECT
  public:
    explicit frmSetting(QWidget* parent = nullptr);
    ~frmSetting() override;

    // Builds the tree, opens the database (raises DataStoreError) and fills the window.
    void Load();

    void BuildTree();
    void PopulateGroups();
    void PopulateIPs();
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
    int ResponseTimeValue() const;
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
    QPushButton* m_cmdExit = nullptr;
    QMenu* m_mnuGroups = nullptr;
    QMenu* m_mnuMembers = nullptr;
    QMenu* m_mnuIPAllowed = nullptr;

    // The response time that the box held when it last got the focus.
    int m_ResponseTimeOnFocus = 0;
    bool m_responseTimeFocused = false;
    bool m_loaded = false;  // the database is open
};

}  // namespace kestrins
