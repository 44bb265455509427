// Integrations and heartbeats in the console: a new key shown once (and a new one in its
// place), refusals that put the focus back on the box to change, and removing after a
// question.
#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>
#include <QSpinBox>

#include "clock.h"
#include "console_fixture.h"
#include "intakedialogs.h"
#include "intakepanel.h"
#include "ipdialogs.h"
#include "roster.h"

namespace kestrins::test {
namespace {

class IntakeTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('NET', 'Network')",
              "insert into tbalertgrp (grp_code, grp_desc) values ('OPS', 'Operations')"});
        OpenWindow();
        auto* tree = Find<QTreeWidget>("trvMain");
        tree->setCurrentItem(tree->topLevelItem(4));
        ASSERT_TRUE(Find<QWidget>("picIntake")->isVisible());
    }
    static QStringList Row(const QTreeWidget* list, int row) {
        QStringList texts;
        for (int c = 0; c < list->columnCount(); ++c) texts << list->topLevelItem(row)->text(c);
        return texts;
    }
    static void Choose(QWidget* dialog, const char* box, const QString& text) {
        auto* combo = dialog->findChild<QComboBox*>(QLatin1String(box));
        ASSERT_NE(combo, nullptr) << box;
        const int index = combo->findText(text, Qt::MatchStartsWith);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
    }
    // The key dialog that is open: its key, selected in a read-only box, and its sentence.
    QString ShownKey() {
        auto* shown = m_window->findChild<frmToken*>(QStringLiteral("frmKey"));
        EXPECT_NE(shown, nullptr);
        if (!shown) return {};
        EXPECT_TRUE(shown->isVisible());
        EXPECT_TRUE(Find<QLabel>("lblToken", shown)->text().contains("cannot be shown again"));
        auto* box = Find<QLineEdit>("txtToken", shown);
        EXPECT_TRUE(box->isReadOnly());
        EXPECT_EQ(box->selectedText(), box->text());
        const QString key = box->text();
        Click(shown, "cmdOK");
        delete shown;  // closed: WA_DeleteOnClose deletes it later; the next one is found alone
        return key;
    }
};

TEST_F(IntakeTest, ANewIntegrationsKeyIsShownOnceAndANewKeyReplacesIt) {
    auto* dialog = OpenDialog<frmIntegrationAdd>("mnuIntegrationAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(FocusName(dialog), "txtName");
    Type(dialog, "txtName", "prometheus");
    Choose(dialog, "cboGroup", "OPS");
    Choose(dialog, "cboKind", "Alertmanager");
    Find<QSpinBox>("spnLimit", dialog)->setValue(30);
    Click(dialog, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());
    const QString key = ShownKey();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(key).hasMatch());
    ASSERT_TRUE(Roster(Store()).FindIntegrationByKey(key));
    QTreeWidget* list = List("lsvIntegrations");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(Row(list, 0).mid(0, 4), QStringList({"prometheus", "OPS", "alertmanager", "30"}));

    // A new key, after a question; the old one no longer works.
    Select(list, {0});
    Trigger("mnuIntegrationRotate");
    ASSERT_EQ(m_questions.size(), 1u);
    EXPECT_TRUE(m_questions[0].contains("stops working")) << m_questions[0].toStdString();
    const QString second = ShownKey();
    EXPECT_NE(second, key);
    EXPECT_FALSE(Roster(Store()).FindIntegrationByKey(key));
    EXPECT_EQ(Roster(Store()).FindIntegrationByKey(second)->name, "prometheus");

    // Removing asks first: No keeps it.
    ExpectRemovedAfterAsking(list, "mnuIntegrationRemove",
                             [this] { return Roster(Store()).Integrations().size(); });
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
}

TEST_F(IntakeTest, RefusedIntegrationsAndHeartbeatsLeaveTheDialogOpenAtTheBoxToChange) {
    ASSERT_TRUE(Roster(Store()).AddHeartbeat({"nightly", "OPS", 3600, {}, {}, {}}).Ok());
    auto* integration = OpenDialog<frmIntegrationAdd>("mnuIntegrationAdd");
    ASSERT_NE(integration, nullptr);
    Type(integration, "txtName", "a b");
    ExpectAddRefused(integration, "Integration \"a b\" may hold only letters", "txtName");
    EXPECT_EQ(m_window->findChild<frmToken*>(QStringLiteral("frmKey")), nullptr);
    integration->reject();

    auto* heartbeat = OpenDialog<frmHeartbeatAdd>("mnuHeartbeatAdd");
    ASSERT_NE(heartbeat, nullptr);
    Type(heartbeat, "txtName", "cron");
    Type(heartbeat, "txtEvery", "5x");
    ExpectAddRefused(heartbeat, "Interval \"5x\" is not an interval", "txtEvery");
    Type(heartbeat, "txtEvery", "5s");
    ExpectAddRefused(heartbeat, "Interval \"5\" is not from 10", "txtEvery");
    Type(heartbeat, "txtName", "NIGHTLY");
    Type(heartbeat, "txtEvery", "5m");
    ExpectAddRefused(heartbeat, "Heartbeat \"NIGHTLY\" exists already", "txtName");
    EXPECT_EQ(Roster(Store()).Heartbeats().size(), 1u);
}

TEST_F(IntakeTest, HeartbeatsAreAddedListedWithHowTheyStandAndRemoved) {
    auto* dialog = OpenDialog<frmHeartbeatAdd>("mnuHeartbeatAdd");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "txtName", "backup");
    Choose(dialog, "cboGroup", "NET");
    Type(dialog, "txtEvery", "1d");
    Click(dialog, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());
    QTreeWidget* list = List("lsvHeartbeats");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(Row(list, 0), QStringList({"backup", "NET", "1d", "", "no beat yet"}));

    // The server's beats and misses show when the panel is shown again.
    Roster(Store()).MarkMissed("backup", 1'800'000'000);
    m_window->findChild<IntakePanel*>()->Refresh();
    EXPECT_EQ(Row(list, 0)[4],
              "missed since " + FormatDateTime(QDateTime::fromSecsSinceEpoch(1'800'000'000)));

    Select(list, {0});
    Trigger("mnuHeartbeatRemove");
    ASSERT_EQ(m_questions.size(), 1u);
    EXPECT_TRUE(m_questions[0].contains("backup"));
    EXPECT_TRUE(Roster(Store()).Heartbeats().empty());
    EXPECT_EQ(list->topLevelItemCount(), 0);
}

}  // namespace
}  // namespace kestrins::test
