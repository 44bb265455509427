#pragma once
// The home directory holds kestrins.ini, data.mdb, data-backup.mdb and the journals.
// It is $KESTRINS_HOME when set, otherwise the directory of the running executable.

#include <QString>

namespace kestrins {

QString HomeDir();
// HomeDir() + "/" + name.
QString HomePath(const QString& name);

// The configuration file that every reader of kestrins.ini uses: the file named on the
// command line (-c FILE) when the program was started with one, else kestrins.ini in the home
// directory. The data and the journals stay in the home directory either way.
QString ConfigFilePath();
// Names the configuration file for the rest of the process; a relative name is taken from
// the current directory. An empty name goes back to kestrins.ini in the home directory.
void SetConfigFilePath(const QString& file);
// True when a file was named with SetConfigFilePath.
bool ConfigFileNamed();

}  // namespace kestrins
