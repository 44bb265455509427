#include "inifile.h"

#include <QFile>

#include "home.h"
#include "textutil.h"

namespace kestrins {

QString ReadIniValueFrom(const QByteArray& content, const QString& key,
                         const QString& defaultValue) {
    const QString wanted = key.trimmed().toLower();
    // A line ends at CR or CR LF; a lone LF does not end a line.
    const QString text = QString::fromLatin1(content);
    qsizetype from = 0;
    while (from < text.size()) {
        qsizetype cr = text.indexOf(QLatin1Char('\r'), from);
        const qsizetype end = cr < 0 ? text.size() : cr;
        const QString line = text.mid(from, end - from);
        from = end + 1;
        if (cr >= 0 && from < text.size() && text.at(from) == QLatin1Char('\n')) ++from;
        if (line.isEmpty()) continue;
        const QString lineKey = SplitField(QStringLiteral("="), line, 0).toLower();
        if (lineKey != wanted) continue;
        return ReplaceText(SplitField(QStringLiteral("="), line, 1).trimmed(), QStringLiteral("&"),
                           QStringLiteral("&&"), 1, -1, 0);
    }
    return defaultValue;
}

std::optional<QString> ReadIniValue(const QString& fileName, const QString& key,
                                    const QString& defaultValue) {
    QFile file(HomePath(fileName.trimmed()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return ReadIniValueFrom(content, key, defaultValue);
}

std::optional<QString> ReadIniText(const QString& fileName, const QString& key,
                                   const QString& defaultValue) {
    QFile file(HomePath(fileName.trimmed()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    const QString wanted = key.trimmed().toLower();
    QByteArray normalised = content;
    normalised.replace("\r\n", "\n").replace('\r', '\n');
    for (const QByteArray& line : normalised.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) continue;
        if (QString::fromUtf8(line.left(eq)).trimmed().toLower() != wanted) continue;
        return QString::fromUtf8(line.mid(eq + 1)).trimmed();
    }
    return defaultValue;
}

}  // namespace kestrins
