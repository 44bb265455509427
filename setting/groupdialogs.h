#pragma once
// The dialogs that add and change alert groups and their members. They check what the
// operator typed and hand it to a save handler supplied by the main window, which writes it
// to the database and updates the window's lists; the dialogs themselves touch neither.

#include <QDialog>
#include <functional>
#include <optional>

#include "consoledata.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrins {

// Name, description and escalation settings of a group, with Add/Save and Exit.
class GroupDialog : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const GroupEntry&)>;
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  protected:
    GroupDialog(QWidget* parent, const QString& caption, const QString& saveCaption,
                const QString& blankNameWarning);
    // After a successful save.
    virtual void Saved() = 0;
    // Puts the group's settings (not its name and description) into their boxes.
    void ShowSettings(const GroupEntry& group);

    QLineEdit* m_txtCode = nullptr;
    QLineEdit* m_txtDesc = nullptr;

  private:
    void cmdAdd_Click();
    // Reads the settings into `group`; false (with a warning, the focus on the box to fix)
    // when one is out of range.
    bool TakeSettings(GroupEntry& group);

    QLabel* m_Label1 = nullptr;
    QLabel* m_Label2 = nullptr;
    QLabel* m_lblRspTime = nullptr;
    QLineEdit* m_txtRspTime = nullptr;
    QLabel* m_lblRspTimeHint = nullptr;
    QLabel* m_lblRepeat = nullptr;
    QLineEdit* m_txtRepeat = nullptr;
    QLabel* m_lblRepeatHint = nullptr;
    QCheckBox* m_chkConfirm = nullptr;
    QLabel* m_lblConfirmHint = nullptr;
    QCheckBox* m_chkNotifyResolve = nullptr;
    QLabel* m_lblNotifyResolveHint = nullptr;
    QPushButton* m_cmdAdd = nullptr;
    QPushButton* m_cmdExit = nullptr;
    QString m_blankNameWarning;
    SaveHandler m_save;
};

// "New Alert Message": stays open after each group it adds, and starts the next one from the
// default settings.
class frmGrpAdd : public GroupDialog {
    Q_OBJECT
  public:
    explicit frmGrpAdd(QWidget* parent);

  protected:
    void Saved() override;
};

// "Edit Alert Message": shows the group and its settings as stored and closes once it is saved.
class frmGrpEdit : public GroupDialog {
    Q_OBJECT
  public:
    // `stored` is the group as the store holds it (nothing when it is gone).
    frmGrpEdit(QWidget* parent, const std::optional<GroupEntry>& stored);
    // The name the group was loaded with: the key of the update.
    QString LoadedCode() const { return m_LoadedCode; }

  protected:
    void Saved() override;

  private:
    QString m_LoadedCode;
};

// A member's mobile number and optional name, with Add/Save and Exit.
class MemberDialog : public QDialog {
    Q_OBJECT
  public:
    // Called with the trimmed number and name (the level is left 0).
    using SaveHandler = std::function<SaveOutcome(const MemberEntry& member)>;
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  protected:
    MemberDialog(QWidget* parent, const QString& caption, const QString& saveCaption);
    virtual void Saved() = 0;

    QLineEdit* m_txtMobile = nullptr;
    QLineEdit* m_txtName = nullptr;

  private:
    void cmdAdd_Click();

    QLabel* m_Label2 = nullptr;
    QLabel* m_lblName = nullptr;
    QPushButton* m_cmdAdd = nullptr;
    QPushButton* m_cmdExit = nullptr;
    SaveHandler m_save;
};

// group + " - New Member": stays open; each member added gets the next level.
class frmMbrAdd : public MemberDialog {
    Q_OBJECT
  public:
    frmMbrAdd(QWidget* parent, const QString& group);

  protected:
    void Saved() override;
};

// group + " - Edit Member": changes the number and name of one member (its level stays).
class frmMbrEdit : public MemberDialog {
    Q_OBJECT
  public:
    frmMbrEdit(QWidget* parent, const QString& group, const MemberEntry& member);

  protected:
    void Saved() override;
};

// The sentence for a refusal that names its field and value
// (Name "Ann" is another person's name).
QString RefusalText(const SaveOutcome& outcome);
// What a dialog does with a save that did not go through: a duplicate is warned about with
// `duplicateWarning` (or the refusal's own sentence when that is empty); a refused write shows
// the store's message. True when it was saved.
bool ReportOutcome(QWidget* dialog, const SaveOutcome& outcome, const QString& duplicateWarning);

}  // namespace kestrins
