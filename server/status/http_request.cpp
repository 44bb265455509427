#include "http_request.h"

#include <algorithm>
#include <map>

namespace kestrins {

namespace {

HeadReading Refuse(int status, const char* reason) {
    HeadReading reading;
    reading.outcome = HeadReading::Outcome::Refused;
    reading.status = status;
    reading.reason = reason;
    return reading;
}

// A token character of RFC 9110 (header names, methods).
bool TokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && QByteArray("!#$%&'*+-.^_`|~").contains(c);
}

bool IsToken(const QByteArray& text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), TokenChar);
}

bool Digits(const QByteArray& text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The address in the Host header, IPv4-mapped IPv6 as IPv4; null when it is not an address.
QHostAddress LiteralAddress(const QByteArray& name) {
    QHostAddress address;
    if (!address.setAddress(QString::fromLatin1(name))) return {};
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

QHostAddress Plain(const QHostAddress& address) {
    return LiteralAddress(address.toString().toLatin1());
}

}  // namespace

std::optional<QByteArray> HttpRequestHead::Header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

HeadReading ReadRequestHead(const QByteArray& received, qsizetype maxHeadBytes,
                            qsizetype maxBodyBytes) {
    // The head ends at its first empty line.
    qsizetype end = -1;
    qsizetype bodyStart = -1;
    for (qsizetype at = received.indexOf('\n'); at >= 0; at = received.indexOf('\n', at + 1)) {
        if (at + 1 < received.size() && received[at + 1] == '\n') {
            end = at + 1;
            bodyStart = at + 2;
            break;
        }
        if (at + 2 < received.size() && received[at + 1] == '\r' && received[at + 2] == '\n') {
            end = at + 1;
            bodyStart = at + 3;
            break;
        }
    }
    if (end < 0 || bodyStart > maxHeadBytes) {
        if (received.size() > maxHeadBytes || bodyStart > maxHeadBytes)
            return Refuse(431, "Request Header Fields Too Large");
        HeadReading reading;
        return reading;
    }

    QList<QByteArray> lines = received.left(end).split('\n');
    lines.removeLast();  // after the last line end
    for (QByteArray& line : lines)
        if (line.endsWith('\r')) line.chop(1);

    HeadReading reading;
    reading.outcome = HeadReading::Outcome::Complete;
    HttpRequestHead& head = reading.head;
    const QList<QByteArray> words = lines.value(0).split(' ');
    if (words.size() != 3 || !IsToken(words[0]) || !words[1].startsWith('/'))
        return Refuse(400, "Bad Request");
    if (!words[2].startsWith("HTTP/1.")) {
        if (words[2].startsWith("HTTP/")) return Refuse(505, "HTTP Version Not Supported");
        return Refuse(400, "Bad Request");
    }
    head.method = words[0];
    head.version = words[2];
    const qsizetype question = words[1].indexOf('?');
    head.path = question < 0 ? words[1] : words[1].left(question);
    head.query = question < 0 ? QByteArray() : words[1].mid(question + 1);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A folded line (starting with a blank) and a blank before the colon are refused:
        // they are read differently by different readers.
        if (colon <= 0 || !IsToken(line.left(colon))) return Refuse(400, "Bad Request");
        head.headers.emplace_back(line.left(colon), line.mid(colon + 1).trimmed());
    }

    int hosts = 0;
    std::optional<QByteArray> length;
    for (const auto& [name, value] : head.headers) {
        if (name.compare("Host", Qt::CaseInsensitive) == 0) ++hosts;
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            return maxBodyBytes > 0 ? Refuse(411, "Length Required")
                                    : Refuse(413, "Content Too Large");
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            if (!Digits(value) || (length && *length != value)) return Refuse(400, "Bad Request");
            length = value;
        }
    }
    if (length) {
        // Leading zeros say nothing; more digits than any body taken here is refused unread,
        // however large the number.
        qsizetype first = 0;
        while (first < length->size() && length->at(first) == '0') ++first;
        const QByteArray digits = length->mid(first);
        const qsizetype bytes = digits.size() > 15 ? -1 : qsizetype(digits.toLongLong());
        if (bytes < 0 || bytes > maxBodyBytes) return Refuse(413, "Content Too Large");
        reading.bodyBytes = bytes;
    }
    if (hosts > 1 || (hosts == 0 && head.version != "HTTP/1.0")) return Refuse(400, "Bad Request");
    reading.headBytes = bodyStart;
    return reading;
}

bool KeepsConnection(const HttpRequestHead& head) {
    bool close = false;
    bool keepAlive = false;
    for (const auto& [name, value] : head.headers) {
        if (name.compare("Connection", Qt::CaseInsensitive) != 0) continue;
        for (const QByteArray& option : value.split(',')) {
            close = close || option.trimmed().compare("close", Qt::CaseInsensitive) == 0;
            keepAlive =
                keepAlive || option.trimmed().compare("keep-alive", Qt::CaseInsensitive) == 0;
        }
    }
    if (close) return false;
    return head.version == "HTTP/1.0" ? keepAlive : true;
}

QByteArray ReasonPhrase(int status) {
    static const std::map<int, const char*> kPhrases = {
        {100, "Continue"},
        {200, "OK"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    };
    const auto found = kPhrases.find(status);
    return found == kPhrases.end() ? QByteArray("Error") : QByteArray(found->second);
}

QByteArray HttpAnswerBytes(int status, const QByteArray& contentType, const QByteArray& body,
                           const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                           bool keepAlive, bool withBody) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) +
                     "\r\nContent-Type: " + contentType +
                     "\r\nContent-Length: " + QByteArray::number(body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                     "\r\nConnection: " +
                     (keepAlive ? "keep-alive" : "close") + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    if (withBody) out += body;
    return out;
}

bool HostNamesThisEndpoint(const QByteArray& host, const QHostAddress& local,
                           const QHostAddress& bound, const QStringList& names) {
    // An address listening everywhere names no host: "0.0.0.0" is nobody's Host.
    const bool boundToOne = !bound.isNull() && bound != QHostAddress(QHostAddress::AnyIPv4) &&
                            bound != QHostAddress(QHostAddress::AnyIPv6);
    const auto ours = [&](const QHostAddress& address) {
        return !address.isNull() &&
               (address == Plain(local) || (boundToOne && address == Plain(bound)));
    };
    const auto port = [](const QByteArray& rest) {
        return rest.isEmpty() || (rest.startsWith(':') && Digits(rest.mid(1)));
    };
    if (host.startsWith('[')) {
        // An IPv6 address; "[127.0.0.1]" is no form of one.
        const qsizetype close = host.indexOf(']');
        if (close < 0 || !port(host.mid(close + 1))) return false;
        const QByteArray inner = host.mid(1, close - 1);
        return inner.contains(':') && ours(LiteralAddress(inner));
    }
    QByteArray name = host;
    if (const qsizetype colon = name.indexOf(':'); colon >= 0) {
        if (!port(name.mid(colon))) return false;
        name.truncate(colon);
    }
    if (name.endsWith('.')) name.chop(1);
    if (name.isEmpty()) return false;
    if (const QHostAddress address = LiteralAddress(name); !address.isNull()) return ours(address);
    const QString text = QString::fromLatin1(name);
    if (text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    for (QString allowed : names) {
        if (allowed.endsWith(QLatin1Char('.'))) allowed.chop(1);
        if (!allowed.isEmpty() && text.compare(allowed, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QStringList StatusHostNameList(const QString& setting) {
    QStringList names;
    for (const QString& name : setting.split(QLatin1Char(',')))
        if (!name.trimmed().isEmpty()) names << name.trimmed();
    return names;
}

}  // namespace kestrins
