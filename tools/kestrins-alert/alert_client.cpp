#include "alert_client.h"

#include <QCryptographicHash>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>


namespace kestrins::client {

namespace {

struct Element {
    QString name;
    QString text;
};

QByteArray Request(const QString& command, const QString& token,
                   std::initializer_list<Element> elements = {}) {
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
                           const QString& token) {
    if (key.isEmpty())
        return Request(QStringLiteral("Alert"), token,
                       {{QStringLiteral("Group"), group}, {QStringLiteral("Message"), message}});
    return Request(QStringLiteral("Alert"), token,
                   {{QStringLiteral("Group"), group},
                    {QStringLiteral("Message"), message},
                    {QStringLiteral("Key"), key}});
}

QByteArray ResolveRequestXml(const QString& group, const QString& key, const QString& token) {
    return Request(QStringLiteral("Resolve"), token,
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

QString FittedKey(const QString& key) {
    if (key.trimmed().size() <= kMaxKeyLength) return key;
    const QString trimmed = key.trimmed();
    qsizetype head = kFittedKeyHead;
    if (trimmed.at(head - 1).isHighSurrogate()) --head;  // never half a character
    const QByteArray hash =
        QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
    return trimmed.left(head) + QLatin1Char('-') + QString::fromLatin1(hash);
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
