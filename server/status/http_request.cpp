#include "http_request.h"

#include <algorithm>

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

HeadReading ReadRequestHead(const QByteArray& received, qsizetype maxHeadBytes) {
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
            return Refuse(413, "Content Too Large");
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            if (!Digits(value) || (length && *length != value)) return Refuse(400, "Bad Request");
            length = value;
        }
    }
    // Any digit but 0 announces a body, however large the number.
    if (length && std::any_of(length->begin(), length->end(), [](char c) { return c != '0'; }))
        return Refuse(413, "Content Too Large");
    if (hosts > 1 || (hosts == 0 && head.version != "HTTP/1.0")) return Refuse(400, "Bad Request");
    return reading;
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
