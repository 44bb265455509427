#include "request_protocol.h"

#include <algorithm>
#include <cctype>

#include <QStringDecoder>
#include <QXmlStreamReader>

#include "textutil.h"

namespace kestrins {

namespace {

bool IsValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

// Walks the document: the root must be Request; the first Command, Group and Message among
// its direct children are kept. Anything malformed anywhere makes the whole request invalid,
// as a document that fails to load would.
bool ReadDocument(QXmlStreamReader& xml, AlertRequest& request, bool& hasCommand, bool& hasGroup,
                  bool& hasMessage, bool& hasKey, bool& hasToken, bool& hasSeverity) {
    bool seenRoot = false;
    int depth = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        switch (token) {
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::EntityReference:
                return false;
            case QXmlStreamReader::StartElement: {
                if (depth == 0) {
                    if (seenRoot || xml.name() != QLatin1String("Request")) return false;
                    seenRoot = true;
                    depth = 1;
                    break;
                }
                if (depth == 1) {
                    const QString name = xml.name().toString();
                    QString* target = nullptr;
                    bool* seen = nullptr;
                    if (name == QLatin1String("Command")) {
                        target = &request.command;
                        seen = &hasCommand;
                    } else if (name == QLatin1String("Group")) {
                        target = &request.group;
                        seen = &hasGroup;
                    } else if (name == QLatin1String("Message")) {
                        target = &request.message;
                        seen = &hasMessage;
                    } else if (name == QLatin1String("Key")) {
                        target = &request.key;
                        seen = &hasKey;
                    } else if (name == QLatin1String("Token")) {
                        target = &request.token;
                        seen = &hasToken;
                    } else if (name == QLatin1String("Severity")) {
                        target = &request.severity;
                        seen = &hasSeverity;
                    }
                    if (target) {
                        const QString text =
                            xml.readElementText(QXmlStreamReader::IncludeChildElements);
                        if (xml.hasError()) return false;
                        if (!*seen) {
                            *target = text.trimmed();
                            *seen = true;
                        }
                        break;  // readElementText stopped on the end of this element
                    }
                }
                ++depth;
                break;
            }
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            default:
                break;
        }
    }
    return seenRoot && !xml.hasError();
}

}  // namespace

AlertRequest ParseAlertRequest(const QByteArray& bytes) {
    AlertRequest request;
    if (bytes.size() > kMaxRequestBytes) return request;

    request.singleByte = !IsValidUtf8(bytes);
    QXmlStreamReader xml;
    // Entities are never resolved; a DTD is refused in ReadDocument before it could matter.
    xml.setNamespaceProcessing(false);
    if (request.singleByte)
        xml.addData(QString::fromLatin1(bytes));
    else
        xml.addData(bytes);

    bool hasCommand = false, hasGroup = false, hasMessage = false, hasKey = false, hasToken = false,
         hasSeverity = false;
    AlertRequest read = request;
    if (!ReadDocument(xml, read, hasCommand, hasGroup, hasMessage, hasKey, hasToken, hasSeverity) ||
        !hasCommand)
        return request;

    request = read;
    if (request.command == QLatin1String("Alert")) {
        request.kind =
            (hasGroup && hasMessage) ? AlertRequest::Kind::Alert : AlertRequest::Kind::Invalid;
    } else if (request.command == QLatin1String("Status")) {
        request.kind = AlertRequest::Kind::Status;
    } else if (request.command == QLatin1String("Resolve")) {
        request.kind = (hasGroup && !request.key.isEmpty()) ? AlertRequest::Kind::Resolve
                                                            : AlertRequest::Kind::Invalid;
    } else if (request.command == QLatin1String("Acknowledge")) {
        request.kind = (hasGroup && !request.key.isEmpty()) ? AlertRequest::Kind::Acknowledge
                                                            : AlertRequest::Kind::Invalid;
    } else {
        request.kind = AlertRequest::Kind::Unknown;
    }
    return request;
}

std::optional<int> SeverityPriority(const QString& severity) {
    if (severity.isEmpty()) return kDefaultPriority;
    static const std::pair<const char*, int> kPriorities[] = {
        {"critical", 1}, {"error", 3}, {"warning", kDefaultPriority}, {"info", 7}};
    for (const auto& [name, priority] : kPriorities)
        if (severity.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return priority;
    return std::nullopt;
}

qsizetype RequestEnd(const QByteArray& buffer) {
    static const QByteArray endTag = QByteArrayLiteral("</Request");
    for (qsizetype at = buffer.indexOf(endTag); at >= 0; at = buffer.indexOf(endTag, at + 1)) {
        qsizetype i = at + endTag.size();
        while (i < buffer.size() && std::isspace(static_cast<unsigned char>(buffer[i]))) ++i;
        if (i == buffer.size()) return -1;  // the rest of the tag is still on its way
        if (buffer[i] == '>') return i + 1;
        // "</RequestX": another name; the end may come later.
    }
    return -1;
}

bool IsBlank(const QByteArray& bytes) {
    return std::all_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

QString EscapeXmlText(const QString& text, bool lineBreaksAsReferences) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else if (lineBreaksAsReferences && c == QLatin1Char('\r'))
            out += QLatin1String("&#13;");
        else if (lineBreaksAsReferences && c == QLatin1Char('\n'))
            out += QLatin1String("&#10;");
        else
            out += c;
    }
    return out;
}

namespace {

QString Envelope(const char* code, const QString& description,
                 bool lineBreaksAsReferences = false) {
    return QLatin1String("<Response>") + QLatin1String("  <Code>") + QLatin1String(code) +
           QLatin1String("</Code>") + QLatin1String("  <Description>") +
           EscapeXmlText(description, lineBreaksAsReferences) + QLatin1String("</Description>") +
           QLatin1String("</Response>");
}

}  // namespace

QString SuccessResponse() {
    return Envelope("0", QStringLiteral("OK"));
}

QString StatusResponse(const QString& statusText) {
    return Envelope("0", statusText);
}

QString ErrorResponse(const QString& errorText) {
    return Envelope("-1", errorText, true);
}

QString StatusText(int modemState) {
    if (modemState == 2) return QStringLiteral("Initializing Modem...");
    if (modemState == 4) return QStringLiteral("Waiting For Alert...");
    return {};
}

QString ApplyPlaceholders(const QString& message, const QDateTime& now) {
    QString text = ReplaceText(message, QStringLiteral("%d"),
                               now.toString(QStringLiteral("dd/MM/yyyy")), 1, -1, 0);
    return ReplaceText(text, QStringLiteral("%t"), now.toString(QStringLiteral("HH:mm:ss")), 1, -1,
                       0);
}

QString LevelMessageText(qint64 responseCode, const QString& alertText) {
    return QStringLiteral("Code:") + QString::number(responseCode) + QStringLiteral("..") +
           alertText;
}

QByteArray EncodeResponse(const QString& response, bool singleByte) {
    return singleByte ? response.toLatin1() : response.toUtf8();
}

}  // namespace kestrins

namespace kestrins {

std::optional<qint64> ResponseCodeOfLevelText(const QString& text) {
    if (!text.startsWith(QLatin1String("Code:"))) return std::nullopt;
    const qsizetype end = text.indexOf(QLatin1String(".."), 5);
    if (end < 0) return std::nullopt;
    bool ok = false;
    const qint64 code = text.mid(5, end - 5).toLongLong(&ok);
    return ok ? std::optional<qint64>(code) : std::nullopt;
}

}  // namespace kestrins
