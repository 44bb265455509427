// Client entries: the new and edit dialogs (address or block, name, groups, limit, token), the
// token shown once, refusals, and deleting.
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QSpinBox>

#include "console_fixture.h"
#include "ipdialogs.h"
#include "roster.h"

namespace kestrins::test {
namespace {

class AddressTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('OPS', 'Operations')",
              "insert into tbalertgrp (grp_code, grp_desc) values ('NET', 'Network')"});
    }
    // Every entry of the client list as the roster reads it.
    static std::vector<ClientEntry> Stored() { return Roster(Store()).Clients(); }
    static QStringList Row(const QTreeWidget* list, int row) {
        QStringList texts;
        for (int c = 0; c < list->columnCount(); ++c) texts << list->topLevelItem(row)->text(c);
        return texts;
    }
    static void Tick(QWidget* dialog, const QString& group) {
        auto* groups = dialog->findChild<QListWidget*>(QStringLiteral("lstGroups"));
        ASSERT_NE(groups, nullptr);
        const QList<QListWidgetItem*> found = groups->findItems(group, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << group.toStdString();
        found[0]->setCheckState(Qt::Checked);
    }
    static QString TokenState(QWidget* dialog) {
        return dialog->findChild<QLabel*>(QStringLiteral("lblToken"))->text();
    }
};

TEST_F(AddressTest, AnIPv6BlockWithANameGroupsALimitAndATokenIsAddedAndTheTokenShownOnce) {
    OpenWindow();
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "New Client");
    // Nothing is filled in: no address (0.0.0.0 would admit any host), no token.
    EXPECT_EQ(Find<QLineEdit>("txtAddress", dialog)->text(), "");
    EXPECT_EQ(FocusName(dialog), "txtAddress");
    EXPECT_EQ(TokenState(dialog), "none");
    EXPECT_FALSE(Find<QPushButton>("cmdNoToken", dialog)->isEnabled());

    Type(dialog, "txtAddress", "FD00:1:0::/64");
    Type(dialog, "txtName", "web");
    Tick(dialog, "OPS");
    Find<QSpinBox>("spnLimit", dialog)->setValue(30);
    Click(dialog, "cmdNewToken");
    EXPECT_EQ(TokenState(dialog), "new, shown once when saved");
    EXPECT_TRUE(Stored().empty());  // nothing is written before Add
    Click(dialog, "cmdAdd");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_FALSE(dialog->isVisible());

    auto* shown = m_window->findChild<frmToken*>();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    auto* box = Find<QLineEdit>("txtToken", shown);
    const QString token = box->text();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch());
    EXPECT_TRUE(box->isReadOnly());
    EXPECT_EQ(box->selectedText(), token);
    auto* text = Find<QLabel>("lblToken", shown);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_TRUE(text->text().contains("fd00:1::/64") && text->text().contains("<Token>"));
    Click(shown, "cmdCopy");
    EXPECT_EQ(QApplication::clipboard()->text(), token);
    Click(shown, "cmdOK");

    const std::vector<ClientEntry> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(
        stored[0],
        (ClientEntry{stored[0].id, "fd00:1::/64", "web", Roster::HashToken(token), {"OPS"}, 30}));
    EXPECT_EQ(Row(List("lsvIPAllowed"), 0),
              QStringList({"fd00:1::/64", "web", "set", "OPS", "30"}));

    // Editing shows the token as set, never the token; unchanged, it stays.
    Select(List("lsvIPAllowed"), {0});
    auto* edit = OpenDialog<frmIPEdit>("mnuIPEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->windowTitle(), "Update Client");
    EXPECT_EQ(TokenState(edit), "set");
    EXPECT_EQ(edit->Entry(),
              (ClientEntry{0, "fd00:1::/64", "web", stored[0].tokenHash, {"OPS"}, 30}));
    Click(edit, "cmdUpdate");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_EQ(Stored()[0].tokenHash, stored[0].tokenHash);
    EXPECT_EQ(m_window->findChildren<frmToken*>().size(), 0);
}

TEST_F(AddressTest, RefusalsShowTheReasonAndKeepTheDialogOpen) {
    Seed({"insert into tbipallowed values (10, 0, 0, 7)",
          "insert into tbclient (cli_id, cli_address, cli_name) values (1, '10.0.0.5', 'db')"});
    OpenWindow();
    const struct {
        const char* address;
        const char* name;
        const char* warning;
        const char* focus;
    } cases[] = {
        {"0.0.0.0", "", "Client \"0.0.0.0\" would admit any host", "txtAddress"},
        {":: ", "", "Client \"::\" would admit any host", "txtAddress"},
        {"10.1.2.0/16", "", "Client \"10.1.2.0/16\" has host bits set", "txtAddress"},
        {"", "", "Client \"\" is empty", "txtAddress"},
        {"10.0.0.7", "", "Client \"10.0.0.7\" is listed already", "txtAddress"},
        {"10.0.0.6", "DB", "Client name \"DB\" is the name of 10.0.0.5 already", "txtName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        m_messages.clear();
        auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
        ASSERT_NE(dialog, nullptr);
        Type(dialog, "txtAddress", QString::fromLatin1(c.address));
        Type(dialog, "txtName", QString::fromLatin1(c.name));
        Find<QPushButton>("cmdCancel", dialog)->setFocus();
        Click(dialog, "cmdAdd");
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].title, "Warning");
        EXPECT_TRUE(m_messages[0].text.startsWith(QString::fromLatin1(c.warning)))
            << m_messages[0].text.toStdString();
        EXPECT_EQ(FocusName(dialog), c.focus);
        EXPECT_TRUE(dialog->isVisible());
        dialog->close();
    }
    EXPECT_EQ(Stored().size(), 2u);
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"10.0.0.5", "10.0.0.7"}));
    EXPECT_EQ(m_window->findChildren<frmToken*>().size(), 0);
}

TEST_F(AddressTest, AnOldEntryIsEditedIntoAnEntryOfItsOwnAndNoTokenRemovesATokenOnSave) {
    Seed({"insert into tbipallowed values (10, 0, 0, 7)",
          "insert into tbipallowed values (10, 0, 0, 8)"});
    OpenWindow();
    EXPECT_EQ(Row(List("lsvIPAllowed"), 0),
              QStringList({"10.0.0.7", "", "none", "all", "no limit"}));
    Select(List("lsvIPAllowed"), {0});
    auto* dialog = OpenDialog<frmIPEdit>("mnuIPEdit");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Find<QLineEdit>("txtAddress", dialog)->text(), "10.0.0.7");
    // Into the other address: refused; with a name and a token: saved.
    Type(dialog, "txtAddress", "10.0.0.8");
    Click(dialog, "cmdUpdate");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "Client \"10.0.0.8\" is listed already");
    m_messages.clear();
    Type(dialog, "txtAddress", "10.0.0.9");
    Type(dialog, "txtName", "<b>db</b>");
    Click(dialog, "cmdNewToken");
    Click(dialog, "cmdUpdate");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    auto* shown = m_window->findChild<frmToken*>();
    ASSERT_NE(shown, nullptr);
    const QString token = Find<QLineEdit>("txtToken", shown)->text();
    shown->close();
    EXPECT_EQ(Query(QStringLiteral("select IP41 as v from tbipallowed"), "v"), QStringList({"8"}));
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"10.0.0.9", "10.0.0.8"}));
    EXPECT_EQ(Texts(List("lsvIPAllowed"), 1), QStringList({"<b>db</b>", ""}));
    EXPECT_EQ(Stored()[0].tokenHash, Roster::HashToken(token));

    // "No token" takes a token away when the entry is saved, not before.
    Select(List("lsvIPAllowed"), {0});
    auto* again = OpenDialog<frmIPEdit>("mnuIPEdit");
    ASSERT_NE(again, nullptr);
    Click(again, "cmdNoToken");
    EXPECT_EQ(TokenState(again), "none");
    EXPECT_EQ(Stored()[0].tokenHash, Roster::HashToken(token));
    Click(again, "cmdUpdate");
    EXPECT_TRUE(Stored()[0].tokenHash.isEmpty());
    EXPECT_EQ(Row(List("lsvIPAllowed"), 0),
              QStringList({"10.0.0.9", "<b>db</b>", "none", "all", "no limit"}));
    EXPECT_EQ(m_window->findChildren<frmToken*>().size(), 0);
}

TEST_F(AddressTest, ARefusedInsertIsReportedAndTheDialogStaysOpen) {
    OpenWindow();
    ASSERT_NO_THROW(
        ExecuteSql(QStringLiteral("create trigger closed before insert on tbclient "
                                  "begin select raise(abort, 'closed'); end")));
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "txtAddress", "10.1.1.1");
    Click(dialog, "cmdNewToken");
    Click(dialog, "cmdAdd");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].title, "Database Error");
    EXPECT_EQ(m_messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(m_messages[0].text, "Unable to Add record");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(Texts(List("lsvIPAllowed")).isEmpty());
    // A token that was never stored is not shown.
    EXPECT_EQ(m_window->findChildren<frmToken*>().size(), 0);
}

TEST_F(AddressTest, DeletingRemovesTheSelectedEntries) {
    Seed({"insert into tbipallowed values (10, 0, 0, 7)",
          "insert into tbipallowed values (10, 0, 0, 8)"});
    OpenWindow();
    auto* dialog = OpenDialog<frmIPAdd>("mnuIPAdd");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "txtAddress", "fd00::7");
    Click(dialog, "cmdAdd");
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"fd00::7", "10.0.0.7", "10.0.0.8"}));
    Select(List("lsvIPAllowed"), {0, 2});
    Trigger("mnuIPDelete");
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    EXPECT_EQ(Texts(List("lsvIPAllowed")), QStringList({"10.0.0.7"}));
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].address, "10.0.0.7");
}

}  // namespace
}  // namespace kestrins::test
