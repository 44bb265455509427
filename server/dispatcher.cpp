// The outgoing message dispatcher: at most one queued message per tick, most urgent first,
// journalled in sms-out.txt and removed from the queue whether it went out or was given up.
#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "journal.h"
#include "pdu.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

constexpr int kQueryFailed = 3078;
constexpr int kAttempts = 3;
constexpr float kCmgsTimeLimit = 8;
// Runs of the dispatcher between two looks at the queue's earliest time.
constexpr int kRunsBetweenSchedules = 100;

[[noreturn]] void FailStatement(const QString& what) {
    throw ServiceError(kQueryFailed, what + QStringLiteral(": ") + Store().LastError());
}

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
    NextSendTime = Clock::Now().addDays(1);
    auto records =
        OpenRecords(QStringLiteral("select msgout from tboutqueue order by msgout asc limit 1"));
    if (!records) return;
    if (!records->Eof()) {
        const QDateTime earliest = ParseDateTime(records->Text(QStringLiteral("msgout")));
        if (earliest.isValid()) NextSendTime = earliest;
    }
    records->Close();
}

void KestrinServer::DispatchNextMessage() {
    // Without the line to the modem every attempt would fail at once and the message would be
    // given up: it stays queued, and the next tick initialises the modem, opening the line.
    if (!SerialPortIsOpen()) {
        ModemState = 2;
        return;
    }
    try {
        qint64 code = 0;
        QString number;
        QString content;
        int type = 0;
        {
            // The head of the queue: lowest priority value, then the earliest time, among the
            // rows that are due. The index on (msgoutpri, msgout) gives them in this order.
            // "Now" is bound once rather than asked of the clock for every row the walk
            // passes, which matters when many queued rows are not yet due.
            auto records = OpenRecords(
                QStringLiteral("select msgcode,msgtype,msgno,msgout,msgcontent from tboutqueue "
                               "where msgout < ? order by msgoutpri asc, msgout asc limit 1"),
                {FormatDateTime(Clock::Now())});
            if (!records) FailStatement(QStringLiteral("Unable to read tboutqueue"));
            if (records->Eof()) {
                records->Close();
                return;
            }
            code = records->Field(QStringLiteral("msgcode")).toLongLong();
            content = records->Text(QStringLiteral("msgcontent")).trimmed();
            number = records->Text(QStringLiteral("msgno")).trimmed();
            type = records->Field(QStringLiteral("msgtype")).toInt();
            records->Close();
        }
        if (!ExecuteSql(QStringLiteral("update tboutqueue set msgstatus='A' where msgcode=?"),
                        {code}))
            FailStatement(QStringLiteral("Unable to mark a message as taken"));

        MessageReference = NextMessageReference(MessageReference);
        const SubmitMessage message =
            BuildSubmit(type, DestinationOf(number), content, MessageReference);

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
                ModemState = 2;
                return;
            }
        }
        RecordSendResult(code, sent ? QLatin1Char('C') : QLatin1Char('E'));
    } catch (const ServiceError& e) {
        LogServiceEvent(QStringLiteral("Error %1: %2").arg(e.Number()).arg(e.Description()));
    } catch (const std::exception& e) {
        LogServiceEvent(QStringLiteral("Error 5: ") + QString::fromUtf8(e.what()));
    }
}

void KestrinServer::RecordSendResult(qint64 code, QChar result) {
    auto records =
        OpenRecords(QStringLiteral("select msgno,msgtype,msgcontent,msgout from tboutqueue "
                                   "where msgcode=?"),
                    {code});
    if (!records) FailStatement(QStringLiteral("Unable to read a sent message"));
    if (records->Eof()) {
        records->Close();
        return;
    }
    QString journal = result == QLatin1Char('E') ? QStringLiteral("ER..") : QStringLiteral("OK..");
    const QString storedOut = records->Text(QStringLiteral("msgout"));
    const QDateTime out = ParseDateTime(storedOut);
    journal += out.isValid() ? FormatDateTime(out) : storedOut;
    journal += QStringLiteral("..") + records->Text(QStringLiteral("msgno")) + QStringLiteral("..");
    if (records->Field(QStringLiteral("msgtype")).toInt() == 1)
        journal += UnpackSeptets(records->Text(QStringLiteral("msgcontent")));
    else
        journal += QStringLiteral("[Unknown Message Format] ");
    records->Close();
    WriteLog(QStringLiteral("sms-out.txt"), journal);
    if (!ExecuteSql(QStringLiteral("delete from tboutqueue where msgcode=?"), {code}))
        FailStatement(QStringLiteral("Unable to remove a sent message"));
}

void KestrinServer::ResetQueueStatus() {
    ExecuteSql(QStringLiteral("update tboutqueue set status='P'"));
}

}  // namespace kestrins
