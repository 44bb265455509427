#pragma once
// The system event log of the server: syslog, ident "KestrinServer", facility daemon,
// priority err. In debug mode every entry is also written to stderr.

#include <QString>

namespace kestrins {

void LogServiceEvent(const QString& text);
void SetEventLogEcho(bool toStderr);

// Records the entries in memory as well (tests read them back).
void SetEventLogCapture(bool on);
QStringList CapturedEvents();

}  // namespace kestrins
