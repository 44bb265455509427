/*
 * Builds the pieces that small dialogs share and wires their buttons. A caller fills a form with
 * AddRow, then passes it to FinishDialog, which installs the dialog's layout, and shows the result
 * with OpenModal.
 */
#include "formparts.h"

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "consoledata.h"

namespace kestrins {

void OpenModal(QDialog* dialog) {
    // open() returns at once, so the dialog must live on the heap; it deletes itself on closing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setBuddy(buddy);
    return label;
}

void AddRow(QFormLayout* form, const char* label, const QString& text, QWidget* box) {
    // The label takes the box's parent, so create the box with its dialog as parent first.
    form->addRow(NewLabel(box->parentWidget(), label, text, box), box);
}

QComboBox* NewGroupBox(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QStringLiteral("cboGroup"));
    for (const GroupEntry& group : ReadGroups()) box->addItem(group.code);
    return box;
}

void FinishDialog(QDialog* dialog, QFormLayout* form, const std::function<void()>& save,
                  const QString& caption, const char* button) {
    auto* ok = new QPushButton(caption, dialog);
    ok->setObjectName(QLatin1String(button));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cmdCancel"));
    cancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(form);
    layout->addLayout(buttons);
    // Clicking only runs `save`; nothing here closes the dialog afterwards, so `save` has to do
    // that.
    QObject::connect(ok, &QPushButton::clicked, dialog, save);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

}  // namespace kestrins
