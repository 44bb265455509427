// Reply processing: received messages are read oldest first; a member's reply with the
// response code of a waiting level acknowledges that level and ends its escalation.
#include <optional>

#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "inifile.h"
#include "journal.h"
#include "pdu.h"
#include "reply_rules.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

constexpr int kQueryFailed = 3078;

struct IncomingMessage {
    qint64 row = 0;
    QString from;
    QString content;
    qint64 type = 0;
    QString created;
};

// The oldest queued message, if any. Raises when the queue cannot be read.
std::optional<IncomingMessage> OldestIncoming() {
    auto records =
        OpenRecords(QStringLiteral("select rowid as rowkey,msgfrom,msgcontent,msgtype,msgcreated "
                                   "from tbinqueue order by msgcreated, rowid limit 1"));
    if (!records)
        throw ServiceError(kQueryFailed,
                           QStringLiteral("Unable to read tbinqueue: ") + Store().LastError());
    std::optional<IncomingMessage> message;
    if (!records->Eof()) {
        IncomingMessage m;
        m.row = records->Field(QStringLiteral("rowkey")).toLongLong();
        m.from = records->Text(QStringLiteral("msgfrom"));
        m.content = records->Text(QStringLiteral("msgcontent"));
        m.type = records->Field(QStringLiteral("msgtype")).toLongLong();
        m.created = records->Text(QStringLiteral("msgcreated"));
        message = m;
    }
    records->Close();
    return message;
}

QString JournalTime(const QString& stored) {
    const QDateTime when = ParseDateTime(stored);
    return when.isValid() ? FormatDateTime(when) : stored;
}

bool AckFromAnySender() {
    const auto value = ReadIniValue(QStringLiteral("kestrins.ini"),
                                    QStringLiteral("AckFromAnySender"), QStringLiteral("0"));
    return value && value->trimmed() == QLatin1String("1");
}

// True when `sender` is the mobile number of a member of `group`.
bool IsGroupMember(const QString& group, const QString& sender) {
    auto records =
        OpenRecords(QStringLiteral("select usr_mobile from tbalertusr where grp_code=?"), {group});
    if (!records)
        throw ServiceError(kQueryFailed,
                           QStringLiteral("Unable to read group members: ") + Store().LastError());
    bool member = false;
    for (; !records->Eof() && !member; records->MoveNext())
        member = SameMobileNumber(records->Text(QStringLiteral("usr_mobile")), sender);
    records->Close();
    return member;
}

// Acknowledges the waiting level whose response code is `code`. The note for the journal
// when the reply changed nothing although the code was waiting.
QString Acknowledge(qint64 code, const QString& sender) {
    auto records = OpenRecords(
        QStringLiteral("select lvl_code,grp_code from tbalertnew where rsp_code=?"), {code});
    if (!records)
        throw ServiceError(kQueryFailed,
                           QStringLiteral("Unable to read tbalertnew: ") + Store().LastError());
    if (records->Eof()) {
        records->Close();
        return {};
    }
    const qint64 levelCode = records->Field(QStringLiteral("lvl_code")).toLongLong();
    const QString group = records->Text(QStringLiteral("grp_code"));
    records->Close();

    if (!AckFromAnySender() && !IsGroupMember(group, sender))
        return QStringLiteral(" [Not Acknowledged: Sender Not In Group]");

    if (!ExecuteSql(QStringLiteral("update tbalertlvl set lvl_ack_date=Now(), lvl_sts='Ack' "
                                   "where lvl_code=?"),
                    {levelCode}) ||
        !ExecuteSql(QStringLiteral("delete from tbalertnew where rsp_code=?"), {code}))
        throw ServiceError(kQueryFailed, QStringLiteral("Unable to record an acknowledgement: ") +
                                             Store().LastError());
    return {};
}

}  // namespace

void KestrinServer::IncomingStep() {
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

    while (auto message = OldestIncoming()) {
        QString journal = JournalTime(message->created) + QStringLiteral("..") + message->from +
                          QStringLiteral("..");
        // The acknowledgement and the removal of the message stand or fall together.
        if (!BeginTrans())
            throw ServiceError(kQueryFailed, QStringLiteral("Unable to begin a transaction: ") +
                                                 Store().LastError());
        try {
            if (message->type == 1) {
                const QString reply = UnpackSeptets(message->content).toUpper().trimmed();
                journal += reply;
                if (const auto code = ResponseCodeOf(reply))
                    journal += Acknowledge(*code, message->from);
            } else {
                journal += QStringLiteral("[Unknown Message Format]");
            }
            // A message that cannot be deleted would be read again forever: stop the pass.
            if (!ExecuteSql(QStringLiteral("delete from tbinqueue where rowid=?"), {message->row}))
                throw ServiceError(kQueryFailed, QStringLiteral("Unable to remove a message: ") +
                                                     Store().LastError());
            if (!CommitTrans())
                throw ServiceError(kQueryFailed, QStringLiteral("Unable to commit a message: ") +
                                                     Store().LastError());
        } catch (...) {
            Rollback();
            throw;
        }
        WriteLog(QStringLiteral("sms-in.txt"), journal);
    }
}

}  // namespace kestrins
