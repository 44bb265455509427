#include "reportlist.h"

#include <QAction>
#include <QBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>

namespace kestrins {

QTreeWidget* NewReportList(QWidget* parent, const char* name, const QStringList& headers) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QLatin1String(name));
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSortingEnabled(false);
    return list;
}

QTreeWidgetItem* SelectedItem(const QTreeWidget* list) {
    QTreeWidgetItem* current = list->currentItem();
    return current && current->isSelected() ? current : nullptr;
}

QMenu* NewListMenu(QTreeWidget* list, const char* name, const QString& title) {
    auto* menu = new QMenu(title, list->parentWidget());
    menu->setObjectName(QLatin1String(name));
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(list, &QWidget::customContextMenuRequested, menu,
                     [list, menu](QPoint at) { menu->popup(list->viewport()->mapToGlobal(at)); });
    return menu;
}

QAction* NewMenuItem(QMenu* menu, const char* name, const QString& caption,
                     const std::function<void()>& run) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QLatin1String(name));
    QObject::connect(action, &QAction::triggered, menu, run);
    return action;
}

void AddListWithButtons(QBoxLayout* layout, QTreeWidget* list, QMenu* menu,
                        const QString& caption) {
    QWidget* parent = list->parentWidget();
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(caption, parent), 1);
    for (QAction* action : menu->actions()) {
        auto* button = new QToolButton(parent);
        button->setDefaultAction(action);
        row->addWidget(button);
    }
    layout->addLayout(row);
    layout->addWidget(list, 1);
}

}  // namespace kestrins
