// Benchmarks of the pieces that run on every request, tick and message: the store's alert
// transaction, the one-second tick over a large set of waiting alerts, the dispatcher's
// choice of the next message, and the PDU codec. Each database benchmark works on a fresh
// file with the server's own settings (WAL, full synchronous commits).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <memory>

#include "alert_store.h"
#include "alert_transaction.h"
#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "oncall.h"
#include "pdu.h"
#include "request_protocol.h"
#include "roster.h"
#include "server.h"

namespace kestrins::bench {
namespace {

constexpr int kRows = 100000;

// A fresh data.mdb in a directory of its own, opened as the process-wide store.
class StoreHome {
  public:
    StoreHome() {
        setenv("KESTRINS_HOME", m_dir.path().toLocal8Bit().constData(), 1);
        StoreOptions options;
        options.path = m_dir.filePath(QStringLiteral("data.mdb"));
        options.create = true;
        OpenDataStore(options);
    }
    ~StoreHome() { CloseDataStore(); }
    QString Path() const { return m_dir.path(); }

  private:
    QTemporaryDir m_dir;
};

void MustRun(const QString& sql, const SqlParams& params = {}) {
    try {
        ExecuteSql(sql, params);
    } catch (const DataError& e) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(sql), e.what());
        std::abort();
    }
}

// Group OPS with members at levels 1 and 2; counters moved past the codes the bulk rows use.
void AddGroup() {
    MustRun(QStringLiteral("insert into tbalertgrp (grp_code) values ('OPS')"));
    MustRun(QStringLiteral(
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('OPS',1,'+447700900123')"));
    MustRun(QStringLiteral(
        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('OPS',2,'+447700900456')"));
    MustRun(QStringLiteral("update tbalertnum set rsp_code=?, alr_code=?, lvl_code=?"),
            {kRows, kRows, kRows});
    MustRun(QStringLiteral("update tbnumbers set msgcode=?"), {kRows});
}

QString Stamp(qint64 secondsFromNow) {
    return FormatDateTime(Clock::Now().addSecs(secondsFromNow));
}

// 100,000 alerts waiting at level 1, sent a minute ago; `overdueEvery` > 0 puts every n-th
// alert past the response time.
void FillWaitingAlerts(int overdueEvery) {
    BeginTrans();
    MustRun(QStringLiteral("with recursive n(i) as (select 1 union all select i+1 from n "
                           "where i<?) "
                           "insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,msg_text,"
                           "usr_lvl,lvl_out_date) "
                           "select i,i,i,'OPS','Boiler pressure low',1,? from n"),
            {kRows, Stamp(-60)});
    if (overdueEvery > 0)
        MustRun(QStringLiteral("update tbalertnew set lvl_out_date=? where alr_code % ? = 0"),
                {Stamp(-3600), overdueEvery});
    CommitTrans();
}

// The database work of one tick while the modem is idle: the reply step and the overdue
// scan with the escalations it finds.
void BM_Tick(benchmark::State& state) {
    const int overdueEvery = int(state.range(0));
    StoreHome home;
    AddGroup();
    FillWaitingAlerts(overdueEvery);
    KestrinServer server;
    server.ModemState = 4;
    for (auto _ : state) {
        server.IncomingStep();
        server.EscalateOverdueAlerts();
        if (overdueEvery > 0) {
            // The same alerts fall overdue again for the next round.
            state.PauseTiming();
            MustRun(QStringLiteral("update tbalertnew set lvl_out_date=?, usr_lvl=1 "
                                   "where alr_code % ? = 0"),
                    {Stamp(-3600), overdueEvery});
            state.ResumeTiming();
        }
    }
    state.counters["waiting"] = kRows;
    state.counters["overdue"] = overdueEvery > 0 ? kRows / overdueEvery : 0;
}
BENCHMARK(BM_Tick)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Tick)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The dispatcher's statement that picks the most urgent due message, over 100,000 queued
// messages in five priorities: all due, or none due yet.
void BM_DispatchSelection(benchmark::State& state) {
    const bool due = state.range(0) != 0;
    StoreHome home;
    BeginTrans();
    MustRun(QStringLiteral("with recursive n(i) as (select 1 union all select i+1 from n "
                           "where i<?) "
                           "insert into tboutqueue (msgcode,msgno,msgcontent,msgoutpri,msgout) "
                           "select i,'+447700900123',?,1+i%5,? from n"),
            {kRows, PackSeptets(QStringLiteral("Code:1..Boiler pressure low")),
             Stamp(due ? -60 : 3600)});
    CommitTrans();
    AlertStore store;
    store.SetServerIdentity(QStringLiteral("bench"), 120);
    for (auto _ : state) {
        // The take of a modem's dispatcher, rolled back so that every round finds the same.
        Transaction take(Store());
        const auto head = store.TakeNextDueMessage(Clock::Now());
        if (head.has_value() != due) std::abort();
        benchmark::DoNotOptimize(head);
    }
    state.counters["queued"] = kRows;
}
BENCHMARK(BM_DispatchSelection)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The store's limit: one alert's counter draws and four inserts per transaction.
void BM_AlertTransaction(benchmark::State& state) {
    StoreHome home;
    const QString message = QStringLiteral("Boiler pressure low 01/02/2024 10:11:12");
    for (auto _ : state)
        if (!RunAlertTransaction(Store(), QStringLiteral("OPS"), QStringLiteral("+447700900123"),
                                 message)
                 .ok)
            std::abort();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlertTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

// Who a new alert pages: for OPS's levels of numbers (0), as every alert of such a group asks;
// for a level that names a schedule over a weekly rotation, with a maintenance window of
// another day (1).
void BM_PlanFirstPage(benchmark::State& state) {
    StoreHome home;
    AddGroup();
    if (state.range(0) == 1) {
        Roster roster(Store());
        std::vector<qint64> people;
        for (int i = 0; i < 4; ++i) {
            qint64 id = 0;
            roster.AddPerson(QStringLiteral("P%1").arg(i),
                             {{kSmsContact, QStringLiteral("+44770090020%1").arg(i)}}, &id);
            people.push_back(id);
        }
        RotationEntry days;
        days.name = QStringLiteral("days");
        days.zone = QStringLiteral("Europe/London");
        days.kind = kRotationWeekly;
        days.firstHandover = QStringLiteral("2026-01-05 09:00");
        days.people = people;
        qint64 rotation = 0;
        ScheduleEntry ops;
        ops.name = QStringLiteral("ops");
        ops.zone = days.zone;
        qint64 schedule = 0;
        MaintenanceEntry window;
        window.group = QStringLiteral("OPS");
        window.start = Clock::Now().toSecsSinceEpoch() + 86400;
        window.end = window.start + 3600;
        if (!roster.AddRotation(days, &rotation).Ok()) std::abort();
        ops.rules.push_back(
            {kEveryDay, QStringLiteral("00:00"), QStringLiteral("00:00"), std::nullopt, rotation});
        if (!roster.AddSchedule(ops, &schedule).Ok() ||
            !roster.SetLevelTargets(QStringLiteral("OPS"), 1, {{kTargetSchedule, schedule}}).Ok() ||
            !roster.AddMaintenance(window).Ok())
            std::abort();
    }
    AlertStore store(&Store());
    for (auto _ : state) {
        const FirstPage page = store.PlanFirstPage(QStringLiteral("OPS"));
        if (page.numbers.isEmpty()) std::abort();
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlanFirstPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

const QString kText = QStringLiteral("Code:123456..Boiler pressure low in plant room 3, 10:11:12");

// What the dispatcher does per message: the stored packed text into SMS-SUBMIT PDUs.
void BM_PduEncode(benchmark::State& state) {
    const QString packed = PackSeptets(kText);
    int reference = 0;
    for (auto _ : state) {
        reference = NextMessageReference(reference);
        const SubmitMessage m = BuildSubmit(1, QStringLiteral("+447700900123"), packed, reference);
        benchmark::DoNotOptimize(m.parts.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PduEncode);

// Queueing text: the alert text packed into septets.
void BM_PackSeptets(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PackSeptets(kText));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackSeptets);

// What reception does per +CMT: the SMS-DELIVER taken apart and its text unpacked.
void BM_PduDecode(benchmark::State& state) {
    const QString pdu = BuildTextDeliverPdu(QStringLiteral("+447700900123"), kText);
    for (auto _ : state) {
        const DeliverResult r = DecodeDeliverPdu(pdu);
        if (!r.message) std::abort();
        benchmark::DoNotOptimize(UnpackSeptets(r.message->userData));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PduDecode);

// Who is on call: a schedule of a weekday day shift and a night shift from two rotations,
// weekend days of one person, and four overrides within the fortnight.
OnCallBook OnCallFixture() {
    const QString zone = QStringLiteral("Europe/London");
    OnCallBook book;
    RotationEntry days;
    days.id = 1;
    days.zone = zone;
    days.kind = QString::fromLatin1(kRotationWeekly);
    days.firstHandover = QStringLiteral("2026-01-05 09:00");
    days.people = {1, 2, 3};
    RotationEntry nights = days;
    nights.id = 2;
    nights.kind = QString::fromLatin1(kRotationHourly);
    nights.length = 24;
    nights.firstHandover = QStringLiteral("2026-01-05 18:00");
    nights.people = {4, 5, 6, 7};
    book.rotations = {{1, days}, {2, nights}};
    ScheduleEntry& s = book.schedules[1];
    s.id = 1;
    s.zone = zone;
    ScheduleRule day{kMonday | kTuesday | kWednesday | kThursday | kFriday, QStringLiteral("09:00"),
                     QStringLiteral("18:00"), std::nullopt, 1};
    ScheduleRule night{kEveryDay, QStringLiteral("18:00"), QStringLiteral("09:00"), std::nullopt,
                       2};
    ScheduleRule weekend{kSaturday | kSunday, QStringLiteral("09:00"), QStringLiteral("18:00"), 8,
                         std::nullopt};
    s.rules = {day, night, weekend};
    const qint64 from = *ParseLocalMoment(QStringLiteral("2027-03-22 00:00"), zone);
    const char* kinds[] = {kOverrideAdd, kOverrideReplace, kOverrideRemove, kOverrideAdd};
    for (int i = 0; i < 4; ++i) {
        OverrideEntry o;
        o.id = i + 1;
        o.schedule = 1;
        o.kind = QString::fromLatin1(kinds[i]);
        o.start = from + i * 3 * 86400 + 10 * 3600;
        o.end = o.start + 8 * 3600;
        o.person = i == 1 ? 2 : 9;
        o.replacement = 10;
        s.overrides.push_back(o);
    }
    return book;
}

// Resolving a level at the moment it is notified: the schedule and a person.
void BM_OnCallTargetsAt(benchmark::State& state) {
    const OnCallBook book = OnCallFixture();
    const std::vector<LevelTarget> targets = {{QString::fromLatin1(kTargetSchedule), 1},
                                              {QString::fromLatin1(kTargetPerson), 11}};
    const qint64 at =
        *ParseLocalMoment(QStringLiteral("2027-03-25 12:00"), QStringLiteral("Europe/London"));
    for (auto _ : state) benchmark::DoNotOptimize(book.TargetsAt(targets, at));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnCallTargetsAt);

// The console's fortnight of who is on call, over a change of the clocks.
void BM_OnCallTimeline(benchmark::State& state) {
    const OnCallBook book = OnCallFixture();
    const std::vector<LevelTarget> targets = {{QString::fromLatin1(kTargetSchedule), 1}};
    const qint64 from =
        *ParseLocalMoment(QStringLiteral("2027-03-22 00:00"), QStringLiteral("Europe/London"));
    for (auto _ : state) benchmark::DoNotOptimize(book.Timeline(targets, from, from + 14 * 86400));
}
BENCHMARK(BM_OnCallTimeline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrins::bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kestrins::SetEventLogCapture(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
