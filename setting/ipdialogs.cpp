#include "ipdialogs.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "groupdialogs.h"
#include "messages.h"

namespace kestrins {

IpPartEdit::IpPartEdit(QWidget* parent, int index) : QLineEdit(parent), m_index(index) {
    setObjectName(QStringLiteral("txtIP%1").arg(index));
    setMaxLength(3);
    setText(QStringLiteral("0"));
    setAlignment(Qt::AlignCenter);
    setFixedWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 12);
}

void IpPartEdit::keyPressEvent(QKeyEvent* event) {
    const QString text = event->text();
    // Keys without a character (arrows, Delete, Tab) and Enter keep their usual meaning.
    if (text.isEmpty() || text == QLatin1String("\r") || text == QLatin1String("\n")) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    const QChar ch = text.at(0);
    if ((ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) || ch == QLatin1Char('\b')) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (ch == QLatin1Char('.') && m_index < 3) emit fullStopTyped(m_index);
    event->accept();  // every other character is dropped, and so is the full stop
}

void IpPartEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    selectAll();
    // A mouse click places the cursor after the focus arrived; select once it has.
    if (event->reason() == Qt::MouseFocusReason) QTimer::singleShot(0, this, &QLineEdit::selectAll);
}

void IpPartEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (text().isEmpty()) setText(QStringLiteral("0"));
}

IpDialog::IpDialog(QWidget* parent, const QString& caption, const char* buttonName,
                   const QString& buttonCaption, const QString& failureText)
    : QDialog(parent), m_failureText(failureText) {
    setWindowTitle(caption);
    auto* label = new QLabel(QStringLiteral("IP Address"), this);
    label->setObjectName(QStringLiteral("Label1"));

    auto* boxes = new QHBoxLayout;
    boxes->setSpacing(2);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setObjectName(QStringLiteral("Shape1_%1").arg(i - 1));
            boxes->addWidget(dot);
        }
        m_txtIP[i] = new IpPartEdit(this, i);
        boxes->addWidget(m_txtIP[i]);
        connect(m_txtIP[i], &IpPartEdit::fullStopTyped, this,
                [this](int index) { m_txtIP[index + 1]->setFocus(Qt::TabFocusReason); });
    }
    boxes->addStretch();
    label->setBuddy(m_txtIP[0]);

    m_cmdSave = new QPushButton(buttonCaption, this);
    m_cmdSave->setObjectName(QLatin1String(buttonName));
    m_cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    setTabOrder(m_txtIP[0], m_txtIP[1]);
    setTabOrder(m_txtIP[1], m_txtIP[2]);
    setTabOrder(m_txtIP[2], m_txtIP[3]);
    setTabOrder(m_txtIP[3], m_cmdSave);
    setTabOrder(m_cmdSave, m_cmdCancel);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cmdSave);
    buttons->addWidget(m_cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(boxes);
    layout->addLayout(buttons);

    m_txtIP[0]->setFocus();
    connect(m_cmdSave, &QPushButton::clicked, this, &IpDialog::Save_Click);
    connect(m_cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

IpAddress IpDialog::Address() const {
    IpAddress address;
    for (int i = 0; i < 4; ++i) address.parts[i] = m_txtIP[i]->text();
    return address;
}

void IpDialog::Save_Click() {
    // The box that had the focus gets its leaving treatment first.
    m_cmdSave->setFocus();
    for (int i = 0; i < 4; ++i) {
        if (m_txtIP[i]->text().isEmpty()) m_txtIP[i]->setText(QStringLiteral("0"));
        const int value = LeadingNumber(m_txtIP[i]->text());
        if (value < 0 || value > 254) {
            ShowWarning(this, QStringLiteral("Invalid IP Address"));
            m_txtIP[i]->setFocus();
            return;
        }
    }
    if (!m_save) return;
    const SaveOutcome outcome = m_save(Address());
    switch (outcome.status) {
        case SaveStatus::Saved:
            accept();
            break;
        case SaveStatus::Duplicate:
            ShowWarning(this, QStringLiteral("Duplicate IP Address"));
            break;
        case SaveStatus::NotFound:
        case SaveStatus::Invalid:
            ShowWarning(this, RefusalText(outcome));
            break;
        case SaveStatus::QueryFailed:
            break;  // the failed statement has been shown already
        case SaveStatus::StoreFailed:
            ShowDatabaseError(this, m_failureText);
            break;
    }
}

frmIPAdd::frmIPAdd(QWidget* parent)
    : IpDialog(parent, QStringLiteral("New IP Address"), "cmdAdd", QStringLiteral("Add"),
               QStringLiteral("Unable to Add record")) {
    setObjectName(QStringLiteral("frmIPAdd"));
}

frmIPEdit::frmIPEdit(QWidget* parent, const IpAddress& address)
    : IpDialog(parent, QStringLiteral("Update IP Address"), "cmdUpdate", QStringLiteral("Update"),
               QStringLiteral("Unable to update record")) {
    setObjectName(QStringLiteral("frmIPEdit"));
    for (int i = 0; i < 4; ++i) {
        // The first part of a new list entry starts with a space, which stays; the box
        // widens its limit rather than cut a digit off.
        m_txtIP[i]->setMaxLength(qMax(3, int(address.parts[i].size())));
        m_txtIP[i]->setText(address.parts[i]);
    }
}

}  // namespace kestrins
