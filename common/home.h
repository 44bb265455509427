#pragma once
// The home directory holds kestrins.ini, data.mdb, data-backup.mdb and the journals.
// It is $KESTRINS_HOME when set, otherwise the directory of the running executable.

#include <QString>

namespace kestrins {

QString HomeDir();
// HomeDir() + "/" + name.
QString HomePath(const QString& name);

}  // namespace kestrins
