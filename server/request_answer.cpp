#include "request_answer.h"

#include "request_protocol.h"

namespace kestrins {

namespace {

// Creates the alert; empty on success, otherwise the error text for the client.
QString CreateAlert(const QString& group, const QString& rawMessage, const QDateTime& now,
                    AlertIntakeStore& store) {
    const QString message = ApplyPlaceholders(rawMessage, now);
    const std::optional<QString> member = store.LookupGroupMember(group, 1);
    if (!member) return QStringLiteral("Unable to read group members from database");
    if (member->isEmpty())
        return QStringLiteral("Unable to locate Group Member for '") + group + QStringLiteral("'");
    const AlertIntakeStore::Created created = store.CreateAlert(group, message, *member);
    if (created.ok) return {};
    QString error = QStringLiteral("Unable add alert event to database");
    if (!created.engineError.isEmpty()) error += QStringLiteral(".\r\n") + created.engineError;
    return error;
}

}  // namespace

RequestAnswer AnswerRequest(const QByteArray& bytes, int modemState, const QDateTime& now,
                            AlertIntakeStore& store) {
    const AlertRequest request = ParseAlertRequest(bytes);
    RequestAnswer answer;
    QString response;
    switch (request.kind) {
        case AlertRequest::Kind::Invalid:
            answer.error = QLatin1String(kInvalidRequestFormat);
            break;
        case AlertRequest::Kind::Status:
            response = StatusResponse(StatusText(modemState));
            break;
        case AlertRequest::Kind::Unknown:
            answer.error =
                QStringLiteral("Unknown Command '") + request.command + QStringLiteral("'");
            break;
        case AlertRequest::Kind::Alert:
            answer.error = CreateAlert(request.group, request.message, now, store);
            answer.alertCreated = answer.error.isEmpty();
            if (answer.alertCreated) response = SuccessResponse();
            break;
    }
    if (!answer.error.isEmpty()) response = ErrorResponse(answer.error);
    answer.wire = EncodeResponse(response, request.singleByte);
    return answer;
}

}  // namespace kestrins
