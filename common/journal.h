#pragma once
// The message journals (sms-out.txt, sms-in.txt): one time-stamped line per call.

#include <QDateTime>
#include <QString>

namespace kestrins {

// Appends "<now> - <body>" and CR LF to the file `fileName` of the home directory
// (created when missing). The name is trimmed; an empty name writes nothing. Every
// failure is swallowed: the line is lost and the caller goes on.
void WriteLog(QString fileName, const QString& body);

// The stamp that starts a journal line: date and time, only the date at exactly midnight.
QString JournalStamp(const QDateTime& when);

}  // namespace kestrins
