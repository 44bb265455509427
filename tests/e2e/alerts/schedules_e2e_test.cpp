// Who is paged depends on who is on call: levels that name schedules and people, through the
// real server and the modem simulator; overrides, several people at one level, a level with
// nobody on call, and a maintenance window that holds the page until it ends.
#include "alert_road.h"
#include "roster.h"

namespace kestrins::test {
namespace {

constexpr const char* kAnn = "+447700900201";
constexpr const char* kBob = "+447700900202";

const QString kOk =
    QStringLiteral("<Response>  <Code>0</Code>  <Description>OK</Description></Response>");

class ScheduleRoad : public AlertRoad {
  protected:
    Roster& Book() {
        if (!db) db = home.Open();
        if (!roster) roster = std::make_unique<Roster>(*db);
        return *roster;
    }
    qint64 Person(const char* name, const char* number) {
        qint64 id = 0;
        const SaveOutcome saved = Book().AddPerson(
            QString::fromLatin1(name), {{kSmsContact, QString::fromLatin1(number)}}, &id);
        EXPECT_TRUE(saved.Ok()) << saved.error.toStdString();
        return id;
    }
    // A schedule that puts `person` on call all day, every day (nobody without one).
    qint64 Schedule(const QString& name, std::optional<qint64> person) {
        ScheduleEntry entry;
        entry.name = name;
        entry.zone = QStringLiteral("Europe/London");
        if (person) entry.rules.push_back(ScheduleRule{kEveryDay, {}, {}, person, std::nullopt});
        qint64 id = 0;
        const SaveOutcome saved = Book().AddSchedule(entry, &id);
        EXPECT_TRUE(saved.Ok()) << saved.error.toStdString();
        return id;
    }
    void Targets(int level, const std::vector<LevelTarget>& targets) {
        const SaveOutcome saved = Book().SetLevelTargets(QStringLiteral("OPS"), level, targets);
        EXPECT_TRUE(saved.Ok()) << saved.error.toStdString();
    }
    static qint64 Now() { return Clock::Now().toSecsSinceEpoch(); }
    void Sql(const QString& sql, const SqlParams& params = {}) {
        if (!db) db = home.Open();
        ASSERT_NO_THROW(db->ExecuteSql(sql, params)) << sql.toStdString();
    }

    QStringList SmsTo(const char* number) const {
        return modem.lines.filter(QStringLiteral("SMS %1 ").arg(QString::fromLatin1(number)));
    }
    bool SmsToArrive(const char* number, int count = 1) {
        return WaitUntil([&] { return SmsTo(number).size() >= count; }, 20000);
    }
    static QString CodeOf(const QString& sms) {
        return sms.section(QStringLiteral(" Code:"), 1).section(QStringLiteral(".."), 0, 0);
    }
    bool Logged(const QString& text) {
        return WaitUntil([&] { return server.lines.join('\n').contains(text); }, 20000);
    }

    std::unique_ptr<Roster> roster;
};

TEST_P(ScheduleRoad, ALevelNamingASchedulePagesWhoIsOnCallAndAnOverrideTakesOver) {
    ServerIsReady();
    const qint64 ann = Person("Ann", kAnn);
    const qint64 bob = Person("Bob", kBob);
    const qint64 schedule = Schedule(QStringLiteral("ops-week"), ann);
    Targets(1, {{kTargetSchedule, schedule}});

    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(SmsToArrive(kAnn));
    EXPECT_EQ(modem.CountStarting(QStringLiteral("SMS ")), 1);
    // Who was paged is kept on the level.
    EXPECT_TRUE(Value(QStringLiteral("select lvl_paged as v from tbalertlvl")).contains(kAnn));

    // Bob covers Ann from a minute ago: the next alert is his.
    OverrideEntry cover;
    cover.schedule = schedule;
    cover.kind = kOverrideReplace;
    cover.person = ann;
    cover.replacement = bob;
    cover.start = Now() - 60;
    cover.end = Now() + 3600;
    ASSERT_TRUE(Book().AddOverride(cover).Ok());
    ASSERT_EQ(Alert(QStringLiteral("Pump")), kOk);
    ASSERT_TRUE(SmsToArrive(kBob));
    EXPECT_TRUE(SmsTo(kBob).first().contains(QStringLiteral("Pump")));
    EXPECT_EQ(SmsTo(kAnn).size(), 1);
}

TEST_P(ScheduleRoad, TwoPeopleAtALevelShareOneCodeAndTheFirstAnswerTakesIt) {
    ServerIsReady();
    const qint64 ann = Person("Ann", kAnn);
    const qint64 bob = Person("Bob", kBob);
    Targets(1, {{kTargetPerson, ann}, {kTargetPerson, bob}});

    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(SmsToArrive(kAnn));
    ASSERT_TRUE(SmsToArrive(kBob));
    const QString code = CodeOf(SmsTo(kAnn).first());
    ASSERT_FALSE(code.isEmpty());
    EXPECT_EQ(CodeOf(SmsTo(kBob).first()), code);

    modem.process.write(QStringLiteral("deliver %1 %2\n").arg(kAnn, code).toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack"; },
        20000));
    // Bob's answer after Ann's changes nothing.
    modem.process.write(QStringLiteral("deliver %1 %2\n").arg(kBob, code).toUtf8());
    ASSERT_TRUE(
        WaitUntil([&] { return Journal(QStringLiteral("sms-in.txt")).count(code) >= 2; }, 20000));
    EXPECT_EQ(Value(QStringLiteral("select lvl_ack_by as v from tbalertlvl")),
              QString::fromLatin1(kAnn));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertlvl")), QStringLiteral("1"));
}

TEST_P(ScheduleRoad, ALevelWithNobodyOnCallIsPassedAtOnce) {
    ServerIsReady();
    // Level 1 names a schedule that puts nobody on call; level 2 keeps its number.
    Targets(1, {{kTargetSchedule, Schedule(QStringLiteral("empty"), std::nullopt)}});

    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(SmsToArrive(kLevel2));
    EXPECT_TRUE(Logged(QStringLiteral("nobody on call at level 1 of OPS")));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), QStringLiteral("2"));
    EXPECT_EQ(modem.CountStarting(QStringLiteral("SMS ")), 1);
}

TEST_P(ScheduleRoad, AMaintenanceWindowHoldsThePageAndItsEndSendsIt) {
    ServerIsReady();
    MaintenanceEntry window;
    window.group = QStringLiteral("OPS");
    window.start = Now() - 60;
    window.end = Now() + 3600;
    window.reason = QStringLiteral("backup");
    window.by = QStringLiteral("test");
    qint64 id = 0;
    ASSERT_TRUE(Book().AddMaintenance(window, &id).Ok());

    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(Logged(QStringLiteral("held: the group is in maintenance")));
    EXPECT_EQ(modem.CountStarting(QStringLiteral("SMS ")), 0);
    EXPECT_EQ(Value(QStringLiteral("select alr_hold as v from tbalert")), QString::number(id));

    // The window ends: the alert is paged from level 1.
    Sql(QStringLiteral("update tbmaint set mnt_end=? where mnt_id=?"), {Now() - 1, id});
    ASSERT_TRUE(WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) == 1; }, 30000));
    EXPECT_TRUE(
        modem.lines.filter(QStringLiteral("SMS ")).first().contains(QStringLiteral("Boiler")));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ScheduleRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
