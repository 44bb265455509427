#pragma once
// The system event log of the server: syslog, ident "KestrinServer", facility daemon. Each
// entry has a priority: errors (the default of LogServiceEvent) and worse say something
// failed; warnings say something was refused or given up; notices and info lines tell the
// story of the service, its modem and its alerts. In debug mode every entry is also written
// to stderr. Each entry is one line: its control and bidi characters are escaped
// (EscapeControls), in syslog, on stderr and in the captured entries alike.

#include <QString>
#include <QStringList>

namespace kestrins {

enum class LogLevel { Debug, Info, Notice, Warning, Error, Critical };

void LogEvent(LogLevel level, const QString& text);
// An error entry.
void LogServiceEvent(const QString& text);
void SetEventLogEcho(bool toStderr);

// Records the entries in memory as well (tests read them back).
void SetEventLogCapture(bool on);
// The entries recorded at `minimum` or worse, oldest first.
QStringList CapturedEvents(LogLevel minimum = LogLevel::Error);

}  // namespace kestrins
