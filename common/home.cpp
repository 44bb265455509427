/*
 * Works out where the program's files are, from the environment or else the executable's place,
 * and remembers one configuration file that overrides the default.
 */
#include "home.h"

#include <QFileInfo>
#include <cstdlib>

namespace kestrins {

namespace {

QString& NamedConfigFile() {
    static QString file;
    return file;
}

}  // namespace

QString HomeDir() {
    const char* env = std::getenv("KESTRINS_HOME");
    if (env && *env) return QString::fromLocal8Bit(env);
    // The directory of the running executable.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    const QString target = exe.symLinkTarget();
    // Empty when the link cannot be read; the current directory then serves.
    if (!target.isEmpty()) return QFileInfo(target).absolutePath();
    return QStringLiteral(".");
}

QString HomePath(const QString& name) {
    return HomeDir() + QLatin1Char('/') + name;
}

QString ConfigFilePath() {
    const QString& named = NamedConfigFile();
    return named.isEmpty() ? HomePath(QStringLiteral("kestrins.ini")) : named;
}

void SetConfigFilePath(const QString& file) {
    // Made absolute now, so a later change of directory does not move it.
    NamedConfigFile() = file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath();
}

bool ConfigFileNamed() {
    return !NamedConfigFile().isEmpty();
}

}  // namespace kestrins
