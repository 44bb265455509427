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
// Reports kept for parts not yet recorded: a message has at most a few parts.
constexpr std::size_t kMostEarlyReports = 64;

// "busy after 3 s", "failed after 0 s (+CME ERROR 30)".
QString AttemptText(const AttemptRecord& call) {
    const QString outcome =
        call.outcome == QLatin1String("noanswer") ? QStringLiteral("not answered") : call.outcome;
    QString text = QStringLiteral("%1 after %2 s").arg(outcome).arg(call.seconds);
    if (!call.reason.isEmpty()) text += QStringLiteral(" (%1)").arg(call.reason);
    return text;
}

}  // namespace

bool Dispatcher::SendNext() {
    if (!RecordKeptOutcome()) return false;
    if (!m_channel.CanSendNow()) return false;
    std::optional<QueuedMessage> head;
    const QDateTime now = Clock::Now();
    try {
        // While another program holds the database the message waits for the next look: the
        // worker does not wait for the lock.
        Transaction take(m_store.Db(), /*waitForLock=*/false);
        if (!take.Begun()) return false;
        // Its own kind first; a further kind only when none of those before it is due.
        head = m_store.TakeNextDueMessage(now, m_channel.Kind());
        for (const QString& further : m_channel.FurtherKinds()) {
            if (head) break;
            head = m_store.TakeNextDueMessage(now, further);
        }
        take.Commit();
    } catch (...) {
        LogCaughtFailure(FailureStyle::ErrorWord);
        return false;
    }
    if (!head) return false;
    m_sending = true;
    const SendOutcome outcome = m_channel.Send(*head);
    m_sending = false;
    m_unrecorded = Unrecorded{*head, outcome, now};
    RecordKeptOutcome();
    return true;
}

bool Dispatcher::RecordKeptOutcome() {
    if (!m_unrecorded) return true;
    try {
        Record(*m_unrecorded);
    } catch (...) {
        if (!m_toldUnrecorded) {
            m_toldUnrecorded = true;
            LogCaughtFailure(FailureStyle::ErrorWord);
            LogEvent(LogLevel::Error,
                     QStringLiteral("What became of message %1 to %2 cannot be recorded yet%3: "
                                    "it is kept, tried again every second, and nothing else is "
                                    "sent meanwhile")
                         .arg(QString::number(m_unrecorded->message.code),
                              m_unrecorded->message.number, ThroughWhich()));
        }
        return false;
    }
    if (m_toldUnrecorded)
        LogEvent(LogLevel::Notice, QStringLiteral("What became of message %1 is recorded")
                                       .arg(m_unrecorded->message.code));
    m_unrecorded.reset();
    m_toldUnrecorded = false;
    // Reports that came before the parts they report on were recorded.
    std::vector<StatusReport> early;
    early.swap(m_earlyReports);
    for (const StatusReport& report : early) ApplyStatusReport(report);
    return true;
}

void Dispatcher::Record(const Unrecorded& sent) {
    const QueuedMessage& message = sent.message;
    const SendOutcome& outcome = sent.outcome;
    SendOutcome given = outcome;
    if (outcome.kind == SendOutcome::Kind::FailedForNow) {
        const QDateTime first = message.first.isEmpty() ? sent.when : ParseDateTime(message.first);
        if (first.isValid() && first.secsTo(sent.when) >= kRetrySeconds) {
            // A day of tries: given up.
            given.kind = SendOutcome::Kind::FailedForGood;
            given.reason += QStringLiteral(", 24 hours of tries");
        }
    }

    // One transaction: the row's end and what it changed commit together or not at all.
    DataStore& db = m_store.Db();
    Transaction tx(db);
    QString journal, logged;
    bool failLevel = false;
    switch (given.kind) {
        case SendOutcome::Kind::Sent: {
            journal =
                JournalLine(message.code, QLatin1Char('C'),
                            message.maybeSentBy.isEmpty() ? QString() : PossibleDuplicate(message));
            logged =
                Describe(message) + QStringLiteral(": sent to ") + message.number + ThroughWhich();
            m_store.RemoveQueuedMessage(message.code);
            m_store.RecordSentParts(message, outcome.references, m_channel.Name());
            break;
        }
        case SendOutcome::Kind::Interrupted:
            // The channel went away: the message waits for it (or for another channel) to
            // return, untouched.
            m_store.ReleaseMessage(message.code);
            break;
        case SendOutcome::Kind::FailedForGood:
            journal = JournalLine(message.code, QLatin1Char('E'), given.reason);
            logged = Describe(message) + QStringLiteral(": given up after %1 attempts to %2%3 (%4)")
                                             .arg(QString::number(std::max(1, given.attempts)),
                                                  message.number, ThroughWhich(), given.reason);
            m_store.RemoveQueuedMessage(message.code);
            // A page that cannot reach the phone moves the level on at once; an e-mail that
            // could not go is one way among the person's others, and the level waits.
            failLevel = m_channel.Kind() == kSmsChannel;
            if (!failLevel) m_store.RecordGivenUp(message, given.reason, m_channel.Name());
            break;
        case SendOutcome::Kind::FailedForNow:
            m_store.DeferMessage(message, outcome.reason, sent.when);
            break;
        case SendOutcome::Kind::Attempted:
            // One attempt, whatever it came to: recorded, and done with. It never fails the
            // level, which waits for its code as before.
            logged = Describe(message) +
                     QStringLiteral(": call to %1%2 %3")
                         .arg(message.number, ThroughWhich(), AttemptText(outcome.attempt));
            m_store.RecordCall(message, outcome.attempt, m_channel.Name());
            m_store.RemoveQueuedMessage(message.code);
            break;
    }
    const qint64 level = failLevel ? LevelCodeOf(message) : 0;
    const bool levelFailed = level > 0 && m_store.FailLevel(level);
    tx.Commit();

    // Committed: now the journal, the counters and the event log say it.
    if (!journal.isEmpty()) WriteLog(QStringLiteral("sms-out.txt"), journal);
    switch (given.kind) {
        case SendOutcome::Kind::Sent:
            ++m_metrics.sent;
            LogEvent(LogLevel::Info, logged);
            if (!message.maybeSentBy.isEmpty())
                LogEvent(LogLevel::Warning,
                         QStringLiteral("Message %1 to %2%3 may arrive twice: %4")
                             .arg(QString::number(message.code), message.number,
                                  LevelCodeOf(message) > 0
                                      ? QStringLiteral(" (code %1)").arg(LevelCodeOf(message))
                                      : QString(),
                                  PossibleDuplicate(message)));
            break;
        case SendOutcome::Kind::FailedForGood:
            ++m_metrics.failed;
            LogEvent(LogLevel::Warning, logged);
            break;
        case SendOutcome::Kind::FailedForNow:
            LogEvent(LogLevel::Notice,
                     QStringLiteral("Message %1 to %2 not sent%3 (%4): tried again later")
                         .arg(QString::number(message.code), message.number, ThroughWhich(),
                              outcome.reason));
            break;
        case SendOutcome::Kind::Attempted:
            m_metrics.CountCall(outcome.attempt.outcome);
            LogEvent(outcome.attempt.outcome == QLatin1String("failed") ? LogLevel::Warning
                                                                        : LogLevel::Info,
                     logged);
            break;
        case SendOutcome::Kind::Interrupted:
            break;
    }
    if (levelFailed) LogFailedLevel(level, QStringLiteral("could not be delivered"));
}

void Dispatcher::FailPagedLevel(qint64 responseCode, const QString& why) {
    if (responseCode > 0 && m_store.FailLevel(responseCode)) LogFailedLevel(responseCode, why);
}

void Dispatcher::LogFailedLevel(qint64 responseCode, const QString& why) {
    LogEvent(LogLevel::Warning,
             QStringLiteral("The page with code %1 %2: the next level is notified at once")
                 .arg(QString::number(responseCode), why));
}

qint64 Dispatcher::LevelCodeOf(const QueuedMessage& message) {
    if (message.responseCode > 0) return message.responseCode;
    // Rows queued before the level was kept with them: the code leads the text.
    return ResponseCodeOfLevelText(DecodeStoredText(message.type, message.content)).value_or(0);
}

QString Dispatcher::Describe(const QueuedMessage& message) const {
    const qint64 code = LevelCodeOf(message);
    const std::optional<WaitingLevel> level =
        code > 0 ? m_store.FindWaitingLevel(code) : std::nullopt;
    return level ? QStringLiteral("Alert %1 for group %2, level %3, code %4")
                       .arg(QString::number(level->alertCode), level->group,
                            QString::number(level->level), QString::number(code))
                 : QStringLiteral("Message %1").arg(message.code);
}

QString Dispatcher::JournalLine(qint64 code, QChar result, const QString& reason) const {
    const std::optional<QueuedMessage> message = m_store.FindQueuedMessage(code);
    if (!message) return {};
    QString journal = result == QLatin1Char('E') ? QStringLiteral("ER..") : QStringLiteral("OK..");
    const QDateTime out = ParseDateTime(message->out);
    journal += out.isValid() ? FormatDateTime(out) : message->out;
    journal += QStringLiteral("..") + message->number + QStringLiteral("..");
    if (message->type == kTextMessage || message->type == kUcs2Text)
        journal += DecodeStoredText(message->type, message->content);
    else
        journal += QStringLiteral("[Unknown Message Format] ");
    if (!reason.isEmpty()) journal += QStringLiteral(" [") + reason + QLatin1Char(']');
    return journal;
}

QString Dispatcher::PossibleDuplicate(const QueuedMessage& message) {
    return QStringLiteral("possible duplicate: %1 stopped while it was sending it")
        .arg(message.maybeSentBy);
}

QString Dispatcher::ThroughWhich() const {
    return m_nameChannel ? QStringLiteral(" through ") + m_channel.Name() : QString();
}

void Dispatcher::ApplyStatusReport(const StatusReport& report) {
    try {
        const DeliveryUpdate update = m_store.ApplyStatusReport(report, m_channel.Name());
        if (!update.matched) {
            if ((m_sending || m_unrecorded) && m_earlyReports.size() < kMostEarlyReports) {
                m_earlyReports.push_back(report);
                return;
            }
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
