// The outgoing message dispatcher: at most one queued message per tick and modem, most urgent
// first, journalled in sms-out.txt and removed from the queue whether it went out or was given
// up.
#include "dispatcher.h"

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

constexpr int kAttempts = 3;
constexpr float kCmgsTimeLimit = 8;
// How long a message is tried before it is given up: the validity of an SMS.
constexpr qint64 kRetrySeconds = 24 * 3600;
// Runs of the dispatcher between two looks at the queue's earliest time.
constexpr int kRunsBetweenSchedules = 100;

// The destination as the console may have stored it ("+44 7700 900123") without the blanks
// that have no place in an address field.
QString DestinationOf(const QString& msgno) {
    QString number;
    for (const QChar c : msgno)
        if (!c.isSpace()) number += c;
    return number;
}

}  // namespace

void KestrinServer::DispatchStep() {
    // An invalid NextSendTime is the zero date: long past.
    const bool due = !NextSendTime.isValid() || NextSendTime < Clock::Now();
    if (!due && !OutgoingPending) return;
    if (DispatchCount <= kRunsBetweenSchedules) {
        DispatchNextMessage();
        ++DispatchCount;
    } else {
        DispatchCount = 1;
        OutgoingPending = false;
        ScheduleNextSend();
    }
}

void KestrinServer::ScheduleNextSend() {
    NextSendTime = m_store.EarliestQueuedTime().value_or(Clock::Now().addDays(1));
}

void Dispatcher::SendNext() {
    // Without the line to the modem every attempt would fail at once and the message would be
    // given up: it stays queued, and the next tick initialises the modem, opening the line.
    if (!m_link.SerialPortIsOpen()) {
        m_link.State = kModemInitialise;
        return;
    }
    // Not registered, or no signal: messages wait; nothing is tried and nothing given up.
    if (!m_link.CanSend()) return;
    try {
        const QDateTime now = Clock::Now();
        // While another program holds the database the message waits for the next tick: the
        // tick does not wait for the lock, so that the event loop goes on serving.
        std::optional<QueuedMessage> head;
        {
            Transaction take(m_store.Db(), /*waitForLock=*/false);
            if (!take.Begun()) return;
            head = m_store.TakeNextDueMessage(now);
            if (!take.Commit()) return;
        }
        if (!head) return;

        const SubmitMessage message =
            BuildSubmit(head->type, DestinationOf(head->number), head->content, DrawReference(),
                        m_link.Options().deliveryReports);
        if (!message.Ok() || message.parts.empty()) {
            GiveUp(*head, message.Ok() ? QStringLiteral("nothing to send") : message.error);
            return;
        }
        // Every part in order, each with up to three attempts; a part that fails gives the
        // round up. A permanent refusal ends the attempts at once.
        QList<int> references;
        SendFailure failure;
        for (const SubmitPdu& part : message.parts) {
            bool partSent = false;
            for (int attempt = 0; attempt < kAttempts && !partSent; ++attempt) {
                partSent = m_link.SendModemCommand(part.CmgsCommand(), kCmgsTimeLimit) &&
                           m_link.SendModemCommand(part.PduCommand(), message.partTimeLimit);
                if (!partSent) failure = m_link.LastFailure();
                if (failure.permanent || !m_link.SerialPortIsOpen()) break;
            }
            if (!partSent) break;
            // The reference the network gave the part; -1 when it gave none.
            references << AnswerField(m_link.Exchange().InfoText, QStringLiteral("+CMGS"), 0);
        }
        if (references.size() == qsizetype(message.parts.size())) {
            RecordSendResult(head->code, QLatin1Char('C'));
            m_store.RecordSentParts(*head, references);
            LogSendResult(*head, true);
            return;
        }
        if (!m_link.SerialPortIsOpen()) {
            // The modem went away during the send: the message waits for it to return.
            m_link.State = kModemInitialise;
            return;
        }
        const QDateTime first = head->first.isEmpty() ? now : ParseDateTime(head->first);
        if (failure.permanent) {
            GiveUp(*head, failure.reason);
        } else if (first.isValid() && first.secsTo(now) >= kRetrySeconds) {
            GiveUp(*head, failure.reason + QStringLiteral(", 24 hours of tries"));
        } else {
            m_store.DeferMessage(*head, failure.reason, now);
            LogEvent(LogLevel::Notice,
                     QStringLiteral("Message %1 to %2 not sent%3 (%4): tried again later")
                         .arg(QString::number(head->code), head->number, ThroughWhich(),
                              failure.reason));
        }
    } catch (...) {
        LogCaughtFailure(FailureStyle::ErrorWord);
    }
}

void Dispatcher::GiveUp(const QueuedMessage& message, const QString& reason) {
    RecordSendResult(message.code, QLatin1Char('E'), reason);
    LogSendResult(message, false, reason);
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

void Dispatcher::LogSendResult(const QueuedMessage& message, bool sent, const QString& reason) {
    // The level this message paged, when it is an alert's and the level still waits.
    const qint64 code = LevelCodeOf(message);
    const std::optional<WaitingLevel> level =
        code > 0 ? m_store.FindWaitingLevel(code) : std::nullopt;
    const QString what = level ? QStringLiteral("Alert %1 for group %2, level %3, code %4")
                                     .arg(QString::number(level->alertCode), level->group,
                                          QString::number(level->level), QString::number(code))
                               : QStringLiteral("Message %1").arg(message.code);
    if (sent)
        LogEvent(LogLevel::Info,
                 what + QStringLiteral(": sent to ") + message.number + ThroughWhich());
    else
        LogEvent(
            LogLevel::Warning,
            what + QStringLiteral(": given up after %1 attempts to %2%3 (%4)")
                       .arg(QString::number(kAttempts), message.number, ThroughWhich(), reason));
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

int Dispatcher::DrawReference() {
    int current = m_reference.load();
    while (!m_reference.compare_exchange_weak(current, NextMessageReference(current))) {
    }
    return NextMessageReference(current);
}

QString Dispatcher::ThroughWhich() const {
    return m_nameModem ? QStringLiteral(" through ") + m_link.DeviceName() : QString();
}

void Dispatcher::ApplyStatusReport(const StatusReport& report) {
    try {
        const DeliveryUpdate update = m_store.ApplyStatusReport(report);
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

// ---- The server's own modem -------------------------------------------------------------

void KestrinServer::DispatchNextMessage() {
    m_dispatcher.SendNext();
}

void KestrinServer::ResetQueueStatus() {
    m_store.ResetQueueStatus();
}

}  // namespace kestrins
