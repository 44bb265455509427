#include "eventlog.h"

#include <syslog.h>

#include <QStringList>
#include <cstdio>

namespace kestrins {

namespace {
bool g_echo = false;
bool g_capture = false;
QStringList& Captured() {
    static QStringList list;
    return list;
}
}  // namespace

void SetEventLogEcho(bool toStderr) {
    g_echo = toStderr;
}

void SetEventLogCapture(bool on) {
    g_capture = on;
    Captured().clear();
}

QStringList CapturedEvents() {
    return Captured();
}

void LogServiceEvent(const QString& text) {
    static bool opened = false;
    if (!opened) {
        openlog("KestrinServer", LOG_PID, LOG_DAEMON);
        opened = true;
    }
    const QByteArray bytes = text.toUtf8();
    syslog(LOG_ERR, "%s", bytes.constData());
    if (g_echo) {
        std::fprintf(stderr, "KestrinServer: %s\n", bytes.constData());
        std::fflush(stderr);
    }
    if (g_capture && Captured().size() < 10000) Captured().append(text);
}

}  // namespace kestrins
