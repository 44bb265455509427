#include "alert_client.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace kestrins::client {

namespace {

QByteArray Request(const QString& command, const QString* group, const QString* message) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(QStringLiteral("Request"));
    writer.writeTextElement(QStringLiteral("Command"), command);
    if (group) writer.writeTextElement(QStringLiteral("Group"), *group);
    if (message) writer.writeTextElement(QStringLiteral("Message"), *message);
    writer.writeEndElement();
    return xml;
}

}  // namespace

QByteArray AlertRequestXml(const QString& group, const QString& message) {
    return Request(QStringLiteral("Alert"), &group, &message);
}

QByteArray StatusRequestXml() {
    return Request(QStringLiteral("Status"), nullptr, nullptr);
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
