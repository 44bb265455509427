// Reply processing: received messages are read oldest first; a member's reply with the
// response code of a waiting level acknowledges that level and ends its escalation. A sender
// who sends too many wrong codes is ignored for a while (reply_rules.h).
#include <exception>
#include <vector>

#include "clock.h"
#include "eventlog.h"
#include "journal.h"
#include "pdu.h"
#include "reply_rules.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

// The most received messages one transaction of the reply step takes.
constexpr std::size_t kReplyBatch = 200;

QString JournalTime(const QString& stored) {
    const QDateTime when = ParseDateTime(stored);
    return when.isValid() ? FormatDateTime(when) : stored;
}

// What one reply with a code did.
struct Judged {
    QString note;  // for the journal, after the text
    bool acknowledged = false;
    std::optional<RefusedReply> refused;
    bool wrongCode = false;  // counts towards the sender's limit
};

Judged Refused(RefusedReply why, const QString& note = {}) {
    Judged judged;
    judged.refused = why;
    judged.note = note;
    judged.wrongCode = why == RefusedReply::WrongCode || why == RefusedReply::NotAMember ||
                       why == RefusedReply::NotAPhoneNumber;
    return judged;
}

// Acknowledges the waiting level whose response code is `code`.
Judged Acknowledge(AlertStore& store, const ServerSettings& settings, qint64 code,
                   const QString& sender) {
    const std::optional<WaitingLevel> level = store.FindWaitingLevel(code);
    if (!level) {
        LogEvent(LogLevel::Warning, QStringLiteral("A reply from %1 with code %2 matched no "
                                                   "waiting alert")
                                        .arg(sender, QString::number(code)));
        // A member who answers the page they had once a colleague answered, or once it
        // moved on, is not guessing.
        return Refused(store.WasPagedWith(code, sender, settings.countryCode)
                           ? RefusedReply::LevelEnded
                           : RefusedReply::WrongCode);
    }
    const QString alert = QStringLiteral("Alert %1 for group %2")
                              .arg(QString::number(level->alertCode), level->group);
    if (!settings.ackFromAnySender && !IsPhoneNumberSender(sender)) {
        LogEvent(LogLevel::Warning,
                 alert + QStringLiteral(": code %1 from %2 not acknowledged: the sender is not a "
                                        "phone number of the group")
                             .arg(QString::number(code), sender));
        return Refused(RefusedReply::NotAPhoneNumber,
                       QStringLiteral(" [Not Acknowledged: Sender Not In Group]"));
    }
    // The people a level paged through a schedule or rotation answer as members do.
    const std::optional<qint64> pagedAt =
        store.PagedLevelOf(level->alertCode, sender, settings.countryCode);
    if (!settings.ackFromAnySender && !pagedAt &&
        !store.IsGroupMember(level->group, sender, settings.countryCode)) {
        LogEvent(LogLevel::Warning,
                 alert + QStringLiteral(": code %1 from %2 not acknowledged, the sender is not "
                                        "in the group")
                             .arg(QString::number(code), sender));
        return Refused(RefusedReply::NotAMember,
                       QStringLiteral(" [Not Acknowledged: Sender Not In Group]"));
    }
    if (!store.AcknowledgeLevel(level->levelCode, code, sender, QStringLiteral("sms"))) {
        LogEvent(LogLevel::Debug, alert + QStringLiteral(": code %1 from %2 came as the level "
                                                         "moved on or ended")
                                              .arg(QString::number(code), sender));
        return Refused(RefusedReply::LevelEnded);
    }
    LogEvent(LogLevel::Notice,
             alert + QStringLiteral(" acknowledged at level %1: code %2 from %3")
                         .arg(QString::number(level->level), QString::number(code), sender));
    if (store.ReadGroupOptions(level->group).confirm) {
        // The one who answered hears that it was taken, and the others paged that they can
        // stand down, each only while a number of the group: a stranger whom AckFromAnySender
        // let in is not sent the alert's text. The others hear who answered: the member's
        // level, or the number of one who is none.
        std::optional<qint64> by =
            store.MemberLevel(level->group, sender, settings.countryCode, level->level);
        if (pagedAt && (!by || *pagedAt == level->level)) by = pagedAt;
        if (by)
            store.QueueMessage(
                sender,
                QStringLiteral("Ack %1 received: %2").arg(QString::number(code), level->message), 0,
                level->group);
        const QString who = by ? QStringLiteral("level %1").arg(*by) : sender;
        for (const QString& number : store.PagedNumbers(level->alertCode))
            if (!SameMobileNumber(number, sender, settings.countryCode) &&
                store.MayHear(level->group, level->alertCode, number, settings.countryCode))
                store.QueueMessage(
                    number, QStringLiteral("%1: acknowledged by %2").arg(level->message, who), 0,
                    level->group);
    }
    Judged judged;
    judged.acknowledged = true;
    return judged;
}

// A reply with a code, from a sender who may be ignored for the wrong codes it sent: while
// it is, its replies (also a right one) change nothing. The wrong code that starts the
// ignoring is logged; the replies ignored after it only journalled.
Judged JudgeReply(AlertStore& store, const ServerSettings& settings, qint64 code,
                  const QString& sender) {
    const QString counted = WrongCodeSender(sender, settings.countryCode);
    const qint64 now = Clock::Now().toSecsSinceEpoch();
    std::vector<qint64> times = store.WrongCodeTimes(counted, now - kWrongCodeSeconds);
    if (IgnoredUntil(times, now))
        return Refused(RefusedReply::Ignored, QStringLiteral(" [Ignored: Too Many Wrong Codes]"));
    Judged judged = Acknowledge(store, settings, code, sender);
    if (judged.wrongCode) {
        store.RecordWrongCode(counted, now);
        times.push_back(now);
        if (const std::optional<qint64> until = IgnoredUntil(times, now))
            LogEvent(LogLevel::Warning,
                     QStringLiteral("Replies from %1 are ignored until %2: %3 wrong codes "
                                    "within an hour")
                         .arg(sender, QDateTime::fromSecsSinceEpoch(*until).toString(
                                          QStringLiteral("HH:mm")))
                         .arg(kWrongCodeLimit));
    }
    return judged;
}

}  // namespace

void KestrinServer::IncomingStep() {
    // Besides the word of this server's modems, the step looks at tbinqueue itself while it
    // rests: a reply that another server stored (that server may have died since), or that
    // arrived as the rounds ended, is taken at the next tick all the same.
    if (!IncomingPending && m_store.HasIncoming()) IncomingPending = true;
    if (!IncomingPending) return;
    if (IncomingRounds > 10) {
        IncomingRounds = 1;
        IncomingPending = false;
        return;
    }
    ProcessIncomingQueue();
}

void KestrinServer::ProcessIncomingQueue() {
    // Every pass counts, also one that a database failure cut short.
    struct CountRound {
        int& rounds;
        ~CountRound() { ++rounds; }
    } countRound{IncomingRounds};

    // What a message changed, for the journal and the counters once its batch is committed.
    struct Processed {
        QString journal;
        bool acknowledged = false;
        std::optional<RefusedReply> refused;
    };
    for (bool more = true; more;) {
        // The messages go in transactions of up to kReplyBatch, so that many replies at once
        // cost a few commits. The removal of each message and its acknowledgement stand or
        // fall together (a savepoint): a failure rolls both back and ends the pass once the
        // messages before it are committed. A message that cannot be removed would be read
        // again forever: that, too, ends the pass.
        Transaction batch(m_store.Db(), /*waitForLock=*/false);
        // Another program holds the database: the replies wait for the next tick.
        if (!batch.Begun()) return;
        std::vector<Processed> done;
        std::exception_ptr failure;
        while (done.size() < kReplyBatch) {
            try {
                Transaction tx = m_store.Begin();
                const std::optional<IncomingMessage> message = m_store.TakeOldestIncoming();
                if (!message) {
                    more = false;
                    break;
                }
                Processed processed;
                processed.journal = JournalTime(message->created) + QStringLiteral("..") +
                                    message->from + QStringLiteral("..");
                if (message->type == kTextMessage || message->type == kUcs2Text) {
                    // Digits in either coding are a code.
                    const QString reply =
                        DecodeStoredText(int(message->type), message->content).toUpper().trimmed();
                    processed.journal += reply;
                    if (const auto code = ResponseCodeOf(reply)) {
                        const Judged judged = JudgeReply(m_store, Settings, *code, message->from);
                        processed.journal += judged.note;
                        processed.acknowledged = judged.acknowledged;
                        processed.refused = judged.refused;
                    }
                } else {
                    processed.journal += QStringLiteral("[Unknown Message Format]");
                }
                tx.Commit();
                done.push_back(std::move(processed));
            } catch (...) {
                failure = std::current_exception();
                break;
            }
        }
        // A batch that took nothing has nothing to commit.
        if (!done.empty()) batch.Commit();
        for (const Processed& processed : done) {
            if (processed.acknowledged) {
                ++m_metrics.acknowledgements;
                MessagesQueued();
            }
            if (processed.refused) m_metrics.CountRefused(*processed.refused);
            WriteLog(QStringLiteral("sms-in.txt"), processed.journal);
        }
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace kestrins
