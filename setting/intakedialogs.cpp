#include "intakedialogs.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "formparts.h"
#include "groupdialogs.h"
#include "ipdialogs.h"

namespace kestrins {

namespace {

QLineEdit* NewNameBox(QWidget* parent) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(QStringLiteral("txtName"));
    box->setMaxLength(64);
    box->setPlaceholderText(QStringLiteral("letters, digits, '.', '_' and '-'"));
    return box;
}

// The box where the operator puts right what `outcome` refused.
QWidget* BoxOf(const SaveOutcome& outcome, QWidget* name, QWidget* group, QWidget* other) {
    if (outcome.field == QLatin1String("group")) return group;
    if (outcome.field == QLatin1String("integration") ||
        outcome.field == QLatin1String("heartbeat"))
        return name;
    return other;
}

}  // namespace

frmIntegrationAdd::frmIntegrationAdd(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmIntegrationAdd"));
    setWindowTitle(QStringLiteral("New Integration"));
    m_txtName = NewNameBox(this);
    m_cboGroup = NewGroupBox(this);
    m_cboKind = new QComboBox(this);
    m_cboKind->setObjectName(QStringLiteral("cboKind"));
    m_cboKind->addItem(QStringLiteral("Events (POST /v2/enqueue, the key as routing_key)"),
                       QLatin1String(kIntegrationEvents));
    m_cboKind->addItem(QStringLiteral("Alertmanager webhook (POST /v1/alertmanager, Bearer key)"),
                       QLatin1String(kIntegrationAlertmanager));
    m_spnLimit = new QSpinBox(this);
    m_spnLimit->setObjectName(QStringLiteral("spnLimit"));
    m_spnLimit->setRange(0, kMaxAlertsPerMinuteLimit);
    m_spnLimit->setSpecialValueText(QStringLiteral("No limit"));

    auto* form = new QFormLayout;
    AddRow(form, "lblName", QStringLiteral("&Name"), m_txtName);
    AddRow(form, "lblGroup", QStringLiteral("&Group"), m_cboGroup);
    AddRow(form, "lblKind", QStringLiteral("&Kind"), m_cboKind);
    AddRow(form, "lblLimit", QStringLiteral("&Alerts a minute"), m_spnLimit);
    FinishDialog(this, form, [this] { Save_Click(); });
    m_txtName->setFocus();
}

IntegrationEntry frmIntegrationAdd::Entry() const {
    IntegrationEntry entry;
    entry.name = m_txtName->text().trimmed();
    entry.group = m_cboGroup->currentText();
    entry.kind = m_cboKind->currentData().toString();
    entry.maxAlertsPerMinute = m_spnLimit->value();
    return entry;
}

void frmIntegrationAdd::Save_Click() {
    if (!m_save) return;
    const IntegrationEntry entry = Entry();
    QString key;
    const SaveOutcome outcome = m_save(entry, &key);
    if (!ReportOutcome(this, outcome, QString())) {
        BoxOf(outcome, m_txtName, m_cboGroup, m_spnLimit)->setFocus();
        return;
    }
    accept();
    ShowIntegrationKey(parentWidget(), entry.name, key);
}

frmHeartbeatAdd::frmHeartbeatAdd(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmHeartbeatAdd"));
    setWindowTitle(QStringLiteral("New Heartbeat"));
    m_txtName = NewNameBox(this);
    m_cboGroup = NewGroupBox(this);
    m_txtEvery = new QLineEdit(QStringLiteral("5m"), this);
    m_txtEvery->setObjectName(QStringLiteral("txtEvery"));
    m_txtEvery->setPlaceholderText(QStringLiteral("30s, 5m, 2h, 1d"));
    auto* note = new QLabel(QStringLiteral("When no beat comes for the interval and a tenth more, "
                                           "the group is paged. A beat is a POST to "
                                           "/v1/heartbeat/<name> of the events API with the key "
                                           "of an integration of the group."),
                            this);
    note->setObjectName(QStringLiteral("lblNote"));
    note->setWordWrap(true);

    auto* form = new QFormLayout;
    AddRow(form, "lblName", QStringLiteral("&Name"), m_txtName);
    AddRow(form, "lblGroup", QStringLiteral("&Group"), m_cboGroup);
    AddRow(form, "lblEvery", QStringLiteral("&Every"), m_txtEvery);
    form->addRow(note);
    FinishDialog(this, form, [this] { Save_Click(); });
    m_txtName->setFocus();
}

void frmHeartbeatAdd::Save_Click() {
    if (!m_save) return;
    HeartbeatEntry entry;
    entry.name = m_txtName->text().trimmed();
    entry.group = m_cboGroup->currentText();
    SaveOutcome outcome;
    if (const std::optional<qint64> every = ParseInterval(m_txtEvery->text())) {
        entry.everySeconds = *every;
        outcome = m_save(entry);
    } else {
        outcome = SaveOutcome::Refused(
            SaveStatus::Invalid, QStringLiteral("interval"), m_txtEvery->text(),
            QStringLiteral("is not an interval (30s, 5m, 2h, 1d or whole seconds)"));
    }
    if (!ReportOutcome(this, outcome, QString())) {
        BoxOf(outcome, m_txtName, m_cboGroup, m_txtEvery)->setFocus();
        return;
    }
    accept();
}

void ShowIntegrationKey(QWidget* parent, const QString& integration, const QString& key) {
    auto* shown = new frmToken(
        parent, QStringLiteral("Integration Key"),
        QStringLiteral("The key of %1 is shown only this once and cannot be shown again. Give it "
                       "to the sender: as routing_key of its events, or as Authorization: Bearer "
                       "<key> for Alertmanager.")
            .arg(integration),
        key);
    shown->setObjectName(QStringLiteral("frmKey"));
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->open();
}

}  // namespace kestrins
