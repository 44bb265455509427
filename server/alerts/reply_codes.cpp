// Response codes of new levels, and the count of wrong codes each sender sent.
#include <QRandomGenerator>
#include <algorithm>

#include "alert_store.h"
#include "eventlog.h"

namespace kestrins {

namespace {

// The first key of the transaction locks on response codes (the text "CODE") and on the
// senders whose wrong codes are counted ("WRNG"); the second is the code, or the hash of
// the sender.
constexpr qint64 kCodeLockClass = 0x434f4445;
constexpr qint64 kSenderLockClass = 0x57524e47;

// Random draws tried before the codes in use are read and walked past (a table a quarter
// full gives 32 misses in a row once in 10^19 draws).
constexpr int kRandomTries = 32;

// Counter values passed over before giving up.
constexpr int kSequenceTries = 10000;

// Every table that names a level by its response code.
const QString kCodeTables[] = {QStringLiteral("tbalertnew"), QStringLiteral("tbalertlvl"),
                               QStringLiteral("tbsent"), QStringLiteral("tboutqueue"),
                               QStringLiteral("tbcall")};

// Whether any table (only tbalertnew when `waitingOnly`) names a level with `code`.
bool CodeInUse(DataStore& db, qint64 code, bool waitingOnly) {
    QStringList tests;
    SqlParams params;
    for (const QString& table : kCodeTables) {
        tests << QStringLiteral("exists (select 1 from %1 where rsp_code=?)").arg(table);
        params << code;
        if (waitingOnly) break;
    }
    auto records = db.OpenRecords(QStringLiteral("select case when %1 then 1 else 0 end as v")
                                      .arg(tests.join(QStringLiteral(" or "))),
                                  params);
    const bool used = records->Field(QStringLiteral("v")).toLongLong() != 0;
    records->Close();
    return used;
}

// The codes between the two bounds that the tables (only tbalertnew when `waitingOnly`)
// name, sorted.
std::vector<qint64> CodesInUse(DataStore& db, qint64 first, qint64 last, bool waitingOnly) {
    QStringList parts;
    SqlParams params;
    for (const QString& table : kCodeTables) {
        parts << QStringLiteral("select rsp_code as v from %1 where rsp_code between ? and ?")
                     .arg(table);
        params << first << last;
        if (waitingOnly) break;
    }
    auto records = db.OpenRecords(parts.join(QStringLiteral(" union ")), params);
    std::vector<qint64> codes;
    for (; !records->Eof(); records->MoveNext())
        codes.push_back(records->Field(QStringLiteral("v")).toLongLong());
    records->Close();
    std::sort(codes.begin(), codes.end());
    return codes;
}

}  // namespace

bool AlertStore::ClaimCode(qint64 code, bool waitingOnly) {
    DataStore& db = Db();
    if (CodeInUse(db, code, waitingOnly)) return false;
    if (!db.IsServer()) return true;
    // Never waits: a code another transaction holds is not this one's. Checked again once
    // held: a transaction that wrote the code held it until its commit, so its rows are
    // seen now.
    auto records = db.OpenRecords(
        QStringLiteral("select case when pg_try_advisory_xact_lock(?, ?) then 1 else 0 end as v"),
        {kCodeLockClass, code});
    const bool held = records->Field(QStringLiteral("v")).toLongLong() == 1;
    records->Close();
    return held && !CodeInUse(db, code, waitingOnly);
}

std::optional<qint64> AlertStore::FreeCodeAfterScan(qint64 first, qint64 last, bool waitingOnly) {
    const std::vector<qint64> taken = CodesInUse(Db(), first, last, waitingOnly);
    const qint64 span = last - first + 1;
    if (qint64(taken.size()) >= span) return std::nullopt;
    const qint64 start = QRandomGenerator::system()->bounded(span);
    for (qint64 step = 0; step < span; ++step) {
        const qint64 code = first + (start + step) % span;
        if (std::binary_search(taken.begin(), taken.end(), code)) continue;
        if (ClaimCode(code, waitingOnly)) return code;
    }
    return std::nullopt;
}

qint64 AlertStore::NewResponseCode() {
    if (m_codeRule.sequence) {
        // The counter as it always was. A value that a level still has is passed over: one
        // drawn at random before the site went back to the counter.
        for (int attempt = 0; attempt < kSequenceTries; ++attempt) {
            const qint64 code = Db().NextResponseCode();
            if (ClaimCode(code, false)) return code;
        }
        throw DataError(kStatementFailed,
                        QStringLiteral("No response code of the counter is free: the next %1 "
                                       "are all in use")
                            .arg(kSequenceTries));
    }
    const auto [first, last] = RandomCodeRange(m_codeRule.digits);
    for (int attempt = 0; attempt < kRandomTries; ++attempt) {
        const qint64 code = QRandomGenerator::system()->bounded(first, last + 1);
        if (ClaimCode(code, false)) return code;
    }
    // Nearly every code is in use: walk past those that are.
    if (const auto code = FreeCodeAfterScan(first, last, false)) return *code;
    if (const auto code = FreeCodeAfterScan(first, last, true)) {
        if (!m_codesReused) {
            m_codesReused = true;
            LogEvent(LogLevel::Warning,
                     QStringLiteral("Every response code of %1 digits has been used by a level "
                                    "still kept: codes of finished levels are used again, and "
                                    "their pages may be mixed up in the history. Raise "
                                    "AckCodeDigits.")
                         .arg(m_codeRule.digits));
        }
        return *code;
    }
    throw DataError(kStatementFailed,
                    QStringLiteral("No response code of %1 digits is free: as many levels wait. "
                                   "Raise AckCodeDigits.")
                        .arg(m_codeRule.digits));
}

std::vector<qint64> AlertStore::WrongCodeTimes(const QString& sender, qint64 since) {
    DataStore& db = Db();
    if (db.IsServer())
        db.OpenRecords(QStringLiteral("select pg_advisory_xact_lock(?, hashtext(?)) is null as v"),
                       {kSenderLockClass, sender});
    auto records =
        db.OpenRecords(QStringLiteral("select wc_at as v from tbwrongcode where wc_sender=? and "
                                      "wc_at>? order by wc_at"),
                       {sender, since});
    std::vector<qint64> times;
    for (; !records->Eof(); records->MoveNext())
        times.push_back(records->Field(QStringLiteral("v")).toLongLong());
    records->Close();
    return times;
}

void AlertStore::RecordWrongCode(const QString& sender, qint64 at) {
    Execute(QStringLiteral("delete from tbwrongcode where wc_at<=?"), {at - kWrongCodeSeconds});
    Execute(QStringLiteral("insert into tbwrongcode (wc_sender,wc_at) values (?,?)"), {sender, at});
}

bool AlertStore::WasPagedWith(qint64 code, const QString& sender, const QString& countryCode) {
    if (!IsPhoneNumberSender(sender)) return false;
    auto records =
        Db().OpenRecords(QStringLiteral("select msgno from tbsent where rsp_code=?"), {code});
    bool paged = false;
    for (; !records->Eof() && !paged; records->MoveNext())
        paged = SameMobileNumber(records->Text(QStringLiteral("msgno")), sender, countryCode);
    records->Close();
    return paged;
}

}  // namespace kestrins
