#pragma once
// The dialogs that add and change the client entries allowed to send alerts: an IPv4 or IPv6
// address or block, a name, the groups the entry may page, a limit of alerts a minute, and a
// token. A new token is made here and shown once, after the entry is saved; only its hash is
// stored. As with the group dialogs, a save handler from the main window does the writing.

#include <QDialog>
#include <functional>

#include "consoledata.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace kestrins {

class IpDialog : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const ClientEntry&)>;
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

    // The entry as the dialog would save it (a new token as its hash).
    ClientEntry Entry() const;

  protected:
    IpDialog(QWidget* parent, const QString& caption, const char* buttonName,
             const QString& buttonCaption, const QString& failureText, const ClientEntry& entry);

  private:
    void Save_Click();
    void NewToken_Click();
    void NoToken_Click();
    void ShowToken();

    QLineEdit* m_txtAddress = nullptr;
    QLineEdit* m_txtName = nullptr;
    QListWidget* m_lstGroups = nullptr;
    QSpinBox* m_spnLimit = nullptr;
    QLabel* m_lblToken = nullptr;
    QPushButton* m_cmdNewToken = nullptr;
    QPushButton* m_cmdNoToken = nullptr;
    QPushButton* m_cmdSave = nullptr;
    QPushButton* m_cmdCancel = nullptr;
    QString m_failureText;
    QString m_tokenHash;  // as loaded, until a button changes it
    QString m_newToken;   // made by "New token", shown once the entry is saved
    SaveHandler m_save;
};

// "New Client": starts empty.
class frmIPAdd : public IpDialog {
    Q_OBJECT
  public:
    explicit frmIPAdd(QWidget* parent);
};

// "Update Client", loaded with a listed entry.
class frmIPEdit : public IpDialog {
    Q_OBJECT
  public:
    frmIPEdit(QWidget* parent, const ClientEntry& entry);
};

// The one showing of a new secret: selected in a read-only box, with a button that copies it.
class frmToken : public QDialog {
    Q_OBJECT
  public:
    // A client entry's token.
    frmToken(QWidget* parent, const QString& address, const QString& token);
    // Any other secret, under `title`, after the sentence `text`.
    frmToken(QWidget* parent, const QString& title, const QString& text, const QString& secret);
};

}  // namespace kestrins
