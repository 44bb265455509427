// The real kestrins-nt binary: command line, start-up validation, start and stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "child_process.h"

namespace {

using kestrins::test::FreePort;
using kestrins::test::HomeEnvironment;
using kestrins::test::ProgramRun;

ProgramRun RunServer(const QString& home, const QStringList& args, int timeoutMs = 20000,
                     const QProcessEnvironment* extra = nullptr) {
    return kestrins::test::RunProgram(QStringLiteral(KESTRINS_NT_BIN), args,
                                      extra ? *extra : HomeEnvironment(home), timeoutMs);
}

class Home {
  public:
    Home() { EXPECT_EQ(RunServer(m_dir.path(), {QStringLiteral("-initdb")}).exitCode, 0); }
    QString Path() const { return m_dir.path(); }
    void WriteIni(const QByteArray& text) const {
        QFile f(m_dir.filePath(QStringLiteral("kestrins.ini")));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
    }
    // Settings that let the service start: free ports, a pseudo-terminal as the modem line.
    QByteArray GoodIni(const QString& comPort) const {
        return QStringLiteral(
                   "AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=%3\r\nHandshake=NONE\r\n")
            .arg(FreePort())
            .arg(FreePort())
            .arg(comPort)
            .toLatin1();
    }

  private:
    QTemporaryDir m_dir;
};

// A pseudo-terminal whose slave side stands in for the modem's serial line.
class Pty {
  public:
    Pty() {
        m_fd = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(m_fd);
        unlockpt(m_fd);
        m_name = QString::fromLocal8Bit(ptsname(m_fd));
    }
    ~Pty() { ::close(m_fd); }
    const QString& Name() const { return m_name; }

  private:
    int m_fd;
    QString m_name;
};

}  // namespace

TEST(CommandLine, InvalidOptionsAreRefused) {
    QTemporaryDir dir;
    for (const char* option : {"-INSTALL", "-Debug", "--debug", "install", "-debug -x"}) {
        const ProgramRun run =
            RunServer(dir.path(), QString::fromLatin1(option).split(QLatin1Char(' ')));
        EXPECT_NE(run.exitCode, 0) << option;
        EXPECT_EQ(run.err.trimmed(), QStringLiteral("Invalid command option")) << option;
    }
    EXPECT_EQ(RunServer(dir.path(), {QStringLiteral("-help")}).exitCode, 0);
}

TEST(CommandLine, InitdbRefusesToOverwrite) {
    Home home;
    const ProgramRun again = RunServer(home.Path(), {QStringLiteral("-initdb")});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(again.err.contains(QStringLiteral("already exists")));
}

TEST(CommandLine, InstallAndUninstallWriteAndRemoveTheUnit) {
    QTemporaryDir home, units;
    QProcessEnvironment env = HomeEnvironment(home.path());
    env.insert(QStringLiteral("KESTRINS_UNIT_DIR"), units.path());
    const QString unit = units.filePath(QStringLiteral("kestrinserver.service"));

    const ProgramRun install = RunServer(home.path(), {QStringLiteral("-install")}, 20000, &env);
    EXPECT_EQ(install.exitCode, 0) << install.err.toStdString();
    EXPECT_EQ(install.err, QString());
    QFile f(unit);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("ExecStart=")));
    EXPECT_TRUE(text.contains(QStringLiteral("KESTRINS_HOME=") + home.path()));

    EXPECT_EQ(RunServer(home.path(), {QStringLiteral("-uninstall")}, 20000, &env).exitCode, 0);
    EXPECT_FALSE(QFile::exists(unit));
    const ProgramRun again = RunServer(home.path(), {QStringLiteral("-uninstall")}, 20000, &env);
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(again.err.startsWith(QStringLiteral("KestrinServer failed to uninstall")));

    env.insert(QStringLiteral("KESTRINS_UNIT_DIR"), units.filePath(QStringLiteral("missing/dir")));
    const ProgramRun broken = RunServer(home.path(), {QStringLiteral("-install")}, 20000, &env);
    EXPECT_NE(broken.exitCode, 0);
    EXPECT_TRUE(broken.err.startsWith(QStringLiteral("KestrinServer failed to install")));
}

TEST(StartUp, EachInvalidSettingStopsTheServiceWithItsMessage) {
    const struct {
        const char* ini;
        const char* message;
    } cases[] = {
        {"AlertMonitorPort=x\r\n", "Invalid AlertMonitorPort in kestrins.ini"},
        {"AlertMonitorPort=%1\r\nAlertServerPort=eighty\r\n",
         "Invalid AlertServerPort in kestrins.ini"},
        {"AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=x\r\n",
         "Invalid COMPort in kestrins.ini"},
        {"AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=1\r\nHandshake=DTR\r\n",
         "Invalid Handshake in kestrins.ini\r\nValid Values: None, XonXoff, RTS, RTSXonXoff"},
    };
    for (const auto& c : cases) {
        Home home;
        home.WriteIni(QString::fromLatin1(c.ini).arg(FreePort()).arg(FreePort()).toLatin1());
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0) << c.message;
        EXPECT_TRUE(
            run.err.contains(QStringLiteral("KestrinServer: ") + QString::fromLatin1(c.message)))
            << run.err.toStdString();
    }
}

TEST(StartUp, MissingFilesAndUnusablePortsGoThroughTheGeneralErrorPath) {
    {
        Home home;  // no kestrins.ini at all
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(QStringLiteral("[53] File not found: kestrins.ini")))
            << run.err.toStdString();
    }
    {
        Home home;
        Pty pty;
        home.WriteIni(home.GoodIni(pty.Name()));
        QFile::remove(home.Path() + QStringLiteral("/data.mdb"));
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(QStringLiteral("data.mdb"))) << run.err.toStdString();
    }
    {
        Home home;
        home.WriteIni(home.GoodIni(QStringLiteral("/dev/no-such-modem")));
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(QStringLiteral("/dev/no-such-modem")))
            << run.err.toStdString();
    }
    {
        Home home;
        QTcpServer taken;
        ASSERT_TRUE(taken.listen(QHostAddress::AnyIPv4, 0));
        home.WriteIni(QStringLiteral("AlertMonitorPort=%1\r\nAlertServerPort=%2\r\n")
                          .arg(FreePort())
                          .arg(taken.serverPort())
                          .toLatin1());
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(QStringLiteral("KestrinServer: ["))) << run.err.toStdString();
    }
}

TEST(StartUp, AGoodConfigurationRunsUntilSigterm) {
    Home home;
    Pty pty;
    home.WriteIni(home.GoodIni(pty.Name()));
    QProcess p;
    p.setProcessEnvironment(HomeEnvironment(home.Path()));
    p.start(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-debug")});
    ASSERT_TRUE(p.waitForStarted());
    EXPECT_FALSE(p.waitForFinished(1500)) << p.readAllStandardError().toStdString();
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}
