// The Schedules view: rotations and schedules added through their dialogs (and refused with
// the box to change), the 14-day timeline of who is on call for each level of a group, an
// override that shows in it and goes again, and maintenance windows added and removed.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTabWidget>

#include "console_fixture.h"
#include "oncalldialogs.h"
#include "oncalltimeline.h"
#include "roster.h"
#include "schedulespanel.h"

namespace kestrins::test {
namespace {

constexpr const char* kZone = "Europe/London";

class SchedulesTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('OPS', 'Operations')"});
        const auto store = OpenSeedStore();
        Roster roster(*store);
        ASSERT_TRUE(roster.AddPerson("Ann", {{kSmsContact, "+447700900001"}}, &m_ann).Ok());
        ASSERT_TRUE(roster.AddPerson("Bob", {{kSmsContact, "+447700900002"}}, &m_bob).Ok());
    }
    std::unique_ptr<DataStore> OpenSeedStore() {
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        return DataStore::Open(options);
    }
    void Show() {
        OpenWindow();
        auto* tree = Find<QTreeWidget>("trvMain");
        tree->setCurrentItem(tree->findItems(QStringLiteral("Schedules"), Qt::MatchExactly)[0]);
        ASSERT_TRUE(Find<QWidget>("picSchedules")->isVisible());
    }
    static void Choose(QWidget* in, const char* box, const QString& text) {
        auto* combo = in->findChild<QComboBox*>(QLatin1String(box));
        ASSERT_NE(combo, nullptr) << box;
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
    }
    OnCallTimeline* Timeline() { return Find<OnCallTimeline>("ctlTimeline"); }
    // A moment as the dialogs' boxes take it: to the minute, in the zone.
    static qint64 Minute(qint64 at, const QString& zone) {
        return *ParseLocalMoment(LocalMomentText(at, zone), zone);
    }

    qint64 m_ann = 0;
    qint64 m_bob = 0;
};

TEST_F(SchedulesTest, ARotationAndAScheduleWithRulesAreAddedThroughTheirDialogs) {
    Show();
    auto* rotation = OpenDialog<frmRotation>("mnuRotationAdd");
    ASSERT_NE(rotation, nullptr);
    Type(rotation, "txtName", "night");
    Find<QComboBox>("cboZone", rotation)->setCurrentText(kZone);
    Choose(rotation, "cboKind", "daily");
    Find<QSpinBox>("spnLength", rotation)->setValue(2);
    Find<QDateTimeEdit>("dtpFirst", rotation)
        ->setDateTime(QDateTime(QDate(2026, 12, 21), QTime(18, 0), Qt::UTC));
    Type(rotation, "txtPeople", "Ann, Zed");
    ExpectAddRefused(rotation, "Person \"Zed\" does not exist", "txtPeople");
    Type(rotation, "txtPeople", "ann, Bob, #" + QString::number(m_ann));
    m_messages.clear();
    Click(rotation, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(rotation->isVisible());
    const std::vector<RotationEntry> rotations = Roster(Store()).Rotations();
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(rotations[0].zone, kZone);
    EXPECT_EQ(rotations[0].kind, "daily");
    EXPECT_EQ(rotations[0].length, 2);
    EXPECT_EQ(rotations[0].firstHandover, "2026-12-21 18:00");
    EXPECT_EQ(rotations[0].people, std::vector<qint64>({m_ann, m_bob, m_ann}));
    EXPECT_EQ(Texts(List("lsvRotations")), QStringList({"night"}));
    EXPECT_EQ(List("lsvRotations")->topLevelItem(0)->text(5), "Ann, Bob, Ann");

    auto* schedule = OpenDialog<frmSchedule>("mnuScheduleAdd");
    ASSERT_NE(schedule, nullptr);
    Type(schedule, "txtName", "ops-week");
    Find<QComboBox>("cboZone", schedule)->setCurrentText(kZone);
    auto* rules = Find<QPlainTextEdit>("txtRules", schedule);
    const struct {
        const char* rules;
        const char* warning;
    } refused[] = {
        {"someday 09:00-18:00 Ann", "Rule \"someday 09:00-18:00 Ann\" has days"},
        {"mon-fri 09:00-25:00 Ann", "Rule \"mon-fri 09:00-25:00 Ann\" has a time"},
        {"mon-fri 09:00-18:00 Carol", "Rule \"mon-fri 09:00-18:00 Carol\" names Carol, which is"},
        {"09:00-18:00 Ann", "Rule \"09:00-18:00 Ann\" is not <days>"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.rules);
        rules->setPlainText(QString::fromUtf8(r.rules));
        ExpectAddRefused(schedule, r.warning, "txtRules");
    }
    rules->setPlainText("mon-fri 9:00 - 18:00 Ann\n\ndaily 18:00-09:00 rotation night\n");
    m_messages.clear();
    Click(schedule, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(schedule->isVisible());
    const std::vector<ScheduleEntry> schedules = Roster(Store()).Schedules();
    ASSERT_EQ(schedules.size(), 1u);
    EXPECT_EQ(schedules[0].zone, kZone);
    const std::vector<ScheduleRule> expected = {
        {kMonday | kTuesday | kWednesday | kThursday | kFriday, "09:00", "18:00", m_ann, {}},
        {kEveryDay, "18:00", "09:00", {}, rotations[0].id}};
    EXPECT_EQ(schedules[0].rules, expected);

    // Edited again, the dialog shows the rules as they are stored and saves them unchanged.
    Select(List("lsvSchedules"), {0});
    auto* edit = OpenDialog<frmSchedule>("mnuScheduleEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Find<QPlainTextEdit>("txtRules", edit)->toPlainText(),
              "mon-fri 09:00-18:00 Ann\ndaily 18:00-09:00 rotation night");
    Find<QCheckBox>("chkNotices", edit)->setChecked(true);
    Click(edit, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_EQ(Roster(Store()).Schedules()[0].rules, expected);
    EXPECT_TRUE(Roster(Store()).Schedules()[0].notices);

    // A rotation a rule names stays, and the roster says why.
    Select(List("lsvRotations"), {0});
    Trigger("mnuRotationRemove");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(Roster(Store()).Rotations().size(), 1u);
}

TEST_F(SchedulesTest, AnOverrideAddedThroughItsDialogShowsInTheTimelineUntilItIsRemoved) {
    qint64 schedule = 0;
    qint64 later = 0;
    qint64 start = 0;
    {
        const auto store = OpenSeedStore();
        Roster roster(*store);
        ScheduleEntry entry;
        entry.name = "ops-week";
        entry.zone = kZone;
        entry.rules = {{kEveryDay, "00:00", "00:00", m_ann, {}}};
        ASSERT_TRUE(roster.AddSchedule(entry, &schedule).Ok());
        // Level 2: a rotation that starts in three days, so nobody is on call before.
        start = Minute(QDateTime::currentSecsSinceEpoch() + 3 * 86400, kZone);
        RotationEntry rotation;
        rotation.name = "later";
        rotation.zone = kZone;
        rotation.kind = kRotationWeekly;
        rotation.firstHandover = LocalMomentText(start, kZone);
        rotation.people = {m_bob};
        ASSERT_TRUE(roster.AddRotation(rotation, &later).Ok());
        ASSERT_TRUE(roster.SetLevelTargets("OPS", 1, {{kTargetSchedule, schedule}}).Ok());
        ASSERT_TRUE(roster.SetLevelTargets("OPS", 2, {{kTargetRotation, later}}).Ok());
    }
    Show();
    auto* tabs = Find<QTabWidget>("tabSchedules");
    EXPECT_EQ(tabs->currentWidget()->objectName(), "pagTimeline");
    EXPECT_EQ(Find<QComboBox>("cboTimeline")->currentText(), "Group OPS");
    OnCallTimeline* timeline = Timeline();
    const qint64 from = timeline->From();
    const qint64 to = timeline->To();
    EXPECT_EQ(to - from, kTimelineSeconds);
    EXPECT_EQ(timeline->DayTicks().size(), 14u);
    const TimelineRow level2{"Level 2", {{from, start, {}}, {start, to, {"Bob"}}}};
    EXPECT_EQ(timeline->Rows(),
              std::vector<TimelineRow>({{"Level 1", {{from, to, {"Ann"}}}}, level2}));
    EXPECT_EQ(BarText(timeline->Rows()[1].bars[0]), "nobody on call");

    // Bob stands in for Ann from tomorrow, for a day, in the schedule's zone.
    tabs->setCurrentWidget(Find<QWidget>("pagSchedules"));
    auto* dialog = OpenDialog<frmOverride>("mnuOverrideAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Zone(), kZone);
    EXPECT_FALSE(Find<QComboBox>("cboReplacement", dialog)->isEnabled());
    Choose(dialog, "cboKind", "Replace a person");
    EXPECT_TRUE(Find<QComboBox>("cboReplacement", dialog)->isEnabled());
    Choose(dialog, "cboPerson", "Ann");
    Choose(dialog, "cboReplacement", "Bob");
    const qint64 cover = Minute(from + 86400, kZone);
    ShowMoment(Find<QDateTimeEdit>("dtpFrom", dialog), cover, kZone);
    ShowMoment(Find<QDateTimeEdit>("dtpTo", dialog), cover - 3600, kZone);
    Type(dialog, "txtReason", "Ann at the dentist");
    // An end before the start is the roster's to refuse; the dialog stays.
    m_messages.clear();
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Warning");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(FocusName(dialog), "dtpTo");
    ShowMoment(Find<QDateTimeEdit>("dtpTo", dialog), cover + 86400, kZone);
    m_messages.clear();
    Click(dialog, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());

    const std::vector<OverrideEntry> overrides = Roster(Store()).Schedules()[0].overrides;
    ASSERT_EQ(overrides.size(), 1u);
    EXPECT_EQ(overrides[0].kind, kOverrideReplace);
    EXPECT_EQ(overrides[0].person, m_ann);
    EXPECT_EQ(overrides[0].replacement, m_bob);
    EXPECT_EQ(overrides[0].start, cover);
    EXPECT_EQ(overrides[0].end, cover + 86400);
    EXPECT_EQ(overrides[0].reason, "Ann at the dentist");
    EXPECT_FALSE(overrides[0].by.isEmpty());
    ASSERT_EQ(List("lsvOverrides")->topLevelItemCount(), 1);
    EXPECT_EQ(List("lsvOverrides")->topLevelItem(0)->text(3), "Bob");

    const qint64 now = Timeline()->From();
    EXPECT_EQ(Timeline()->Rows()[0],
              (TimelineRow{"Level 1",
                           {{now, cover, {"Ann"}},
                            {cover, cover + 86400, {"Bob"}},
                            {cover + 86400, now + kTimelineSeconds, {"Ann"}}}}));

    // The timeline of the schedule alone says the same.
    Choose(m_window.get(), "cboTimeline", "Schedule ops-week");
    ASSERT_EQ(Timeline()->Rows().size(), 1u);
    EXPECT_EQ(Timeline()->Rows()[0].bars.size(), 3u);
    EXPECT_EQ(Timeline()->Rows()[0].bars[1].people, QStringList({"Bob"}));

    Select(List("lsvOverrides"), {0});
    Trigger("mnuOverrideRemove");
    ASSERT_EQ(m_questions.size(), 1u);
    EXPECT_TRUE(Roster(Store()).Schedules()[0].overrides.empty());
    EXPECT_EQ(List("lsvOverrides")->topLevelItemCount(), 0);
    ASSERT_EQ(Timeline()->Rows().size(), 1u);
    EXPECT_EQ(Timeline()->Rows()[0].bars.size(), 1u);
    EXPECT_EQ(Timeline()->Rows()[0].bars[0].people, QStringList({"Ann"}));
}

TEST_F(SchedulesTest, AMaintenanceWindowIsAddedAndRemoved) {
    Show();
    Find<QTabWidget>("tabSchedules")->setCurrentWidget(Find<QWidget>("pagMaintenance"));
    auto* dialog = OpenDialog<frmMaintenance>("mnuMaintenanceAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Find<QComboBox>("cboGroup", dialog)->currentText(), "OPS");
    const qint64 from = Minute(QDateTime::currentSecsSinceEpoch() + 3600, LocalZone());
    ShowMoment(Find<QDateTimeEdit>("dtpFrom", dialog), from, LocalZone());
    ShowMoment(Find<QDateTimeEdit>("dtpTo", dialog), from + 7200, LocalZone());
    Type(dialog, "txtReason", "backup");
    Find<QCheckBox>("chkWeekly", dialog)->setChecked(true);
    Click(dialog, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());

    const std::vector<MaintenanceEntry> windows = Roster(Store()).Maintenances("OPS");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].start, from);
    EXPECT_EQ(windows[0].end, from + 7200);
    EXPECT_EQ(windows[0].reason, "backup");
    EXPECT_TRUE(windows[0].weekly);
    EXPECT_FALSE(windows[0].drop);
    QTreeWidget* list = List("lsvMaintenance");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "OPS");
    EXPECT_EQ(list->topLevelItem(0)->text(3), "yes");

    ExpectRemovedAfterAsking(list, "mnuMaintenanceRemove",
                             [this] { return Roster(Store()).Maintenances().size(); });
}

}  // namespace
}  // namespace kestrins::test
