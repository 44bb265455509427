// The server's statements, one named operation each.
#include "alert_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "clock.h"
#include "eventlog.h"
#include "jetdate.h"
#include "reply_rules.h"
#include "request_protocol.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

namespace {

// The lvl_out_date of a level whose member cannot be sent to: long past, so that the next
// overdue scan takes it whatever the response time.
const QString kOverdueAtOnce = QStringLiteral("2000-01-01 00:00:00");
// The lvl_out_date of an alert that a maintenance window holds: never overdue until the
// window's end releases it.
const QString kHeldUntilReleased = QStringLiteral("9999-01-01 00:00:00");
const QString kUnansweredStatus = QStringLiteral("Unanswered");

// One row of tboutqueue: an SMS (no channel named, as every row before other channels), or a
// row of `delivery.channel`; due at once, or `delivery.minutes` later. A row due later counts
// as queued from then on, so that a late rule does not make the queue look stuck.
void InsertQueueRow(DataStore& db, qint64 code, const Delivery& delivery, const StoredText& text,
                    const QVariant& responseCode, const QVariant& group, qint64 turn,
                    int priority) {
    const bool sms = delivery.channel.isEmpty() || delivery.channel == QLatin1String("sms");
    const QString due = delivery.minutes > 0
                            ? QStringLiteral("dateadd('s', %1, Now())").arg(delivery.minutes * 60)
                            : QStringLiteral("Now()");
    db.ExecuteSql(
        QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent,msgtype,rsp_code,"
                       "msgcreated,msgout,msggroup,msgturn,msgoutpri,msgchannel) "
                       "values (?,?,?,?,?,%1,%1,?,?,?,?)")
            .arg(due),
        {code, delivery.address.isEmpty() ? QVariant() : QVariant(delivery.address), text.content,
         text.msgtype, responseCode, group, turn, priority,
         sms ? QVariant() : QVariant(delivery.channel)});
}

// The first row of a statement, read by `read`; nullopt when there is none.
template <typename Read>
auto FirstRow(DataStore& db, const QString& sql, const SqlParams& params, Read read)
    -> std::optional<decltype(read(std::declval<Records&>()))> {
    auto records = db.OpenRecords(sql, params);
    std::optional<decltype(read(*records))> row;
    if (!records->Eof()) row = read(*records);
    records->Close();
    return row;
}

// A stored date-time moved by `seconds`, as the statements' dateadd('s', ...) moves it.
QString MovedBySeconds(const QString& stored, qint64 seconds) {
    const std::optional<QDateTime> moved =
        DateAdd(QStringLiteral("s"), seconds, ParseDateTime(stored));
    return moved && moved->isValid() ? FormatDateTime(*moved) : QString();
}

}  // namespace

void AlertStore::Fail(const QString& what) const {
    throw ServiceError(kStatementFailed, what);
}

void AlertStore::Execute(const QString& sql, const SqlParams& params) {
    Db().ExecuteSql(sql, params);
}

// ---- Groups, members, clients, settings ---------------------------------------------------

QString AlertStore::LookupGroupMember(const QString& group, qint64 level) {
    return Roster(Db()).LevelNumber(group, level);
}

namespace {

// Who the levels after `after` page: the first level with somebody on call, and the levels
// that name targets with nobody on call, passed on the way. Levels follow each other without
// a hole, as they always did: a missing level, or a level's own empty number, ends them.
// `reach` gives the deliveries of a person paged (by their notification rules).
struct LevelPlan {
    bool found = false;
    qint64 level = 0;
    QStringList numbers;  // the SMS numbers among the deliveries (a level's own number)
    std::vector<Delivery> deliveries;
    QString paged;
    std::vector<qint64> gaps;
};

using ReachFunction = std::function<std::vector<Delivery>(const Roster::PagedPerson&)>;

LevelPlan PlanAfter(const std::vector<Roster::LevelResolution>& levels, qint64 after,
                    const ReachFunction& reach) {
    LevelPlan plan;
    qint64 expected = after + 1;
    const auto add = [&plan](const std::vector<Delivery>& deliveries) {
        for (const Delivery& delivery : deliveries) {
            if (std::find(plan.deliveries.begin(), plan.deliveries.end(), delivery) !=
                plan.deliveries.end())
                continue;
            plan.deliveries.push_back(delivery);
            if (delivery.channel == QLatin1String(kSmsContact) &&
                !plan.numbers.contains(delivery.address))
                plan.numbers << delivery.address;
        }
    };
    for (const Roster::LevelResolution& at : levels) {
        if (at.level < expected) continue;
        if (at.level > expected) break;
        expected = at.level + 1;
        if (!at.targeted) {
            const QString number = at.people.empty() ? QString() : at.people.front().number;
            if (number.isEmpty()) break;
            plan.found = true;
            plan.level = at.level;
            // A number that is not a phone number gets no message, and its level is overdue
            // at once, as before.
            if (IsValidMobileNumber(number)) add(reach(at.people.front()));
            if (plan.numbers.isEmpty() && plan.deliveries.empty()) plan.numbers = {number};
            return plan;
        }
        QJsonArray paged;
        for (const Roster::PagedPerson& person : at.people) {
            const std::size_t before = plan.deliveries.size();
            add(reach(person));
            if (plan.deliveries.size() == before) continue;
            paged.append(QJsonObject{{QStringLiteral("id"), person.personId},
                                     {QStringLiteral("name"), person.name},
                                     {QStringLiteral("number"), person.number}});
        }
        if (plan.deliveries.empty()) {
            plan.gaps.push_back(at.level);
            continue;
        }
        plan.found = true;
        plan.level = at.level;
        plan.paged = QString::fromUtf8(QJsonDocument(paged).toJson(QJsonDocument::Compact));
        return plan;
    }
    return plan;
}

qint64 NowSeconds() {
    return Clock::Now().toSecsSinceEpoch();
}

}  // namespace

FirstPage AlertStore::PlanFirstPage(const QString& group) {
    Roster roster(Db());
    const qint64 now = NowSeconds();
    const std::vector<Roster::LevelResolution> levels = roster.ResolveLevels(group, now);
    FirstPage page;
    const LevelPlan plan = PlanAfter(
        levels, 0, [&](const Roster::PagedPerson& person) { return ReachOf(roster, person); });
    const bool targeted = std::any_of(levels.begin(), levels.end(),
                                      [](const Roster::LevelResolution& l) { return l.targeted; });
    if (plan.found) {
        page.hasLevels = true;
        page.level = plan.level;
        page.numbers = plan.numbers;
        page.deliveries = plan.deliveries;
        page.paged = plan.paged;
        page.gaps = plan.gaps;
    } else if (targeted) {
        // Nobody on call at any level: level 1's own number, as stored before, still applies.
        page.hasLevels = true;
        page.gaps = plan.gaps;
        const QString stored = roster.LevelNumber(group, 1);
        if (stored.isEmpty())
            page.unanswered = true;
        else
            page.numbers = {stored};
    }
    if (page.hasLevels) page.hold = roster.ActiveMaintenance(group, now);
    return page;
}

std::vector<Delivery> AlertStore::ReachOf(Roster& roster, const Roster::PagedPerson& person) {
    const std::vector<Delivery> textAtOnce{{QLatin1String(kSmsContact), person.number, 0}};
    const bool hasNumber = IsValidMobileNumber(person.number);
    // A level's own number, without a person, gets an SMS at once, as it always did.
    const std::optional<PersonEntry> entry =
        person.personId > 0 ? roster.FindPerson(person.personId) : std::nullopt;
    if (!entry) return hasNumber ? textAtOnce : std::vector<Delivery>{};
    std::vector<Delivery> deliveries;
    for (const NotificationRule& rule : entry->rules) {
        if (rule.kind == QLatin1String(kCallContact) && !m_calls) {
            if (!std::exchange(m_toldNoCalls, true))
                LogEvent(LogLevel::Warning,
                         QStringLiteral("Call rules are not carried out: no modem may place "
                                        "calls (CallModems)"));
            continue;
        }
        if (rule.kind == QLatin1String(kEmailContact) && !m_email) {
            if (!std::exchange(m_toldNoEmail, true))
                LogEvent(LogLevel::Warning,
                         QStringLiteral("E-mail rules are not carried out: SmtpUrl is not set"));
            continue;
        }
        const QString address = rule.kind == QLatin1String(kSmsContact)
                                    ? (hasNumber ? person.number : QString())
                                    : entry->FirstContact(rule.kind);
        if (!address.isEmpty()) deliveries.push_back({rule.kind, address, rule.minutes});
    }
    // Rules that reach nobody (only e-mail, and no relay) leave the person their SMS.
    if (deliveries.empty() && hasNumber) return textAtOnce;
    return deliveries;
}

void AlertStore::QueueDeliveries(const std::vector<Delivery>& deliveries, const QString& text,
                                 qint64 responseCode, const QString& group, int priority) {
    for (const Delivery& delivery : deliveries)
        QueueMessage(delivery.address, text, responseCode, group, priority,
                     delivery.channel == QLatin1String(kSmsContact) ? QString() : delivery.channel,
                     delivery.minutes);
}

void AlertStore::CancelOwedDeliveries(qint64 responseCode) {
    // What no channel has taken yet and a rule made for later, or for another channel than
    // SMS; an SMS that was due stays, as it always did.
    Execute(QStringLiteral("delete from tboutqueue where rsp_code=? and msgclaim is null and "
                           "(msgout > Now() or coalesce(msgchannel,'sms') <> 'sms' or "
                           "msgfallback=1)"),
            {responseCode});
}

qint64 AlertStore::WaitingPages() {
    return FirstRow(Db(),
                    QStringLiteral("select count(*) as v from tboutqueue where rsp_code is not "
                                   "null and coalesce(msgchannel,'sms')='sms'"),
                    {}, [](const Records& r) { return r.Field(QStringLiteral("v")).toLongLong(); })
        .value_or(0);
}

int AlertStore::FallBackToEmail(qint64 waitedSeconds) {
    DataStore& db = Db();
    Transaction tx(db);
    auto records = db.OpenRecords(
        QStringLiteral("select msgcode,msgno,msgcontent,msgtype,rsp_code,msggroup,msgoutpri "
                       "from tboutqueue where rsp_code is not null and msgfallback is null and "
                       "coalesce(msgchannel,'sms')='sms' and "
                       "coalesce(msgfirst, msgcreated, msgout) <= dateadd('s', ?, Now())"),
        {-waitedSeconds});
    struct Page {
        qint64 code, responseCode;
        QString number, group;
        StoredText text;
        int priority;
    };
    std::vector<Page> pages;
    for (; !records->Eof(); records->MoveNext())
        pages.push_back({records->Field(QStringLiteral("msgcode")).toLongLong(),
                         records->Field(QStringLiteral("rsp_code")).toLongLong(),
                         records->Text(QStringLiteral("msgno")),
                         records->Text(QStringLiteral("msggroup")),
                         {int(records->Field(QStringLiteral("msgtype")).toLongLong()),
                          records->Text(QStringLiteral("msgcontent"))},
                         int(records->Field(QStringLiteral("msgoutpri")).toLongLong())});
    records->Close();
    Roster roster(db);
    int queued = 0;
    for (const Page& page : pages) {
        const std::optional<PersonEntry> person = roster.FindPersonByNumber(page.number);
        const QString address = person ? person->FirstContact(kEmailContact) : QString();
        // Marked either way, so that the page is looked at once.
        Execute(QStringLiteral("update tboutqueue set msgfallback=? where msgcode=?"),
                {address.isEmpty() ? 0 : 1, page.code});
        if (address.isEmpty()) continue;
        InsertQueueRow(db, db.NextOutCode(), {kEmailContact, address, 0}, page.text,
                       page.responseCode, page.group.isEmpty() ? QVariant() : QVariant(page.group),
                       NextTurn(page.group), page.priority);
        ++queued;
    }
    tx.Commit();
    return queued;
}

std::optional<qint64> AlertStore::PagedLevelOf(qint64 alertCode, const QString& sender,
                                               const QString& countryCode) {
    auto records = Db().OpenRecords(QStringLiteral("select usr_lvl,lvl_paged from tbalertlvl "
                                                   "where alr_code=? and lvl_paged is not null "
                                                   "order by lvl_code desc"),
                                    {alertCode});
    std::optional<qint64> level;
    for (; !level && !records->Eof(); records->MoveNext()) {
        const QJsonArray paged =
            QJsonDocument::fromJson(records->Text(QStringLiteral("lvl_paged")).toUtf8()).array();
        for (const QJsonValue& person : paged)
            if (SameMobileNumber(person[QStringLiteral("number")].toString(), sender,
                                 countryCode)) {
                level = records->Field(QStringLiteral("usr_lvl")).toLongLong();
                break;
            }
    }
    records->Close();
    return level;
}

bool AlertStore::MayHear(const QString& group, qint64 alertCode, const QString& number,
                         const QString& countryCode) {
    return IsGroupMember(group, number, countryCode) ||
           PagedLevelOf(alertCode, number, countryCode).has_value();
}

bool AlertStore::IsGroupMember(const QString& group, const QString& sender,
                               const QString& countryCode) {
    return MemberLevel(group, sender, countryCode, 0).has_value();
}

std::optional<qint64> AlertStore::MemberLevel(const QString& group, const QString& sender,
                                              const QString& countryCode, qint64 preferred) {
    std::optional<qint64> lowest;
    for (const LevelContact& n : Roster(Db()).LevelNumbers(group)) {
        if (!SameMobileNumber(n.number, sender, countryCode)) continue;
        if (n.level == preferred) return preferred;
        if (!lowest) lowest = n.level;
    }
    return lowest;
}

std::vector<ClientEntry> AlertStore::ClientEntries() {
    return Roster(Db()).Clients();
}

qint64 AlertStore::ReadResponseTime() {
    return Roster(Db()).ResponseTime();
}

GroupOptions AlertStore::ReadGroupOptions(const QString& group) {
    return Roster(Db()).Options(group);
}

QStringList AlertStore::PagedNumbers(qint64 alertCode) {
    auto records =
        Db().OpenRecords(QStringLiteral("select msgno from tbsent where rsp_code in "
                                        "(select rsp_code from tbalertlvl where alr_code=?) "
                                        "order by msgsent, msgcode, msgpart"),
                         {alertCode});
    QStringList numbers;
    for (; !records->Eof(); records->MoveNext()) {
        // Phones only: an e-mail address a page went to hears nothing by SMS.
        const QString number = records->Text(QStringLiteral("msgno"));
        if (IsValidMobileNumber(number) && !numbers.contains(number)) numbers << number;
    }
    records->Close();
    return numbers;
}

// ---- Alerts ------------------------------------------------------------------------------

namespace {

// The first key of the transaction locks on alert keys (the text "KEYS"); the second is the
// hash of the group and the key.
constexpr qint64 kKeyLockClass = 0x4b455953;

}  // namespace

namespace {

// Keys are per client entry; an alert of an earlier version knows no entry and is any one's.
const QString kKeyOfClient =
    QStringLiteral(" and a.alr_key=? and (a.alr_client=? or a.alr_client is null)");

}  // namespace

AlertIntakeStore::Created AlertStore::CreateAlert(const QString& group, const QString& message,
                                                  const QString& mobile, const QString& key,
                                                  qint64 client, int priority) {
    FirstPage page;
    page.hasLevels = true;
    page.numbers = {mobile};
    return CreateAlert(group, message, page, key, client, priority);
}

AlertIntakeStore::Created AlertStore::CreateAlert(const QString& group, const QString& message,
                                                  const FirstPage& page, const QString& key,
                                                  qint64 client, int priority) {
    DataStore& db = Db();
    const bool held = page.hold.has_value();
    const bool unanswered = !held && page.unanswered;
    // A level's own number without a person pages it by SMS at once.
    std::vector<Delivery> deliveries = page.deliveries;
    if (deliveries.empty())
        for (const QString& number : page.numbers)
            if (IsValidMobileNumber(number) || page.numbers.size() > 1)
                deliveries.push_back({QLatin1String(kSmsContact), number, 0});
    const bool sendable = !held && !unanswered && !deliveries.empty();
    const qint64 level = held ? 0 : page.level;
    try {
        // The three codes are drawn in a transaction of their own, and the alert's rows are
        // written in a savepoint inside it: a failed alert still leaves its codes consumed,
        // and an accepted one costs a single commit to disk instead of one per draw.
        Transaction draws(db);
        if (!key.isEmpty()) {
            // Two listeners, or two servers, may take the same keyed alert at the same moment:
            // on a database server the key is locked for this transaction (the file lets one
            // writer in at a time), and an alert with that key that waits by now takes the
            // request.
            if (db.IsServer())
                db.OpenRecords(
                    QStringLiteral("select pg_advisory_xact_lock(?, hashtext(?)) is null as v"),
                    {kKeyLockClass, group + QChar(0x1f) + key});
            const qint64 waiting = AbsorbRepeat(group, key, client);
            if (waiting > 0) {
                draws.Commit();
                Created repeat;
                repeat.ok = true;
                repeat.absorbed = true;
                repeat.alertCode = waiting;
                return repeat;
            }
        }
        const qint64 alertCode = db.NextAlertCode();
        const qint64 responseCode = NewResponseCode();
        const qint64 levelCode = db.NextLevelCode();
        const QVariant groupValue = group.isEmpty() ? QVariant() : QVariant(group);
        const QVariant messageValue = message.isEmpty() ? QVariant() : QVariant(message);
        Created result;
        try {
            Transaction rows(db);
            try {
                db.ExecuteSql(
                    QStringLiteral("insert into tbalert (alr_code,grp_code,msg_text,usr_lvl,"
                                   "alr_key,alr_client,alr_priority%1) values (?,?,?,?,?,?,?%2)")
                        .arg(held || unanswered ? QStringLiteral(",alr_hold,alr_sts") : QString(),
                             held || unanswered ? QStringLiteral(",?,?") : QString()),
                    SqlParams{alertCode, groupValue, messageValue, level,
                              key.isEmpty() ? QVariant() : QVariant(key), client,
                              priority == kDefaultPriority ? QVariant() : QVariant(priority)}
                        << (held || unanswered
                                ? SqlParams{held ? QVariant(page.hold->id) : QVariant(),
                                            held ? QVariant() : QVariant(kUnansweredStatus)}
                                : SqlParams{}));
            } catch (const DataError& e) {
                // The client is told why its alert was refused; of a later row, only that.
                result.engineError = e.Message();
                throw;
            }
            // A held alert has no level until its window ends; an unanswered one never waits.
            if (!held && !unanswered)
                db.ExecuteSql(QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,"
                                             "usr_lvl,lvl_paged) values (?,?,?,?,?)"),
                              {levelCode, responseCode, alertCode, level,
                               page.paged.isEmpty() ? QVariant() : QVariant(page.paged)});
            if (!unanswered) {
                SqlParams waiting{responseCode, alertCode,    levelCode,
                                  groupValue,   messageValue, level};
                if (!sendable) waiting << (held ? kHeldUntilReleased : kOverdueAtOnce);
                db.ExecuteSql(QStringLiteral("insert into tbalertnew (rsp_code,alr_code,lvl_code,"
                                             "grp_code,msg_text,usr_lvl,lvl_out_date) "
                                             "values (?,?,?,?,?,?,%1)")
                                  .arg(sendable ? QStringLiteral("Now()") : QStringLiteral("?")),
                              waiting);
            }
            if (sendable) {
                const StoredText text = EncodeStoredText(LevelMessageText(responseCode, message));
                for (const Delivery& delivery : deliveries)
                    InsertQueueRow(db, db.NextOutCode(), delivery, text, responseCode, groupValue,
                                   NextTurn(group), priority);
            }
            rows.Commit();
            result.ok = true;
            result.alertCode = alertCode;
            result.responseCode = responseCode;
        } catch (const DataError&) {
            // The rows were rolled back with their savepoint; the drawn codes stay consumed.
        }
        draws.Commit();
        return result;
    } catch (const DataError&) {
        // A commit that fails leaves nothing behind.
        return {};
    }
}

qint64 AlertStore::AbsorbRepeat(const QString& group, const QString& key, qint64 client) {
    DataStore& db = Db();
    Transaction tx(db);
    auto records = db.OpenRecords(
        QStringLiteral("select a.alr_code from tbalert a where a.grp_code=?") + kKeyOfClient +
            QStringLiteral(" and exists (select 1 from tbalertnew n where n.alr_code=a.alr_code) "
                           "order by a.alr_code desc limit 1"),
        {group, key, client});
    const qint64 code =
        records->Eof() ? 0 : records->Field(QStringLiteral("alr_code")).toLongLong();
    records->Close();
    if (code == 0) return 0;
    db.ExecuteSql(QStringLiteral("update tbalert set alr_count=coalesce(alr_count,1)+1 "
                                 "where alr_code=?"),
                  {code});
    tx.Commit();
    return code;
}

std::optional<AlertStore::KeyedWaiting> AlertStore::WaitingOfKey(const QString& group,
                                                                 const QString& key,
                                                                 qint64 client) {
    DataStore& db = Db();
    return FirstRow(db,
                    QStringLiteral("select n.alr_code,n.rsp_code,n.lvl_code,n.usr_lvl,a.msg_text "
                                   "from tbalert a join tbalertnew n on n.alr_code=a.alr_code "
                                   "where a.grp_code=?") +
                        kKeyOfClient + QStringLiteral(" order by a.alr_code desc limit 1") +
                        // On a database server the waiting row is locked as it is now: an
                        // escalation that another server committed meanwhile is seen, and one that
                        // comes later finds the alert ended.
                        (db.IsServer() ? QStringLiteral(" for update of n") : QString()),
                    {group, key, client}, [](const Records& r) {
                        return KeyedWaiting{r.Field(QStringLiteral("alr_code")).toLongLong(),
                                            r.Field(QStringLiteral("rsp_code")).toLongLong(),
                                            r.Field(QStringLiteral("lvl_code")).toLongLong(),
                                            r.Field(QStringLiteral("usr_lvl")).toLongLong(),
                                            r.Text(QStringLiteral("msg_text"))};
                    });
}

AlertIntakeStore::Resolved AlertStore::ResolveAlert(const QString& group, const QString& key,
                                                    qint64 client) {
    Resolved result;
    try {
        DataStore& db = Db();
        Transaction tx(db);
        const std::optional<KeyedWaiting> waiting = WaitingOfKey(group, key, client);
        if (waiting) {
            result.found = true;
            result.alertCode = waiting->alertCode;
            Execute(QStringLiteral("update tbalertlvl set lvl_sts='Resolved' where lvl_code=?"),
                    {waiting->levelCode});
            Execute(QStringLiteral("delete from tbalertnew where alr_code=? and rsp_code=?"),
                    {waiting->alertCode, waiting->responseCode});
            if (db.RowsAffected() != 1) Fail(QStringLiteral("Unable to end an alert"));
            Execute(QStringLiteral("update tbalert set alr_sts='Resolved' where alr_code=?"),
                    {waiting->alertCode});
            // A page of the level that has not gone out yet is not sent any more.
            Execute(QStringLiteral("delete from tboutqueue where rsp_code=?"),
                    {waiting->responseCode});
            if (ReadGroupOptions(group).notifyResolve)
                for (const QString& number : PagedNumbers(waiting->alertCode)) {
                    QueueMessage(number, QStringLiteral("Resolved: ") + waiting->text, 0, group);
                    ++result.notified;
                }
        }
        tx.Commit();
        result.ok = true;
    } catch (const ServiceError&) {
        result.ok = false;
    }
    return result;
}

AlertIntakeStore::Acknowledged AlertStore::AcknowledgeAlert(const QString& group,
                                                            const QString& key, qint64 client,
                                                            const QString& by, const QString& via) {
    Acknowledged result;
    try {
        DataStore& db = Db();
        Transaction tx(db);
        const std::optional<KeyedWaiting> waiting = WaitingOfKey(group, key, client);
        if (waiting && AcknowledgeLevel(waiting->levelCode, waiting->responseCode, by, via)) {
            result.found = true;
            result.alertCode = waiting->alertCode;
            result.level = waiting->level;
            result.responseCode = waiting->responseCode;
            // The people already paged can stand down, as after an acknowledgement by SMS.
            if (ReadGroupOptions(group).confirm)
                for (const QString& number : PagedNumbers(waiting->alertCode))
                    if (MayHear(group, waiting->alertCode, number)) {
                        QueueMessage(
                            number, QStringLiteral("%1: acknowledged by %2").arg(waiting->text, by),
                            0, group);
                        ++result.notified;
                    }
        }
        tx.Commit();
        result.ok = true;
    } catch (const ServiceError&) {
        result.ok = false;
    }
    return result;
}

std::vector<OverdueLevel> AlertStore::OverdueLevels(qint64 globalSeconds) {
    // Candidates are the levels older than the shortest response time of any group, found
    // through the index on lvl_out_date; each group's own time then decides, measured from
    // the same moment of the program's clock as the statement read.
    const std::map<QString, int> groupMinutes = Roster(Db()).GroupResponseTimes();
    qint64 shortest = globalSeconds;
    for (const auto& [group, minutes] : groupMinutes)
        shortest = std::min(shortest, qint64(minutes) * 60);
    auto records = Db().OpenRecords(
        QStringLiteral(
            "select rsp_code,lvl_code,alr_code,grp_code,usr_lvl,msg_text,lvl_out_date,"
            "Now() as now_at from tbalertnew where lvl_out_date < dateadd('s', ?, Now())"),
        {-shortest});
    std::vector<OverdueLevel> overdue;
    std::map<qint64, QString> cutOff;  // by seconds: the latest lvl_out_date that is overdue
    for (; !records->Eof(); records->MoveNext()) {
        OverdueLevel row;
        row.responseCode = records->Field(QStringLiteral("rsp_code")).toLongLong();
        row.levelCode = records->Field(QStringLiteral("lvl_code")).toLongLong();
        row.alertCode = records->Field(QStringLiteral("alr_code")).toLongLong();
        row.group = records->Text(QStringLiteral("grp_code"));
        row.level = records->Field(QStringLiteral("usr_lvl")).toLongLong();
        row.message = records->Text(QStringLiteral("msg_text"));
        const auto own = groupMinutes.find(row.group.toLower());
        const qint64 seconds = own == groupMinutes.end() ? globalSeconds : qint64(own->second) * 60;
        if (seconds != shortest) {
            auto cut = cutOff.find(seconds);
            if (cut == cutOff.end())
                cut = cutOff
                          .emplace(seconds, MovedBySeconds(records->Text(QStringLiteral("now_at")),
                                                           -seconds))
                          .first;
            if (!(records->Text(QStringLiteral("lvl_out_date")) < cut->second)) continue;
        }
        overdue.push_back(row);
    }
    records->Close();
    return overdue;
}

AlertStore::Escalated AlertStore::EscalateLevel(const OverdueLevel& row) {
    DataStore& db = Db();
    Transaction tx(db);
    // The level moves on only while it still waits with the code the scan found. A Resolve or
    // an acknowledgement committed since the scan read it (or stored in this very batch), or
    // another server that moved it on first, wins; this one then changes nothing. The update
    // also holds the row until the commit, so nothing else changes it meanwhile.
    Execute(
        QStringLiteral("update tbalertnew set lvl_code=lvl_code where rsp_code=? and lvl_code=?"),
        {row.responseCode, row.levelCode});
    Escalated result;
    if (db.RowsAffected() != 1) {
        result.stale = true;
        tx.Commit();
        return result;
    }
    const qint64 newResponse = NewResponseCode();
    const qint64 newLevel = db.NextLevelCode();
    // A level already marked Failed (its message never arrived) keeps that mark.
    Execute(QStringLiteral("update tbalertlvl set lvl_sts='Expired' "
                           "where rsp_code=? and lvl_code=? and lvl_sts is null"),
            {row.responseCode, row.levelCode});
    // The level is passed on: what its rules still owe is not carried out.
    CancelOwedDeliveries(row.responseCode);
    Roster roster(db);
    const qint64 now = NowSeconds();
    if (std::optional<MaintenanceEntry> window = roster.ActiveMaintenance(row.group, now)) {
        // Nobody is paged while the group is in maintenance: the alert waits for the window's
        // end, which pages it from level 1.
        Execute(QStringLiteral("update tbalert set usr_lvl=0, alr_hold=? where alr_code=?"),
                {window->id, row.alertCode});
        Execute(QStringLiteral("update tbalertnew set usr_lvl=0, lvl_out_date=? where rsp_code=?"),
                {kHeldUntilReleased, row.responseCode});
        result.held = std::move(window);
        tx.Commit();
        return result;
    }
    const std::vector<Roster::LevelResolution> levels = roster.ResolveLevels(row.group, now);
    const ReachFunction reach = [&](const Roster::PagedPerson& person) {
        return ReachOf(roster, person);
    };
    LevelPlan plan = PlanAfter(levels, row.level, reach);
    result.gaps = plan.gaps;
    std::optional<GroupOptions> options;
    if (!plan.found && row.level > 0) {
        // After the last level: the group's next round, if it has one left.
        options = ReadGroupOptions(row.group);
        const qint64 round =
            FirstRow(
                db, QStringLiteral("select alr_round from tbalert where alr_code=?"),
                {row.alertCode},
                [](const Records& r) { return r.Field(QStringLiteral("alr_round")).toLongLong(); })
                .value_or(0);
        if (round < options->repeat) {
            LevelPlan again = PlanAfter(levels, 0, reach);
            result.gaps.insert(result.gaps.end(), again.gaps.begin(), again.gaps.end());
            if (again.found) {
                plan = std::move(again);
                result.restarted = true;
                Execute(QStringLiteral("update tbalert set alr_round=? where alr_code=?"),
                        {round + 1, row.alertCode});
            }
        }
    }
    if (!plan.found && row.level == 0) {
        // A held alert whose levels have nobody on call: level 1's own number, as stored
        // before, still applies.
        const QString stored = LookupGroupMember(row.group, 1);
        if (!stored.isEmpty()) {
            plan.found = true;
            plan.level = 1;
            plan.numbers = {stored};
        }
    }

    if (!plan.found) {
        // Nobody at the next level and no round left: the alert ends here, unanswered.
        Execute(QStringLiteral("delete from tbalertnew where rsp_code=?"), {row.responseCode});
        Execute(QStringLiteral("update tbalert set alr_sts='Unanswered' where alr_code=?"),
                {row.alertCode});
        result.ended = true;
        if (!options) options = ReadGroupOptions(row.group);
        if (options->confirm) {
            const LevelPlan first = PlanAfter(levels, 0, reach);
            for (const QString& number : first.numbers)
                if (IsValidMobileNumber(number)) {
                    QueueMessage(number, QStringLiteral("Unanswered: ") + row.message, 0,
                                 row.group);
                    result.unansweredNotice = true;
                }
        }
        tx.Commit();
        return result;
    }
    Execute(QStringLiteral("update tbalert set usr_lvl=? where alr_code=?"),
            {plan.level, row.alertCode});
    Execute(QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl,lvl_paged) "
                           "values (?,?,?,?,?)"),
            {newLevel, newResponse, row.alertCode, plan.level,
             plan.paged.isEmpty() ? QVariant() : QVariant(plan.paged)});
    if (plan.deliveries.empty())
        for (const QString& number : plan.numbers)
            if (IsValidMobileNumber(number)) plan.deliveries.push_back({kSmsContact, number, 0});
    result.queued = !plan.deliveries.empty();
    Execute(QStringLiteral("update tbalertnew set usr_lvl=?, rsp_code=?, lvl_code=?, "
                           "lvl_out_date=%1 where rsp_code=?")
                .arg(result.queued ? QStringLiteral("Now()") : QStringLiteral("?")),
            result.queued
                ? SqlParams{plan.level, newResponse, newLevel, row.responseCode}
                : SqlParams{plan.level, newResponse, newLevel, kOverdueAtOnce, row.responseCode});
    if (result.queued)
        QueueDeliveries(plan.deliveries, LevelMessageText(newResponse, row.message), newResponse,
                        row.group, AlertPriority(row.alertCode));
    result.mobile = plan.numbers.join(QStringLiteral(", "));
    result.responseCode = newResponse;
    result.level = plan.level;
    tx.Commit();
    return result;
}

std::vector<AlertStore::Released> AlertStore::ReleaseHeldAlerts(qint64 now) {
    DataStore& db = Db();
    std::vector<Released> released;
    auto records = db.OpenRecords(
        QStringLiteral("select n.rsp_code,n.alr_code,n.grp_code,a.alr_hold from tbalertnew n "
                       "join tbalert a on a.alr_code=n.alr_code where n.usr_lvl=0"));
    struct Held {
        qint64 responseCode, alertCode, window;
        QString group;
    };
    std::vector<Held> held;
    for (; !records->Eof(); records->MoveNext())
        held.push_back({records->Field(QStringLiteral("rsp_code")).toLongLong(),
                        records->Field(QStringLiteral("alr_code")).toLongLong(),
                        records->Field(QStringLiteral("alr_hold")).toLongLong(),
                        records->Text(QStringLiteral("grp_code"))});
    records->Close();
    if (held.empty()) return released;
    Roster roster(db);
    std::map<QString, std::vector<MaintenanceEntry>> windows;  // by group, folded
    Transaction tx(db);
    for (const Held& alert : held) {
        auto found = windows.find(alert.group.toLower());
        if (found == windows.end())
            found = windows.emplace(alert.group.toLower(), roster.Maintenances(alert.group)).first;
        const auto window =
            std::find_if(found->second.begin(), found->second.end(),
                         [&](const MaintenanceEntry& w) { return w.id == alert.window; });
        // Held while its window is on; a window removed meanwhile lets it go.
        if (window != found->second.end() && MaintenanceSpanAt(*window, now)) continue;
        const bool drop = window != found->second.end() && window->drop;
        if (drop) {
            Execute(QStringLiteral("delete from tbalertnew where rsp_code=? and usr_lvl=0"),
                    {alert.responseCode});
            if (db.RowsAffected() == 1)
                Execute(QStringLiteral("update tbalert set alr_sts='Dropped' where alr_code=?"),
                        {alert.alertCode});
        } else {
            Execute(QStringLiteral("update tbalertnew set lvl_out_date=? where rsp_code=? and "
                                   "usr_lvl=0"),
                    {kOverdueAtOnce, alert.responseCode});
        }
        if (db.RowsAffected() == 1) released.push_back({alert.alertCode, alert.group, drop});
    }
    tx.Commit();
    return released;
}

std::optional<WaitingLevel> AlertStore::FindWaitingLevel(qint64 code) {
    return FirstRow(
        Db(),
        QStringLiteral(
            "select lvl_code,grp_code,alr_code,usr_lvl,msg_text from tbalertnew where rsp_code=?"),
        {code}, [](const Records& r) {
            return WaitingLevel{r.Field(QStringLiteral("lvl_code")).toLongLong(),
                                r.Text(QStringLiteral("grp_code")),
                                r.Field(QStringLiteral("alr_code")).toLongLong(),
                                r.Field(QStringLiteral("usr_lvl")).toLongLong(),
                                r.Text(QStringLiteral("msg_text"))};
        });
}

std::optional<PagedLevel> AlertStore::FindPagedLevel(qint64 code) {
    return FirstRow(
        Db(),
        QStringLiteral("select a.grp_code,l.usr_lvl,a.msg_text,a.date_created,a.alr_key "
                       "from tbalertlvl l join tbalert a on a.alr_code=l.alr_code "
                       "where l.rsp_code=? order by l.lvl_code desc limit 1"),
        {code}, [](const Records& r) {
            return PagedLevel{
                r.Text(QStringLiteral("grp_code")), r.Field(QStringLiteral("usr_lvl")).toLongLong(),
                r.Text(QStringLiteral("msg_text")), r.Text(QStringLiteral("date_created")),
                r.Text(QStringLiteral("alr_key"))};
        });
}

bool AlertStore::AcknowledgeLevel(qint64 levelCode, qint64 code, const QString& by,
                                  const QString& via) {
    DataStore& db = Db();
    // Only a level that still waits with this code is acknowledged: one that moved on or
    // ended since it was read stays as it is.
    db.ExecuteSql(QStringLiteral("delete from tbalertnew where rsp_code=? and lvl_code=?"),
                  {code, levelCode});
    if (db.RowsAffected() != 1) return false;
    db.ExecuteSql(QStringLiteral("update tbalertlvl set lvl_ack_date=Now(), lvl_sts='Ack', "
                                 "lvl_ack_by=?, lvl_ack_via=? where lvl_code=?"),
                  {by.isEmpty() ? QVariant() : QVariant(by),
                   via.isEmpty() ? QVariant() : QVariant(via), levelCode});
    // Someone answered: the rules not yet carried out are not.
    CancelOwedDeliveries(code);
    return true;
}

int AlertStore::AlertPriority(qint64 alertCode) {
    return int(FirstRow(Db(), QStringLiteral("select alr_priority from tbalert where alr_code=?"),
                        {alertCode},
                        [](const Records& r) {
                            const QVariant v = r.Field(QStringLiteral("alr_priority"));
                            return v.isNull() ? qint64(kDefaultPriority) : v.toLongLong();
                        })
                   .value_or(kDefaultPriority));
}

AlertStore::Shifted AlertStore::ShiftPendingTimes(qint64 seconds, const QString& key) {
    DataStore& db = Db();
    Transaction tx(db);
    // The key names the event: another server that saw the same one finds it recorded.
    db.ExecuteSql(QStringLiteral("insert into tbtimeshift (shift_key,shift_seconds,shift_at) "
                                 "values (?,?,Now()) on conflict (shift_key) do nothing"),
                  {key, seconds});
    if (db.RowsAffected() == 0) {
        tx.Commit();
        return Shifted::AlreadyDone;
    }
    db.ExecuteSql(QStringLiteral("update tboutqueue set msgout=dateadd('s', ?, msgout)"),
                  {-seconds});
    db.ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=dateadd('s', ?, lvl_out_date) "
                                 "where lvl_out_date > ? and lvl_out_date < ?"),
                  {-seconds, kOverdueAtOnce, kHeldUntilReleased});
    tx.Commit();
    return Shifted::Done;
}

std::optional<QDateTime> AlertStore::NewestAlertTime() {
    const auto newest = FirstRow(Db(), QStringLiteral("select max(date_created) as v from tbalert"),
                                 {}, [](const Records& r) { return r.Text(QStringLiteral("v")); });
    if (!newest || newest->isEmpty()) return std::nullopt;
    const QDateTime when = ParseDateTime(*newest);
    return when.isValid() ? std::optional<QDateTime>(when) : std::nullopt;
}

// ---- Outgoing queue ----------------------------------------------------------------------

qint64 AlertStore::NextTurn(const QString& group) {
    if (group.isEmpty()) return 1;
    const auto turn = FirstRow(
        Db(),
        QStringLiteral("select (select max(msgturn) from tboutqueue where msggroup=?) as last, "
                       "(select min(msgturn) from tboutqueue) as lowest"),
        {group}, [](const Records& r) {
            return std::max(r.Field(QStringLiteral("last")).toLongLong() + 1,
                            r.Field(QStringLiteral("lowest")).toLongLong());
        });
    return std::max<qint64>(turn.value_or(1), 1);
}

void AlertStore::QueueMessage(const QString& mobile, const QString& text, qint64 responseCode,
                              const QString& group, int priority, const QString& channel,
                              int delayMinutes) {
    DataStore& db = Db();
    Transaction tx(db);
    const qint64 code = db.NextNumber(1);
    InsertQueueRow(db, code, {channel, mobile, delayMinutes}, EncodeStoredText(text),
                   responseCode > 0 ? QVariant(responseCode) : QVariant(),
                   group.isEmpty() ? QVariant() : QVariant(group), NextTurn(group), priority);
    tx.Commit();
}

void AlertStore::DeferMessage(const QueuedMessage& message, const QString& reason,
                              const QDateTime& now) {
    // 30 s after the first round, doubling, never more than 10 minutes apart.
    const int round = message.tries + 1;
    const qint64 wait = std::min<qint64>(600, qint64(30) << std::min(round - 1, 5));
    Execute(QStringLiteral("update tboutqueue set msgtries=?, msgfirst=coalesce(msgfirst,?), "
                           "msgreason=?, msgout=?, msgstatus=null, msgclaim=null, msgclaimed=null "
                           "where msgcode=?"),
            {round, FormatDateTime(now), reason, FormatDateTime(now.addSecs(wait)), message.code});
}

void AlertStore::RecordSentParts(const QueuedMessage& message, const QList<int>& references,
                                 const QString& modem) {
    DataStore& db = Db();
    Transaction tx(db);
    for (int part = 0; part < references.size(); ++part)
        Execute(QStringLiteral("insert into tbsent (msgcode,msgpart,msgparts,msgno,msgref,rsp_code,"
                               "dlv_sts,msgmodem) values (?,?,?,?,?,?,'Sent',?)"),
                {message.code, part + 1, qint64(references.size()), message.number,
                 references[part] < 0 ? QVariant() : QVariant(references[part]),
                 message.responseCode > 0 ? QVariant(message.responseCode) : QVariant(), modem});
    tx.Commit();
}

void AlertStore::RecordCall(const QueuedMessage& message, const AttemptRecord& call,
                            const QString& modem) {
    Execute(QStringLiteral("insert into tbcall (rsp_code,msgcode,call_number,call_modem,"
                           "call_outcome,call_reason,call_start,call_seconds) "
                           "values (?,?,?,?,?,?,?,?)"),
            {message.responseCode > 0 ? QVariant(message.responseCode) : QVariant(), message.code,
             message.number, modem, call.outcome,
             call.reason.isEmpty() ? QVariant() : QVariant(call.reason), FormatDateTime(call.start),
             call.seconds});
}

void AlertStore::RecordGivenUp(const QueuedMessage& message, const QString& reason,
                               const QString& through) {
    Execute(
        QStringLiteral("insert into tbsent (msgcode,msgpart,msgparts,msgno,rsp_code,dlv_sts,"
                       "dlv_date,msgmodem,msgreason) values (?,1,1,?,?,'Failed',Now(),?,?)"),
        {message.code, message.number,
         message.responseCode > 0 ? QVariant(message.responseCode) : QVariant(), through, reason});
}

DeliveryUpdate AlertStore::ApplyStatusReport(const StatusReport& report, const QString& modem) {
    DataStore& db = Db();
    DeliveryUpdate update;
    // The newest part still waiting for its report with this reference and number, sent by
    // the modem that received the report (a reference counts on its own network only; parts
    // recorded by an earlier version name no modem).
    qint64 row = -1;
    {
        auto records = db.OpenRecords(
            QStringLiteral("select rowid as rowkey,msgcode,msgno,rsp_code from tbsent "
                           "where msgref=? and (msgmodem is null or msgmodem=?) "
                           "and (dlv_sts='Sent' or dlv_sts='Pending') "
                           "order by msgsent desc, rowid desc"),
            {report.messageReference, modem});
        for (; !records->Eof() && row < 0; records->MoveNext()) {
            if (!SameMobileNumber(records->Text(QStringLiteral("msgno")), report.recipient))
                continue;
            row = records->Field(QStringLiteral("rowkey")).toLongLong();
            update.code = records->Field(QStringLiteral("msgcode")).toLongLong();
            update.number = records->Text(QStringLiteral("msgno"));
            update.responseCode = records->Field(QStringLiteral("rsp_code")).toLongLong();
        }
        records->Close();
    }
    if (row < 0) return update;
    update.matched = true;
    const DeliveryOutcome outcome = OutcomeOfStatus(report.status);
    const QString status = outcome == DeliveryOutcome::Delivered ? QStringLiteral("Delivered")
                           : outcome == DeliveryOutcome::Failed  ? QStringLiteral("Failed")
                                                                 : QStringLiteral("Pending");
    Execute(QStringLiteral("update tbsent set dlv_sts=?, dlv_status=?, dlv_date=? where rowid=?"),
            {status, report.status,
             report.dischargeTime.isEmpty() ? QVariant() : QVariant(report.dischargeTime), row});
    // The message as a whole: failed when a part failed, delivered when every part was.
    const auto count = [&](const char* condition) {
        auto r =
            db.OpenRecords(QStringLiteral("select count(*) as n from tbsent where msgcode=? and %1")
                               .arg(QLatin1String(condition)),
                           {update.code});
        return r->Eof() ? qint64(0) : r->Field(QStringLiteral("n")).toLongLong();
    };
    if (count("dlv_sts='Failed'") > 0)
        update.outcome = DeliveryOutcome::Failed;
    else if (count("dlv_sts<>'Delivered'") == 0)
        update.outcome = DeliveryOutcome::Delivered;
    return update;
}

bool AlertStore::FailLevel(qint64 responseCode) {
    DataStore& db = Db();
    Transaction tx(db);
    Execute(QStringLiteral("update tbalertnew set lvl_out_date=? where rsp_code=?"),
            {kOverdueAtOnce, responseCode});
    const bool waiting = db.RowsAffected() > 0;
    if (waiting)
        Execute(QStringLiteral("update tbalertlvl set lvl_sts='Failed' "
                               "where rsp_code=? and lvl_sts is null"),
                {responseCode});
    tx.Commit();
    return waiting;
}

static QueuedMessage ReadQueuedMessage(const Records& r, qint64 code) {
    QueuedMessage m;
    m.code = code;
    m.number = r.Text(QStringLiteral("msgno"));
    m.type = r.Field(QStringLiteral("msgtype")).toInt();
    m.content = r.Text(QStringLiteral("msgcontent"));
    m.out = r.Text(QStringLiteral("msgout"));
    return m;
}

std::optional<QueuedMessage> AlertStore::TakeNextDueMessage(const QDateTime& now,
                                                            const QString& channel) {
    const auto readHead = [&channel](const Records& r) {
        QueuedMessage head = ReadQueuedMessage(r, r.Field(QStringLiteral("msgcode")).toLongLong());
        head.content = head.content.trimmed();
        head.number = head.number.trimmed();
        head.tries = r.Field(QStringLiteral("msgtries")).toInt();
        head.first = r.Text(QStringLiteral("msgfirst"));
        head.responseCode = r.Field(QStringLiteral("rsp_code")).toLongLong();
        head.maybeSentBy = r.Text(QStringLiteral("msgclaimlast"));
        head.channel = channel;
        return head;
    };
    // The head of the queue for `channel`: lowest priority value, then the lowest turn (groups
    // take turns), then the earliest time, among the rows that are due. The index on
    // (msgoutpri, msgturn, msgout) gives them in this order.
    // "Now" is bound once rather than asked of the clock for every row the walk passes, which
    // matters when many queued rows are not yet due.
    //
    // Every modem (and every server on a shared database) takes from the same queue: one
    // statement takes the head for this one. A row that another is taking at this instant is
    // passed over (its row lock; the file lets one writer in at a time). A row another server
    // has taken stays its own while that server's heartbeat goes on (compared on the
    // database's clock, so that servers in other zones or with other clocks agree); on the
    // file, which serves one server, a taken row is never taken again before a restart. A row
    // queued in the current second is due at once.
    //
    // msgclaimlast keeps the server whose claim lapsed: it stopped in the middle of a send, and
    // the message may have gone out already.
    const QString nowText = FormatDateTime(now);
    const bool shared = Db().IsServer();
    const QString free = shared
                             ? QStringLiteral(
                                   "(q.msgclaim is null or not exists (select 1 from tbservers s "
                                   "where s.srv_id=q.msgclaim and s.srv_beat >= %1 - ?))")
                                   .arg(DatabaseEpoch())
                             : QStringLiteral("q.msgclaim is null");
    SqlParams params{m_serverId, nowText, nowText};
    if (shared) params.append(m_claimSeconds);
    params.append(channel);
    // A row that names no channel was queued before channels had names: an SMS, which no
    // other channel may take.
    const QLatin1String ofChannel =
        channel == QLatin1String("sms")
            ? QLatin1String("(q.msgchannel is null or q.msgchannel = ?)")
            : QLatin1String("q.msgchannel = ?");
    return FirstRow(
        Db(),
        QStringLiteral(
            "update tboutqueue set msgstatus='A', "
            "msgclaimlast=coalesce(msgclaim,msgclaimlast), msgclaim=?, msgclaimed=? "
            "where msgcode=(select q.msgcode from tboutqueue q where q.msgout <= ? "
            "and %1 and %3 "
            "order by q.msgoutpri asc, q.msgturn asc, q.msgout asc, q.msgcode asc limit 1%2) "
            "returning msgcode,msgtype,msgno,msgout,msgcontent,msgtries,msgfirst,"
            "rsp_code,msgclaimlast")
            .arg(free, shared ? QLatin1String(" for update skip locked") : QLatin1String(""),
                 ofChannel),
        params, readHead);
}

void AlertStore::ReleaseMessage(qint64 code) {
    Execute(QStringLiteral("update tboutqueue set msgstatus=null, msgclaim=null, msgclaimed=null "
                           "where msgcode=?"),
            {code});
}

std::optional<QueuedMessage> AlertStore::FindQueuedMessage(qint64 code) {
    return FirstRow(
        Db(),
        QStringLiteral("select msgno,msgtype,msgcontent,msgout from tboutqueue where msgcode=?"),
        {code}, [code](const Records& r) { return ReadQueuedMessage(r, code); });
}

void AlertStore::RemoveQueuedMessage(qint64 code) {
    Execute(QStringLiteral("delete from tboutqueue where msgcode=?"), {code});
}

void AlertStore::ResetQueueStatus() {
    // On a database server the claims of a server that stopped lapse with its heartbeat; the
    // identity of this start is new and holds none.
    if (Db().IsServer()) return;
    // One server on the file: every claim was this server's in an earlier life. A row still
    // taken was being sent when the server stopped.
    try {
        Db().ExecuteSql(
            QStringLiteral("update tboutqueue set status='P', "
                           "msgclaimlast=coalesce(msgclaim,msgclaimlast), msgclaim=null, "
                           "msgclaimed=null"));
    } catch (const DataError&) {
        // The claims stay as they were: those messages wait for the next start.
        LogCaughtFailure(FailureStyle::Bracketed, QStringLiteral("Releasing the queue's claims: "));
    }
}

// ---- Incoming queue ----------------------------------------------------------------------

namespace {

IncomingMessage ReadIncoming(const Records& r) {
    IncomingMessage m;
    m.row = r.Field(QStringLiteral("rowkey")).toLongLong();
    m.from = r.Text(QStringLiteral("msgfrom"));
    m.content = r.Text(QStringLiteral("msgcontent"));
    m.type = r.Field(QStringLiteral("msgtype")).toLongLong();
    m.created = r.Text(QStringLiteral("msgcreated"));
    return m;
}

}  // namespace

std::optional<IncomingMessage> AlertStore::OldestIncoming() {
    return FirstRow(Db(),
                    QStringLiteral("select rowid as rowkey,msgfrom,msgcontent,msgtype,msgcreated "
                                   "from tbinqueue order by msgcreated, rowid limit 1"),
                    {}, ReadIncoming);
}

bool AlertStore::HasIncoming() {
    return FirstRow(Db(), QStringLiteral("select 1 as v from tbinqueue limit 1"), {},
                    [](const Records&) { return true; })
        .value_or(false);
}

void AlertStore::RemoveIncoming(qint64 row) {
    Execute(QStringLiteral("delete from tbinqueue where rowid=?"), {row});
}

std::optional<IncomingMessage> AlertStore::TakeOldestIncoming() {
    if (!Db().IsServer()) {
        std::optional<IncomingMessage> m = OldestIncoming();
        if (m) RemoveIncoming(m->row);
        return m;
    }
    // The row stays locked until the caller's transaction ends; another server's statement
    // passes it over and takes the next one.
    return FirstRow(Db(),
                    QStringLiteral("delete from tbinqueue where rowid=(select rowid from tbinqueue "
                                   "order by msgcreated, rowid limit 1 for update skip locked) "
                                   "returning rowid as rowkey,msgfrom,msgcontent,msgtype,"
                                   "msgcreated"),
                    {}, ReadIncoming);
}

bool AlertStore::StoreReceivedPart(const DeliverMessage& m, const QString& modem) {
    DataStore& db = Db();
    // The parts of one message come through one modem; rows of an earlier version have none.
    const QString unfinished = QStringLiteral("msgfrom=? and coalesce(msgmodem,'')=?");
    const SqlParams sender{m.sender, modem};
    // Each part is stored whole or not at all; a failure is raised, so that the modem does
    // not acknowledge a part that is not on the disk.
    Transaction tx(db);
    if (m.partNumber == QLatin1String("01")) {
        // A new first part replaces whatever was left unfinished by the same sender on the
        // same modem.
        Execute(QStringLiteral("delete from tbintemp where ") + unfinished, sender);
        Execute(QStringLiteral("insert into tbintemp (msgfrom,msgcontent,msgtype,msgreqtype,"
                               "msgmodem) values (?,?,?,?,?)"),
                {m.sender, m.userData, m.msgtype, m.msgreqtype, modem});
    } else {
        Execute(QStringLiteral("update tbintemp set msgcontent=coalesce(msgcontent,'')||? "
                               "where ") +
                    unfinished,
                {m.userData, m.sender, modem});
    }
    bool complete = false;
    if (m.partNumber == m.partCount) {
        // Complete: the whole message moves into tbinqueue.
        const qint64 code = db.NextNumber(2);
        Execute(QStringLiteral("insert into tbinqueue (msgcode,msgfrom,msgcontent,msgtype,"
                               "msgreqtype) select ?,msgfrom,msgcontent,msgtype,msgreqtype "
                               "from tbintemp where ") +
                    unfinished,
                {code, m.sender, modem});
        complete = db.RowsAffected() > 0;
        Execute(QStringLiteral("delete from tbintemp where ") + unfinished, sender);
    }
    tx.Commit();
    return complete;
}

// ---- Several servers on one database ----------------------------------------------------

namespace {

// The key of the session lock that the leading server holds (the text "KEST").
constexpr qint64 kLeadershipKey = 0x4b455354;
// A server whose heartbeat stopped this long ago is forgotten (at least its claim time).
constexpr qint64 kForgetServerSeconds = 300;

}  // namespace

void AlertStore::SetServerIdentity(const QString& id, qint64 claimSeconds) {
    m_serverId = id;
    m_claimSeconds = claimSeconds;
}

bool AlertStore::TryLead() {
    return FirstRow(Db(), QStringLiteral("select pg_try_advisory_lock(?) as got"), {kLeadershipKey},
                    [](const Records& r) { return r.Field(QStringLiteral("got")).toBool(); })
        .value_or(false);
}

bool AlertStore::HoldsLead() {
    return FirstRow(Db(),
                    QStringLiteral("select count(*) as n from pg_locks where locktype='advisory' "
                                   "and pid=pg_backend_pid() and granted and objid::bigint=? "
                                   "and objsubid=1"),
                    {kLeadershipKey},
                    [](const Records& r) { return r.Field(QStringLiteral("n")).toLongLong(); })
               .value_or(0) > 0;
}

qint64 AlertStore::TakeLeadEpoch() {
    return FirstRow(
               Db(),
               QStringLiteral("update tblead set lead_epoch=lead_epoch+1, lead_holder=? "
                              "where lead_key=1 returning lead_epoch"),
               {m_serverId},
               [](const Records& r) { return r.Field(QStringLiteral("lead_epoch")).toLongLong(); })
        .value_or(0);
}

bool AlertStore::StillLeads(qint64 epoch) {
    return FirstRow(Db(),
                    QStringLiteral("select lead_epoch from tblead where lead_key=1 and "
                                   "lead_epoch=? for share"),
                    {epoch}, [](const Records&) { return true; })
        .value_or(false);
}

void AlertStore::Resign() {
    FirstRow(Db(), QStringLiteral("select pg_advisory_unlock(?) as done"), {kLeadershipKey},
             [](const Records&) { return true; });
}

QString AlertStore::DatabaseEpoch() const {
    return Db().IsServer() ? QStringLiteral("extract(epoch from clock_timestamp())::bigint")
                           : QStringLiteral("cast(strftime('%s','now') as integer)");
}

void AlertStore::Heartbeat(const ServerRow& row, const QDateTime& now) {
    const QString seen = FormatDateTime(now);
    // The leader alone carries the flag: a dead leader's row loses it when another leads.
    if (row.leader)
        Execute(
            QStringLiteral("update tbservers set srv_leader=0 where srv_id<>? and srv_leader=1"),
            {m_serverId});
    // Every start is a server of its own: the rows of those that died go once their claims
    // have long lapsed.
    Execute(QStringLiteral("delete from tbservers where srv_id<>? and (srv_beat is null or "
                           "srv_beat < %1 - ?)")
                .arg(DatabaseEpoch()),
            {m_serverId, std::max<qint64>(m_claimSeconds, kForgetServerSeconds)});
    // srv_beat, on the database's clock, is what the claims of this server live by.
    Execute(QStringLiteral("insert into tbservers (srv_id,srv_host,srv_pid,srv_started,srv_seen,"
                           "srv_leader,srv_beat) values (?,?,?,?,?,?,%1) on conflict (srv_id) do "
                           "update set srv_host=excluded.srv_host, srv_pid=excluded.srv_pid, "
                           "srv_started=excluded.srv_started, srv_seen=excluded.srv_seen, "
                           "srv_leader=excluded.srv_leader, srv_beat=excluded.srv_beat")
                .arg(DatabaseEpoch()),
            {m_serverId, row.host, row.pid, row.started, seen, row.leader ? 1 : 0});
}

void AlertStore::LeaveServers() {
    Execute(QStringLiteral("delete from tbservers where srv_id=?"), {m_serverId});
}

AlertStore::Cluster AlertStore::ReadCluster(qint64 aliveSeconds) {
    // On the database's clock, which every server shares.
    const QString alive = QStringLiteral("srv_beat >= %1 - ?").arg(DatabaseEpoch());
    Cluster cluster;
    cluster.alive =
        int(FirstRow(Db(), QStringLiteral("select count(*) as n from tbservers where ") + alive,
                     {aliveSeconds},
                     [](const Records& r) { return r.Field(QStringLiteral("n")).toLongLong(); })
                .value_or(0));
    cluster.leader =
        FirstRow(Db(),
                 QStringLiteral("select srv_id from tbservers where srv_leader=1 and ") + alive +
                     QStringLiteral(" order by srv_beat desc limit 1"),
                 {aliveSeconds}, [](const Records& r) { return r.Text(QStringLiteral("srv_id")); })
            .value_or(QString());
    return cluster;
}

// ---- Archive -----------------------------------------------------------------------------

void AlertStore::ReadOldAlerts(const QString& cutoff,
                               const std::function<void(const ArchivedLevel&)>& row) {
    auto rows = Db().OpenRecords(
        QStringLiteral("select tbalert.alr_code,tbalert.date_created,tbalert.grp_code,"
                       "tbalert.msg_text,tbalertlvl.usr_lvl,tbalertlvl.lvl_out_date,"
                       "tbalertlvl.lvl_ack_date,tbalertlvl.lvl_sts from tbalert "
                       "left join tbalertlvl on tbalertlvl.alr_code=tbalert.alr_code "
                       "where tbalert.date_created<? "
                       "order by tbalert.alr_code asc, tbalertlvl.usr_lvl asc"),
        {cutoff});
    for (; !rows->Eof(); rows->MoveNext()) {
        ArchivedLevel level;
        level.created = rows->Field(QStringLiteral("date_created"));
        level.group = rows->Text(QStringLiteral("grp_code"));
        level.message = rows->Text(QStringLiteral("msg_text"));
        level.level = rows->Text(QStringLiteral("usr_lvl"));
        level.outDate = rows->Field(QStringLiteral("lvl_out_date"));
        level.ackDate = rows->Field(QStringLiteral("lvl_ack_date"));
        level.status = rows->Text(QStringLiteral("lvl_sts"));
        row(level);
    }
    rows->Close();
}

bool AlertStore::HasOldAlerts(const QString& cutoff) {
    auto rows = Db().OpenRecords(
        QStringLiteral("select 1 as v from tbalert where date_created<? limit 1"), {cutoff});
    return !rows->Eof();
}

bool AlertStore::PurgeOldAlerts(const QString& cutoff) {
    DataStore& db = Db();
    // The archive tick runs every second: while another program holds the database it does
    // not wait for it, and the next tick purges.
    Transaction tx(db, /*waitForLock=*/false);
    if (!tx.Begun()) return false;
    for (const char* table : {"tbalert", "tbalertlvl", "tbalertnew", "tbsent", "tbcall"})
        db.ExecuteSql(
            QStringLiteral("delete from %1 where date_created<?").arg(QLatin1String(table)),
            {cutoff});
    tx.Commit();
    return true;
}

}  // namespace kestrins
