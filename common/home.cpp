#include "home.h"

#include <QFileInfo>
#include <cstdlib>

namespace kestrins {

QString HomeDir() {
    const char* env = std::getenv("KESTRINS_HOME");
    if (env && *env) return QString::fromLocal8Bit(env);
    // The directory of the running executable.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    const QString target = exe.symLinkTarget();
    if (!target.isEmpty()) return QFileInfo(target).absolutePath();
    return QStringLiteral(".");
}

QString HomePath(const QString& name) {
    return HomeDir() + QLatin1Char('/') + name;
}

}  // namespace kestrins
