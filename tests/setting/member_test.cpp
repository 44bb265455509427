// Members of a group: adding at the next level, editing the number, deleting and renumbering.
#include "console_fixture.h"
#include "groupdialogs.h"

#include <QProcess>

namespace kestrins::test {
namespace {

class MemberTest : public ConsoleTest {
  protected:
    // Group G with members at levels 1 to `count`, numbers +100<level>.
    void OpenWithMembers(int count, const char* group = "G") {
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        auto store = DataStore::Open(options);
        ASSERT_NO_THROW(store->ExecuteSql(
            QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values (?, 'd')"),
            {QString::fromUtf8(group)}));
        for (int level = 1; level <= count; ++level)
            ASSERT_NO_THROW(store->ExecuteSql(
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
    ASSERT_NO_THROW(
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
    ASSERT_NO_THROW(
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

TEST_F(MemberTest, ANameIsOptionalSavedTrimmedAndShownBesideTheNumber) {
    OpenWithMembers(1);
    EXPECT_EQ(Texts(List("lsvMembers"), 2), QStringList({""}));  // the number only
    // A level's name is its person's; a level written without a person keeps its own.
    const QString named = QStringLiteral(
        "select u.usr_lvl || '=' || coalesce(p.per_name, u.usr_name, '<none>') as m "
        "from tbalertusr u left join tbperson p on p.per_id = u.per_id order by u.usr_lvl");

    auto* add = OpenDialog<frmMbrAdd>("mnuMemberAdd");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(Find<QLineEdit>("txtName", add)->maxLength(), kMaxMemberName);
    for (const auto& [number, name] : {std::pair{"+4472", "  Ann Smith\t"}, {"+4473", ""}}) {
        Type(add, "txtMobile", QString::fromUtf8(number));
        Type(add, "txtName", QString::fromUtf8(name));
        Click(add, "cmdAdd");
        EXPECT_EQ(Find<QLineEdit>("txtName", add)->text(), "");  // ready for the next one
    }
    Click(add, "cmdExit");
    EXPECT_EQ(Query(named, "m"), QStringList({"1=<none>", "2=Ann Smith", "3=<none>"}));
    EXPECT_EQ(Texts(List("lsvMembers"), 2), QStringList({"", "Ann Smith", ""}));

    // A name longer than the box takes can only come from outside: the edit box shows it
    // whole and saving refuses it rather than cutting it short unseen.
    const QString tooLong(kMaxMemberName + 1, QLatin1Char('x'));
    const struct {
        QString stored;  // put in the store first; empty for none
        QString typed;   // typed into the box; null to leave it as shown
        QString after;   // what the store holds afterwards
    } edits[] = {
        {{}, " Ann Jones ", "2=Ann Jones"},
        {tooLong, {}, "2=" + tooLong},
        {{}, "", "2=<none>"},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.after.toStdString());
        m_messages.clear();
        if (!e.stored.isEmpty()) {
            ASSERT_NO_THROW(
                ExecuteSql(QStringLiteral("update tbperson set per_name=? where per_id="
                                          "(select per_id from tbalertusr where usr_lvl=2)"),
                           {e.stored}));
            m_window->PopulateMembers();
        }
        Select(List("lsvMembers"), {1});
        const QString shown = List("lsvMembers")->topLevelItem(1)->text(2);
        auto* edit = OpenDialog<frmMbrEdit>("mnuMemberEdit");
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(Find<QLineEdit>("txtName", edit)->text(), shown);
        if (!e.typed.isNull()) Type(edit, "txtName", e.typed);
        Click(edit, "cmdAdd");
        EXPECT_EQ(Query(named, "m").value(1), e.after);
        const bool refused = !e.stored.isEmpty();
        EXPECT_EQ(edit->isVisible(), refused);
        ASSERT_EQ(m_messages.size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_EQ(m_messages[0].text, "Name can have at most 64 characters");
            Click(edit, "cmdExit");
        }
        EXPECT_EQ(List("lsvMembers")->topLevelItem(1)->text(2), e.after.mid(2).remove("<none>"));
    }
}

TEST_F(MemberTest, ADatabaseWithoutTheNameColumnGainsItAndKeepsItsMembers) {
    {
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        auto store = DataStore::Open(options);
        ASSERT_NO_THROW(store->ExecuteSql(
            QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('G', 'd')")));
        for (int level = 1; level <= 2; ++level)
            ASSERT_NO_THROW(store->ExecuteSql(
                QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, usr_mobile) "
                               "values ('G', ?, ?)"),
                {level, QStringLiteral("+100%1").arg(level)}));
        // As an earlier version made it: without the column, and without the ledger of the
        // schema's steps.
        ASSERT_NO_THROW(
            store->ExecuteSql(QStringLiteral("alter table tbalertusr drop column usr_name")));
        ASSERT_NO_THROW(store->ExecuteSql(QStringLiteral("drop table tbschema")));
        ASSERT_THROW(store->OpenRecords(QStringLiteral("select usr_name from tbalertusr")),
                     DataError);
    }
    OpenWindow();
    EXPECT_EQ(ListedMembers(), QStringList({"1=+1001", "2=+1002"}));
    EXPECT_EQ(Texts(List("lsvMembers"), 2), QStringList({"", ""}));
    EXPECT_EQ(StoredMembers(), QStringList({"1=+1001", "2=+1002"}));
    EXPECT_EQ(Query(QStringLiteral("select count(usr_name) as n from tbalertusr"), "n"),
              QStringList({"0"}));
    auto* add = OpenDialog<frmMbrAdd>("mnuMemberAdd");
    ASSERT_NE(add, nullptr);
    Type(add, "txtMobile", "+1003");
    Type(add, "txtName", "Night shift");
    Click(add, "cmdAdd");
    EXPECT_EQ(Texts(List("lsvMembers"), 2), QStringList({"", "", "Night shift"}));
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
}

// The console and kestrins-admin edit the same people: each sees what the other wrote.
TEST_F(MemberTest, AConsoleEditShowsInTheCommandAndTheReverse) {
    OpenWithMembers(1);
    const auto admin = [this](const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRINS_HOME"), m_home.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ADMIN_BIN), args);
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    Select(List("lsvMembers"), {0});
    auto* edit = OpenDialog<frmMbrEdit>("mnuMemberEdit");
    ASSERT_NE(edit, nullptr);
    Type(edit, "txtName", "Ann");
    Click(edit, "cmdAdd");
    EXPECT_TRUE(admin({"group", "show", "G"}).contains("level 1\t#1\tAnn\t+1001"));

    admin({"person", "rename", "Ann", "Ann Smith"});
    admin({"level", "set", "G", "2", "+4472"});
    m_window->PopulateMembers();
    EXPECT_EQ(ListedMembers(), QStringList({"1=+1001", "2=+4472"}));
    EXPECT_EQ(Texts(List("lsvMembers"), 2), QStringList({"Ann Smith", ""}));
}

}  // namespace
}  // namespace kestrins::test
