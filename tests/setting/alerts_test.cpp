// The Alerts view: the order of the alerts, the levels of the selected one, and the refresh
// while it is shown.
#include <QElapsedTimer>
#include <QLabel>
#include <QTextDocument>

#include "alertspanel.h"
#include "console_fixture.h"
#include "sample_alerts.h"

namespace kestrins::test {
namespace {

class AlertsViewTest : public ConsoleTest {
  protected:
    // The sample alerts, and the window on its Alerts view.
    void OpenAlerts() {
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        auto store = DataStore::Open(options);
        for (const char* sql : kSampleAlerts)
            ASSERT_NO_THROW(store->ExecuteSql(QString::fromUtf8(sql))) << sql;
        store.reset();
        OpenWindow();
        auto* tree = Find<QTreeWidget>("trvMain");
        tree->setCurrentItem(tree->topLevelItem(3));
        ASSERT_EQ(tree->currentItem()->text(0), "Alerts");
        ASSERT_TRUE(Find<QWidget>("picAlerts")->isVisible());
    }

    // Every column of every entry, joined by "|".
    static QStringList Rows(const QTreeWidget* list) {
        QStringList rows;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QStringList cells;
            for (int c = 0; c < list->columnCount(); ++c) cells << list->topLevelItem(i)->text(c);
            rows << cells.join('|');
        }
        return rows;
    }

    void ClickAlert(int row) {
        QTreeWidget* alerts = List("lsvAlerts");
        const QRect rect = alerts->visualItemRect(alerts->topLevelItem(row));
        QTest::mouseClick(alerts->viewport(), Qt::LeftButton, {}, rect.center());
    }
};

TEST_F(AlertsViewTest, WaitingAlertsComeFirstThenTheOthersNewestFirst) {
    OpenAlerts();
    QTreeWidget* alerts = List("lsvAlerts");
    QStringList headers;
    for (int c = 0; c < alerts->columnCount(); ++c) headers << alerts->headerItem()->text(c);
    EXPECT_EQ(headers, QStringList({"Group", "Text", "Created", "Level", "State"}));
    EXPECT_EQ(Rows(alerts),
              QStringList({"OPS|db1 disk full|2026-12-13 21:10:00|2|waiting",
                           "BoilerHouse|Boiler 2 flame failure|2026-12-13 21:25:00|1|acknowledged",
                           "ColdStore|Freezer 3 above -18 C|2026-12-13 20:00:00|2|ended "
                           "unacknowledged"}));
    EXPECT_TRUE(Rows(List("lsvLevels")).isEmpty());  // nothing selected yet
    EXPECT_TRUE(Find<QLabel>("lblAlerts")->text().startsWith("1 waiting"));
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
}

TEST_F(AlertsViewTest, SelectingAnAlertListsItsLevels) {
    OpenAlerts();
    QTreeWidget* levels = List("lsvLevels");
    QStringList headers;
    for (int c = 0; c < levels->columnCount(); ++c) headers << levels->headerItem()->text(c);
    EXPECT_EQ(headers, QStringList({"Level", "Code", "Sent", "Delivered", "Failed", "Acknowledged",
                                    "Expired", "Calls"}));
    const struct {
        int row;
        QStringList levels;
    } cases[] = {
        // Waiting: the first level ran out when the second was paged; the second is out.
        // Two calls were placed for the first level.
        {0,
         {"1|4242|2026-12-13 21:10:02|2026-12-13 21:10:09|||2026-12-13 21:20:01|"
          "2026-12-13 21:12:02 +447700900101 busy after 3 s; "
          "2026-12-13 21:12:10 +447700900103 failed after 0 s (+CME ERROR 30)",
          "2|4250||||||"}},
        {1, {"1|4300|2026-12-13 21:25:03|2026-12-13 21:25:11||2026-12-13 21:27:30||"}},
        // The page of the last level failed; the alert ended without an acknowledgement.
        {2,
         {"1|4100|2026-12-13 20:00:02|2026-12-13 20:00:20|||2026-12-13 20:10:00|",
          "2|4110|2026-12-13 20:10:02||2026-12-13 20:10:30|||"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        ClickAlert(c.row);
        EXPECT_EQ(Rows(levels), c.levels);
    }
}

TEST_F(AlertsViewTest, WhileShownItFollowsTheDatabaseAndKeepsTheSelection) {
    OpenAlerts();
    ClickAlert(1);  // BoilerHouse
    // The server takes an acknowledgement for OPS and a new alert arrives.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("delete from tbalertnew where alr_code=17")));
    ASSERT_NO_THROW(
        ExecuteSql(QStringLiteral("update tbalertlvl set lvl_sts='Ack', lvl_ack_date='2026-12-13 "
                                  "21:31:00' where lvl_code=41")));
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral(
        "insert into tbalert (alr_code, grp_code, msg_text, usr_lvl, date_created) values "
        "(19, 'OPS', 'db2 down', 1, '2026-12-13 21:40:00')")));
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral(
        "insert into tbalertnew (rsp_code, alr_code, lvl_code, grp_code, msg_text, usr_lvl) "
        "values (4400, 19, 43, 'OPS', 'db2 down', 1)")));

    QTreeWidget* alerts = List("lsvAlerts");
    QElapsedTimer timer;
    timer.start();
    while (alerts->topLevelItemCount() < 4 && timer.elapsed() < 3 * AlertsPanel::kRefreshMs)
        QTest::qWait(50);
    EXPECT_EQ(Texts(alerts, 4),
              QStringList({"waiting", "acknowledged", "acknowledged", "ended unacknowledged"}));
    EXPECT_EQ(Texts(alerts, 1), QStringList({"db2 down", "Boiler 2 flame failure", "db1 disk full",
                                             "Freezer 3 above -18 C"}));
    ASSERT_EQ(alerts->selectedItems().size(), 1);
    EXPECT_EQ(alerts->selectedItems().first()->text(0), "BoilerHouse");
    EXPECT_EQ(Texts(List("lsvLevels"), 1), QStringList({"4300"}));
}

// A client's text that looks like HTML, with a line break, a right-to-left override and a
// terminal escape: the list and its tooltip show it as it was sent, never rendered or turned.
TEST_F(AlertsViewTest, AnAlertsTextIsShownAsPlainTextWithItsControlsEscaped) {
    OpenAlerts();
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral(
        "insert into tbalert (alr_code, grp_code, msg_text, usr_lvl, date_created) values "
        "(20, 'OPS', '<b>db3</b> <img src=\"x\">' || char(13, 10) || 'is ' || char(8238) || "
        "'nwod' || char(27) || '[2J', 1, '2026-12-13 21:50:00')")));
    m_window->findChild<AlertsPanel*>()->Refresh();
    QTreeWidgetItem* item = List("lsvAlerts")->topLevelItem(1);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->text(0), "OPS");
    EXPECT_EQ(item->text(1), QStringLiteral("<b>db3</b> <img src=\"x\"> is \\u202enwod\\x1b[2J"));

    // What the tooltip shows, as Qt reads it: the markup as text, the two lines, the escapes.
    QTextDocument shown;
    shown.setHtml(item->toolTip(1));
    EXPECT_EQ(shown.toPlainText(),
              QStringLiteral("<b>db3</b> <img src=\"x\">\nis \\u202enwod\\x1b[2J"));
    EXPECT_FALSE(item->toolTip(1).contains(QStringLiteral("<b>")));
}

TEST_F(AlertsViewTest, TablesThatCannotBeReadAreSaidInThePanelNotInABox) {
    OpenAlerts();
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("drop table tbalertnew")));
    m_window->findChild<AlertsPanel*>()->Refresh();
    EXPECT_TRUE(Find<QLabel>("lblAlerts")->text().startsWith("The alerts cannot be read: "))
        << Find<QLabel>("lblAlerts")->text().toStdString();
    EXPECT_EQ(List("lsvAlerts")->topLevelItemCount(), 3);  // as it was
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
}

}  // namespace
}  // namespace kestrins::test
