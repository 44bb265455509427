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
HttpAnswer HttpGet(const QUrl& url, int timeoutMs);

}  // namespace kestrins::client
