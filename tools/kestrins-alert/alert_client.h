#pragma once
// The client side of the alert request protocol: one request, one response.

#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrins::client {

// The request documents, with every text escaped.
QByteArray AlertRequestXml(const QString& group, const QString& message);
QByteArray StatusRequestXml();

struct Response {
    int code = 0;
    QString description;
};

// The code and description of a complete response; nullopt while the text is not yet a whole
// <Response> element or is not one at all.
std::optional<Response> ParseResponse(const QByteArray& bytes);

}  // namespace kestrins::client
