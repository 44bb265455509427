#pragma once
// The message journals (sms-out.txt, sms-in.txt): one time-stamped line per call.

#include <QDateTime>
#include <QFile>
#include <QString>

namespace kestrins {

// Appends "<now> - <body>" and CR LF to the file `fileName` of the home directory
// (created when missing, readable and writable by its owner only: the journals hold phone
// numbers and alert texts). The name is trimmed; an empty name writes nothing. The body's
// control and bidi characters are escaped (EscapeControls), so that each call stays one line
// and shows as it is. Every failure is
// swallowed: the line is lost and the caller goes on.
void WriteLog(QString fileName, const QString& body);

// The stamp that starts a journal line: date and time, only the date at exactly midnight.
QString JournalStamp(const QDateTime& when);

// Opens `file` for appending. A file that this creates is readable and writable by its
// owner only; an existing file keeps its mode. For files that hold phone numbers or alert
// texts.
bool OpenOwnerOnlyForAppend(QFile& file);

}  // namespace kestrins
