#include "journal.h"

#include <mutex>

#include "clock.h"
#include "home.h"
#include "textutil.h"

namespace kestrins {

QString JournalStamp(const QDateTime& when) {
    if (when.time() == QTime(0, 0)) return when.toString(QStringLiteral("yyyy-MM-dd"));
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool OpenOwnerOnlyForAppend(QFile& file) {
    return file.open(QIODevice::WriteOnly | QIODevice::Append,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void WriteLog(QString fileName, const QString& body) {
    fileName = fileName.trimmed();
    if (fileName.isEmpty()) return;
    // Every modem's thread journals its sends; one line at a time.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    QFile file(HomePath(fileName));
    if (!OpenOwnerOnlyForAppend(file)) return;
    // A message may hold line breaks (the SMS keeps them) and whatever bytes a stranger's
    // phone or a client sent; the journal keeps one line per entry, and a terminal or editor
    // that shows it is never driven by it, so control and bidi characters are escaped.
    const QString line = JournalStamp(Clock::Now()) + QStringLiteral(" - ") + EscapeControls(body);
    // The journals are plain 8-bit text; characters outside Latin-1 are written as UTF-8
    // so that nothing a phone sent is lost.
    bool latin = true;
    for (QChar c : line) {
        if (c.unicode() > 0xFF) {
            latin = false;
            break;
        }
    }
    file.write((latin ? line.toLatin1() : line.toUtf8()) + "\r\n");
    file.close();
}

}  // namespace kestrins
