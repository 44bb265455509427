// The toolbar and its keys: they act on the list being worked on, Edit and Delete only with
// an entry selected, and a delete (from the toolbar, the key or the menu) asks first.
#include <QToolBar>

#include "console_fixture.h"
#include "groupdialogs.h"
#include "ipdialogs.h"

namespace kestrins::test {
namespace {

class ToolbarTest : public ConsoleTest {
  protected:
    void OpenSample() {
        Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('Plant', 'Boiler alarms')",
              "insert into tbalertgrp (grp_code, grp_desc) values ('Office', 'Door alarms')",
              "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('Plant', 1, "
              "'+4420001')",
              "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('Plant', 2, "
              "'+4420002')",
              "insert into tbipallowed values (10, 0, 0, 7)"});
        OpenWindow();
    }

    // "AED" with a dash for each of Add, Edit and Delete that is disabled.
    QString Enabled() const {
        QString state;
        for (const char* name : {"tbrAdd", "tbrEdit", "tbrDelete"})
            state += Find<QAction>(name)->isEnabled() ? QLatin1Char(name[3]) : QLatin1Char('-');
        return state;
    }

    void ShowNode(int node) {
        auto* tree = Find<QTreeWidget>("trvMain");
        tree->setCurrentItem(tree->topLevelItem(node));
    }

    // Gives `list` the focus, as a click into it would.
    void WorkOn(const char* list) { List(list)->setFocus(Qt::MouseFocusReason); }
};

TEST_F(ToolbarTest, EditAndDeleteFollowTheSelectionInTheListBeingWorkedOn) {
    OpenSample();
    EXPECT_EQ(Find<QToolBar>("tlbMain")->actions().size(), 3);
    const struct {
        const char* step;
        std::function<void()> act;
        const char* enabled;
    } steps[] = {
        {"opened: the first group selected", [] {}, "AED"},
        {"no group selected", [&] { List("lsvGroup")->clearSelection(); }, "A--"},
        {"members, no group selected: nowhere to add", [&] { WorkOn("lsvMembers"); }, "---"},
        {"members of Plant, none selected",
         [&] {
             Select(List("lsvGroup"), {0});
             List("lsvMembers")->clearSelection();
         },
         "A--"},
        {"a member selected", [&] { Select(List("lsvMembers"), {1}); }, "AED"},
        {"back to the groups", [&] { WorkOn("lsvGroup"); }, "AED"},
        {"addresses, none selected", [&] { ShowNode(1); }, "A--"},
        {"an address selected", [&] { Select(List("lsvIPAllowed"), {0}); }, "AED"},
        {"the response time", [&] { ShowNode(2); }, "---"},
        {"the alerts", [&] { ShowNode(3); }, "---"},
        {"the group panel again", [&] { ShowNode(0); }, "AED"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        EXPECT_EQ(Enabled(), QString::fromLatin1(s.enabled));
    }
}

TEST_F(ToolbarTest, ADeleteAsksFirstAndNoDeletesNothing) {
    OpenSample();
    enum class Via { Button, Key, Menu };
    const struct {
        int node;
        const char* list;
        int row;
        Via via;
        QString question;
        QString query;
        QStringList before, after;
    } cases[] = {
        {0,
         "lsvMembers",
         0,
         Via::Key,
         "Delete the member at level 1 (+4420001) of Plant? The members after it move up one "
         "level.",
         "select usr_lvl || '=' || usr_mobile as v from tbalertusr order by 1",
         {"1=+4420001", "2=+4420002"},
         {"1=+4420002"}},
        {0,
         "lsvGroup",
         1,
         Via::Button,
         "Delete the group Office and its members?",
         "select grp_code as v from tbalertgrp order by 1",
         {"Office", "Plant"},
         {"Plant"}},
        {1,
         "lsvIPAllowed",
         0,
         Via::Menu,
         "Delete the client address 10.0.0.7?",
         "select IP41 as v from tbipallowed",
         {"7"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        ShowNode(c.node);
        WorkOn(c.list);
        for (bool yes : {false, true}) {
            Select(List(c.list), {c.row});
            m_questions.clear();
            m_answer = yes;
            switch (c.via) {
                case Via::Button:
                    QTest::mouseClick(
                        Find<QToolBar>("tlbMain")->widgetForAction(Find<QAction>("tbrDelete")),
                        Qt::LeftButton);
                    break;
                case Via::Key:
                    QTest::keyClick(List(c.list), Qt::Key_Delete);
                    break;
                case Via::Menu:
                    Trigger("mnuIPDelete");
                    break;
            }
            EXPECT_EQ(m_questions, QStringList({c.question}));
            EXPECT_EQ(Query(c.query, "v"), yes ? c.after : c.before);
            EXPECT_EQ(List(c.list)->topLevelItemCount(), (yes ? c.after : c.before).size());
        }
    }
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
}

TEST_F(ToolbarTest, KeysOpenTheDialogsOfTheListBeingWorkedOn) {
    OpenSample();
    const struct {
        int node;
        const char* list;
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* dialog;  // class name
    } cases[] = {
        {0, "lsvGroup", Qt::Key_Insert, {}, "kestrins::frmGrpAdd"},
        {0, "lsvGroup", Qt::Key_N, Qt::ControlModifier, "kestrins::frmGrpAdd"},
        {0, "lsvGroup", Qt::Key_Return, {}, "kestrins::frmGrpEdit"},
        {0, "lsvGroup", Qt::Key_F2, {}, "kestrins::frmGrpEdit"},
        {0, "lsvMembers", Qt::Key_Insert, {}, "kestrins::frmMbrAdd"},
        {0, "lsvMembers", Qt::Key_E, Qt::ControlModifier, "kestrins::frmMbrEdit"},
        {1, "lsvIPAllowed", Qt::Key_N, Qt::ControlModifier, "kestrins::frmIPAdd"},
        {1, "lsvIPAllowed", Qt::Key_Return, {}, "kestrins::frmIPEdit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + c.dialog);
        ShowNode(c.node);
        Select(List(c.list), {0});
        WorkOn(c.list);
        QTest::keyClick(List(c.list), Qt::Key(c.key), c.modifiers);
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        EXPECT_STREQ(dialog->metaObject()->className(), c.dialog);
        dialog->close();
        QTest::qWait(0);
        Activate(m_window.get());
    }
}

}  // namespace
}  // namespace kestrins::test
