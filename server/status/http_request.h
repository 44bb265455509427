#pragma once
// The head of an HTTP request, read from the bytes that arrived, and the checks made on it
// before any answer is built: the size of the head, the body it announces (which the status
// endpoint never takes and the events API takes up to a size), and the Host the client meant;
// and the bytes of an answer. Pure: data in, data out.

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace kestrins {

struct HttpRequestHead {
    QByteArray method;
    QByteArray path;                                         // the target up to '?', as sent
    QByteArray query;                                        // after '?', without it
    QByteArray version;                                      // "HTTP/1.1"
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // in order, names as sent

    // The value of the first header `name` (any case); nullopt when there is none.
    std::optional<QByteArray> Header(const QByteArray& name) const;
};

// What the bytes that arrived so far make of a request head.
struct HeadReading {
    enum class Outcome {
        Incomplete,  // the head has not ended yet
        Complete,    // `head` is the request
        Refused,     // answer `status` and close
    };
    Outcome outcome = Outcome::Incomplete;
    HttpRequestHead head;
    int status = 0;  // for Refused: 400, 411, 413, 431, 505
    QByteArray reason;
    // For Complete: the bytes of the head, its empty last line included, and the length of
    // the body that follows it (0: none).
    qsizetype headBytes = 0;
    qsizetype bodyBytes = 0;
};

// Reads the head at the start of `received`. A head longer than `maxHeadBytes` (its end
// included) is refused with 431, and one that is not HTTP/1.x, or HTTP/1.1 without exactly
// one Host, with 400 or 505. Lines may end in CR LF or LF alone.
// A body is taken only by its Content-Length, and only up to `maxBodyBytes`: a longer one is
// refused with 413. Any Transfer-Encoding (chunked) is refused: with 413 when no body is taken
// at all (`maxBodyBytes` 0), else with 411, since a Content-Length would do.
HeadReading ReadRequestHead(const QByteArray& received, qsizetype maxHeadBytes,
                            qsizetype maxBodyBytes = 0);

// Whether the connection stays open after the answer to `head`: HTTP/1.1 unless the client
// sent "Connection: close", HTTP/1.0 only when it sent "Connection: keep-alive".
bool KeepsConnection(const HttpRequestHead& head);

// The reason phrase of an HTTP status code ("Not Found"); "Error" for one not listed.
QByteArray ReasonPhrase(int status);

// The bytes of an answer: the status line, Content-Type, Content-Length, Cache-Control
// no-store, nosniff, Connection (keep-alive or close), `headers`, and the body unless
// `withBody` is false (the answer to HEAD, which is told the length all the same).
QByteArray HttpAnswerBytes(int status, const QByteArray& contentType, const QByteArray& body,
                           const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                           bool keepAlive, bool withBody = true);

// Whether the Host header `host` names this endpoint: "localhost", an address the connection
// arrived at (`local`, or `bound` when the endpoint listens on one address; IPv6 in brackets),
// or one of `names`; each with or without a port. Names compare in any case, and a last dot
// does not count. Anything else, a name that DNS rebinding may have pointed here included, is
// not this endpoint.
bool HostNamesThisEndpoint(const QByteArray& host, const QHostAddress& local,
                           const QHostAddress& bound, const QStringList& names);

// The names of the StatusHostNames setting: comma-separated, blanks around each ignored.
QStringList StatusHostNameList(const QString& setting);

}  // namespace kestrins
