// The outgoing message dispatcher: the most urgent due message for one channel, journalled in
// sms-out.txt and removed from the queue whether it went out or was given up.
#include "dispatcher.h"

#include "channel.h"
#include "clock.h"
#include "eventlog.h"
#include "journal.h"
#include "pdu.h"
#include "request_protocol.h"
#include "server.h"
#include "service_error.h"
#include "status_report.h"

namespace kestrins {

namespace {

// How long a message is tried before it is given up: the validity of an SMS.
constexpr qint64 kRetrySeconds = 24 * 3600;

}  // namespace

bool Dispatcher::SendNext() {
    if (!m_channel.CanSendNow()) return false;
    std::optional<QueuedMessage> head;
    const QDateTime now = Clock::Now();
    try {
        // While another program holds the database the message waits for the next look: the
        // worker does not wait for the lock.
        Transaction take(m_store.Db(), /*waitForLock=*/false);
        if (!take.Begun()) return false;
        head = m_store.TakeNextDueMessage(now, m_channel.Kind());
        if (!take.Commit()) return false;
    } catch (...) {
        LogCaughtFailure(FailureStyle::ErrorWord);
        return false;
    }
    if (!head) return false;
    const SendOutcome outcome = m_channel.Send(*head);
    try {
        Record(*head, outcome, now);
    } catch (...) {
        LogCaughtFailure(FailureStyle::ErrorWord);
    }
    return true;
}

void Dispatcher::Record(const QueuedMessage& message, const SendOutcome& outcome,
                        const QDateTime& now) {
    switch (outcome.kind) {
        case SendOutcome::Kind::Sent:
            RecordSendResult(message.code, QLatin1Char('C'));
            m_store.RecordSentParts(message, outcome.references, m_channel.Name());
            LogSendResult(message, outcome);
            return;
        case SendOutcome::Kind::Interrupted:
            // The channel went away: the message waits for it (or for another channel) to
            // return, untouched.
            m_store.ReleaseMessage(message.code);
            return;
        case SendOutcome::Kind::FailedForGood:
            GiveUp(message, outcome);
            return;
        case SendOutcome::Kind::FailedForNow:
            break;
    }
    const QDateTime first = message.first.isEmpty() ? now : ParseDateTime(message.first);
    if (first.isValid() && first.secsTo(now) >= kRetrySeconds) {
        SendOutcome expired = outcome;
        expired.reason += QStringLiteral(", 24 hours of tries");
        GiveUp(message, expired);
        return;
    }
    m_store.DeferMessage(message, outcome.reason, now);
    LogEvent(LogLevel::Notice, QStringLiteral("Message %1 to %2 not sent%3 (%4): tried again later")
                                   .arg(QString::number(message.code), message.number,
                                        ThroughWhich(), outcome.reason));
}

void Dispatcher::GiveUp(const QueuedMessage& message, const SendOutcome& outcome) {
    RecordSendResult(message.code, QLatin1Char('E'), outcome.reason);
    LogSendResult(message, outcome);
    FailPagedLevel(LevelCodeOf(message), QStringLiteral("could not be delivered"));
}

void Dispatcher::FailPagedLevel(qint64 responseCode, const QString& why) {
    if (responseCode > 0 && m_store.FailLevel(responseCode))
        LogEvent(LogLevel::Warning,
                 QStringLiteral("The page with code %1 %2: the next level is notified at once")
                     .arg(QString::number(responseCode), why));
}

qint64 Dispatcher::LevelCodeOf(const QueuedMessage& message) {
    if (message.responseCode > 0) return message.responseCode;
    // Rows queued before the level was kept with them: the code leads the text.
    return ResponseCodeOfLevelText(DecodeStoredText(message.type, message.content)).value_or(0);
}

void Dispatcher::LogSendResult(const QueuedMessage& message, const SendOutcome& outcome) {
    // The level this message paged, when it is an alert's and the level still waits.
    const qint64 code = LevelCodeOf(message);
    const std::optional<WaitingLevel> level =
        code > 0 ? m_store.FindWaitingLevel(code) : std::nullopt;
    const QString what = level ? QStringLiteral("Alert %1 for group %2, level %3, code %4")
                                     .arg(QString::number(level->alertCode), level->group,
                                          QString::number(level->level), QString::number(code))
                               : QStringLiteral("Message %1").arg(message.code);
    if (outcome.kind == SendOutcome::Kind::Sent)
        LogEvent(LogLevel::Info,
                 what + QStringLiteral(": sent to ") + message.number + ThroughWhich());
    else
        LogEvent(LogLevel::Warning,
                 what + QStringLiteral(": given up after %1 attempts to %2%3 (%4)")
                            .arg(QString::number(std::max(1, outcome.attempts)), message.number,
                                 ThroughWhich(), outcome.reason));
}

void Dispatcher::RecordSendResult(qint64 code, QChar result, const QString& reason) {
    const std::optional<QueuedMessage> message = m_store.FindQueuedMessage(code);
    if (!message) return;
    ++(result == QLatin1Char('E') ? m_metrics.failed : m_metrics.sent);
    QString journal = result == QLatin1Char('E') ? QStringLiteral("ER..") : QStringLiteral("OK..");
    const QDateTime out = ParseDateTime(message->out);
    journal += out.isValid() ? FormatDateTime(out) : message->out;
    journal += QStringLiteral("..") + message->number + QStringLiteral("..");
    if (message->type == kTextMessage || message->type == kUcs2Text)
        journal += DecodeStoredText(message->type, message->content);
    else
        journal += QStringLiteral("[Unknown Message Format] ");
    if (!reason.isEmpty()) journal += QStringLiteral(" [") + reason + QLatin1Char(']');
    WriteLog(QStringLiteral("sms-out.txt"), journal);
    m_store.RemoveQueuedMessage(code);
}

QString Dispatcher::ThroughWhich() const {
    return m_nameChannel ? QStringLiteral(" through ") + m_channel.Name() : QString();
}

void Dispatcher::ApplyStatusReport(const StatusReport& report) {
    try {
        const DeliveryUpdate update = m_store.ApplyStatusReport(report, m_channel.Name());
        if (!update.matched) {
            LogEvent(LogLevel::Warning,
                     QStringLiteral("A status report (reference %1, to %2, status %3) matched no "
                                    "sent message")
                         .arg(QString::number(report.messageReference), report.recipient,
                              QString::number(report.status)));
            return;
        }
        const QString what =
            QStringLiteral("Message %1 to %2").arg(QString::number(update.code), update.number);
        if (update.outcome == DeliveryOutcome::Delivered) {
            ++m_metrics.delivered;
            LogEvent(LogLevel::Info, what + QStringLiteral(" delivered"));
        } else if (update.outcome == DeliveryOutcome::Failed) {
            LogEvent(LogLevel::Warning,
                     what + QStringLiteral(" not delivered (status %1)").arg(report.status));
            FailPagedLevel(update.responseCode, QStringLiteral("was not delivered"));
        }
    } catch (...) {
        LogCaughtFailure();
    }
}

// ---- The server's side ------------------------------------------------------------------

void KestrinServer::ResetQueueStatus() {
    m_store.ResetQueueStatus();
}

}  // namespace kestrins
