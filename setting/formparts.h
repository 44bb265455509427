#pragma once
// The parts the console's small dialogs are built of: a label with its buddy, a box of the
// groups, and the row of buttons under a form (the first one saves, Cancel closes).

#include <QString>
#include <functional>

class QComboBox;
class QDialog;
class QFormLayout;
class QLabel;
class QWidget;

namespace kestrins {

// Opens `dialog` modal to its window; it goes away once closed.
void OpenModal(QDialog* dialog);

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text, QWidget* buddy);
// A row of `form`: `box` after its label (named `label`, with `text`).
void AddRow(QFormLayout* form, const char* label, const QString& text, QWidget* box);
// Every group, by its code.
QComboBox* NewGroupBox(QWidget* parent);
// `caption` ("Add", "Save") and Cancel below `form`; the first runs `save`, named `button`.
void FinishDialog(QDialog* dialog, QFormLayout* form, const std::function<void()>& save,
                  const QString& caption = QStringLiteral("Add"), const char* button = "cmdAdd");

}  // namespace kestrins
