// setting: the administration console of the alert server. It maintains the alert groups,
// their members, the client addresses allowed to send alerts and the response time, all in
// data.mdb of the home directory ($KESTRINS_HOME, else the directory of this program).
#include <QApplication>
#include <QLockFile>
#include <QMessageBox>
#include <cstdio>
#include <cstring>

#include "datastore.h"
#include "frmsetting.h"
#include "home.h"
#include "messages.h"

namespace {

void PrintHelp() {
    std::printf(
        "Usage: setting [-c FILE]\n"
        "The administration console: alert groups and their members, the client\n"
        "addresses allowed to send alerts, and the response time.\n"
        "It works on data.mdb in $KESTRINS_HOME, or else in the directory of the\n"
        "program, or on the database that DataStore in kestrins.ini names.\n"
        "  -c FILE   read the configuration from FILE instead of kestrins.ini in\n"
        "            that directory (the server's -c FILE)\n"
        "Only one console runs at a time; a second one closes at once.\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-help") || !std::strcmp(argv[i], "--help") ||
            !std::strcmp(argv[i], "-h")) {
            PrintHelp();
            return 0;
        }
        if (!std::strcmp(argv[i], "-c")) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fprintf(stderr, "setting: -c needs the name of the configuration file\n");
                return 2;
            }
            kestrins::SetConfigFilePath(QString::fromLocal8Bit(argv[++i]));
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kestrins::kProgramTitle));

    // One console at a time. The lock is never taken as stale while its holder runs, however
    // long that is; one left behind by a console that died is taken over.
    QLockFile lock(kestrins::HomePath(QStringLiteral("setting.lock")));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0) && lock.error() == QLockFile::LockFailedError) return 0;

    kestrins::frmSetting window;
    try {
        window.Load();
    } catch (const kestrins::DataError& error) {
        std::fprintf(stderr, "setting: %s\n", error.what());
        kestrins::ShowMessage(nullptr, QMessageBox::Critical,
                              QString::fromLatin1(kestrins::kProgramTitle),
                              QString::fromStdString(error.what()));
        return 1;
    }
    window.show();
    return app.exec();
}
