#pragma once
// The dialogs that add and change the client addresses allowed to send alerts. An address
// is typed into four boxes; a full stop moves on to the next box. As with the group
// dialogs, a save handler from the main window does the writing.

#include <QDialog>
#include <QLineEdit>
#include <array>
#include <functional>

#include "consoledata.h"

class QPushButton;

namespace kestrins {

// One part of a dotted address: digits only, at most three, "0" when left empty. Its text
// is selected whenever it gets the focus, so that typing replaces it.
class IpPartEdit : public QLineEdit {
    Q_OBJECT
  public:
    IpPartEdit(QWidget* parent, int index);

  signals:
    // A full stop typed in one of the first three boxes.
    void fullStopTyped(int index);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    int m_index = 0;
};

class IpDialog : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const IpAddress&)>;
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

    IpAddress Address() const;

  protected:
    IpDialog(QWidget* parent, const QString& caption, const char* buttonName,
             const QString& buttonCaption, const QString& failureText);

    std::array<IpPartEdit*, 4> m_txtIP{};

  private:
    void Save_Click();

    QPushButton* m_cmdSave = nullptr;
    QPushButton* m_cmdCancel = nullptr;
    QString m_failureText;
    SaveHandler m_save;
};

// "New IP Address".
class frmIPAdd : public IpDialog {
    Q_OBJECT
  public:
    explicit frmIPAdd(QWidget* parent);
};

// "Update IP Address", loaded with the parts of a list entry.
class frmIPEdit : public IpDialog {
    Q_OBJECT
  public:
    frmIPEdit(QWidget* parent, const IpAddress& address);
};

}  // namespace kestrins
