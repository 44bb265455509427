// The real kestrins-nt as systemd runs it, without systemd: the test binds the notification
// socket itself and reads what the server sends; logrotate's SIGHUP after a journal was
// renamed; the configuration file named with -c; the unit -install fills in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "child_process.h"
#include "inifile.h"
#include "server_home.h"
#include "systemd_unit.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

using Clock = std::chrono::steady_clock;

// A datagram socket standing in for systemd's notification socket, at a path or (a name
// starting with '@') in the abstract namespace. What arrives is kept with its arrival time.
class NotifySocket {
  public:
    explicit NotifySocket(const QString& name) : m_name(name) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = name.toLocal8Bit();
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address),
                         socklen_t(offsetof(sockaddr_un, sun_path) + size_t(bytes.size()))) == 0;
    }
    ~NotifySocket() {
        ::close(m_fd);
        if (m_name.startsWith(QLatin1Char('/'))) QFile::remove(m_name);
    }
    bool Bound() const { return m_bound; }
    const QString& Name() const { return m_name; }

    struct Message {
        QByteArray text;
        Clock::time_point at;
    };
    // Takes what has arrived; true once `done` holds or false after `ms`.
    bool WaitFor(const std::function<bool()>& done, int ms) {
        return WaitUntil(
            [&] {
                char buffer[512];
                for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
                    messages.push_back({QByteArray(buffer, int(n)), Clock::now()});
                return done();
            },
            ms);
    }
    int Count(const QByteArray& text) const {
        int n = 0;
        for (const Message& m : messages) n += m.text == text;
        return n;
    }
    // The gaps between successive WATCHDOG=1 pings, in milliseconds.
    std::vector<qint64> PingGaps() const {
        std::vector<qint64> gaps;
        std::optional<Clock::time_point> last;
        for (const Message& m : messages) {
            if (m.text != "WATCHDOG=1") continue;
            if (last)
                gaps.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(m.at - *last).count());
            last = m.at;
        }
        return gaps;
    }

    std::vector<Message> messages;

  private:
    QString m_name;
    int m_fd = -1;
    bool m_bound = false;
};

class SystemdTest : public ::testing::Test {
  protected:
    void TearDown() override {
        server.Stop();
        if (HasFailure()) {
            std::fprintf(stderr, "kestrins-nt:\n%s\n", qPrintable(server.lines.join('\n')));
            std::fprintf(stderr, "simulator:\n%s\n", qPrintable(modem.lines.join('\n')));
        }
        modem.Stop();
    }

    // kestrins-nt -debug with `extra` in its environment, and `args` before -debug.
    void StartServer(const QStringList& extra, const QStringList& args = {}) {
        QProcessEnvironment env = HomeEnvironment(home.Path());
        for (const QString& pair : extra)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        server.process.setProcessEnvironment(env);
        server.process.start(QStringLiteral(KESTRINS_NT_BIN), args + QStringList{"-debug"});
        ASSERT_TRUE(server.process.waitForStarted(5000));
    }
    bool Logged(const QString& text, int ms) {
        return WaitUntil(
            [&] { return server.lines.contains(QStringLiteral("KestrinServer: ") + text); }, ms);
    }
    bool LoggedStarting(const QString& text, int ms) {
        return WaitUntil(
            [&] { return server.CountStarting(QStringLiteral("KestrinServer: ") + text) > 0; }, ms);
    }
    QString Alert(const QString& message) { return setup.Alert(message); }
    bool Sent(const QString& text, int ms) { return ServerHome::Sent(modem, text, ms); }

    TempHome home;
    ServerHome setup{home};
    Program server{QProcess::MergedChannels};
    Program modem;
};

class NotifyAddress : public SystemdTest, public ::testing::WithParamInterface<const char*> {};

// systemd names a socket by path or, in containers and user managers, in the abstract
// namespace: both are served.
TEST_P(NotifyAddress, ReadyAfterStartUpThenWatchdogAtHalfTheTimeOutAndStoppingAtTheEnd) {
    QString name = QString::fromLatin1(GetParam());
    if (name.isEmpty())
        name = home.File(QStringLiteral("notify"));
    else
        name += QString::number(::getpid());
    NotifySocket socket(name);
    ASSERT_TRUE(socket.Bound()) << name.toStdString();
    ASSERT_TRUE(setup.StartModem(modem));

    StartServer({QStringLiteral("NOTIFY_SOCKET=") + name, QStringLiteral("WATCHDOG_USEC=1000000")});
    ASSERT_TRUE(socket.WaitFor([&] { return socket.Count("READY=1") == 1; }, 30000));
    // READY=1 comes once start-up is complete, and not before.
    EXPECT_GT(server.CountStarting(QStringLiteral("KestrinServer: Start-up complete")), 0);
    const size_t readyAt = socket.messages.size();
    ASSERT_TRUE(socket.WaitFor([&] { return int(socket.messages.size() - readyAt) >= 6; }, 10000));
    for (size_t i = readyAt; i < socket.messages.size(); ++i)
        EXPECT_EQ(socket.messages[i].text, "WATCHDOG=1");
    // Pinged at half the one-second time-out, from an event loop that is not held up.
    for (qint64 gap : socket.PingGaps()) {
        EXPECT_GE(gap, 350);
        EXPECT_LE(gap, 900);
    }

    ::kill(pid_t(server.process.processId()), SIGTERM);
    EXPECT_TRUE(socket.WaitFor([&] { return socket.Count("STOPPING=1") == 1; }, 10000));
    ASSERT_TRUE(server.WaitForExit(10000));
    EXPECT_EQ(server.process.exitCode(), 0);
    EXPECT_EQ(socket.Count("READY=1"), 1);
}

INSTANTIATE_TEST_SUITE_P(PathOrAbstract, NotifyAddress,
                         ::testing::Values("", "@kestrins-notify-test-"));

TEST_F(SystemdTest, TheWatchdogIsNotPingedWhileAModemWaitOutlastsItsTimeOut) {
    NotifySocket socket(home.File(QStringLiteral("notify")));
    ASSERT_TRUE(socket.Bound());
    ASSERT_TRUE(setup.StartModem(modem));
    StartServer({QStringLiteral("NOTIFY_SOCKET=") + socket.Name(),
                 QStringLiteral("WATCHDOG_USEC=1000000")});
    ASSERT_TRUE(socket.WaitFor([&] { return socket.Count("READY=1") == 1; }, 30000));
    ASSERT_TRUE(LoggedStarting(QStringLiteral("Modem ready"), 30000));
    socket.messages.clear();

    // The modem stops answering: the next probe waits its two seconds for nothing, longer
    // than the one-second watchdog, and a real service manager would restart the service.
    modem.Send("silent on");
    ASSERT_TRUE(socket.WaitFor(
        [&] {
            const auto gaps = socket.PingGaps();
            return std::any_of(gaps.begin(), gaps.end(), [](qint64 g) { return g >= 1400; });
        },
        20000));
    // Once the wait is over the pings come again.
    const size_t before = socket.messages.size();
    EXPECT_TRUE(socket.WaitFor([&] { return socket.messages.size() >= before + 2; }, 10000));
}

TEST_F(SystemdTest, NothingIsSentForAnotherProcessesWatchdogOrWithoutASocket) {
    NotifySocket socket(home.File(QStringLiteral("notify")));
    ASSERT_TRUE(socket.Bound());
    ASSERT_TRUE(setup.StartModem(modem));
    // WATCHDOG_PID names a process other than the server: the watchdog is not its own.
    StartServer({QStringLiteral("NOTIFY_SOCKET=") + socket.Name(),
                 QStringLiteral("WATCHDOG_USEC=400000"), QStringLiteral("WATCHDOG_PID=1")});
    ASSERT_TRUE(socket.WaitFor([&] { return socket.Count("READY=1") == 1; }, 30000));
    socket.WaitFor([] { return false; }, 1500);
    EXPECT_EQ(socket.Count("WATCHDOG=1"), 0);
}

// logrotate renames a journal and sends SIGHUP: the server carries on, says so, and its
// next line starts a new file.
TEST_F(SystemdTest, SighupAfterARenameLeavesTheServerRunningAndTheNextLineInANewJournal) {
    ASSERT_TRUE(setup.AddGroup({QStringLiteral("+447700900123")}));
    ASSERT_TRUE(setup.StartModem(modem));
    StartServer({});
    ASSERT_TRUE(LoggedStarting(QStringLiteral("Modem ready"), 30000));
    ASSERT_TRUE(Alert(QStringLiteral("Pump 4 failed")).contains(QLatin1String("<Code>0</Code>")));
    ASSERT_TRUE(Sent(QStringLiteral("Pump 4 failed"), 20000));
    const QString journal = home.File(QStringLiteral("sms-out.txt"));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(journal); }, 10000));
    ASSERT_TRUE(QFile::rename(journal, journal + QStringLiteral(".1")));

    ::kill(pid_t(server.process.processId()), SIGHUP);
    ASSERT_TRUE(Logged(QStringLiteral("SIGHUP: reopening journals"), 10000));
    EXPECT_EQ(server.process.state(), QProcess::Running);

    ASSERT_TRUE(Alert(QStringLiteral("Boiler 2 low")).contains(QLatin1String("<Code>0</Code>")));
    ASSERT_TRUE(Sent(QStringLiteral("Boiler 2 low"), 20000));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(journal); }, 10000));
    const QString fresh = QString::fromLatin1(home.ReadFile(QStringLiteral("sms-out.txt")));
    const QString rotated = QString::fromLatin1(home.ReadFile(QStringLiteral("sms-out.txt.1")));
    EXPECT_TRUE(fresh.contains(QStringLiteral("Boiler 2 low"))) << fresh.toStdString();
    EXPECT_FALSE(fresh.contains(QStringLiteral("Pump 4 failed")));
    EXPECT_TRUE(rotated.contains(QStringLiteral("Pump 4 failed")));
    EXPECT_FALSE(rotated.contains(QStringLiteral("Boiler 2 low")));
    // A new journal is as private as the first.
    EXPECT_EQ(QFile::permissions(journal) & (QFile::ReadGroup | QFile::ReadOther), 0);
}

// -c FILE: the settings come from FILE, the database and the journals stay in the home.
TEST_F(SystemdTest, TheConfigurationFileNamedWithDashCIsReadAndTheDataStayInTheHome) {
    ASSERT_TRUE(setup.AddGroup({QStringLiteral("+447700900123")}));
    ASSERT_TRUE(setup.StartModem(modem));
    QTemporaryDir etc;
    const QString ini = etc.filePath(QStringLiteral("kestrins.ini"));
    // The home's own kestrins.ini moves away: a server that read it anyway would not start.
    ASSERT_TRUE(QFile::rename(home.File(QStringLiteral("kestrins.ini")), ini));

    const ProgramRun check = RunProgram(QStringLiteral(KESTRINS_NT_BIN),
                                        {QStringLiteral("-c"), ini, QStringLiteral("-checkconfig")},
                                        HomeEnvironment(home.Path()));
    EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
    EXPECT_TRUE(check.out.contains(QStringLiteral("configuration file: ") + ini + '\n'));
    EXPECT_TRUE(check.out.contains(QStringLiteral("database: ") + home.DbPath()));

    StartServer({}, {QStringLiteral("-c"), ini});
    ASSERT_TRUE(LoggedStarting(
        QStringLiteral("Start-up complete: listening on port %1, database ").arg(setup.Port()) +
            home.DbPath(),
        30000));
    ASSERT_TRUE(LoggedStarting(QStringLiteral("Modem ready"), 30000));
    ASSERT_TRUE(Alert(QStringLiteral("Pump 4 failed")).contains(QLatin1String("<Code>0</Code>")));
    ASSERT_TRUE(Sent(QStringLiteral("Pump 4 failed"), 20000));
    EXPECT_TRUE(
        WaitUntil([&] { return QFile::exists(home.File(QStringLiteral("sms-out.txt"))); }, 10000));
    EXPECT_EQ(QDir(etc.path()).entryList(QDir::Files), QStringList{QStringLiteral("kestrins.ini")});
}

TEST(DashC, AMissingOrUnnamedFileIsRefusedByBothPrograms) {
    TempHome home;
    const QString missing = home.File(QStringLiteral("etc/kestrins.ini"));
    const QProcessEnvironment env = HomeEnvironment(home.Path());
    const ProgramRun server =
        RunProgram(QStringLiteral(KESTRINS_NT_BIN),
                   {QStringLiteral("-c"), missing, QStringLiteral("-debug")}, env);
    EXPECT_NE(server.exitCode, 0);
    EXPECT_TRUE(server.err.contains(QStringLiteral("File not found: ") + missing))
        << server.err.toStdString();
    for (const char* program : {KESTRINS_NT_BIN, KESTRINS_SETTING_BIN}) {
        const ProgramRun run =
            RunProgram(QString::fromLatin1(program), {QStringLiteral("-c")}, env);
        EXPECT_EQ(run.exitCode, 2) << program;
        EXPECT_TRUE(run.err.contains(QStringLiteral("-c needs the name of the configuration file")))
            << program << ": " << run.err.toStdString();
    }
}

// The sample the package installs as /etc/kestrins/kestrins.ini names every key with its
// default, commented out, so that it changes nothing until the operator sets a value.
TEST(SampleConfiguration, EveryKeyIsThereCommentedWithItsDefault) {
    QFile sample(QStringLiteral(KESTRINS_SAMPLE_INI));
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(sample.readAll());
    for (const IniKey& key : KestrinsIniKeys()) {
        const QRegularExpression line(
            QStringLiteral("^#\\s*%1=%2$")
                .arg(QLatin1String(key.name),
                     QRegularExpression::escape(QLatin1String(key.defaultValue))),
            QRegularExpression::MultilineOption);
        EXPECT_TRUE(line.match(text).hasMatch()) << key.name;
    }
    const KestrinsIni parsed(sample.fileName(), text.toUtf8());
    EXPECT_EQ(parsed.Warnings(), QStringList());
    for (const IniKey& key : KestrinsIniKeys())
        EXPECT_FALSE(parsed.IsSet(QLatin1String(key.name))) << key.name;
}

TEST(ServiceUnit, InstallFillsInTheOneTemplate) {
    const QString unit = ServiceUnitText(QStringLiteral("/opt/kestrins/kestrins-nt"),
                                         QStringLiteral("/etc/kestrins/site.ini"),
                                         QStringLiteral("/srv/kestrins"), QStringLiteral("alerts"));
    for (const char* line :
         {"ExecStart=/opt/kestrins/kestrins-nt -c /etc/kestrins/site.ini", "User=alerts",
          "Environment=KESTRINS_HOME=/srv/kestrins", "WorkingDirectory=/srv/kestrins",
          "ReadWritePaths=/srv/kestrins", "Type=notify", "WatchdogSec=120",
          "SyslogIdentifier=KestrinServer", "SupplementaryGroups=dialout", "DevicePolicy=closed",
          "MemoryMax=512M", "DeviceAllow=char-ttyUSB rw"})
        EXPECT_TRUE(unit.contains(QLatin1Char('\n') + QLatin1String(line) + QLatin1Char('\n')))
            << line;
    EXPECT_FALSE(unit.contains(QStringLiteral("@KESTRINS_")));
    EXPECT_TRUE(ServiceUnitText(QStringLiteral("/opt/k/kestrins-nt"), {}, QStringLiteral("/srv/k"),
                                QStringLiteral("root"))
                    .contains(QStringLiteral("\nExecStart=/opt/k/kestrins-nt\n")));
}

TEST(ServiceUnit, PlacesTheHardenedServiceCannotSeeAreNamed) {
    struct Case {
        const char* path;
        bool reachable;
    };
    for (const Case& c : {Case{"/var/lib/kestrins", true}, Case{"/opt/kestrins/kestrins-nt", true},
                          Case{"/homestead/k", true}, Case{"/home/ops/kestrins", false},
                          Case{"/root/kestrins", false}, Case{"/tmp/k", false},
                          Case{"/var/tmp", false}, Case{"/srv/my alerts", false}}) {
        const auto why = UnreachableByService(QString::fromLatin1(c.path));
        EXPECT_EQ(!why, c.reachable) << c.path << ": " << why.value_or(QString()).toStdString();
    }
}

}  // namespace
}  // namespace kestrins::test
