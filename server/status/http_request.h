#pragma once
// The head of an HTTP request to the status endpoint, read from the bytes that arrived, and
// the checks made on it before any answer is built: the size of the head, a body (which the
// endpoint never takes), and the Host the client meant. Pure: data in, data out.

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
    int status = 0;  // for Refused: 400, 413, 431, 505
    QByteArray reason;
};

// Reads the head at the start of `received`. A head longer than `maxHeadBytes` (its end
// included) is refused with 431, a request that announces a body (Content-Length above 0, or
// any Transfer-Encoding) with 413, and one that is not HTTP/1.x, or HTTP/1.1 without exactly
// one Host, with 400 or 505. Lines may end in CR LF or LF alone.
HeadReading ReadRequestHead(const QByteArray& received, qsizetype maxHeadBytes);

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
