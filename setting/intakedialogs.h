#pragma once
// The dialogs that add an integration of the events API (a name, the group its alerts page,
// its kind and a limit of alerts a minute) and a heartbeat (a name, a group and an interval).
// A save handler from the panel does the writing; a new integration's key comes back from it
// and is shown once, after the integration is saved.

#include <QDialog>
#include <functional>

#include "consoledata.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kestrins {

class frmIntegrationAdd : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const IntegrationEntry&, QString* key)>;
    explicit frmIntegrationAdd(QWidget* parent);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }
    IntegrationEntry Entry() const;

  private:
    void Save_Click();

    QLineEdit* m_txtName = nullptr;
    QComboBox* m_cboGroup = nullptr;
    QComboBox* m_cboKind = nullptr;
    QSpinBox* m_spnLimit = nullptr;
    SaveHandler m_save;
};

class frmHeartbeatAdd : public QDialog {
    Q_OBJECT
  public:
    using SaveHandler = std::function<SaveOutcome(const HeartbeatEntry&)>;
    explicit frmHeartbeatAdd(QWidget* parent);
    void SetSaveHandler(SaveHandler handler) { m_save = std::move(handler); }

  private:
    void Save_Click();

    QLineEdit* m_txtName = nullptr;
    QComboBox* m_cboGroup = nullptr;
    QLineEdit* m_txtEvery = nullptr;
    SaveHandler m_save;
};

// Shows a key of `integration` once (a new one, or one that replaced the old).
void ShowIntegrationKey(QWidget* parent, const QString& integration, const QString& key);

}  // namespace kestrins
