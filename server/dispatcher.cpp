// The outgoing message dispatcher: at most one queued message per tick, most urgent first,
// journalled in sms-out.txt and removed from the queue whether it went out or was given up.
#include "clock.h"
#include "eventlog.h"
#include "journal.h"
#include "pdu.h"
#include "request_protocol.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

constexpr int kAttempts = 3;
constexpr float kCmgsTimeLimit = 8;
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

void KestrinServer::DispatchNextMessage() {
    // Without the line to the modem every attempt would fail at once and the message would be
    // given up: it stays queued, and the next tick initialises the modem, opening the line.
    if (!SerialPortIsOpen()) {
        ModemState = kModemInitialise;
        return;
    }
    try {
        const std::optional<QueuedMessage> head = m_store.TakeNextDueMessage(Clock::Now());
        if (!head) return;
        const qint64 code = head->code;

        MessageReference = NextMessageReference(MessageReference);
        const SubmitMessage message =
            BuildSubmit(head->type, DestinationOf(head->number), head->content, MessageReference);

        bool sent = message.Ok() && !message.parts.empty();
        if (sent) {
            // Every part in order, each with up to three attempts; a part that fails three
            // times gives the whole message up.
            for (const SubmitPdu& part : message.parts) {
                bool partSent = false;
                for (int attempt = 0; attempt < kAttempts && !partSent; ++attempt)
                    partSent = SendModemCommand(part.CmgsCommand(), kCmgsTimeLimit) &&
                               SendModemCommand(part.PduCommand(), message.partTimeLimit);
                if (!partSent) {
                    sent = false;
                    break;
                }
            }
            if (!sent && !SerialPortIsOpen()) {
                // The modem went away during the send: the message waits for it to return.
                ModemState = kModemInitialise;
                return;
            }
        }
        RecordSendResult(code, sent ? QLatin1Char('C') : QLatin1Char('E'));
        LogSendResult(*head, sent);
    } catch (...) {
        LogCaughtFailure(FailureStyle::ErrorWord);
    }
}

void KestrinServer::LogSendResult(const QueuedMessage& message, bool sent) {
    // The level this message paged, when it is an alert's and the level still waits.
    const std::optional<qint64> code =
        message.type == 1 ? ResponseCodeOfLevelText(UnpackSeptets(message.content)) : std::nullopt;
    const std::optional<WaitingLevel> level = code ? m_store.FindWaitingLevel(*code) : std::nullopt;
    const QString what = level ? QStringLiteral("Alert %1 for group %2, level %3, code %4")
                                     .arg(QString::number(level->alertCode), level->group,
                                          QString::number(level->level), QString::number(*code))
                               : QStringLiteral("Message %1").arg(message.code);
    if (sent)
        LogEvent(LogLevel::Info, what + QStringLiteral(": sent to ") + message.number);
    else
        LogEvent(LogLevel::Warning, what + QStringLiteral(": given up after %1 attempts to %2")
                                               .arg(QString::number(kAttempts), message.number));
}

void KestrinServer::RecordSendResult(qint64 code, QChar result) {
    const std::optional<QueuedMessage> message = m_store.FindQueuedMessage(code);
    if (!message) return;
    QString journal = result == QLatin1Char('E') ? QStringLiteral("ER..") : QStringLiteral("OK..");
    const QDateTime out = ParseDateTime(message->out);
    journal += out.isValid() ? FormatDateTime(out) : message->out;
    journal += QStringLiteral("..") + message->number + QStringLiteral("..");
    if (message->type == 1)
        journal += UnpackSeptets(message->content);
    else
        journal += QStringLiteral("[Unknown Message Format] ");
    WriteLog(QStringLiteral("sms-out.txt"), journal);
    m_store.RemoveQueuedMessage(code);
}

void KestrinServer::ResetQueueStatus() {
    m_store.ResetQueueStatus();
}

}  // namespace kestrins
