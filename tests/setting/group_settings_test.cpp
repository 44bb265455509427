// A group's escalation settings in the group dialogs: response time, repeat, confirm and
// notify resolve, as typed, as stored, and as the group list shows them.
#include <QCheckBox>

#include "console_fixture.h"
#include "groupdialogs.h"

namespace kestrins::test {
namespace {

const QString kResponseTimeWarning = QStringLiteral(
    "Response Time must be a whole number of minutes from 1 to 999, or empty for the global "
    "response time");
const QString kRepeatWarning = QStringLiteral("Repeat must be a whole number from 0 to 99");

class GroupSettingsTest : public ConsoleTest {
  protected:
    // Types the settings into a group dialog.
    static void Fill(QWidget* dialog, const char* minutes, const char* repeat, bool confirm,
                     bool notifyResolve) {
        Type(dialog, "txtRspTime", QString::fromUtf8(minutes));
        Type(dialog, "txtRepeat", QString::fromUtf8(repeat));
        dialog->findChild<QCheckBox*>(QStringLiteral("chkConfirm"))->setChecked(confirm);
        dialog->findChild<QCheckBox*>(QStringLiteral("chkNotifyResolve"))
            ->setChecked(notifyResolve);
    }

    // What a group dialog shows: "response time|repeat|confirm|notify resolve".
    static QString Shown(QWidget* dialog) {
        const auto box = [dialog](const char* name) {
            return dialog->findChild<QLineEdit*>(QLatin1String(name))->text();
        };
        const auto tick = [dialog](const char* name) {
            return dialog->findChild<QCheckBox*>(QLatin1String(name))->isChecked()
                       ? QStringLiteral("1")
                       : QStringLiteral("0");
        };
        return box("txtRspTime") + '|' + box("txtRepeat") + '|' + tick("chkConfirm") + '|' +
               tick("chkNotifyResolve");
    }

    // Every group as stored, by name: "name: response time|repeat|confirm|notify resolve",
    // with a NULL response time as "null" (an empty text would show as nothing).
    static QStringList Stored() {
        return Query(
            "select grp_code || ': ' || ifnull(grp_rsp_time, 'null') || '|' || grp_repeat || "
            "'|' || grp_confirm || '|' || grp_notify_resolve as g from tbalertgrp "
            "order by grp_code",
            "g");
    }
};

TEST_F(GroupSettingsTest, TheDialogsSaveAndShowTheFourSettings) {
    OpenWindow();
    auto* add = OpenDialog<frmGrpAdd>("mnuMessageAdd");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(Shown(add), "|0|0|0");  // a new group starts from the defaults
    EXPECT_FALSE(Find<QLineEdit>("txtRspTime", add)->toolTip().isEmpty());

    Type(add, "txtCode", "Night");
    Type(add, "txtDesc", "Pager rota");
    Fill(add, " 1 ", "2", true, true);
    Click(add, "cmdAdd");
    ASSERT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_EQ(Shown(add), "|0|0|0");  // ready for the next group

    // An emptied repeat box is the default; no response time is stored as NULL.
    Type(add, "txtCode", "Day");
    Type(add, "txtDesc", "Desk");
    Fill(add, "  ", "", false, true);
    Click(add, "cmdAdd");
    ASSERT_TRUE(m_messages.empty()) << LastText().toStdString();
    Click(add, "cmdExit");

    EXPECT_EQ(Stored(), QStringList({"Day: null|0|0|1", "Night: 1|2|1|1"}));
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Night", "Day"}));
    EXPECT_EQ(Texts(List("lsvGroup"), 2), QStringList({"1", ""}));
    EXPECT_EQ(Texts(List("lsvGroup"), 3), QStringList({"2", ""}));

    Select(List("lsvGroup"), {0});
    auto* edit = OpenDialog<frmGrpEdit>("mnuMessageEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Shown(edit), "1|2|1|1");
    Fill(edit, "999", "99", false, false);
    Click(edit, "cmdAdd");
    ASSERT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(edit->isVisible());
    EXPECT_EQ(Stored(), QStringList({"Day: null|0|0|1", "Night: 999|99|0|0"}));
    EXPECT_EQ(Texts(List("lsvGroup"), 2), QStringList({"999", ""}));
    EXPECT_EQ(Texts(List("lsvGroup"), 3), QStringList({"99", ""}));

    Select(List("lsvGroup"), {1});
    edit = OpenDialog<frmGrpEdit>("mnuMessageEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Shown(edit), "|0|0|1");
    Fill(edit, "", "0", false, false);
    Click(edit, "cmdAdd");
    EXPECT_EQ(Stored(), QStringList({"Day: null|0|0|0", "Night: 999|99|0|0"}));
}

// Both dialogs refuse a setting out of range with one warning, the focus on its box, the
// dialog open with what was typed, and nothing written.
TEST_F(GroupSettingsTest, OutOfRangeSettingsAreRefusedAndNothingIsSaved) {
    Seed(
        {"insert into tbalertgrp (grp_code, grp_desc, grp_rsp_time, grp_repeat, grp_confirm, "
         "grp_notify_resolve) values ('Plant', 'Boiler alarms', 7, 3, 1, 0)"});
    const struct {
        const char* minutes;
        const char* repeat;
        const QString& warning;
        const char* focus;
    } cases[] = {
        {"0", "0", kResponseTimeWarning, "txtRspTime"},
        {"1000", "0", kResponseTimeWarning, "txtRspTime"},
        {"-5", "0", kResponseTimeWarning, "txtRspTime"},
        {"ten", "0", kResponseTimeWarning, "txtRspTime"},
        {"1.5", "0", kResponseTimeWarning, "txtRspTime"},
        {"1000", "100", kResponseTimeWarning, "txtRspTime"},  // the first one found is named
        {"", "100", kRepeatWarning, "txtRepeat"},
        {"5", "-1", kRepeatWarning, "txtRepeat"},
        {"5", "x", kRepeatWarning, "txtRepeat"},
    };
    OpenWindow();
    for (const char* action : {"mnuMessageAdd", "mnuMessageEdit"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(action) + ": '" + c.minutes + "' '" + c.repeat + "'");
            Select(List("lsvGroup"), {0});
            Trigger(action);
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            Activate(dialog);
            Type(dialog, "txtCode", "Plant");
            Type(dialog, "txtDesc", "Changed");
            Fill(dialog, c.minutes, c.repeat, false, true);
            ExpectRefused(dialog, c.warning, c.focus);
            EXPECT_EQ(Find<QLineEdit>("txtRspTime", dialog)->text(), c.minutes);
            dialog->close();
        }
    }
    EXPECT_EQ(Stored(), QStringList({"Plant: 7|3|1|0"}));
    EXPECT_EQ(Query("select grp_desc from tbalertgrp", "grp_desc"), QStringList({"Boiler alarms"}));
    EXPECT_EQ(Texts(List("lsvGroup"), 1), QStringList({"Boiler alarms"}));
}

// Groups made before the settings existed (or by other means) show what the alert server does
// with them, and a change of description alone keeps them.
TEST_F(GroupSettingsTest, AnEditOfTheDescriptionKeepsTheSettingsAGroupHas) {
    Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('Plant', 'Boiler alarms')",
          // 0 was never typed by the console; the server takes it for the global time.
          "insert into tbalertgrp (grp_code, grp_desc, grp_rsp_time) values ('Office', 'Doors', "
          "0)",
          "insert into tbalertgrp (grp_code, grp_desc, grp_rsp_time, grp_repeat, grp_confirm, "
          "grp_notify_resolve) values ('Yard', 'Gate', 15, 3, 1, 0)"});
    const struct {
        int row;
        const char* shown;
        const char* listMinutes;
        const char* listRepeat;
        const char* stored;
    } cases[] = {
        {0, "|0|0|0", "", "", "Plant: null|0|0|0"},
        {1, "|0|0|0", "", "", "Office: null|0|0|0"},
        {2, "15|3|1|0", "15", "3", "Yard: 15|3|1|0"},
    };
    OpenWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        m_messages.clear();
        const QTreeWidgetItem* entry = List("lsvGroup")->topLevelItem(c.row);
        EXPECT_EQ(entry->text(2), c.listMinutes);
        EXPECT_EQ(entry->text(3), c.listRepeat);
        Select(List("lsvGroup"), {c.row});
        auto* dialog = OpenDialog<frmGrpEdit>("mnuMessageEdit");
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(Shown(dialog), c.shown);
        Type(dialog, "txtDesc", "Changed");
        Click(dialog, "cmdAdd");
        ASSERT_TRUE(m_messages.empty()) << LastText().toStdString();
        EXPECT_TRUE(Stored().contains(c.stored)) << Stored().join(", ").toStdString();
        EXPECT_EQ(entry->text(1), "Changed");
        EXPECT_EQ(entry->text(2), c.listMinutes);
        EXPECT_EQ(entry->text(3), c.listRepeat);
    }
}

}  // namespace
}  // namespace kestrins::test
