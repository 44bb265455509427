#include "systemd_unit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstdlib>

#include <pwd.h>

namespace kestrins {

namespace {

const QString kUnitFile = QStringLiteral("kestrinserver.service");
const QString kSystemDir = QStringLiteral("/etc/systemd/system");

bool SystemdRunning() {
    return QFileInfo::exists(QStringLiteral("/run/systemd/system"));
}

// Runs systemctl; an empty text on success, else what it said.
// Why systemctl refused; nothing when it did what it was asked.
std::optional<QString> Systemctl(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("systemctl"), args);
    if (!p.waitForFinished(30000)) return QStringLiteral("systemctl did not answer");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    return {};
}

}  // namespace

QString UnitDirectory() {
    const char* env = std::getenv("KESTRINS_UNIT_DIR");
    return env && *env ? QString::fromLocal8Bit(env) : kSystemDir;
}

QString ServiceUnitText(const QString& executable, const QString& configFile, const QString& home,
                        const QString& user) {
    QString execStart = executable;
    if (!configFile.isEmpty()) execStart += QStringLiteral(" -c ") + configFile;
    return QString::fromUtf8(kUnitTemplate)
        .replace(QStringLiteral("@KESTRINS_EXEC_START@"), execStart)
        .replace(QStringLiteral("@KESTRINS_USER@"), user)
        .replace(QStringLiteral("@KESTRINS_HOME_DIR@"), home);
}

std::optional<QString> UnreachableByService(const QString& path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (const char* hidden : {"/home", "/root", "/run/user", "/tmp", "/var/tmp"}) {
        const QString dir = QLatin1String(hidden);
        if (clean == dir || clean.startsWith(dir + QLatin1Char('/')))
            return QStringLiteral(
                       "the service cannot reach %1: it sees nothing of %2 "
                       "(choose a place such as /var/lib/kestrins or /opt/kestrins)")
                .arg(clean, dir);
    }
    // Blanks would split ExecStart and the other lines of the unit.
    if (clean.contains(QLatin1Char(' ')) || clean.contains(QLatin1Char('\n')))
        return QStringLiteral("the service cannot use %1: a blank or line break in a path")
            .arg(clean);
    return {};
}

ServiceUser ChooseServiceUser(const QString& home, const QString& named) {
    if (!named.isEmpty()) {
        // A name the system does not know would leave a unit that never starts.
        if (!::getpwnam(named.toLocal8Bit().constData()))
            return {{}, QStringLiteral("there is no user %1 on this machine").arg(named)};
        return {named, {}};
    }
    const QFileInfo info(home);
    if (!info.exists())
        return {{}, QStringLiteral("the home directory %1 does not exist").arg(home)};
    const QString owner = info.owner();
    if (owner.isEmpty())
        return {{}, QStringLiteral("cannot tell who owns the home directory %1").arg(home)};
    if (info.ownerId() == 0)
        return {{},
                QStringLiteral("the service would run as root, because root owns the home "
                               "directory %1. Give the home directory to the user the service "
                               "should run as (chown -R USER: %1), or name the user with "
                               "-user NAME; to run it as root, ask for that by name: -user root")
                    .arg(home)};
    return {owner, {}};
}

std::optional<QString> InstallService(const QString& executable, const QString& home,
                                      const QString& configFile, const QString& named) {
    const QString dir = UnitDirectory();
    const bool system = QDir(dir) == QDir(kSystemDir);
    if (system && !SystemdRunning())
        return QStringLiteral("systemd is not running on this machine");
    // A unit written elsewhere (tests) is only text; one for this machine's systemd must
    // name places the hardened service can reach.
    for (const QString& path : {executable, home, configFile}) {
        if (!system || path.isEmpty()) continue;
        if (auto problem = UnreachableByService(path)) return problem;
    }
    // The service runs as whoever owns the home directory and so made data.mdb there, or as
    // the user named; never as root unless root was named.
    const ServiceUser chosen = ChooseServiceUser(home, named);
    if (!chosen.refusal.isEmpty()) return chosen.refusal;
    const QString& user = chosen.name;
    QFile unit(dir + QLatin1Char('/') + kUnitFile);
    if (!unit.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write %1: %2").arg(unit.fileName(), unit.errorString());
    const QString text = ServiceUnitText(executable, configFile, home, user);
    if (unit.write(text.toUtf8()) < 0 || !unit.flush())
        return QStringLiteral("cannot write %1: %2").arg(unit.fileName(), unit.errorString());
    unit.close();
    if (!system) return {};
    if (auto error = Systemctl({QStringLiteral("daemon-reload")})) return error;
    return Systemctl({QStringLiteral("enable"), kUnitFile});
}

std::optional<QString> UninstallService() {
    const QString dir = UnitDirectory();
    const bool system = QDir(dir) == QDir(kSystemDir);
    const QString path = dir + QLatin1Char('/') + kUnitFile;
    if (!QFileInfo::exists(path))
        return QStringLiteral("the service is not installed (%1)").arg(path);
    if (system) {
        if (!SystemdRunning()) return QStringLiteral("systemd is not running on this machine");
        if (auto error = Systemctl({QStringLiteral("disable"), QStringLiteral("--now"), kUnitFile}))
            return error;
    }
    if (!QFile::remove(path)) return QStringLiteral("cannot remove %1").arg(path);
    if (system) Systemctl({QStringLiteral("daemon-reload")});
    return {};
}

}  // namespace kestrins
