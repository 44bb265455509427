#include "alert_history.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "clock.h"

namespace kestrins {

namespace {

// "?,?,?" for `n` parameters.
QString Placeholders(qsizetype n) {
    QString list;
    for (qsizetype i = 0; i < n; ++i) list += i ? QStringLiteral(",?") : QStringLiteral("?");
    return list;
}

// What the sent parts of one page say.
struct PageParts {
    QString sent;
    QString lastReport;
    QString reason;  // of a page given up
    qint64 parts = 0;
    qint64 delivered = 0;
    qint64 failed = 0;
};

// The alert's state from how it ended, its levels (in the order reached) and whether it
// still waits.
QString StateOf(const QString& ended, const std::vector<AlertLevelView>& levels, bool waiting,
                qint64 level) {
    if (waiting) return QLatin1String(level == 0 ? kAlertHeld : kAlertWaiting);
    if (ended == QLatin1String("Resolved")) return QLatin1String(kAlertResolved);
    if (ended == QLatin1String("Dropped")) return QLatin1String(kAlertDropped);
    for (const AlertLevelView& level : levels)
        if (level.status == QLatin1String("Ack")) return QLatin1String(kAlertAcknowledged);
    if (!levels.empty() && levels.back().status == QLatin1String("Failed"))
        return QLatin1String(kAlertFailed);
    return QLatin1String(kAlertUnacknowledged);
}

}  // namespace

std::vector<AlertView> ReadRecentAlerts(DataStore& store, AlertFilter filter, int limit) {
    limit = std::clamp(limit, 1, 10000);
    auto alerts = store.OpenRecords(
        QStringLiteral("select a.alr_code,a.grp_code,a.msg_text,a.usr_lvl,a.date_created,"
                       "a.alr_key,a.alr_count,a.alr_sts,"
                       "(select count(*) from tbalertnew n where n.alr_code=a.alr_code) "
                       "as waiting from tbalert a %1 "
                       "order by a.date_created desc, a.alr_code desc limit ?")
            .arg(filter == AlertFilter::Open ? QStringLiteral("where exists (select 1 from "
                                                              "tbalertnew n where "
                                                              "n.alr_code=a.alr_code)")
                                             : QString()),
        {limit});
    std::vector<AlertView> result;
    std::vector<bool> waiting;
    QStringList ended;
    QHash<qint64, size_t> byCode;
    SqlParams codes;
    for (; !alerts->Eof(); alerts->MoveNext()) {
        AlertView view;
        view.alertCode = alerts->Field(QStringLiteral("alr_code")).toLongLong();
        view.group = alerts->Text(QStringLiteral("grp_code"));
        view.text = alerts->Text(QStringLiteral("msg_text"));
        view.level = alerts->Field(QStringLiteral("usr_lvl")).toLongLong();
        view.created = alerts->Text(QStringLiteral("date_created"));
        view.key = alerts->Text(QStringLiteral("alr_key"));
        view.count = std::max<qint64>(1, alerts->Field(QStringLiteral("alr_count")).toLongLong());
        waiting.push_back(alerts->Field(QStringLiteral("waiting")).toLongLong() > 0);
        ended << alerts->Text(QStringLiteral("alr_sts"));
        byCode.insert(view.alertCode, result.size());
        codes << view.alertCode;
        result.push_back(std::move(view));
    }
    alerts->Close();
    if (result.empty()) return result;

    auto levels = store.OpenRecords(
        QStringLiteral(
            "select alr_code,usr_lvl,rsp_code,lvl_sts,lvl_out_date,lvl_ack_date,lvl_ack_by,"
            "lvl_ack_via,lvl_paged "
            "from tbalertlvl where alr_code in (%1) order by alr_code, lvl_code")
            .arg(Placeholders(codes.size())),
        codes);
    SqlParams responseCodes;
    for (; !levels->Eof(); levels->MoveNext()) {
        const auto owner = byCode.constFind(levels->Field(QStringLiteral("alr_code")).toLongLong());
        if (owner == byCode.constEnd()) continue;
        AlertLevelView level;
        level.level = levels->Field(QStringLiteral("usr_lvl")).toLongLong();
        level.responseCode = levels->Field(QStringLiteral("rsp_code")).toLongLong();
        level.status = levels->Text(QStringLiteral("lvl_sts"));
        level.notified = levels->Text(QStringLiteral("lvl_out_date"));
        if (level.status == QLatin1String("Ack")) {
            level.acknowledged = levels->Text(QStringLiteral("lvl_ack_date"));
            level.ackBy = levels->Text(QStringLiteral("lvl_ack_by"));
            level.ackVia = levels->Text(QStringLiteral("lvl_ack_via"));
        }
        const QString paged = levels->Text(QStringLiteral("lvl_paged"));
        if (!paged.isEmpty())
            for (const QJsonValue& person : QJsonDocument::fromJson(paged.toUtf8()).array())
                level.paged.push_back({person[QStringLiteral("name")].toString(),
                                       person[QStringLiteral("number")].toString()});
        responseCodes << level.responseCode;
        result[*owner].levels.push_back(level);
    }
    levels->Close();

    QHash<qint64, PageParts> pages;
    if (!responseCodes.isEmpty()) {
        auto parts = store.OpenRecords(
            QStringLiteral("select rsp_code,msgsent,dlv_sts,dlv_date,msgreason from tbsent "
                           "where rsp_code in (%1)")
                .arg(Placeholders(responseCodes.size())),
            responseCodes);
        for (; !parts->Eof(); parts->MoveNext()) {
            PageParts& page = pages[parts->Field(QStringLiteral("rsp_code")).toLongLong()];
            const QString sent = parts->Text(QStringLiteral("msgsent"));
            if (page.sent.isEmpty() || sent < page.sent) page.sent = sent;
            const QString status = parts->Text(QStringLiteral("dlv_sts"));
            const QString reported = parts->Text(QStringLiteral("dlv_date"));
            if (reported > page.lastReport) page.lastReport = reported;
            ++page.parts;
            if (status == QLatin1String("Delivered")) ++page.delivered;
            if (status == QLatin1String("Failed")) ++page.failed;
            const QString reason = parts->Text(QStringLiteral("msgreason"));
            if (!reason.isEmpty()) page.reason = reason;
        }
        parts->Close();
    }
    QHash<qint64, std::vector<AlertLevelView::Call>> calls;
    if (!responseCodes.isEmpty()) {
        auto placed = store.OpenRecords(
            QStringLiteral("select rsp_code,call_number,call_outcome,call_reason,call_start,"
                           "call_seconds from tbcall where rsp_code in (%1) "
                           "order by call_start, msgcode")
                .arg(Placeholders(responseCodes.size())),
            responseCodes);
        for (; !placed->Eof(); placed->MoveNext())
            calls[placed->Field(QStringLiteral("rsp_code")).toLongLong()].push_back(
                {placed->Text(QStringLiteral("call_number")),
                 placed->Text(QStringLiteral("call_outcome")),
                 placed->Text(QStringLiteral("call_reason")),
                 placed->Text(QStringLiteral("call_start")),
                 placed->Field(QStringLiteral("call_seconds")).toInt()});
        placed->Close();
    }

    for (size_t i = 0; i < result.size(); ++i) {
        std::vector<AlertLevelView>& road = result[i].levels;
        for (size_t n = 0; n < road.size(); ++n) {
            AlertLevelView& level = road[n];
            const auto page = pages.constFind(level.responseCode);
            if (page != pages.constEnd()) {
                level.sent = page->sent;
                level.failedReason = page->reason;
                if (page->failed > 0)
                    level.failed = page->lastReport;
                else if (page->delivered == page->parts)
                    level.delivered = page->lastReport;
            }
            level.calls = calls.value(level.responseCode);
            if (level.status == QLatin1String("Failed") && level.failed.isEmpty())
                level.failed = n + 1 < road.size() ? road[n + 1].notified : level.notified;
            if (level.status == QLatin1String("Expired") && n + 1 < road.size())
                level.expired = road[n + 1].notified;
        }
        result[i].state = StateOf(ended[qsizetype(i)], road, waiting[i], result[i].level);
    }
    return result;
}

std::vector<QueuedView> ReadQueue(DataStore& store, int limit) {
    auto rows = store.OpenRecords(
        QStringLiteral("select msgcode,msgno,msgcreated,msgout,msgtries,msgreason,rsp_code "
                       "from tboutqueue order by msgoutpri, msgturn, msgout, msgcode limit ?"),
        {std::clamp(limit, 1, 10000)});
    std::vector<QueuedView> queue;
    for (; !rows->Eof(); rows->MoveNext()) {
        QueuedView view;
        view.code = rows->Field(QStringLiteral("msgcode")).toLongLong();
        view.number = rows->Text(QStringLiteral("msgno"));
        view.created = rows->Text(QStringLiteral("msgcreated"));
        view.nextTry = rows->Text(QStringLiteral("msgout"));
        view.tries = rows->Field(QStringLiteral("msgtries")).toInt();
        view.lastReason = rows->Text(QStringLiteral("msgreason"));
        view.responseCode = rows->Field(QStringLiteral("rsp_code")).toLongLong();
        queue.push_back(view);
    }
    rows->Close();
    return queue;
}

QueueFigures ReadQueueFigures(DataStore& store, const QDateTime& now) {
    auto rows = store.OpenRecords(QStringLiteral(
        "select (select count(*) from tboutqueue) as messages,"
        " (select min(coalesce(msgcreated, msgfirst, msgout)) from tboutqueue) as oldest,"
        " (select count(*) from tbalertnew) as waiting"));
    QueueFigures figures;
    if (!rows->Eof()) {
        figures.messages = rows->Field(QStringLiteral("messages")).toLongLong();
        figures.alertsWaiting = rows->Field(QStringLiteral("waiting")).toLongLong();
        const QDateTime oldest = ParseDateTime(rows->Text(QStringLiteral("oldest")));
        if (figures.messages > 0 && oldest.isValid())
            figures.oldestSeconds = std::max<qint64>(0, oldest.secsTo(now));
    }
    rows->Close();
    return figures;
}

}  // namespace kestrins
