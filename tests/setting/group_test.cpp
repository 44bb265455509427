// Alert groups: the new and edit dialogs, the blank-field warnings, and deleting.
#include "console_fixture.h"
#include "groupdialogs.h"

namespace kestrins::test {
namespace {

const char* const kTwoGroups[] = {
    "insert into tbalertgrp (grp_code, grp_desc) values ('Plant', 'Boiler alarms')",
    "insert into tbalertgrp (grp_code, grp_desc) values ('Office', 'Door alarms')",
    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('Plant', 1, '+4420001')",
    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('Plant', 2, '+4420002')",
    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('Office', 1, '+4430001')",
};

class GroupTest : public ConsoleTest {
  protected:
    void OpenWithTwoGroups() {
        for (const char* sql : kTwoGroups) Seed({sql});
        OpenWindow();
    }
};

TEST_F(GroupTest, AddingStoresTheTrimmedGroupAndStaysOpenForTheNext) {
    OpenWindow();
    auto* dialog = OpenDialog<frmGrpAdd>("mnuMessageAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "New Alert Message");
    EXPECT_EQ(Find<QPushButton>("cmdAdd", dialog)->text(), "Add");
    EXPECT_EQ(Find<QLineEdit>("txtCode", dialog)->maxLength(), 50);
    EXPECT_EQ(Find<QLineEdit>("txtDesc", dialog)->maxLength(), 160);

    Type(dialog, "txtCode", "  Night shift ");
    Type(dialog, "txtDesc", " Pager rota ");
    Click(dialog, "cmdAdd");
    Type(dialog, "txtCode", "O'Brien's");
    Type(dialog, "txtDesc", "Quoted");
    Click(dialog, "cmdAdd");

    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(Find<QLineEdit>("txtCode", dialog)->text(), "");
    EXPECT_EQ(Find<QLineEdit>("txtDesc", dialog)->text(), "");
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Night shift", "O'Brien's"}));
    EXPECT_EQ(Texts(List("lsvGroup"), 1), QStringList({"Pager rota", "Quoted"}));
    EXPECT_EQ(Query("select * from tbalertgrp", "grp_code"),
              QStringList({"Night shift", "O'Brien's"}));
    EXPECT_EQ(Query("select * from tbalertgrp", "grp_desc"), QStringList({"Pager rota", "Quoted"}));

    Click(dialog, "cmdExit");
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(GroupTest, ANameInUseIsRefusedWhateverItsCase) {
    OpenWithTwoGroups();
    auto* dialog = OpenDialog<frmGrpAdd>("mnuMessageAdd");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "txtCode", "PLANT");
    Type(dialog, "txtDesc", "Again");
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Warning");
    EXPECT_EQ(m_messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(m_messages[0].text, "Duplicate Group Name detected");
    EXPECT_EQ(FocusName(dialog), "txtCode");
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Plant", "Office"}));
    EXPECT_EQ(Query("select count(*) as n from tbalertgrp", "n"), QStringList({"2"}));
}

// Each dialog refuses a blank (or all-spaces) field, writes nothing and leaves the focus
// where the operator has to type.
TEST_F(GroupTest, BlankFieldsAreRefusedWithTheFocusOnTheBoxToFill) {
    const struct {
        const char* action;
        const char* code;
        const char* desc;
        const char* mobile;
        const char* warning;
        const char* focus;
    } cases[] = {
        {"mnuMessageAdd", "   ", "Something", nullptr, "Name cannot be blank", "txtCode"},
        {"mnuMessageAdd", "Name", "  ", nullptr, "Description cannot be blank", "txtCode"},
        {"mnuMessageEdit", "", "Something", nullptr, "Group Name cannot be blank", "txtCode"},
        {"mnuMessageEdit", "Plant", " ", nullptr, "Description cannot be blank", "txtCode"},
        {"mnuMemberAdd", nullptr, nullptr, "  ", "Mobile Number cannot be blank", "txtMobile"},
        {"mnuMemberEdit", nullptr, nullptr, "", "Mobile Number cannot be blank", "txtMobile"},
    };
    OpenWithTwoGroups();
    Select(List("lsvMembers"), {0});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + ": " + c.warning);
        m_messages.clear();
        Trigger(c.action);
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        Activate(dialog);
        if (c.code) Type(dialog, "txtCode", QString::fromUtf8(c.code));
        if (c.desc) Type(dialog, "txtDesc", QString::fromUtf8(c.desc));
        if (c.mobile) Type(dialog, "txtMobile", QString::fromUtf8(c.mobile));
        ExpectRefused(dialog, QString::fromUtf8(c.warning), c.focus);
        dialog->close();
    }
    EXPECT_EQ(Query("select grp_code || '/' || grp_desc as g from tbalertgrp", "g"),
              QStringList({"Plant/Boiler alarms", "Office/Door alarms"}));
    EXPECT_EQ(Query("select usr_mobile from tbalertusr order by grp_code, usr_lvl", "usr_mobile"),
              QStringList({"+4430001", "+4420001", "+4420002"}));
}

TEST_F(GroupTest, RenamingMovesTheMembersAndUpdatesTheEntry) {
    OpenWithTwoGroups();
    auto* dialog = OpenDialog<frmGrpEdit>("mnuMessageEdit");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Edit Alert Message");
    EXPECT_EQ(Find<QPushButton>("cmdAdd", dialog)->text(), "Save");
    EXPECT_EQ(Find<QLineEdit>("txtCode", dialog)->text(), "Plant");
    EXPECT_EQ(Find<QLineEdit>("txtDesc", dialog)->text(), "Boiler alarms");

    Type(dialog, "txtCode", " Boiler house ");
    Type(dialog, "txtDesc", "Steam");
    Click(dialog, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Boiler house", "Office"}));
    EXPECT_EQ(Texts(List("lsvGroup"), 1), QStringList({"Steam", "Door alarms"}));
    EXPECT_EQ(Query("select usr_lvl from tbalertusr where grp_code='Boiler house'", "usr_lvl"),
              QStringList({"1", "2"}));
    EXPECT_EQ(Query("select * from tbalertusr where grp_code='Plant'", "usr_lvl"), QStringList());
}

TEST_F(GroupTest, SavingChecksForDuplicatesOnlyWhenTheNameChanged) {
    OpenWithTwoGroups();
    const struct {
        const char* code;
        const char* desc;
        bool refused;
    } cases[] = {
        {"Office", "x", true},         // another group's name
        {"PLANT", "x", true},          // only the case changed: the store finds the group itself
        {"Plant", "New text", false},  // unchanged name: the description is saved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        m_messages.clear();
        Select(List("lsvGroup"), {0});
        auto* dialog = OpenDialog<frmGrpEdit>("mnuMessageEdit");
        ASSERT_NE(dialog, nullptr);
        Type(dialog, "txtCode", QString::fromUtf8(c.code));
        Type(dialog, "txtDesc", QString::fromUtf8(c.desc));
        Click(dialog, "cmdAdd");
        if (c.refused) {
            ASSERT_EQ(m_messages.size(), 1u);
            EXPECT_EQ(m_messages[0].text, "Duplicate Group Name detected");
            EXPECT_EQ(FocusName(dialog), "txtCode");
            EXPECT_TRUE(dialog->isVisible());
            dialog->close();
        } else {
            EXPECT_TRUE(m_messages.empty());
            EXPECT_FALSE(dialog->isVisible());
        }
    }
    EXPECT_EQ(Query("select grp_code || '/' || grp_desc as g from tbalertgrp", "g"),
              QStringList({"Plant/New text", "Office/Door alarms"}));
    EXPECT_EQ(Texts(List("lsvGroup"), 1), QStringList({"New text", "Door alarms"}));
}

// A rename the store refuses half-way leaves both tables and the list as they were.
TEST_F(GroupTest, ARefusedRenameChangesNothing) {
    for (const char* sql : kTwoGroups) Seed({sql});
    Seed(
        {"create trigger no_moves before update on tbalertusr "
         "begin select raise(abort, 'members are locked'); end"});
    OpenWindow();
    auto* dialog = OpenDialog<frmGrpEdit>("mnuMessageEdit");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "txtCode", "Boiler house");
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Database Error");
    EXPECT_EQ(m_messages[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(m_messages[0].text.contains("members are locked")) << LastText().toStdString();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Plant", "Office"}));
    EXPECT_EQ(Query("select * from tbalertgrp", "grp_code"), QStringList({"Plant", "Office"}));
    EXPECT_EQ(Query("select usr_lvl from tbalertusr where grp_code='Plant'", "usr_lvl"),
              QStringList({"1", "2"}));
    EXPECT_FALSE(Store().InTransaction());
}

TEST_F(GroupTest, ARefusedInsertLeavesTheListAsItWas) {
    Seed(
        {"create trigger no_groups before insert on tbalertgrp "
         "begin select raise(abort, 'no more groups'); end"});
    OpenWindow();
    auto* dialog = OpenDialog<frmGrpAdd>("mnuMessageAdd");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "txtCode", "Plant");
    Type(dialog, "txtDesc", "Boiler alarms");
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Database Error");
    EXPECT_TRUE(m_messages[0].text.contains("no more groups")) << LastText().toStdString();
    EXPECT_TRUE(Texts(List("lsvGroup")).isEmpty());
    EXPECT_EQ(Find<QLineEdit>("txtCode", dialog)->text(), "Plant");  // nothing typed is lost
}

TEST_F(GroupTest, DeletingRemovesTheSelectedGroupsWithTheirMembers) {
    for (const char* sql : kTwoGroups) Seed({sql});
    Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('Yard', 'Gate')"});
    OpenWindow();
    Select(List("lsvGroup"), {0, 2});
    Trigger("mnuMessageDelete");
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Office"}));
    EXPECT_EQ(Query("select grp_code from tbalertgrp", "grp_code"), QStringList({"Office"}));
    EXPECT_EQ(Query("select grp_code from tbalertusr", "grp_code"), QStringList({"Office"}));
}

TEST_F(GroupTest, AFailedDeleteStopsWithAnErrorAndKeepsTheGroup) {
    for (const char* sql : kTwoGroups) Seed({sql});
    Seed(
        {"create trigger keep_plant before delete on tbalertgrp when old.grp_code='Plant' "
         "begin select raise(abort, 'Plant is kept'); end"});
    OpenWindow();
    Select(List("lsvGroup"), {0, 1});
    Trigger("mnuMessageDelete");
    // Office (the last selected) goes first; Plant fails and stays with its members.
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Error");
    EXPECT_EQ(m_messages[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(m_messages[0].text.contains("Plant is kept")) << LastText().toStdString();
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Plant"}));
    EXPECT_EQ(Query("select grp_code from tbalertgrp", "grp_code"), QStringList({"Plant"}));
    EXPECT_EQ(Query("select usr_lvl from tbalertusr", "usr_lvl"), QStringList({"1", "2"}));
    EXPECT_FALSE(Store().InTransaction());
}

}  // namespace
}  // namespace kestrins::test
