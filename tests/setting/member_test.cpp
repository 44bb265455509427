// Members of a group: adding at the next level, editing the number, deleting and renumbering.
#include "console_fixture.h"
#include "groupdialogs.h"

namespace kestrins::test {
namespace {

class MemberTest : public ConsoleTest {
  protected:
    // Group G with members at levels 1 to `count`, numbers +100<level>.
    void OpenWithMembers(int count, const char* group = "G") {
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        auto store = DataStore::Open(options);
        ASSERT_TRUE(store->ExecuteSql(QStringLiteral("insert into tbalertgrp values (?, 'd')"),
                                      {QString::fromUtf8(group)}));
        for (int level = 1; level <= count; ++level)
            ASSERT_TRUE(store->ExecuteSql(
                QStringLiteral(
                    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values (?,?,?)"),
                {QString::fromUtf8(group), level, QStringLiteral("+100%1").arg(level)}));
        store.reset();
        OpenWindow();
    }

    static QStringList StoredMembers() {
        return Query(QStringLiteral("select usr_lvl || '=' || usr_mobile as m from tbalertusr "
                                    "order by usr_lvl"),
                     QStringLiteral("m"));
    }
    QStringList ListedMembers() const {
        QStringList members;
        const QTreeWidget* list = List("lsvMembers");
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            members << list->topLevelItem(i)->text(0) + '=' + list->topLevelItem(i)->text(1);
        return members;
    }
};

TEST_F(MemberTest, EachAddedMemberGetsTheNextLevel) {
    OpenWithMembers(0);
    auto* dialog = OpenDialog<frmMbrAdd>("mnuMemberAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "G - New Member");
    EXPECT_EQ(Find<QLineEdit>("txtMobile", dialog)->maxLength(), 20);
    for (const char* mobile : {" +4471 ", "+4472", "0733"}) {
        Type(dialog, "txtMobile", QString::fromUtf8(mobile));
        Click(dialog, "cmdAdd");
        EXPECT_EQ(Find<QLineEdit>("txtMobile", dialog)->text(), "");
        EXPECT_TRUE(dialog->isVisible());
    }
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    const QStringList expected{"1=+4471", "2=+4472", "3=0733"};
    EXPECT_EQ(StoredMembers(), expected);
    EXPECT_EQ(ListedMembers(), expected);
}

TEST_F(MemberTest, AGroupWithThreeMembersGivesTheNextLevelFour) {
    OpenWithMembers(3, "O'Neil's");
    EXPECT_EQ(Texts(List("lsvMembers")), QStringList({"1", "2", "3"}));  // the quote is harmless
    auto* dialog = OpenDialog<frmMbrAdd>("mnuMemberAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "O'Neil's - New Member");
    Type(dialog, "txtMobile", "+999");
    Click(dialog, "cmdAdd");
    EXPECT_EQ(StoredMembers(), QStringList({"1=+1001", "2=+1002", "3=+1003", "4=+999"}));
}

TEST_F(MemberTest, EditingChangesTheNumberOfTheSelectedMember) {
    OpenWithMembers(3);
    QTreeWidget* members = List("lsvMembers");
    Select(members, {1});
    // A double-click opens the same dialog as the menu's Edit (the item view needs the
    // first click of the pair to have landed on the same entry).
    const QRect rect = members->visualItemRect(members->topLevelItem(1));
    QTest::mouseClick(members->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(members->viewport(), Qt::LeftButton, {}, rect.center());
    auto* dialog = qobject_cast<frmMbrEdit*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "G - Edit Member");
    EXPECT_EQ(Find<QPushButton>("cmdAdd", dialog)->text(), "Save");
    EXPECT_EQ(Find<QLineEdit>("txtMobile", dialog)->text(), "+1002");
    Type(dialog, "txtMobile", "  +2002 ");
    Click(dialog, "cmdAdd");
    EXPECT_FALSE(dialog->isVisible());
    const QStringList expected{"1=+1001", "2=+2002", "3=+1003"};
    EXPECT_EQ(StoredMembers(), expected);
    EXPECT_EQ(ListedMembers(), expected);
}

TEST_F(MemberTest, ANumberThatIsNotAPhoneNumberIsRefusedWithAWarning) {
    OpenWithMembers(1);
    auto* add = OpenDialog<frmMbrAdd>("mnuMemberAdd");
    ASSERT_NE(add, nullptr);
    for (const char* mobile : {"John", "12", "+44-7700-900123", "++4477", "44+77", "+4477\t00"}) {
        SCOPED_TRACE(mobile);
        m_messages.clear();
        Type(add, "txtMobile", QString::fromUtf8(mobile));
        Click(add, "cmdAdd");
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].title, "Warning");
        EXPECT_EQ(m_messages[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(m_messages[0].text.contains("3 to 20 digits")) << LastText().toStdString();
        EXPECT_EQ(Find<QLineEdit>("txtMobile", add)->text(), QString::fromUtf8(mobile));
        EXPECT_EQ(FocusName(add), "txtMobile");
        EXPECT_TRUE(add->isVisible());
    }
    Click(add, "cmdExit");
    EXPECT_EQ(StoredMembers(), QStringList({"1=+1001"}));
    EXPECT_EQ(ListedMembers(), QStringList({"1=+1001"}));

    // Editing refuses the same numbers and keeps the stored one.
    Select(List("lsvMembers"), {0});
    auto* edit = OpenDialog<frmMbrEdit>("mnuMemberEdit");
    ASSERT_NE(edit, nullptr);
    m_messages.clear();
    Type(edit, "txtMobile", "+1001 ext 2");
    Click(edit, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Warning");
    EXPECT_TRUE(edit->isVisible());
    Click(edit, "cmdExit");
    EXPECT_EQ(StoredMembers(), QStringList({"1=+1001"}));
}

TEST_F(MemberTest, ARefusedInsertLeavesTheListAsItWas) {
    OpenWithMembers(1);
    ASSERT_TRUE(
        ExecuteSql(QStringLiteral("create trigger no_members before insert on tbalertusr "
                                  "begin select raise(abort, 'list is full'); end")));
    auto* dialog = OpenDialog<frmMbrAdd>("mnuMemberAdd");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "txtMobile", "+555");
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Database Error");
    EXPECT_TRUE(m_messages[0].text.contains("list is full")) << LastText().toStdString();
    EXPECT_EQ(ListedMembers(), QStringList({"1=+1001"}));
    EXPECT_EQ(Find<QLineEdit>("txtMobile", dialog)->text(), "+555");
}

TEST_F(MemberTest, DeletingRenumbersTheRestFromOne) {
    const struct {
        int count;
        std::initializer_list<int> selected;  // rows
        QStringList left;
    } cases[] = {
        {3, {0}, {"1=+1002", "2=+1003"}},
        {4, {0, 2}, {"1=+1002", "2=+1004"}},
        {3, {2}, {"1=+1001", "2=+1002"}},
        {2, {0, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.join(' ').toStdString());
        m_window.reset();
        for (const char* file : {"data.mdb", "data.mdb-wal", "data.mdb-shm"})
            QFile::remove(m_home.filePath(QLatin1String(file)));
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        options.create = true;
        DataStore::Open(options);
        OpenWithMembers(c.count);
        Select(List("lsvMembers"), c.selected);
        Trigger("mnuMemberDelete");
        EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
        EXPECT_EQ(StoredMembers(), c.left);
        EXPECT_EQ(ListedMembers(), c.left);
    }
}

TEST_F(MemberTest, AFailedDeleteChangesNeitherTheStoreNorTheList) {
    OpenWithMembers(3);
    ASSERT_TRUE(
        ExecuteSql(QStringLiteral("create trigger fixed before update on tbalertusr "
                                  "begin select raise(abort, 'levels are fixed'); end")));
    Select(List("lsvMembers"), {0});
    Trigger("mnuMemberDelete");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Error");
    EXPECT_EQ(m_messages[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(m_messages[0].text.contains("levels are fixed")) << LastText().toStdString();
    const QStringList all{"1=+1001", "2=+1002", "3=+1003"};
    EXPECT_EQ(StoredMembers(), all);
    EXPECT_EQ(ListedMembers(), all);
    EXPECT_FALSE(Store().InTransaction());
}

}  // namespace
}  // namespace kestrins::test
