// Client addresses: the four boxes, the new and edit dialogs, and deleting.
#include "console_fixture.h"
#include "ipdialogs.h"

namespace kestrins::test {
namespace {

class AddressTest : public ConsoleTest {
  protected:
    // Types `keys` one by one into whichever box has the focus, as an operator would.
    static void Keys(const QString& keys) {
        for (QChar key : keys) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, key.toLatin1());
        }
    }
    static QStringList Boxes(QWidget* dialog) {
        QStringList texts;
        for (int i = 0; i < 4; ++i)
            texts << dialog->findChild<QLineEdit*>(QStringLiteral("txtIP%1").arg(i))->text();
        return texts;
    }
    static QStringList Stored() {
        return Query(QStringLiteral("select IP11 || '.' || IP21 || '.' || IP31 || '.' || IP41 as a "
                                    "from tbipallowed order by 1"),
                     QStringLiteral("a"));
    }
};

TEST_F(AddressTest, FullStopsMoveThroughTheBoxesAndAddStoresTheAddress) {
    OpenWindow();
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "New IP Address");
    EXPECT_EQ(Find<QPushButton>("cmdAdd", dialog)->text(), "Add");
    EXPECT_EQ(Find<QPushButton>("cmdCancel", dialog)->text(), "Cancel");
    EXPECT_EQ(Boxes(dialog), QStringList({"0", "0", "0", "0"}));
    EXPECT_EQ(FocusName(dialog), "txtIP0");

    // Each box's "0" is selected on arrival, so typing replaces it; letters are dropped, and
    // so is a full stop in the last box.
    Keys("192.16x8.1.20.");
    EXPECT_EQ(Boxes(dialog), QStringList({"192", "168", "1", "20"}));
    EXPECT_EQ(FocusName(dialog), "txtIP3");

    Click(dialog, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(Stored(), QStringList({"192.168.1.20"}));
    // The new entry starts with a space; read back from the store it does not.
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({" 192.168.1.20"}));
    m_window->PopulateIPs();
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"192.168.1.20"}));
}

TEST_F(AddressTest, AnEmptiedBoxGetsZeroBackAndLeadingZerosAreStoredAsANumber) {
    OpenWindow();
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    Keys("10.");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    Keys(".");  // leaves box 1 empty
    EXPECT_EQ(Boxes(dialog)[1], "0");
    Keys("0.007");
    Click(dialog, "cmdAdd");
    EXPECT_EQ(Stored(), QStringList({"10.0.0.7"}));
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({" 10.0.0.007"}));
}

TEST_F(AddressTest, PartsAbove254AreRefusedWithTheFocusOnTheirBox) {
    const struct {
        QStringList parts;
        const char* focus;  // nullptr: accepted
    } cases[] = {
        {{"10", "0", "0", "255"}, "txtIP3"},
        {{"255", "255", "0", "1"}, "txtIP0"},
        {{"1", "999", "0", "1"}, "txtIP1"},
        {{"10", "0", "0", "254"}, nullptr},
    };
    OpenWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts.join('.').toStdString());
        m_messages.clear();
        auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
        ASSERT_NE(dialog, nullptr);
        for (int i = 0; i < 4; ++i) Type(dialog, QStringLiteral("txtIP%1").arg(i), c.parts[i]);
        Click(dialog, "cmdAdd");
        if (c.focus) {
            ASSERT_EQ(m_messages.size(), 1u);
            EXPECT_EQ(m_messages[0].title, "Warning");
            EXPECT_EQ(m_messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(m_messages[0].text, "Invalid IP Address");
            EXPECT_EQ(FocusName(dialog), c.focus);
            EXPECT_TRUE(dialog->isVisible());
            dialog->close();
        } else {
            EXPECT_TRUE(m_messages.empty());
            EXPECT_FALSE(dialog->isVisible());
        }
    }
    EXPECT_EQ(Stored(), QStringList({"10.0.0.254"}));
}

TEST_F(AddressTest, AnAddressThatExistsIsRefused) {
    Seed({"insert into tbipallowed values (10, 0, 0, 7)"});
    OpenWindow();
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    Keys("10.0.0.7");
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Warning");
    EXPECT_EQ(m_messages[0].text, "Duplicate IP Address");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"10.0.0.7"}));
}

TEST_F(AddressTest, EditingUpdatesTheRowAndTheEntry) {
    Seed({"insert into tbipallowed values (10, 0, 0, 7)",
          "insert into tbipallowed values (10, 0, 0, 8)"});
    OpenWindow();
    Select(List("lsvIPAllowed"), {0});
    auto* dialog = OpenDialog<frmIPEdit>("mnuIPEdit");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Update IP Address");
    EXPECT_EQ(Find<QPushButton>("cmdUpdate", dialog)->text(), "Update");
    EXPECT_EQ(Boxes(dialog), QStringList({"10", "0", "0", "7"}));

    // Unchanged, or changed into the other address: both exist already.
    for (const char* last : {"7", "8"}) {
        m_messages.clear();
        Type(dialog, "txtIP3", QString::fromLatin1(last));
        Click(dialog, "cmdUpdate");
        ASSERT_EQ(m_messages.size(), 1u) << last;
        EXPECT_EQ(m_messages[0].text, "Duplicate IP Address");
        EXPECT_TRUE(dialog->isVisible());
    }
    m_messages.clear();
    Type(dialog, "txtIP3", "9");
    Click(dialog, "cmdUpdate");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(Stored(), QStringList({"10.0.0.8", "10.0.0.9"}));
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({" 10.0.0.9", "10.0.0.8"}));

    // The entry's leading space comes along into the first box and does no harm.
    auto* again = OpenDialog<frmIPEdit>("mnuIPEdit");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Boxes(again), QStringList({" 10", "0", "0", "9"}));
    Type(again, "txtIP2", "1");
    Click(again, "cmdUpdate");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_EQ(Stored(), QStringList({"10.0.0.8", "10.0.1.9"}));
}

TEST_F(AddressTest, ARefusedInsertIsReportedAndTheDialogStaysOpen) {
    OpenWindow();
    ASSERT_NO_THROW(
        ExecuteSql(QStringLiteral("create trigger closed before insert on tbipallowed "
                                  "begin select raise(abort, 'closed'); end")));
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    Keys("10.1.1.1");
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Database Error");
    EXPECT_EQ(m_messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(m_messages[0].text, "Unable to Add record");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(Texts(List("lsvIPAllowed")).isEmpty());
}

TEST_F(AddressTest, DeletingRemovesTheSelectedAddresses) {
    Seed({"insert into tbipallowed values (10, 0, 0, 7)",
          "insert into tbipallowed values (10, 0, 0, 8)",
          "insert into tbipallowed values (10, 0, 0, 9)"});
    OpenWindow();
    // An entry added in this session (leading space) is deleted as well as a stored one.
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    Keys("172.16.0.1");
    Click(dialog, "cmdAdd");
    Select(List("lsvIPAllowed"), {0, 3});
    Trigger("mnuIPDelete");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"10.0.0.8", "10.0.0.9"}));
    EXPECT_EQ(Stored(), QStringList({"10.0.0.8", "10.0.0.9"}));
}

}  // namespace
}  // namespace kestrins::test
