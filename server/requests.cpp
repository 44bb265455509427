// Alert requests, the server's side: the listener's handlers forward to RequestListener,
// the allow-list and the answer come from the store and request_answer.h.
#include <QElapsedTimer>

#include "clock.h"
#include "eventlog.h"
#include "request_answer.h"
#include "request_protocol.h"
#include "server.h"
#include "textutil.h"

namespace kestrins {

namespace {

// A dotted part read as a number: leading digits count, anything else is 0.
qint64 AddressPart(const QString& text) {
    qint64 value = 0;
    for (const QChar c : text.trimmed()) {
        // The limit is tested before a digit is added, so the value stays at or below 10000009 and
        // cannot overflow, however long the text. "12a" gives 12, and an empty part gives 0.
        if (!c.isDigit() || value > 1000000) break;
        value = value * 10 + c.digitValue();
    }
    return value;
}

}  // namespace

void KestrinServer::StartListener(quint16 port) {
    m_requests.Start(port);
}

quint16 KestrinServer::ListenerPort() const {
    return m_requests.Port();
}

int KestrinServer::OpenConnectionCount() const {
    return m_requests.OpenConnectionCount();
}

void KestrinServer::sckServer_ConnectionRequest() {
    m_requests.ConnectionRequest();
}

void KestrinServer::sckServer_DataArrival(int index) {
    m_requests.DataArrival(index);
}

void KestrinServer::sckServer_Close(int index) {
    m_requests.Close(index);
}

bool KestrinServer::IsClientAllowed(const QString& remoteAddress, const QString& localAddress) {
    // A client on this machine is let in before the database is asked, so it is still served when
    // the list cannot be read.
    if (remoteAddress == localAddress) return true;
    SqlParams parts;
    for (int i = 0; i < 4; ++i)
        parts << AddressPart(SplitField(QStringLiteral("."), remoteAddress, i));
    const std::optional<bool> listed = m_store.IsAddressListed(parts);
    // No value means the list could not be read, which is not the same as an address that is not
    // listed. The client is refused in both cases, but only the failure is logged.
    if (!listed) {
        LogServiceEvent(QStringLiteral("Unable to read the client address list: ") +
                        m_store.Db().LastError());
        return false;
    }
    return *listed;
}

QString KestrinServer::FindGroupMember(const QString& group, int level) {
    // An empty result stands both for a level without a member and for a failed read; a caller
    // that must tell them apart has to ask the store itself.
    return m_store.LookupGroupMember(group, level).value_or(QString());
}

QByteArray KestrinServer::AnswerRequest(const QByteArray& bytes) {
    QElapsedTimer took;
    took.start();
    // State, time and part limit are taken once, so the whole answer rests on one moment.
    const RequestContext context{ModemState, Clock::Now(), Settings.maxParts};
    // The namespace is needed: inside this class the plain name would find this method and not the
    // free function.
    const RequestAnswer answer = kestrins::AnswerRequest(bytes, context, m_store);
    // Measured before the logging below, so the time covers composing the answer and not writing
    // the log. Nanoseconds become seconds: 2500000 gives 0.0025. The code is 0 for success and -1
    // for any error.
    m_metrics.CountRequest(answer.error.isEmpty() ? 0 : -1, double(took.nsecsElapsed()) / 1e9);
    if (answer.alertCreated) {
        // Makes the dispatcher look at the outgoing queue, where the new alert waits.
        OutgoingPending = true;
        ++m_metrics.alerts;
    }
    if (answer.absorbed) ++m_metrics.repeats;
    if (answer.resolved) ++m_metrics.resolved;
    if (answer.notified > 0) OutgoingPending = true;
    // Logged after the answer is composed, so that a slow log never delays it.
    if (!answer.error.isEmpty()) LogServiceEvent(answer.error);
    if (answer.alertCreated) {
        const QString alert = QStringLiteral("Alert %1 for group %2")
                                  .arg(QString::number(answer.alertCode), answer.group);
        LogEvent(LogLevel::Info,
                 alert + QStringLiteral(" accepted: level 1, code %1, to %2")
                             .arg(QString::number(answer.responseCode), answer.mobile));
        // A doubtful number does not undo the alert: it is already created, and the client still
        // gets the success response.
        if (!IsValidMobileNumber(answer.mobile)) WarnNotAPhoneNumber(alert, answer.mobile, 1);
    }
    const QString keyed = QStringLiteral("Alert %1 for group %2 (key '%3')")
                              .arg(QString::number(answer.alertCode), answer.group, answer.key);
    if (answer.absorbed)
        LogEvent(LogLevel::Info, keyed + QStringLiteral(" still waits: the request was counted, "
                                                        "nobody paged again"));
    if (answer.resolved)
        LogEvent(
            LogLevel::Notice,
            keyed + QStringLiteral(" resolved by its client%1")
                        .arg(answer.notified > 0
                                 ? QStringLiteral(": %1 people paged are told").arg(answer.notified)
                                 : QString()));
    return answer.wire;
}

QByteArray KestrinServer::BusyAnswer() {
    // Counted as a failed request of zero duration, since no request was parsed.
    m_metrics.CountRequest(-1, 0);
    LogEvent(LogLevel::Warning, QStringLiteral("All %1 connection slots are in use: a client was "
                                               "answered \"Server Busy\"")
                                    .arg(RequestListener::kSlotCount));
    // There is no parsed request whose singleByte flag could be followed, so false is passed.
    return EncodeResponse(ErrorResponse(QStringLiteral("Server Busy")), false);
}

}  // namespace kestrins
