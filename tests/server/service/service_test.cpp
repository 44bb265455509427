// The real kestrins-nt binary: command line, start-up validation, -checkconfig, start and stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include "child_process.h"
#include "datastore.h"
#include "loopback_client.h"
#include "pg_test_db.h"
#include "schema.h"

namespace {

using kestrins::test::FreePort;
using kestrins::test::HomeEnvironment;
using kestrins::test::Program;
using kestrins::test::ProgramRun;
using kestrins::test::RunProgram;
using kestrins::test::WaitUntil;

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
        // Tests that run side by side must not all reach for the status endpoint's port.
        f.write("\nStatusPort=0\nApiPort=0\n");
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

TEST(CommandLine, InvalidOptionsAreRefusedByNameAndHelpHasThreeSpellings) {
    QTemporaryDir dir;
    for (const char* option : {"-INSTALL", "-Debug", "--debug", "install", "-debug -x"}) {
        const ProgramRun run =
            RunServer(dir.path(), QString::fromLatin1(option).split(QLatin1Char(' ')));
        EXPECT_NE(run.exitCode, 0) << option;
        EXPECT_EQ(run.err.trimmed(),
                  QStringLiteral("Invalid command option: %1 (kestrins-nt -help lists the options)")
                      .arg(QLatin1String(option)))
            << option;
    }
    for (const char* option : {"-help", "-h", "--help"}) {
        const ProgramRun run = RunServer(dir.path(), {QString::fromLatin1(option)});
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_TRUE(run.out.startsWith(QStringLiteral("Usage: kestrins-nt"))) << option;
        EXPECT_TRUE(run.out.contains(QStringLiteral("-checkconfig"))) << option;
    }
}

TEST(CommandLine, InitdbRefusesToOverwrite) {
    Home home;
    const QString token = home.Path() + QStringLiteral("/status.token");
    QFile made(token);
    ASSERT_TRUE(made.open(QIODevice::ReadOnly)) << "-initdb made no status.token";
    const QByteArray first = made.readAll();
    EXPECT_EQ(first.trimmed().size(), 32);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(token).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    const ProgramRun again = RunServer(home.Path(), {QStringLiteral("-initdb")});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_TRUE(again.err.contains(QStringLiteral("already exists")));
    QFile kept(token);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), first);
}

TEST(CommandLine, InstallAndUninstallWriteAndRemoveTheUnit) {
    QTemporaryDir home, units;
    // The service runs as the home's owner: one who is not root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(home.path()).constData(), 65534, 65534), 0);
    }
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
    EXPECT_FALSE(text.contains(QStringLiteral("\nUser=root\n")));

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

// A home that root owns would make a unit that runs as root: refused unless root is named.
TEST(CommandLine, InstallRunsAsRootOnlyWhenAskedForByName) {
    QTemporaryDir units;
    const QString rootsHome = QStringLiteral("/usr");  // owned by root on every machine
    QProcessEnvironment env = HomeEnvironment(rootsHome);
    env.insert(QStringLiteral("KESTRINS_UNIT_DIR"), units.path());
    const QString unit = units.filePath(QStringLiteral("kestrinserver.service"));

    const ProgramRun refused = RunServer(rootsHome, {QStringLiteral("-install")}, 20000, &env);
    EXPECT_EQ(refused.exitCode, 1);
    for (const char* says : {"KestrinServer failed to install: the service would run as root",
                             "root owns the home directory /usr", "-user root"})
        EXPECT_TRUE(refused.err.contains(QLatin1String(says))) << refused.err.toStdString();
    EXPECT_FALSE(QFile::exists(unit));

    const struct {
        QStringList args;
        const char* user;  // the unit's User=, or nullptr: refused
        const char* says;
    } cases[] = {
        {{"-install", "-user", "root"}, "root", ""},
        {{"-user", "nobody", "-install"}, "nobody", ""},
        {{"-install", "-user", "no-such-user-here"}, nullptr, "there is no user no-such-user-here"},
        {{"-install", "-user"}, nullptr, "-user needs the name of the user"},
        {{"-debug", "-user", "root"}, nullptr, "-user goes with -install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QFile::remove(unit);
        const ProgramRun run = RunServer(rootsHome, c.args, 20000, &env);
        if (!c.user) {
            EXPECT_NE(run.exitCode, 0);
            EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << run.err.toStdString();
            EXPECT_FALSE(QFile::exists(unit));
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QFile f(unit);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(QString::fromUtf8(f.readAll())
                        .contains(QStringLiteral("\nUser=%1\n").arg(QLatin1String(c.user))));
    }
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
        {"AlertMonitorPort=%1\nAlertServerPort=99999\n",
         "Invalid AlertServerPort in kestrins.ini: 99999 is not a port number (1 to 65535)"},
        {"AlertMonitorPort=%1\nAlertServerPort=%2\nCountryCode=+44\n",
         "Invalid CountryCode in kestrins.ini"},
        {"AlertMonitorPort=%1\nAlertServerPort=%2\nMaxParts=256\n",
         "Invalid MaxParts in kestrins.ini"},
        {"AlertMonitorPort=%1\nAlertServerPort=%2\nAckCodes=counter\n",
         "Invalid AckCodes in kestrins.ini: random or sequence"},
        {"AlertMonitorPort=%1\nAlertServerPort=%2\nAckCodeDigits=10\n",
         "Invalid AckCodeDigits in kestrins.ini: 4 to 9 digits"},
    };
    for (const auto& c : cases) {
        Home home;
        home.WriteIni(QString::fromLatin1(c.ini).arg(FreePort()).arg(FreePort()).toLatin1());
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0) << c.message;
        // The event log keeps an entry on one line: a message of two lines is checked by part.
        const QStringList parts = QString::fromLatin1(c.message).split(QStringLiteral("\r\n"));
        EXPECT_TRUE(run.err.contains(QStringLiteral("KestrinServer: ") + parts.first()))
            << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(parts.last())) << run.err.toStdString();
    }
}

TEST(StartUp, MissingFilesAndUnusablePortsGoThroughTheGeneralErrorPath) {
    {
        Home home;  // no kestrins.ini at all
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(QStringLiteral("[53] File not found: ") + home.Path() +
                                     QStringLiteral("/kestrins.ini")))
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
        // A database that opens but lacks a table: the failing statement names the database.
        Home home;
        Pty pty;
        home.WriteIni(home.GoodIni(pty.Name()));
        const QString db = home.Path() + QStringLiteral("/data.mdb");
        {
            kestrins::StoreOptions options;
            options.path = db;
            ASSERT_NO_THROW(kestrins::DataStore::Open(options)->ExecuteSql(
                QStringLiteral("drop table tbalertnum")));
        }
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-debug")});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(QStringLiteral("(database %1)").arg(db)))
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

// The server as a service user runs it: a program that user cannot change. A registry entry
// planted in the user's own home (~/.local/share/tethra/registry) is ignored, with a warning
// that names it, and the server loads the library registered beside it as before.
TEST(StartUp, AServerItsUserCannotChangeIgnoresARegistryInThatUsersHome) {
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty())
        GTEST_SKIP() << "needs root and setpriv to run the server as another user";
    QTemporaryDir home;
    const QString planted =
        home.filePath(QStringLiteral(".local/share/tethra/registry/Tethra.Winsock"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(planted).path()));
    QFile entry(planted);
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write(
        "ProgID=Tethra.Winsock\nCLSID={B172968C-41C1-11D8-817C-0050BA50914E}\n"
        "Library=" +
        QFile::encodeName(home.filePath(QStringLiteral("planted.so"))) + "\n");
    entry.close();
    // A library that would load and serve: only the rule keeps it out.
    ASSERT_TRUE(QFile::copy(
        QFileInfo(QStringLiteral(KESTRINS_NT_BIN)).path() + QStringLiteral("/libtethra.so"),
        home.filePath(QStringLiteral("planted.so"))));
    Pty pty;
    {
        QFile ini(home.filePath(QStringLiteral("kestrins.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=%3\r\n"
                                 "StatusPort=0\r\nApiPort=0\r\n")
                      .arg(FreePort())
                      .arg(FreePort())
                      .arg(pty.Name())
                      .toLatin1());
    }
    // Everything in the home belongs to the user the server runs as, nobody.
    ASSERT_EQ(RunProgram(QStringLiteral("chown"),
                         {QStringLiteral("-R"), QStringLiteral("65534:65534"), home.path()},
                         QProcessEnvironment::systemEnvironment())
                  .exitCode,
              0);
    ASSERT_EQ(::chown(QFile::encodeName(pty.Name()).constData(), 65534, 65534), 0);
    QProcessEnvironment env = HomeEnvironment(home.path());
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("TETHRA_REGISTRY"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    const QStringList asNobody{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups"), QStringLiteral(KESTRINS_NT_BIN)};
    ASSERT_EQ(RunProgram(setpriv, asNobody + QStringList{QStringLiteral("-initdb")}, env).exitCode,
              0);

    const QString warning =
        QStringLiteral(
            "KestrinServer: The socket library's registry entry %1 is ignored: %1 is "
            "writable by the user the program runs as")
            .arg(planted);
    {
        Program server(QProcess::MergedChannels);
        server.process.setProcessEnvironment(env);
        server.process.start(setpriv, asNobody + QStringList{QStringLiteral("-debug")});
        EXPECT_TRUE(WaitUntil(
            [&] { return !server.lines.filter(QStringLiteral("Start-up complete")).isEmpty(); },
            20000))
            << server.lines.join('\n').toStdString();
        EXPECT_EQ(server.lines.filter(warning).size(), 1) << server.lines.join('\n').toStdString();
        server.Stop();
        EXPECT_EQ(server.process.exitCode(), 0);
    }

    // The same program where no registry stands beside it, as /usr/sbin/kestrins-nt: the
    // planted entry is the only one the search finds, and it is still not taken.
    QTemporaryDir programDir;
    const QString program = programDir.filePath(QStringLiteral("kestrins-nt"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KESTRINS_NT_BIN), program));
    ASSERT_TRUE(QFile::setPermissions(programDir.path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther));
    QStringList alone = asNobody;
    alone.last() = program;
    const ProgramRun run = RunProgram(setpriv, alone + QStringList{QStringLiteral("-debug")}, env);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains(warning)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Can't create object Tethra.Winsock")))
        << run.err.toStdString();
}

TEST(StartUp, AFileWrittenWithALinuxEditorIsReadAndItsStrayLinesAreReported) {
    Home home;
    Pty pty;
    const quint16 port = FreePort();
    // LF line ends, blanks around "=", a comment, a misspelt key and a key given twice.
    home.WriteIni(QStringLiteral("# alert server\nAlertMonitorPort = %1\nCOMPrt=1\n"
                                 "AlertServerPort = %2\nCOMPort\t= %3\nHandshake=NONE\n"
                                 "AlertServerPort=1\n")
                      .arg(FreePort())
                      .arg(port)
                      .arg(pty.Name())
                      .toUtf8());
    Program server(QProcess::MergedChannels);
    server.process.setProcessEnvironment(HomeEnvironment(home.Path()));
    server.process.start(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-debug")});
    const auto logged = [&server](const QString& text) {
        return WaitUntil(
            [&] { return server.lines.contains(QStringLiteral("KestrinServer: ") + text); }, 15000);
    };
    const QString ini = home.Path() + QStringLiteral("/kestrins.ini");
    EXPECT_TRUE(logged(QStringLiteral("Start-up complete: listening on port %1, database %2, "
                                      "modem device %3")
                           .arg(port)
                           .arg(home.Path() + QStringLiteral("/data.mdb"), pty.Name())))
        << server.lines.join('\n').toStdString();
    EXPECT_TRUE(logged(ini + QStringLiteral(":3: unknown key \"COMPrt\"")));
    EXPECT_TRUE(logged(ini + QStringLiteral(":7: key \"AlertServerPort\" given again, ignored: "
                                            "line 4 is used")));
    EXPECT_EQ(QString::fromUtf8(
                  kestrins::test::Exchange(port, "<Request><Command>Status</Command></Request>")),
              QStringLiteral("<Response>  <Code>0</Code>  <Description>Initializing Modem..."
                             "</Description></Response>"));

    server.Stop();
    EXPECT_EQ(server.process.exitCode(), 0);
    EXPECT_TRUE(logged(QStringLiteral("Shut-down complete")));
}

TEST(CheckConfig, AGoodHomeShowsTheSettingsInEffectAndStartsNothing) {
    Home home;
    Pty pty;
    const quint16 port = FreePort();
    home.WriteIni(QStringLiteral("AlertServerPort=%1\nCOMPort=%2\nHandshake=NONE\n"
                                 "DataStorePassword=s3cret-pw\nCOMPrt=2\n")
                      .arg(port)
                      .arg(pty.Name())
                      .toUtf8());
    const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-checkconfig")});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& expected : {
             QStringLiteral("home directory: ") + home.Path(),
             QStringLiteral("configuration file: ") + home.Path() + QStringLiteral("/kestrins.ini"),
             QStringLiteral("AlertMonitorPort=8070 (default)"),
             QStringLiteral("AlertServerPort=%1").arg(port),
             QStringLiteral("COMPort=") + pty.Name(),
             QStringLiteral("Handshake=NONE"),
             QStringLiteral("MaxParts=10 (default)"),
             QStringLiteral("AckCodes=random (default)"),
             QStringLiteral("AckCodeDigits=4 (default)"),
             QStringLiteral("DataStorePassword: set"),
             QStringLiteral("database: ") + home.Path() +
                 QStringLiteral("/data.mdb (opens, schema %1)")
                     .arg(kestrins::LatestSchemaVersion()),
             QStringLiteral("listening port: %1 (free)").arg(port),
             QStringLiteral("modem device: %1 (exists, can be opened)").arg(pty.Name()),
             QStringLiteral("warning: ") + home.Path() +
                 QStringLiteral("/kestrins.ini:5: unknown key \"COMPrt\""),
             QStringLiteral("start-up would succeed"),
         })
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << "\n"
                                              << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("s3cret")));
    EXPECT_EQ(run.err, QString());
    // No compaction, no server: the database is as -initdb left it.
    EXPECT_FALSE(QFile::exists(home.Path() + QStringLiteral("/data-backup.mdb")));
}

TEST(CheckConfig, ABadHomeListsEveryProblemAndFails) {
    {
        Home home;
        QFile::remove(home.Path() + QStringLiteral("/data.mdb"));
        QTcpServer taken;
        ASSERT_TRUE(taken.listen(QHostAddress::AnyIPv4, 0));
        home.WriteIni(
            QStringLiteral("AlertServerPort=%1\r\nMaxParts=0\r\nCOMPort=/dev/no-such-modem"
                           "\r\nCountryCode=+44\r\nAckFromAnySender=1\r\nAckCodes=sequence"
                           "\r\nAckCodeDigits=3\r\n")
                .arg(taken.serverPort())
                .toUtf8());
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-checkconfig")});
        EXPECT_EQ(run.exitCode, 1);
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& expected : {
                 QStringLiteral("error: Invalid MaxParts in kestrins.ini"),
                 QStringLiteral("error: Invalid CountryCode in kestrins.ini"),
                 QStringLiteral("error: Invalid AckCodeDigits in kestrins.ini: 4 to 9 digits"),
                 QStringLiteral("warning: AckFromAnySender=1 with AckCodes=sequence: any phone "
                                "that knows one code can acknowledge the next alerts with the "
                                "codes that follow it"),
                 QStringLiteral("error: Could not find file '%1/data.mdb'.").arg(home.Path()),
                 QStringLiteral("listening port: %1 (cannot listen)").arg(taken.serverPort()),
                 // A missing modem does not stop start-up: a warning, not an error.
                 QStringLiteral(
                     "warning: Modem device /dev/no-such-modem does not exist; the server "
                     "starts without the modem and opens it once it can"),
                 QStringLiteral("start-up would fail"),
             })
            EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << "\n"
                                                  << run.out.toStdString();
    }
    {
        // A password inside a server address is never shown either.
        Home home;
        home.WriteIni("DataStore=postgresql://kestrins:hunter2@127.0.0.1:1/alerts\n");
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-checkconfig")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(
            run.out.contains(QStringLiteral("DataStore=postgresql://kestrins@127.0.0.1:1/alerts")))
            << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("DataStorePassword: not set")));
        EXPECT_FALSE(run.out.contains(QStringLiteral("hunter2"))) << run.out.toStdString();
    }
    {
        QTemporaryDir empty;
        const ProgramRun run = RunServer(empty.path(), {QStringLiteral("-checkconfig")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.contains(QStringLiteral("error: [53] File not found: ") + empty.path() +
                                     QStringLiteral("/kestrins.ini")))
            << run.out.toStdString();
    }
}

TEST(CheckConfig, WarnsOfAStatusEndpointOnTheNetworkAndOfGuessableCodesFromAnyPhone) {
    Home home;
    const QString network = QStringLiteral(
        "warning: StatusAddress=%1 is not a loopback address: "
        "/health and /metrics are then open to the network, "
        "and /alerts and /queue are protected by the token of ");
    const QString sequence = QStringLiteral(
        "warning: AckFromAnySender=1 with AckCodes=sequence: any phone that "
        "knows one code can acknowledge");
    const struct {
        const char* ini;
        QString warning;  // "" for neither
    } cases[] = {
        {"StatusAddress=0.0.0.0\n", network.arg(QStringLiteral("0.0.0.0"))},
        {"StatusAddress=192.0.2.7\n", network.arg(QStringLiteral("192.0.2.7"))},
        {"StatusAddress=::\n", network.arg(QStringLiteral("::"))},
        {"StatusAddress=127.0.0.1\n", {}},
        {"StatusAddress=::1\n", {}},
        {"StatusAddress=0.0.0.0\nStatusPort=0\n", {}},
        {"AckFromAnySender=1\nAckCodes=sequence\n", sequence},
        {"AckFromAnySender=1\nAckCodes=Sequence\n", sequence},
        {"AckFromAnySender=1\n", {}},
        {"AckCodes=sequence\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // Written as it stands: -checkconfig listens on nothing but the alert port.
        QFile ini(home.Path() + QStringLiteral("/kestrins.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(QStringLiteral("AlertServerPort=%1\nCOMPort=/dev/no-such-modem\n")
                      .arg(FreePort())
                      .toUtf8() +
                  c.ini);
        ini.close();
        const ProgramRun run = RunServer(home.Path(), {QStringLiteral("-checkconfig")});
        const QStringList warnings = run.out.split(QLatin1Char('\n'))
                                         .filter(QRegularExpression(QStringLiteral(
                                             "^warning: (StatusAddress|AckFromAnySender)")));
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(warnings.isEmpty()) << run.out.toStdString();
        } else {
            ASSERT_EQ(warnings.size(), 1) << run.out.toStdString();
            EXPECT_TRUE(warnings[0].startsWith(c.warning)) << warnings[0].toStdString();
        }
    }
}

TEST(CheckConfig, ADatabaseServerWithoutAPasswordLineGetsItFromLibpq) {
    const auto server = kestrins::test::TestServer();
    if (!server) GTEST_SKIP() << kestrins::test::kNoServer;
    kestrins::test::ScratchDatabase scratch(*server);
    kestrins::StoreOptions tables = scratch.Options();
    tables.create = true;
    kestrins::DataStore::Open(tables);

    // No DataStorePassword line: the password comes from PGPASSWORD, which libpq reads only
    // when the program sends none of its own.
    QTemporaryDir home;
    QFile ini(home.filePath(QStringLiteral("kestrins.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("AlertServerPort=%1\nDataStore=%2\n")
                  .arg(FreePort())
                  .arg(scratch.Options().path)
                  .toUtf8());
    ini.close();
    QProcessEnvironment env = HomeEnvironment(home.path());
    env.insert(QStringLiteral("PGPASSWORD"), server->password);
    const ProgramRun run = RunServer(home.path(), {QStringLiteral("-checkconfig")}, 20000, &env);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("DataStorePassword: not set")));
    EXPECT_TRUE(run.out.contains(QStringLiteral("database: %1 (opens, schema %2)")
                                     .arg(scratch.Options().path)
                                     .arg(kestrins::LatestSchemaVersion())))
        << run.out.toStdString();
}
