#pragma once
// Reader for kestrins.ini: lines of key=value, keys compared without regard to case.

#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrins {

// The value of `key` in `content` (the bytes of the file), or `defaultValue` when no line
// holds the key. Pure: no I/O.
QString ReadIniValueFrom(const QByteArray& content, const QString& key,
                         const QString& defaultValue);

// The value of `key` in the file `fileName` of the home directory, or `defaultValue` when
// no line holds it. std::nullopt when the file is missing or cannot be read, which callers
// must tell apart from a value.
std::optional<QString> ReadIniValue(const QString& fileName, const QString& key,
                                    const QString& defaultValue);

// As ReadIniValue, but the value is the whole rest of the line after the first "=", trimmed
// and otherwise untouched, read as UTF-8: for addresses and passwords, which may hold "=" and
// "&". Lines end at CR, LF or CR LF.
std::optional<QString> ReadIniText(const QString& fileName, const QString& key,
                                   const QString& defaultValue);

}  // namespace kestrins
