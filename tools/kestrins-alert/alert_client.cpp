#include "alert_client.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace kestrins::client {

namespace {

struct Element {
    QString name;
    QString text;
};

QByteArray Request(const QString& command, std::initializer_list<Element> elements = {}) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(QStringLiteral("Request"));
    writer.writeTextElement(QStringLiteral("Command"), command);
    for (const Element& element : elements) writer.writeTextElement(element.name, element.text);
    writer.writeEndElement();
    return xml;
}

}  // namespace

QByteArray AlertRequestXml(const QString& group, const QString& message, const QString& key) {
    if (key.isEmpty())
        return Request(QStringLiteral("Alert"),
                       {{QStringLiteral("Group"), group}, {QStringLiteral("Message"), message}});
    return Request(QStringLiteral("Alert"), {{QStringLiteral("Group"), group},
                                             {QStringLiteral("Message"), message},
                                             {QStringLiteral("Key"), key}});
}

QByteArray ResolveRequestXml(const QString& group, const QString& key) {
    return Request(QStringLiteral("Resolve"),
                   {{QStringLiteral("Group"), group}, {QStringLiteral("Key"), key}});
}

QByteArray StatusRequestXml() {
    return Request(QStringLiteral("Status"));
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
