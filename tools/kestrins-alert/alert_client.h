#pragma once
// The client side of the alert request protocol: one request, one response.

#include <QByteArray>
#include <QString>
#include <optional>

#include "fitted_text.h"

namespace kestrins::client {

using kestrins::kMaxKeyLength;

// The request documents, with every text escaped. An alert with a `key` names the problem, so
// that the server folds a repeat of the same group and key into the alert still waiting; an
// empty key sends none.
// `token`: the client entry's token, for a client whose entry has one (none: empty).
// `severity`: critical, error, warning or info (how soon its pages go out); empty for none.
QByteArray AlertRequestXml(const QString& group, const QString& message, const QString& key = {},
                           const QString& token = {}, const QString& severity = {});
QByteArray ResolveRequestXml(const QString& group, const QString& key, const QString& token = {});
QByteArray AcknowledgeRequestXml(const QString& group, const QString& key,
                                 const QString& token = {});
QByteArray StatusRequestXml(const QString& token = {});

// Why the server could not take `key`, for the command line; nullopt when it can. The server
// drops the blanks around a key, so a key of only blanks is as empty as none.
std::optional<QString> KeyProblem(const QString& key);

struct Response {
    int code = 0;
    QString description;
};

// The code and description of a complete response; nullopt while the text is not yet a whole
// <Response> element or is not one at all.
std::optional<Response> ParseResponse(const QByteArray& bytes);

}  // namespace kestrins::client
