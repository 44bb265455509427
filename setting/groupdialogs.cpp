#include "groupdialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "messages.h"
#include "textutil.h"

namespace kestrins {

bool ReportOutcome(QWidget* dialog, const SaveOutcome& outcome, const QString& duplicateWarning) {
    switch (outcome.status) {
        case SaveStatus::Saved:
            return true;
        case SaveStatus::Duplicate:
            ShowWarning(dialog, duplicateWarning);
            break;
        case SaveStatus::QueryFailed:
            break;  // the failed statement has been shown already
        case SaveStatus::StoreFailed:
            ShowDatabaseError(dialog, outcome.error);
            break;
    }
    return false;
}

namespace {

QLineEdit* NewBox(QWidget* parent, const char* name, int maxLength) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setMaxLength(maxLength);
    return box;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

// The buttons sit in a row at the bottom right.
QHBoxLayout* ButtonRow(QPushButton* first, QPushButton* second) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(first);
    row->addWidget(second);
    return row;
}

}  // namespace

GroupDialog::GroupDialog(QWidget* parent, const QString& caption, const QString& saveCaption,
                         const QString& blankNameWarning)
    : QDialog(parent), m_blankNameWarning(blankNameWarning) {
    setWindowTitle(caption);
    m_Label1 = new QLabel(QStringLiteral("Group Name"), this);
    m_Label1->setObjectName(QStringLiteral("Label1"));
    m_txtCode = NewBox(this, "txtCode", 50);
    m_Label2 = new QLabel(QStringLiteral("Description"), this);
    m_Label2->setObjectName(QStringLiteral("Label2"));
    m_txtDesc = NewBox(this, "txtDesc", 160);
    m_txtDesc->setMinimumWidth(320);
    m_cmdAdd = NewButton(this, "cmdAdd", saveCaption);
    m_cmdExit = NewButton(this, "cmdExit", QStringLiteral("Exit"));
    m_Label1->setBuddy(m_txtCode);
    m_Label2->setBuddy(m_txtDesc);

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_Label1, 0, 0);
    grid->addWidget(m_txtCode, 0, 1);
    grid->addWidget(m_Label2, 1, 0);
    grid->addWidget(m_txtDesc, 1, 1);
    grid->addLayout(ButtonRow(m_cmdAdd, m_cmdExit), 2, 0, 1, 2);

    m_txtCode->setFocus();
    connect(m_cmdAdd, &QPushButton::clicked, this, &GroupDialog::cmdAdd_Click);
    connect(m_cmdExit, &QPushButton::clicked, this, &QDialog::reject);
}

void GroupDialog::cmdAdd_Click() {
    m_txtCode->setText(TrimSpaces(m_txtCode->text()));
    if (m_txtCode->text().isEmpty()) {
        ShowWarning(this, m_blankNameWarning);
        m_txtCode->setFocus();
        return;
    }
    m_txtDesc->setText(TrimSpaces(m_txtDesc->text()));
    if (m_txtDesc->text().isEmpty()) {
        ShowWarning(this, QStringLiteral("Description cannot be blank"));
        m_txtCode->setFocus();
        return;
    }
    if (!m_save) return;
    const SaveOutcome outcome = m_save({m_txtCode->text(), m_txtDesc->text()});
    if (!ReportOutcome(this, outcome, QStringLiteral("Duplicate Group Name detected"))) {
        m_txtCode->setFocus();
        return;
    }
    Saved();
}

frmGrpAdd::frmGrpAdd(QWidget* parent)
    : GroupDialog(parent, QStringLiteral("New Alert Message"), QStringLiteral("Add"),
                  QStringLiteral("Name cannot be blank")) {
    setObjectName(QStringLiteral("frmGrpAdd"));
}

void frmGrpAdd::Saved() {
    m_txtCode->clear();
    m_txtDesc->clear();
    m_txtCode->setFocus();
}

frmGrpEdit::frmGrpEdit(QWidget* parent, const std::optional<GroupEntry>& stored)
    : GroupDialog(parent, QStringLiteral("Edit Alert Message"), QStringLiteral("Save"),
                  QStringLiteral("Group Name cannot be blank")) {
    setObjectName(QStringLiteral("frmGrpEdit"));
    if (stored) {
        m_txtCode->setText(stored->code);
        m_txtDesc->setText(stored->desc);
        m_LoadedCode = m_txtCode->text();
    }
}

void frmGrpEdit::Saved() {
    accept();
}

MemberDialog::MemberDialog(QWidget* parent, const QString& caption, const QString& saveCaption)
    : QDialog(parent) {
    setWindowTitle(caption);
    m_Label2 = new QLabel(QStringLiteral("Mobile Number"), this);
    m_Label2->setObjectName(QStringLiteral("Label2"));
    m_txtMobile = NewBox(this, "txtMobile", 20);
    m_Label2->setBuddy(m_txtMobile);
    m_lblName = new QLabel(QStringLiteral("Name (optional)"), this);
    m_lblName->setObjectName(QStringLiteral("lblName"));
    m_txtName = NewBox(this, "txtName", kMaxMemberName);
    m_txtName->setMinimumWidth(240);
    m_lblName->setBuddy(m_txtName);
    m_cmdAdd = NewButton(this, "cmdAdd", saveCaption);
    m_cmdExit = NewButton(this, "cmdExit", QStringLiteral("Exit"));

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_Label2, 0, 0);
    grid->addWidget(m_txtMobile, 0, 1);
    grid->addWidget(m_lblName, 1, 0);
    grid->addWidget(m_txtName, 1, 1);
    grid->addLayout(ButtonRow(m_cmdAdd, m_cmdExit), 2, 0, 1, 2);

    m_txtMobile->setFocus();
    connect(m_cmdAdd, &QPushButton::clicked, this, &MemberDialog::cmdAdd_Click);
    connect(m_cmdExit, &QPushButton::clicked, this, &QDialog::reject);
}

void MemberDialog::cmdAdd_Click() {
    m_txtMobile->setText(TrimSpaces(m_txtMobile->text()));
    if (m_txtMobile->text().isEmpty()) {
        ShowWarning(this, QStringLiteral("Mobile Number cannot be blank"));
        m_txtMobile->setFocus();
        return;
    }
    if (!IsValidMobileNumber(m_txtMobile->text())) {
        ShowWarning(this,
                    QStringLiteral("Mobile Number must be a phone number: ") + MobileNumberRule());
        m_txtMobile->setFocus();
        return;
    }
    m_txtName->setText(m_txtName->text().trimmed());
    if (m_txtName->text().size() > kMaxMemberName) {
        ShowWarning(this,
                    QStringLiteral("Name can have at most %1 characters").arg(kMaxMemberName));
        m_txtName->setFocus();
        return;
    }
    if (!m_save) return;
    if (!ReportOutcome(this, m_save({0, m_txtMobile->text(), m_txtName->text()}), QString())) {
        m_txtMobile->setFocus();
        return;
    }
    Saved();
}

frmMbrAdd::frmMbrAdd(QWidget* parent, const QString& group)
    : MemberDialog(parent, group + QStringLiteral(" - New Member"), QStringLiteral("Add")) {
    setObjectName(QStringLiteral("frmMbrAdd"));
}

void frmMbrAdd::Saved() {
    m_txtMobile->clear();
    m_txtName->clear();
    m_txtMobile->setFocus();
}

frmMbrEdit::frmMbrEdit(QWidget* parent, const QString& group, const MemberEntry& member)
    : MemberDialog(parent, group + QStringLiteral(" - Edit Member"), QStringLiteral("Save")) {
    setObjectName(QStringLiteral("frmMbrEdit"));
    // Longer values stored by other means are shown whole, not cut at the box's limit; a
    // name that is too long is then refused on saving rather than cut short unseen.
    m_txtMobile->setMaxLength(qMax(m_txtMobile->maxLength(), int(member.mobile.size())));
    m_txtMobile->setText(member.mobile);
    m_txtName->setMaxLength(qMax(m_txtName->maxLength(), int(member.name.size())));
    m_txtName->setText(member.name);
}

void frmMbrEdit::Saved() {
    accept();
}

}  // namespace kestrins
