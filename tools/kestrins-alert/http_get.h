#pragma once
// One HTTP GET with an overall time limit, for the server's status endpoint.

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kestrins::client {

struct HttpAnswer {
    int status = 0;   // the HTTP status code; 0 when no answer came
    QByteArray body;  // as received
    QString error;    // why no answer came (refused, time-out, ...)
};

// Fetches `url` directly (never through a proxy, never following a redirect), giving up after
// `timeoutMs` for the whole exchange. Waits on its own connection in the calling thread.
// A `bearerToken` is sent as Authorization: Bearer.
HttpAnswer HttpGet(const QUrl& url, int timeoutMs, const QByteArray& bearerToken = {});

}  // namespace kestrins::client
