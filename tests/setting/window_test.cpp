// The main window as it opens: tree, panels, lists, and how failures reach the operator.
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTimer>

#include "console_fixture.h"
#include "groupdialogs.h"

namespace kestrins::test {
namespace {

QStringList Headers(const QTreeWidget* list) {
    QStringList headers;
    for (int i = 0; i < list->columnCount(); ++i) headers << list->headerItem()->text(i);
    return headers;
}

TEST_F(ConsoleTest, OpensWithItsTreeListsAndTheGroupPanel) {
    Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('Plant', 'Boiler alarms')",
          "insert into tbalertgrp (grp_code, grp_desc) values ('Office', 'Door alarms')",
          "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('Plant', 2, '+4420002')",
          "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('Plant', 1, '+4420001')",
          "insert into tbipallowed values (10, 0, 0, 7)", "update tbalertnum set rsp_time=25"});
    OpenWindow();

    EXPECT_EQ(m_window->windowTitle(), "Setting");
    auto* tree = Find<QTreeWidget>("trvMain");
    EXPECT_EQ(Texts(tree), QStringList({"Alert Groups", "Client IPs", "Response Time", "Alerts",
                                        "Integrations", "People", "Schedules"}));
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));

    EXPECT_EQ(Headers(List("lsvGroup")),
              QStringList({"Group Name", "Description", "Response (min)", "Repeat"}));
    EXPECT_EQ(Headers(List("lsvMembers")), QStringList({"Lvl", "Mobile", "Name"}));
    EXPECT_EQ(Headers(List("lsvIPAllowed")),
              QStringList({"Address", "Name", "Token", "Groups", "Alerts a minute"}));
    EXPECT_EQ(Find<QLabel>("Label1")->text(), "Response Time");
    EXPECT_EQ(Find<QLabel>("Label2")->text(), "min(s)");
    EXPECT_EQ(Find<QPushButton>("cmdExit")->text(), "Exit");

    // The first group is selected and its members are shown in ascending levels.
    EXPECT_EQ(Texts(List("lsvGroup")), QStringList({"Plant", "Office"}));
    EXPECT_EQ(Texts(List("lsvGroup"), 1), QStringList({"Boiler alarms", "Door alarms"}));
    EXPECT_TRUE(List("lsvGroup")->topLevelItem(0)->isSelected());
    EXPECT_EQ(Texts(List("lsvMembers")), QStringList({"1", "2"}));
    EXPECT_EQ(Texts(List("lsvMembers"), 1), QStringList({"+4420001", "+4420002"}));
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"10.0.0.7"}));
    EXPECT_EQ(Find<QLineEdit>("txtResponseTime")->text(), "25");

    // Clicking the other group shows its (no) members.
    QTreeWidget* groups = List("lsvGroup");
    const QRect office = groups->visualItemRect(groups->topLevelItem(1));
    QTest::mouseClick(groups->viewport(), Qt::LeftButton, {}, office.center());
    EXPECT_TRUE(Texts(List("lsvMembers")).isEmpty());
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(ConsoleTest, EachTreeNodeShowsOnlyItsPanel) {
    OpenWindow();
    auto* tree = Find<QTreeWidget>("trvMain");
    const struct {
        int node;
        const char* panel;
    } cases[] = {{1, "picIPAllowed"}, {2, "picResponse"}, {3, "picAlerts"},
                 {4, "picIntake"},    {5, "picPeople"},   {0, "picGroup"}};
    for (const auto& c : cases) {
        const QRect rect = tree->visualItemRect(tree->topLevelItem(c.node));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
        for (const char* panel : {"picGroup", "picIPAllowed", "picResponse", "picAlerts",
                                  "picIntake", "picPeople", "picSchedules"})
            EXPECT_EQ(Find<QWidget>(panel)->isVisible(), qstrcmp(panel, c.panel) == 0)
                << "after clicking node " << c.node << ", panel " << panel;
    }
}

TEST_F(ConsoleTest, WithoutGroupsTheMembersListOffersNoMenu) {
    OpenWindow();
    QTreeWidget* members = List("lsvMembers");
    emit members->customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_TRUE(Texts(members).isEmpty());

    emit List("lsvGroup")->customContextMenuRequested(QPoint(5, 5));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), "mnuGroups");
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    EXPECT_EQ(items, QStringList({"Add", "Edit", "Delete Selected"}));
    menu->close();
}

TEST_F(ConsoleTest, AFailedQueryShowsItsStatementUnderTheProgramsTitle) {
    OpenWindow();
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("drop table tbclient")));
    m_window->PopulateIPs();
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, QString::fromLatin1(kProgramTitle));
    EXPECT_EQ(m_messages[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(m_messages[0].text,
              "select cli_id, cli_address, cli_name, cli_token, cli_groups, cli_rate from tbclient "
              "order by cli_id");
    EXPECT_TRUE(Texts(List("lsvIPAllowed")).isEmpty());
}

TEST_F(ConsoleTest, AMissingDatabaseIsRaisedToTheCaller) {
    QFile::remove(m_home.filePath(QStringLiteral("data.mdb")));
    frmSetting window;
    EXPECT_THROW(window.Load(), DataError);
}

// The real box, not the fixture's: title, icon and text as the operator sees them, and the
// focus back in the name box once it is closed.
TEST_F(ConsoleTest, AWarningIsARealMessageBoxWithTheExclamationIcon) {
    OpenWindow();
    auto* dialog = OpenDialog<frmGrpAdd>("mnuMessageAdd");
    ASSERT_NE(dialog, nullptr);
    SetMessageHandler({});
    Message seen{QMessageBox::NoIcon, {}, {}};
    bool closed = false;
    std::function<void()> closeBox = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(20, closeBox);
            return;
        }
        seen = {box->icon(), box->windowTitle(), box->text()};
        box->button(QMessageBox::Ok)->click();
        closed = true;
    };
    QTimer::singleShot(0, closeBox);
    Click(dialog, "cmdAdd");
    ASSERT_TRUE(closed);
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.title, "Warning");
    EXPECT_EQ(seen.text, "Name cannot be blank");
    EXPECT_EQ(FocusName(dialog), "txtCode");
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(ConsoleTest, ExitClosesTheWindowAndTheDatabase) {
    OpenWindow();
    Click(m_window.get(), "cmdExit");
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_FALSE(DataStoreIsOpen());
}

}  // namespace
}  // namespace kestrins::test
