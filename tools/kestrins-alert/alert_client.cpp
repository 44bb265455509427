#include "alert_client.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <vector>

namespace kestrins::client {

namespace {

struct Element {
    QString name;
    QString text;
};

QByteArray Request(const QString& command, const QString& token,
                   const std::vector<Element>& elements = {}) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(QStringLiteral("Request"));
    writer.writeTextElement(QStringLiteral("Command"), command);
    for (const Element& element : elements) writer.writeTextElement(element.name, element.text);
    if (!token.isEmpty()) writer.writeTextElement(QStringLiteral("Token"), token);
    writer.writeEndElement();
    return xml;
}

}  // namespace

QByteArray AlertRequestXml(const QString& group, const QString& message, const QString& key,
                           const QString& token, const QString& severity) {
    std::vector<Element> elements{{QStringLiteral("Group"), group},
                                  {QStringLiteral("Message"), message}};
    if (!key.isEmpty()) elements.push_back({QStringLiteral("Key"), key});
    if (!severity.isEmpty()) elements.push_back({QStringLiteral("Severity"), severity});
    return Request(QStringLiteral("Alert"), token, elements);
}

QByteArray ResolveRequestXml(const QString& group, const QString& key, const QString& token) {
    return Request(QStringLiteral("Resolve"), token,
                   {{QStringLiteral("Group"), group}, {QStringLiteral("Key"), key}});
}

QByteArray AcknowledgeRequestXml(const QString& group, const QString& key, const QString& token) {
    return Request(QStringLiteral("Acknowledge"), token,
                   {{QStringLiteral("Group"), group}, {QStringLiteral("Key"), key}});
}

QByteArray StatusRequestXml(const QString& token) {
    return Request(QStringLiteral("Status"), token);
}

std::optional<QString> KeyProblem(const QString& key) {
    const qsizetype length = key.trimmed().size();
    if (length == 0) return QStringLiteral("the key is empty");
    if (length > kMaxKeyLength)
        return QStringLiteral("the key is longer than %1 characters (%2)")
            .arg(kMaxKeyLength)
            .arg(length);
    return std::nullopt;
}

std::optional<Response> ParseResponse(const QByteArray& bytes) {
    if (!bytes.contains("</Response>")) return std::nullopt;
    QXmlStreamReader xml(bytes);
    Response response;
    bool haveCode = false;
    int depth = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD) return std::nullopt;
        if (token == QXmlStreamReader::StartElement) {
            if (depth == 0 && xml.name() != QLatin1String("Response")) return std::nullopt;
            if (depth == 1 && xml.name() == QLatin1String("Code")) {
                bool ok = false;
                response.code = xml.readElementText().trimmed().toInt(&ok);
                if (!ok) return std::nullopt;
                haveCode = true;
                continue;
            }
            if (depth == 1 && xml.name() == QLatin1String("Description")) {
                response.description = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                continue;
            }
            ++depth;
        } else if (token == QXmlStreamReader::EndElement) {
            if (--depth == 0) break;
        }
    }
    if (xml.hasError() || !haveCode) return std::nullopt;
    return response;
}

}  // namespace kestrins::client
