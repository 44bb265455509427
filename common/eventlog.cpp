#include "eventlog.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "textutil.h"

namespace kestrins {

namespace {
bool g_echo = false;
bool g_capture = false;
// Every modem's thread logs: one entry at a time.
std::mutex& LogMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::pair<LogLevel, QString>>& Captured() {
    static std::vector<std::pair<LogLevel, QString>> list;
    return list;
}

int SyslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return LOG_DEBUG;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Notice:
            return LOG_NOTICE;
        case LogLevel::Warning:
            return LOG_WARNING;
        case LogLevel::Error:
            return LOG_ERR;
        case LogLevel::Critical:
            return LOG_CRIT;
    }
    return LOG_ERR;
}
}  // namespace

void SetEventLogEcho(bool toStderr) {
    g_echo = toStderr;
}

void SetEventLogCapture(bool on) {
    const std::lock_guard lock(LogMutex());
    g_capture = on;
    Captured().clear();
}

QStringList CapturedEvents(LogLevel minimum) {
    const std::lock_guard lock(LogMutex());
    QStringList entries;
    for (const auto& [level, text] : Captured())
        if (level >= minimum) entries << text;
    return entries;
}

void LogEvent(LogLevel level, const QString& text) {
    const std::lock_guard lock(LogMutex());
    static bool opened = false;
    if (!opened) {
        openlog("KestrinServer", LOG_PID, LOG_DAEMON);
        opened = true;
    }
    // One entry, one line, shown as it is: control and bidi characters that came with a
    // client's text, an SMS or an engine's message are escaped.
    const QString line = EscapeControls(text);
    const QByteArray bytes = line.toUtf8();
    syslog(SyslogPriority(level), "%s", bytes.constData());
    if (g_echo) {
        std::fprintf(stderr, "KestrinServer: %s\n", bytes.constData());
        std::fflush(stderr);
    }
    if (g_capture && Captured().size() < 10000) Captured().emplace_back(level, line);
}

void LogServiceEvent(const QString& text) {
    LogEvent(LogLevel::Error, text);
}

}  // namespace kestrins
