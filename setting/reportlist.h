#pragma once
// The report-style lists of the console: one row per entry, columns with headers, whole rows
// selected, no tree lines.

#include <QStringList>

class QTreeWidget;
class QWidget;

namespace kestrins {

QTreeWidget* NewReportList(QWidget* parent, const char* name, const QStringList& headers);

}  // namespace kestrins
