// The response time box: what it takes, and when leaving it saves.
#include <QLabel>
#include <QStatusBar>

#include "console_fixture.h"

namespace kestrins::test {
namespace {

class ResponseTimeTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        OpenWindow();
        QTreeWidget* tree = Find<QTreeWidget>("trvMain");
        tree->setCurrentItem(tree->topLevelItem(2));
        m_box = Find<QLineEdit>("txtResponseTime");
        ASSERT_TRUE(m_box->isVisible());
    }

    // Enters the box, replaces its text by typing `keys`, and leaves it for the tree.
    void Edit(const QString& keys) {
        m_box->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(m_box->hasFocus());
        m_box->selectAll();
        QTest::keyClick(m_box, Qt::Key_Delete);
        QTest::keyClicks(m_box, keys);
        Find<QTreeWidget>("trvMain")->setFocus(Qt::MouseFocusReason);
    }
    static QString Stored() {
        return Query("select rsp_time from tbalertnum", "rsp_time").value(0);
    }

    QLineEdit* m_box = nullptr;
};

TEST_F(ResponseTimeTest, ANewValueIsSavedOnLeaving) {
    EXPECT_EQ(m_box->text(), "10");
    EXPECT_EQ(m_box->maxLength(), 3);
    Edit("15");
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(Stored(), "15");
}

TEST_F(ResponseTimeTest, OnlyDigitsAreTaken) {
    Edit("1a-5 ");
    EXPECT_EQ(m_box->text(), "15");
    EXPECT_EQ(Stored(), "15");
}

TEST_F(ResponseTimeTest, ZeroIsRefusedWithAWarningAndNothingSaved) {
    for (const char* keys : {"0", "", "000"}) {
        SCOPED_TRACE(keys);
        m_messages.clear();
        Edit("20");
        ASSERT_EQ(Stored(), "20");
        Edit(QString::fromLatin1(keys));
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].title, "Warning");
        EXPECT_EQ(m_messages[0].icon, QMessageBox::Warning);
        EXPECT_EQ(m_messages[0].text, "Response Time cannot be 0.");
        EXPECT_EQ(m_box->text(), QString::fromLatin1(keys));  // the box keeps what was typed
        EXPECT_EQ(Stored(), "20");
    }
}

TEST_F(ResponseTimeTest, AnUnchangedValueSavesNothing) {
    // The store changes behind the console's back; leaving the box with the value it had on
    // entry must not write the console's older value over it.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=30")));
    Edit("10");
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(Stored(), "30");
}

TEST_F(ResponseTimeTest, ClosingTheWindowKeepsAValueStillBeingTyped) {
    m_box->setFocus(Qt::MouseFocusReason);
    m_box->selectAll();
    QTest::keyClicks(m_box, "45");
    m_window->close();
    ASSERT_FALSE(DataStoreIsOpen());
    StoreOptions options;
    options.path = m_home.filePath(QStringLiteral("data.mdb"));
    auto store = DataStore::Open(options);
    auto records = store->OpenRecords(QStringLiteral("select rsp_time from tbalertnum"));
    ASSERT_FALSE(records->Eof());
    EXPECT_EQ(records->Text(QStringLiteral("rsp_time")), "45");
}

TEST_F(ResponseTimeTest, SaveWritesWhatIsTypedAndLeavingThenSavesNothingMore) {
    EXPECT_TRUE(Find<QLabel>("lblResponseNote")->isVisible());
    EXPECT_TRUE(Find<QLabel>("lblResponseNote")->text().contains("within a second"));
    auto* save = Find<QPushButton>("cmdSaveResponse");
    ASSERT_TRUE(save->isVisible());
    EXPECT_EQ(save->text(), "Save");

    m_box->setFocus(Qt::MouseFocusReason);
    m_box->selectAll();
    QTest::keyClicks(m_box, "25");
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(Stored(), "25");
    EXPECT_TRUE(m_box->hasFocus());  // the operator can go on typing
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_TRUE(Find<QStatusBar>("staMain")->currentMessage().contains("within a second"));

    // Leaving the box now must not write 25 again over a later change.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("update tbalertnum set rsp_time=30")));
    Find<QTreeWidget>("trvMain")->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(Stored(), "30");

    // Enter in the box saves as the button does; 0 is refused once, and nothing is written.
    m_box->setFocus(Qt::MouseFocusReason);
    m_box->selectAll();
    QTest::keyClicks(m_box, "40");
    QTest::keyClick(m_box, Qt::Key_Return);
    EXPECT_EQ(Stored(), "40");
    m_box->selectAll();
    QTest::keyClicks(m_box, "0");
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "Response Time cannot be 0.");
    EXPECT_EQ(Stored(), "40");
}

}  // namespace
}  // namespace kestrins::test
