#include "ipdialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "groupdialogs.h"
#include "messages.h"

namespace kestrins {

namespace {

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);  // names and addresses are shown as typed
    return label;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    return button;
}

}  // namespace

IpDialog::IpDialog(QWidget* parent, const QString& caption, const char* buttonName,
                   const QString& buttonCaption, const QString& failureText,
                   const ClientEntry& entry)
    : QDialog(parent), m_failureText(failureText), m_tokenHash(entry.tokenHash) {
    setWindowTitle(caption);

    m_txtAddress = new QLineEdit(entry.address, this);
    m_txtAddress->setObjectName(QStringLiteral("txtAddress"));
    m_txtAddress->setPlaceholderText(QStringLiteral("10.0.0.7, 10.1.0.0/16 or fd00:1::/64"));
    m_txtName = new QLineEdit(entry.name, this);
    m_txtName->setObjectName(QStringLiteral("txtName"));
    m_txtName->setMaxLength(kMaxMemberName);

    // Every group, ticked where the entry names it; groups it names that are gone are listed
    // too, so that they can be unticked.
    m_lstGroups = new QListWidget(this);
    m_lstGroups->setObjectName(QStringLiteral("lstGroups"));
    QStringList codes;
    for (const GroupEntry& group : ReadGroups()) codes << group.code;
    for (const QString& code : entry.groups)
        if (!codes.contains(code)) codes << code;
    for (const QString& code : codes) {
        auto* item = new QListWidgetItem(code, m_lstGroups);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(entry.groups.contains(code) ? Qt::Checked : Qt::Unchecked);
    }
    const int row = std::max(m_lstGroups->sizeHintForRow(0), fontMetrics().height() + 4);
    m_lstGroups->setMaximumHeight(row * 5 + 8);  // five groups in view

    m_spnLimit = new QSpinBox(this);
    m_spnLimit->setObjectName(QStringLiteral("spnLimit"));
    m_spnLimit->setRange(0, kMaxAlertsPerMinuteLimit);
    m_spnLimit->setSpecialValueText(QStringLiteral("No limit"));
    m_spnLimit->setValue(entry.maxAlertsPerMinute);

    m_lblToken = NewLabel(this, "lblToken", QString());
    m_cmdNewToken = NewButton(this, "cmdNewToken", QStringLiteral("New token"));
    m_cmdNoToken = NewButton(this, "cmdNoToken", QStringLiteral("No token"));
    auto* token = new QHBoxLayout;
    token->addWidget(m_lblToken, 1);
    token->addWidget(m_cmdNewToken);
    token->addWidget(m_cmdNoToken);
    ShowToken();

    auto* form = new QFormLayout;
    QLabel* address = NewLabel(this, "Label1", QStringLiteral("IP address or block"));
    address->setBuddy(m_txtAddress);
    form->addRow(address, m_txtAddress);
    form->addRow(NewLabel(this, "lblName", QStringLiteral("Name")), m_txtName);
    form->addRow(NewLabel(this, "lblGroups", QStringLiteral("Groups (none ticked: all)")),
                 m_lstGroups);
    form->addRow(NewLabel(this, "lblLimit", QStringLiteral("Alerts a minute")), m_spnLimit);
    form->addRow(NewLabel(this, "lblTokenCaption", QStringLiteral("Token")), token);

    m_cmdSave = new QPushButton(buttonCaption, this);
    m_cmdSave->setObjectName(QLatin1String(buttonName));
    m_cmdSave->setDefault(true);
    m_cmdCancel = NewButton(this, "cmdCancel", QStringLiteral("Cancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cmdSave);
    buttons->addWidget(m_cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    m_txtAddress->setFocus();
    connect(m_cmdSave, &QPushButton::clicked, this, &IpDialog::Save_Click);
    connect(m_cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_cmdNewToken, &QPushButton::clicked, this, &IpDialog::NewToken_Click);
    connect(m_cmdNoToken, &QPushButton::clicked, this, &IpDialog::NoToken_Click);
}

ClientEntry IpDialog::Entry() const {
    ClientEntry entry;
    entry.address = m_txtAddress->text().trimmed();
    entry.name = m_txtName->text().trimmed();
    entry.tokenHash = m_newToken.isEmpty() ? m_tokenHash : Roster::HashToken(m_newToken);
    for (int i = 0; i < m_lstGroups->count(); ++i)
        if (m_lstGroups->item(i)->checkState() == Qt::Checked)
            entry.groups << m_lstGroups->item(i)->text();
    entry.maxAlertsPerMinute = m_spnLimit->value();
    return entry;
}

void IpDialog::ShowToken() {
    if (!m_newToken.isEmpty())
        m_lblToken->setText(QStringLiteral("new, shown once when saved"));
    else
        m_lblToken->setText(m_tokenHash.isEmpty() ? QStringLiteral("none") : QStringLiteral("set"));
    m_cmdNoToken->setEnabled(!m_newToken.isEmpty() || !m_tokenHash.isEmpty());
}

void IpDialog::NewToken_Click() {
    m_newToken = Roster::NewToken();
    ShowToken();
}

void IpDialog::NoToken_Click() {
    m_newToken.clear();
    m_tokenHash.clear();
    ShowToken();
}

void IpDialog::Save_Click() {
    if (!m_save) return;
    const ClientEntry entry = Entry();
    const SaveOutcome outcome = m_save(entry);
    if (outcome.status == SaveStatus::StoreFailed) {
        ShowDatabaseError(this, m_failureText);
        return;
    }
    if (!ReportOutcome(this, outcome, QString())) {
        if (outcome.field == QLatin1String("client")) m_txtAddress->setFocus();
        if (outcome.field == QLatin1String("client name")) m_txtName->setFocus();
        return;
    }
    // The token is shown once it is in force, and never again.
    if (!m_newToken.isEmpty()) {
        auto* shown = new frmToken(parentWidget(), ListedAddress(entry.address), m_newToken);
        shown->setAttribute(Qt::WA_DeleteOnClose);
        m_newToken.clear();
        accept();
        shown->open();
        return;
    }
    accept();
}

frmIPAdd::frmIPAdd(QWidget* parent)
    : IpDialog(parent, QStringLiteral("New Client"), "cmdAdd", QStringLiteral("Add"),
               QStringLiteral("Unable to Add record"), ClientEntry{}) {
    setObjectName(QStringLiteral("frmIPAdd"));
}

frmIPEdit::frmIPEdit(QWidget* parent, const ClientEntry& entry)
    : IpDialog(parent, QStringLiteral("Update Client"), "cmdUpdate", QStringLiteral("Update"),
               QStringLiteral("Unable to update record"), entry) {
    setObjectName(QStringLiteral("frmIPEdit"));
}

frmToken::frmToken(QWidget* parent, const QString& address, const QString& token)
    : frmToken(parent, QStringLiteral("Client Token"),
               QStringLiteral("The token of %1 is shown only this once. Give it to the "
                              "client: every request it sends must carry it as "
                              "<Token>…</Token>.")
                   .arg(address),
               token) {}

frmToken::frmToken(QWidget* parent, const QString& title, const QString& sentence,
                   const QString& token)
    : QDialog(parent) {
    setObjectName(QStringLiteral("frmToken"));
    setWindowTitle(title);
    auto* text = NewLabel(this, "lblToken", sentence);
    text->setWordWrap(true);
    auto* box = new QLineEdit(token, this);
    box->setObjectName(QStringLiteral("txtToken"));
    box->setReadOnly(true);
    box->setMinimumWidth(box->fontMetrics().horizontalAdvance(token) + 24);
    auto* copy = NewButton(this, "cmdCopy", QStringLiteral("Copy"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("cmdOK"));
    ok->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this,
            [box] { QApplication::clipboard()->setText(box->text()); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(copy);
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(box);
    layout->addLayout(buttons);
    box->setFocus();
    box->selectAll();
}

}  // namespace kestrins
