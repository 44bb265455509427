#include "systemd_unit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstdlib>

namespace kestrins {

namespace {

const QString kUnitFile = QStringLiteral("kestrinserver.service");
const QString kSystemDir = QStringLiteral("/etc/systemd/system");

bool SystemdRunning() {
    return QFileInfo::exists(QStringLiteral("/run/systemd/system"));
}

// Runs systemctl; an empty text on success, else what it said.
QString Systemctl(const QStringList& args) {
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

QString InstallService(const QString& executable, const QString& home) {
    const QString dir = UnitDirectory();
    const bool system = QDir(dir) == QDir(kSystemDir);
    if (system && !SystemdRunning())
        return QStringLiteral("systemd is not running on this machine");
    QFile unit(dir + QLatin1Char('/') + kUnitFile);
    if (!unit.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write %1: %2").arg(unit.fileName(), unit.errorString());
    // The working directory is the home directory: the archive file events.txt is written
    // to the current directory.
    const QString text = QStringLiteral(
                             "[Unit]\n"
                             "Description=KestrinServer SMS alert server\n"
                             "After=network.target\n"
                             "\n"
                             "[Service]\n"
                             "Type=simple\n"
                             "Environment=KESTRINS_HOME=%1\n"
                             "WorkingDirectory=%1\n"
                             "ExecStart=%2\n"
                             "Restart=on-failure\n"
                             "RestartSec=10\n"
                             "\n"
                             "[Install]\n"
                             "WantedBy=multi-user.target\n")
                             .arg(home, executable);
    if (unit.write(text.toUtf8()) < 0 || !unit.flush())
        return QStringLiteral("cannot write %1: %2").arg(unit.fileName(), unit.errorString());
    unit.close();
    if (!system) return {};
    QString error = Systemctl({QStringLiteral("daemon-reload")});
    if (error.isEmpty()) error = Systemctl({QStringLiteral("enable"), kUnitFile});
    return error;
}

QString UninstallService() {
    const QString dir = UnitDirectory();
    const bool system = QDir(dir) == QDir(kSystemDir);
    const QString path = dir + QLatin1Char('/') + kUnitFile;
    if (!QFileInfo::exists(path))
        return QStringLiteral("the service is not installed (%1)").arg(path);
    if (system) {
        if (!SystemdRunning()) return QStringLiteral("systemd is not running on this machine");
        const QString error =
            Systemctl({QStringLiteral("disable"), QStringLiteral("--now"), kUnitFile});
        if (!error.isEmpty()) return error;
    }
    if (!QFile::remove(path)) return QStringLiteral("cannot remove %1").arg(path);
    if (system) Systemctl({QStringLiteral("daemon-reload")});
    return {};
}

}  // namespace kestrins
