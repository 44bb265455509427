/*
 * Prints what the commands produce and turns failures into exit statuses. Results go to standard
 * output, while refusals and usage errors go to standard error. Report passes a refused outcome on
 * through Refused to Fail, so the number it returns can serve as the exit status.
 */
#include "admin_cli.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace kestrins::admin {

void Print(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
}

int Fail(int status, const QString& text) {
    std::fprintf(stderr, "kestrins-admin: %s\n", text.toLocal8Bit().constData());
    return status;
}

int Usage(const QString& text) {
    Fail(kUsage, text);
    std::fputs("Try 'kestrins-admin --help'.\n", stderr);
    return kUsage;
}

int Refused(const SaveOutcome& outcome) {
    return Fail(kDataError,
                QStringLiteral("%1 \"%2\": %3").arg(outcome.field, outcome.value, outcome.error));
}

int Report(const SaveOutcome& outcome, const QString& done) {
    if (!outcome.Ok()) return Refused(outcome);
    if (!done.isEmpty()) Print(done);
    return 0;
}

void PrintJson(const QJsonValue& value) {
    // QJsonDocument holds only an array or an object, so toObject turns a plain text or number
    // into an empty object.
    const QJsonDocument doc =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    std::fputs(doc.toJson(QJsonDocument::Indented).constData(), stdout);
}

QString Shown(const QString& text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}

SaveOutcome Invalid(const QString& field, const QString& value, const QString& why) {
    return SaveOutcome::Refused(SaveStatus::Invalid, field, value, why);
}

}  // namespace kestrins::admin
