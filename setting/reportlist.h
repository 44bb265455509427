#pragma once
// The report-style lists of the console: one row per entry, columns with headers, whole rows
// selected, no tree lines; and the menu of a list, whose items also stand as buttons above it.

#include <QStringList>
#include <functional>

class QAction;
class QBoxLayout;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace kestrins {

QTreeWidget* NewReportList(QWidget* parent, const char* name, const QStringList& headers);

// The current entry of `list` when it is selected, else none.
QTreeWidgetItem* SelectedItem(const QTreeWidget* list);

// A menu that pops up at a right-click in `list`.
QMenu* NewListMenu(QTreeWidget* list, const char* name, const QString& title);
// An item of `menu` that runs `run`.
QAction* NewMenuItem(QMenu* menu, const char* name, const QString& caption,
                     const std::function<void()>& run);
// Adds to `layout` a line with `caption` and a button for each item of `menu`, then `list`.
void AddListWithButtons(QBoxLayout* layout, QTreeWidget* list, QMenu* menu, const QString& caption);

}  // namespace kestrins
