/*
 * Turns the bytes of one request into the bytes to send back. The request is parsed once, and its
 * kind decides between a response text and an error. An alert reaches the store's CreateAlert only
 * after its text and its group member have passed their checks. The branches only fill in the
 * result; one place after the switch builds the error response and encodes the answer. The
 * returned struct also tells the caller what to count and log.
 */
#include "request_answer.h"

#include "pdu.h"
#include "request_protocol.h"

namespace kestrins {

namespace {

// The largest response code: its digits are the most a level's text can carry in front.
constexpr qint64 kLargestResponseCode = 999999;

}  // namespace

// The real code is not known until the alert is created, so the longest one is assumed. With
// maxParts 10, a text of 10 parts passes and one of 11 does not.
bool FitsInParts(const QString& alertText, int maxParts) {
    return StoredTextPartCount(LevelMessageText(kLargestResponseCode, alertText)) <= maxParts;
}

RequestAnswer AnswerRequest(const QByteArray& bytes, const RequestContext& context,
                            AlertIntakeStore& store) {
    const AlertRequest request = ParseAlertRequest(bytes);
    RequestAnswer answer;
    QString response;
    bool echoesClientText = false;
    switch (request.kind) {
        case AlertRequest::Kind::Invalid:
            answer.error = QLatin1String(kInvalidRequestFormat);
            break;
        case AlertRequest::Kind::Status:
            response = StatusResponse(StatusText(context.modemState));
            break;
        case AlertRequest::Kind::Unknown:
            answer.error =
                QStringLiteral("Unknown Command '") + request.command + QStringLiteral("'");
            // Tells ErrorResponse that the error text contains words taken from the request.
            echoesClientText = true;
            break;
        case AlertRequest::Kind::Alert: {
            // Substituted before the checks, because it changes the length: the text measured is
            // the text stored.
            const QString message = ApplyPlaceholders(request.message, context.now);
            if (message.trimmed().isEmpty()) {
                answer.error = QStringLiteral("Empty Message");
                break;
            }
            if (!FitsInParts(message, context.maxParts)) {
                answer.error = QStringLiteral("Message Too Long");
                break;
            }
            // No value means the read failed; an empty string means the group has no such member.
            // The two get different errors.
            const std::optional<QString> member = store.LookupGroupMember(request.group, 1);
            if (!member) {
                answer.error = QStringLiteral("Unable to read group members from database");
                break;
            }
            if (member->isEmpty()) {
                answer.error = QStringLiteral("Unable to locate Group Member for '") +
                               request.group + QStringLiteral("'");
                echoesClientText = true;
                break;
            }
            const AlertIntakeStore::Created created =
                store.CreateAlert(request.group, message, *member);
            if (!created.ok) {
                answer.error = QStringLiteral("Unable add alert event to database");
                if (!created.engineError.isEmpty())
                    answer.error += QStringLiteral(".\r\n") + created.engineError;
                break;
            }
            // Set only after the store succeeded, so alertCreated never comes with an error text.
            answer.alertCreated = true;
            answer.alertCode = created.alertCode;
            answer.responseCode = created.responseCode;
            answer.mobile = *member;
            answer.group = request.group;
            response = SuccessResponse();
            break;
        }
    }
    if (!answer.error.isEmpty()) response = ErrorResponse(answer.error, echoesClientText);
    answer.wire = EncodeResponse(response, request.singleByte);
    return answer;
}

}  // namespace kestrins
