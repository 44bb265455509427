#pragma once
// The client side of the alert request protocol: one request, one response.

#include <QByteArray>
#include <QString>
#include <optional>

#include "fitted_text.h"

namespace kestrins::client {

// The longest key the server takes, in characters (UTF-16 code units, as it counts them).
inline constexpr qsizetype kMaxKeyLength = 255;

// The request documents, with every text escaped. An alert with a `key` names the problem, so
// that the server folds a repeat of the same group and key into the alert still waiting; an
// empty key sends none.
// `token`: the client entry's token, for a client whose entry has one (none: empty).
QByteArray AlertRequestXml(const QString& group, const QString& message, const QString& key = {},
                           const QString& token = {});
QByteArray ResolveRequestXml(const QString& group, const QString& key, const QString& token = {});
QByteArray StatusRequestXml(const QString& token = {});

// Why the server could not take `key`, for the command line; nullopt when it can. The server
// drops the blanks around a key, so a key of only blanks is as empty as none.
std::optional<QString> KeyProblem(const QString& key);

// What --fit makes of a key the server would refuse for its length: the first
// kFittedKeyHead characters, "-" and the first 12 hex digits of the SHA-256 of the whole key
// (as UTF-8), 253 characters that still name one problem, the same at each call. A key that
// fits is given back as it is.
inline constexpr qsizetype kFittedKeyHead = 240;
QString FittedKey(const QString& key);

struct Response {
    int code = 0;
    QString description;
};

// The code and description of a complete response; nullopt while the text is not yet a whole
// <Response> element or is not one at all.
std::optional<Response> ParseResponse(const QByteArray& bytes);

}  // namespace kestrins::client
