#include "request_answer.h"

#include "pdu.h"
#include "request_protocol.h"
#include "textutil.h"

namespace kestrins {

namespace {

// Why the entry may not make this request; empty when it may. A request that cannot be read
// is answered for its format first.
QString EntryRefusal(const AlertRequest& request, const std::optional<ClientEntry>& client) {
    if (!client || request.kind == AlertRequest::Kind::Invalid) return {};
    if (!client->tokenHash.isEmpty() && !Roster::TokenMatches(request.token, client->tokenHash))
        return QLatin1String(kInvalidToken);
    const bool namesGroup = request.kind == AlertRequest::Kind::Alert ||
                            request.kind == AlertRequest::Kind::Resolve ||
                            request.kind == AlertRequest::Kind::Acknowledge;
    if (namesGroup && !client->groups.isEmpty() &&
        !client->groups.contains(request.group, Qt::CaseInsensitive))
        return QLatin1String(kGroupNotAllowed);
    return {};
}

}  // namespace

RequestAnswer AnswerRequest(const QByteArray& bytes, const RequestContext& context,
                            AlertIntakeStore& store) {
    const AlertRequest request = ParseAlertRequest(bytes);
    RequestAnswer answer;
    QString response;
    const qint64 client = context.client ? context.client->id : 0;
    if (context.client) answer.client = context.client->Label();
    const QString refusal = EntryRefusal(request, context.client);
    if (!refusal.isEmpty()) {
        answer.clientFault = true;
        answer.error = refusal;
        answer.group = request.group;
        answer.singleByte = request.singleByte;
        answer.wire = EncodeResponse(ErrorResponse(refusal), request.singleByte);
        return answer;
    }
    switch (request.kind) {
        case AlertRequest::Kind::Invalid:
            answer.clientFault = true;
            answer.error = QLatin1String(kInvalidRequestFormat);
            break;
        case AlertRequest::Kind::Status:
            response = StatusResponse(StatusText(context.modemState));
            break;
        case AlertRequest::Kind::Unknown:
            answer.clientFault = true;
            answer.error =
                QStringLiteral("Unknown Command '") + request.command + QStringLiteral("'");
            break;
        case AlertRequest::Kind::Alert: {
            const QString message = context.placeholders
                                        ? ApplyPlaceholders(request.message, context.now)
                                        : request.message;
            if (message.trimmed().isEmpty()) {
                answer.clientFault = true;
                answer.error = QStringLiteral("Empty Message");
                break;
            }
            if (!FitsInParts(message, context.maxParts)) {
                answer.clientFault = true;
                answer.error = QStringLiteral("Message Too Long");
                break;
            }
            if (request.key.size() > kMaxKeyLength) {
                answer.clientFault = true;
                answer.error = QStringLiteral("Key Too Long");
                break;
            }
            const std::optional<int> priority = SeverityPriority(request.severity);
            if (!priority) {
                answer.clientFault = true;
                answer.error = QStringLiteral("Unknown Severity '%1'").arg(request.severity);
                break;
            }
            answer.group = request.group;
            answer.key = request.key;
            if (!request.key.isEmpty()) {
                // The same problem again while its alert still waits: counted, not paged.
                qint64 waiting = 0;
                try {
                    waiting = store.AbsorbRepeat(request.group, request.key, client);
                } catch (const DataError&) {
                    answer.error = QStringLiteral("Unable to read alerts from database");
                    break;
                }
                if (waiting > 0) {
                    answer.absorbed = true;
                    answer.alertCode = waiting;
                    response = SuccessResponse();
                    break;
                }
            }
            FirstPage page;
            try {
                page = store.PlanFirstPage(request.group);
            } catch (const DataError&) {
                answer.error = QStringLiteral("Unable to read group members from database");
                break;
            }
            if (!page.hasLevels) {
                answer.clientFault = true;
                answer.error = QStringLiteral("Unable to locate Group Member for '") +
                               request.group + QStringLiteral("'");
                break;
            }
            if (context.withinRate && !context.withinRate()) {
                answer.clientFault = true;
                answer.tooMany = true;
                answer.error = QLatin1String(kTooManyAlerts);
                break;
            }
            const AlertIntakeStore::Created created =
                store.CreateAlert(request.group, message, page, request.key, client, *priority);
            if (!created.ok) {
                answer.error = QStringLiteral("Unable add alert event to database");
                if (!created.engineError.isEmpty())
                    answer.error += QStringLiteral(".\r\n") + EscapeControls(created.engineError);
                break;
            }
            if (created.absorbed) {
                answer.absorbed = true;
                answer.alertCode = created.alertCode;
                response = SuccessResponse();
                break;
            }
            answer.alertCreated = true;
            answer.alertCode = created.alertCode;
            answer.responseCode = created.responseCode;
            answer.mobile = page.numbers.join(QStringLiteral(", "));
            answer.level = page.level;
            answer.gaps = page.gaps;
            answer.unanswered = page.unanswered && !page.hold;
            answer.hold = page.hold;
            response = SuccessResponse();
            break;
        }
        case AlertRequest::Kind::Resolve:
        case AlertRequest::Kind::Acknowledge: {
            // Both end the waiting of the entry's alert of Group and Key.
            answer.group = request.group;
            answer.key = request.key;
            if (request.key.size() > kMaxKeyLength) {
                answer.clientFault = true;
                answer.error = QStringLiteral("Key Too Long");
                break;
            }
            const bool resolve = request.kind == AlertRequest::Kind::Resolve;
            bool ok = false, found = false;
            if (resolve) {
                const AlertIntakeStore::Resolved resolved =
                    store.ResolveAlert(request.group, request.key, client);
                ok = resolved.ok;
                found = resolved.found;
                answer.resolved = ok && found;
                answer.alertCode = resolved.alertCode;
                answer.notified = resolved.notified;
            } else {
                const AlertIntakeStore::Acknowledged acknowledged = store.AcknowledgeAlert(
                    request.group, request.key, client, context.actor, context.via);
                ok = acknowledged.ok;
                found = acknowledged.found;
                answer.acknowledged = ok && found;
                answer.alertCode = acknowledged.alertCode;
                answer.level = acknowledged.level;
                answer.responseCode = acknowledged.responseCode;
                answer.notified = acknowledged.notified;
            }
            if (!ok) {
                answer.error = resolve ? QStringLiteral("Unable to resolve alert in database")
                                       : QStringLiteral("Unable to acknowledge alert in database");
                break;
            }
            if (!found) {
                answer.clientFault = true;
                answer.error = QStringLiteral("No Waiting Alert for '%1' '%2'")
                                   .arg(request.group, request.key);
                break;
            }
            response = SuccessResponse();
            break;
        }
    }
    if (!answer.error.isEmpty()) response = ErrorResponse(answer.error);
    answer.singleByte = request.singleByte;
    answer.wire = EncodeResponse(response, request.singleByte);
    return answer;
}

bool RequestWrites(const QByteArray& bytes) {
    const AlertRequest::Kind kind = ParseAlertRequest(bytes).kind;
    return kind == AlertRequest::Kind::Alert || kind == AlertRequest::Kind::Resolve ||
           kind == AlertRequest::Kind::Acknowledge;
}

namespace {

RequestAnswer ErrorAnswer(const AlertRequest& request, const QString& error) {
    RequestAnswer answer;
    answer.group = request.group;
    answer.key = request.key;
    answer.error = error;
    answer.singleByte = request.singleByte;
    answer.wire = EncodeResponse(ErrorResponse(error), request.singleByte);
    return answer;
}

}  // namespace

RequestAnswer StoreFailedAnswer(const QByteArray& bytes, const QString& engineError) {
    const AlertRequest request = ParseAlertRequest(bytes);
    if (request.kind == AlertRequest::Kind::Resolve)
        return ErrorAnswer(request, QStringLiteral("Unable to resolve alert in database"));
    if (request.kind == AlertRequest::Kind::Acknowledge)
        return ErrorAnswer(request, QStringLiteral("Unable to acknowledge alert in database"));
    QString error = QStringLiteral("Unable add alert event to database");
    if (!engineError.isEmpty()) error += QStringLiteral(".\r\n") + EscapeControls(engineError);
    return ErrorAnswer(request, error);
}

RequestAnswer DatabaseBusyAnswer(const QByteArray& bytes) {
    RequestAnswer answer = ErrorAnswer(ParseAlertRequest(bytes), QStringLiteral("Database Busy"));
    answer.busy = true;
    return answer;
}

}  // namespace kestrins
