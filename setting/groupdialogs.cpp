#include "groupdialogs.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "messages.h"
#include "textutil.h"

namespace kestrins {

QString RefusalText(const SaveOutcome& outcome) {
    QString field = outcome.field;
    if (!field.isEmpty()) field[0] = field[0].toUpper();
    return QStringLiteral("%1 \"%2\" %3").arg(field, outcome.value, outcome.error);
}

bool ReportOutcome(QWidget* dialog, const SaveOutcome& outcome, const QString& duplicateWarning) {
    switch (outcome.status) {
        case SaveStatus::Saved:
            return true;
        case SaveStatus::Duplicate:
            ShowWarning(dialog,
                        duplicateWarning.isEmpty() ? RefusalText(outcome) : duplicateWarning);
            break;
        case SaveStatus::NotFound:
        case SaveStatus::Invalid:
            ShowWarning(dialog, RefusalText(outcome));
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

// A label with its text and object name.
QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// A whole number typed into a box (blanks around it allowed), or nothing when it is not one.
std::optional<int> WholeNumber(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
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
    m_Label1->setBuddy(m_txtCode);
    m_Label2->setBuddy(m_txtDesc);

    // The settings: each with a line that says what it does and a tooltip that says more.
    m_lblRspTime = NewLabel(this, "lblRspTime", QStringLiteral("Response Time"));
    m_txtRspTime = NewBox(this, "txtRspTime", 6);
    m_lblRspTimeHint =
        NewLabel(this, "lblRspTimeHint", QStringLiteral("min(s); empty: the global one"));
    m_lblRepeat = NewLabel(this, "lblRepeat", QStringLiteral("Repeat"));
    m_txtRepeat = NewBox(this, "txtRepeat", 6);
    m_lblRepeatHint =
        NewLabel(this, "lblRepeatHint", QStringLiteral("rounds of the levels after the first"));
    m_chkConfirm = new QCheckBox(QStringLiteral("Confirm"), this);
    m_chkConfirm->setObjectName(QStringLiteral("chkConfirm"));
    m_lblConfirmHint =
        NewLabel(this, "lblConfirmHint",
                 QStringLiteral("the member who acknowledges and the others paged are told"));
    m_chkNotifyResolve = new QCheckBox(QStringLiteral("Notify Resolve"), this);
    m_chkNotifyResolve->setObjectName(QStringLiteral("chkNotifyResolve"));
    m_lblNotifyResolveHint =
        NewLabel(this, "lblNotifyResolveHint",
                 QStringLiteral("everyone paged is told when the client resolves the alert"));
    const auto tip = [](const QString& text, std::initializer_list<QWidget*> widgets) {
        for (QWidget* widget : widgets) widget->setToolTip(text);
    };
    tip(QStringLiteral("Minutes the alert server waits for an acknowledgement at each level of "
                       "this group (1 to %1). Leave it empty to use the global response time.")
            .arg(kMaxGroupResponseTime),
        {m_lblRspTime, m_txtRspTime, m_lblRspTimeHint});
    tip(QStringLiteral("How many times the levels start again at level 1, with new codes, after "
                       "the last level ran out unacknowledged (0 to %1). With 0 the alert ends "
                       "after the last level.")
            .arg(kMaxGroupRepeat),
        {m_lblRepeat, m_txtRepeat, m_lblRepeatHint});
    tip(QStringLiteral("The member who acknowledges an alert gets a confirmation, and the "
                       "members already paged for it are told at which level it was "
                       "acknowledged."),
        {m_chkConfirm, m_lblConfirmHint});
    tip(QStringLiteral("When the client that raised an alert resolves it, everyone already paged "
                       "for it is told."),
        {m_chkNotifyResolve, m_lblNotifyResolveHint});
    const int numberWidth =
        m_txtRspTime->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 12;
    m_txtRspTime->setFixedWidth(numberWidth);
    m_txtRepeat->setFixedWidth(numberWidth);
    m_lblRspTime->setBuddy(m_txtRspTime);
    m_lblRepeat->setBuddy(m_txtRepeat);
    m_lblConfirmHint->setBuddy(m_chkConfirm);
    m_lblNotifyResolveHint->setBuddy(m_chkNotifyResolve);
    ShowSettings(GroupEntry{});

    m_cmdAdd = NewButton(this, "cmdAdd", saveCaption);
    m_cmdExit = NewButton(this, "cmdExit", QStringLiteral("Exit"));

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_Label1, 0, 0);
    grid->addWidget(m_txtCode, 0, 1, 1, 2);
    grid->addWidget(m_Label2, 1, 0);
    grid->addWidget(m_txtDesc, 1, 1, 1, 2);
    grid->addWidget(m_lblRspTime, 2, 0);
    grid->addWidget(m_txtRspTime, 2, 1);
    grid->addWidget(m_lblRspTimeHint, 2, 2);
    grid->addWidget(m_lblRepeat, 3, 0);
    grid->addWidget(m_txtRepeat, 3, 1);
    grid->addWidget(m_lblRepeatHint, 3, 2);
    grid->addWidget(m_chkConfirm, 4, 0);
    grid->addWidget(m_lblConfirmHint, 4, 1, 1, 2);
    grid->addWidget(m_chkNotifyResolve, 5, 0);
    grid->addWidget(m_lblNotifyResolveHint, 5, 1, 1, 2);
    grid->setColumnStretch(2, 1);
    grid->addLayout(ButtonRow(m_cmdAdd, m_cmdExit), 6, 0, 1, 3);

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
    GroupEntry group;
    group.code = m_txtCode->text();
    group.desc = m_txtDesc->text();
    if (!TakeSettings(group)) return;
    if (!m_save) return;
    const SaveOutcome outcome = m_save(group);
    if (!ReportOutcome(this, outcome, QStringLiteral("Duplicate Group Name detected"))) {
        m_txtCode->setFocus();
        return;
    }
    Saved();
}

void GroupDialog::ShowSettings(const GroupEntry& group) {
    m_txtRspTime->setText(group.responseTime ? QString::number(*group.responseTime) : QString());
    m_txtRepeat->setText(QString::number(group.repeat));
    m_chkConfirm->setChecked(group.confirm);
    m_chkNotifyResolve->setChecked(group.notifyResolve);
}

bool GroupDialog::TakeSettings(GroupEntry& group) {
    const QString minutes = m_txtRspTime->text().trimmed();
    m_txtRspTime->setText(minutes);
    if (!minutes.isEmpty()) {
        group.responseTime = WholeNumber(minutes);
        if (!group.responseTime || *group.responseTime < 1 ||
            *group.responseTime > kMaxGroupResponseTime) {
            ShowWarning(this, QStringLiteral("Response Time must be a whole number of minutes "
                                             "from 1 to %1, or empty for the global response "
                                             "time")
                                  .arg(kMaxGroupResponseTime));
            m_txtRspTime->setFocus();
            return false;
        }
    }
    // An emptied box is the default, as for a group that never had the setting.
    const QString repeat = m_txtRepeat->text().trimmed();
    m_txtRepeat->setText(repeat.isEmpty() ? QStringLiteral("0") : repeat);
    const std::optional<int> rounds = repeat.isEmpty() ? 0 : WholeNumber(repeat);
    if (!rounds || *rounds < 0 || *rounds > kMaxGroupRepeat) {
        ShowWarning(
            this,
            QStringLiteral("Repeat must be a whole number from 0 to %1").arg(kMaxGroupRepeat));
        m_txtRepeat->setFocus();
        return false;
    }
    group.repeat = *rounds;
    group.confirm = m_chkConfirm->isChecked();
    group.notifyResolve = m_chkNotifyResolve->isChecked();
    return true;
}

frmGrpAdd::frmGrpAdd(QWidget* parent)
    : GroupDialog(parent, QStringLiteral("New Alert Message"), QStringLiteral("Add"),
                  QStringLiteral("Name cannot be blank")) {
    setObjectName(QStringLiteral("frmGrpAdd"));
}

void frmGrpAdd::Saved() {
    m_txtCode->clear();
    m_txtDesc->clear();
    ShowSettings(GroupEntry{});
    m_txtCode->setFocus();
}

frmGrpEdit::frmGrpEdit(QWidget* parent, const std::optional<GroupEntry>& stored)
    : GroupDialog(parent, QStringLiteral("Edit Alert Message"), QStringLiteral("Save"),
                  QStringLiteral("Group Name cannot be blank")) {
    setObjectName(QStringLiteral("frmGrpEdit"));
    if (stored) {
        m_txtCode->setText(stored->code);
        m_txtDesc->setText(stored->desc);
        ShowSettings(*stored);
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
