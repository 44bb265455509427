// The People view: people added with a first number, given more numbers, numbers to call and
// e-mail addresses, renamed and removed, what names each of them, their notification rules
// edited, and the roster's refusals shown as it words them.
#include <QComboBox>

#include "console_fixture.h"
#include "oncalldialogs.h"
#include "roster.h"

namespace kestrins::test {
namespace {

class PeopleTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Seed({"insert into tbalertgrp (grp_code, grp_desc) values ('OPS', 'Operations')"});
        OpenWindow();
        auto* tree = Find<QTreeWidget>("trvMain");
        tree->setCurrentItem(tree->findItems(QStringLiteral("People"), Qt::MatchExactly)[0]);
        ASSERT_TRUE(Find<QWidget>("picPeople")->isVisible());
    }
    static QStringList Row(const QTreeWidget* list, int row) {
        QStringList texts;
        for (int c = 0; c < list->columnCount(); ++c) texts << list->topLevelItem(row)->text(c);
        return texts;
    }
    // Fills a dialog's boxes and clicks its button; true when it closed.
    template <typename Dialog>
    bool Through(const char* action, std::initializer_list<std::pair<const char*, QString>> boxes,
                 const char* button = "cmdAdd") {
        auto* dialog = OpenDialog<Dialog>(action);
        if (!dialog) return false;
        for (const auto& [box, text] : boxes) Type(dialog, box, text);
        Click(dialog, button);
        const bool closed = !dialog->isVisible();
        if (!closed) dialog->reject();
        return closed;
    }
};

TEST_F(PeopleTest, APersonIsAddedGivenAnotherNumberRenamedAndRemoved) {
    ASSERT_TRUE(Through<frmPersonAdd>("mnuPersonAdd",
                                      {{"txtName", "Ann"}, {"txtNumber", "+447700900001"}}));
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
    QTreeWidget* people = List("lsvPeople");
    ASSERT_EQ(people->topLevelItemCount(), 1);
    EXPECT_EQ(Row(people, 0).mid(1), QStringList({"Ann", "sms +447700900001", "", "sms 0"}));
    const qint64 id = Roster(Store()).People().at(0).id;

    // The new person is the selected one: a second number goes to her, after the first.
    ASSERT_TRUE(Through<frmContactAdd>("mnuContactAdd", {{"txtContact", "+447700900002"}}));
    EXPECT_EQ(Texts(List("lsvContacts"), 1), QStringList({"+447700900001", "+447700900002"}));
    EXPECT_EQ(Roster(Store()).FindPerson(id)->contacts.size(), 2u);

    ASSERT_TRUE(Through<frmPrompt>("mnuPersonRename", {{"txtName", "Ann Lee"}}, "cmdAdd"));
    EXPECT_EQ(Row(people, 0)[1], "Ann Lee");
    EXPECT_EQ(Roster(Store()).FindPerson(id)->name, "Ann Lee");

    // The first number goes after a question; the other stays.
    Select(List("lsvContacts"), {0});
    Trigger("mnuContactRemove");
    ASSERT_EQ(m_questions.size(), 1u);
    EXPECT_EQ(Roster(Store()).FindPerson(id)->FirstNumber(), "+447700900002");
    EXPECT_EQ(Texts(List("lsvContacts"), 1), QStringList({"+447700900002"}));

    Trigger("mnuPersonRemove");
    EXPECT_TRUE(Roster(Store()).People().empty());
    EXPECT_EQ(people->topLevelItemCount(), 0);
    EXPECT_FALSE(Find<QAction>("mnuPersonRemove")->isEnabled());
    EXPECT_TRUE(m_messages.empty()) << LastText().toStdString();
}

TEST_F(PeopleTest, TheRostersRefusalsAreShownAsItWordsThem) {
    qint64 ann = 0;
    ASSERT_TRUE(Roster(Store()).AddPerson("Ann", {{kSmsContact, "+447700900001"}}, &ann).Ok());
    ASSERT_TRUE(Roster(Store()).SetLevel("OPS", 1, ann).Ok());
    m_window->findChild<QWidget*>("picPeople")->hide();
    m_window->findChild<QWidget*>("picPeople")->show();
    QTreeWidget* people = List("lsvPeople");
    ASSERT_EQ(people->topLevelItemCount(), 1);
    EXPECT_EQ(Row(people, 0)[3], "OPS/1");

    // A taken name leaves the dialog open at the name; a bad number at the number.
    auto* dialog = OpenDialog<frmPersonAdd>("mnuPersonAdd");
    ASSERT_NE(dialog, nullptr);
    const struct {
        const char* name;
        const char* number;
        const char* warning;
        const char* focus;
    } cases[] = {
        {"ANN", "+447700900009", "Name \"ANN\" is another person's name", "txtName"},
        {"Bob", "12ab", "Number \"12ab\" is not a phone number", "txtNumber"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Type(dialog, "txtName", c.name);
        Type(dialog, "txtNumber", c.number);
        ExpectAddRefused(dialog, c.warning, c.focus);
    }
    dialog->reject();
    EXPECT_EQ(Roster(Store()).People().size(), 1u);

    // A person still paged stays, and the roster says where.
    m_messages.clear();
    Select(people, {0});
    Trigger("mnuPersonRemove");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text,
              QStringLiteral("Person \"#%1\" is paged at OPS/1; set those levels first").arg(ann));
    EXPECT_EQ(people->topLevelItemCount(), 1);

    // The last number of a person stays too.
    m_messages.clear();
    Select(List("lsvContacts"), {0});
    Trigger("mnuContactRemove");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_TRUE(m_messages[0].text.startsWith("Contact \"+447700900001\""))
        << m_messages[0].text.toStdString();
    EXPECT_EQ(Roster(Store()).FindPerson(ann)->contacts.size(), 1u);
}

TEST_F(PeopleTest, ContactPointsOfEveryKindAndTheRulesAreEditedHere) {
    qint64 ann = 0;
    ASSERT_TRUE(Roster(Store()).AddPerson("Ann", {{kSmsContact, "+447700900001"}}, &ann).Ok());
    m_window->findChild<QWidget*>("picPeople")->hide();
    m_window->findChild<QWidget*>("picPeople")->show();
    QTreeWidget* people = List("lsvPeople");
    Select(people, {0});

    // An e-mail address: the kind is chosen, and a bad address is refused at the box.
    auto* contact = OpenDialog<frmContactAdd>("mnuContactAdd");
    ASSERT_NE(contact, nullptr);
    auto* kind = contact->findChild<QComboBox*>("cboKind");
    ASSERT_NE(kind, nullptr);
    kind->setCurrentIndex(kind->findData(QLatin1String(kEmailContact)));
    Type(contact, "txtContact", "ann@example");
    ExpectAddRefused(contact, "E-mail address \"ann@example\" is not of the form", "txtContact");
    Type(contact, "txtContact", "ann@example.org");
    Click(contact, "cmdAdd");
    EXPECT_FALSE(contact->isVisible());
    EXPECT_EQ(Texts(List("lsvContacts"), 0), QStringList({"sms", "email"}));
    EXPECT_EQ(Row(people, 0)[2], "sms +447700900001, email ann@example.org");

    // The rules: a rule without its contact point is refused as the roster says, a text that
    // does not read names its item, and good rules are shown as they are written.
    auto* rules = OpenDialog<frmPrompt>("mnuPersonRules");
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->findChild<QLineEdit*>("txtRules")->text(), "sms 0");
    const struct {
        const char* text;
        const char* warning;
    } refused[] = {
        {"sms 0, call 2", "Rule \"call 2\" the person has no call contact point"},
        {"sms 0, email soon", "Rule \"email soon\" the minutes are not a whole number"},
        {"", "Rules \"\" cannot be empty"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        Type(rules, "txtRules", c.text);
        ExpectAddRefused(rules, c.warning, "txtRules");
    }
    Type(rules, "txtRules", "SMS 0,email 5");
    Click(rules, "cmdAdd");
    EXPECT_FALSE(rules->isVisible());
    EXPECT_EQ(NotificationRulesText(Roster(Store()).NotificationRules(ann)), "sms 0, email 5");
    EXPECT_EQ(Row(people, 0)[4], "sms 0, email 5");

    // The e-mail address a rule uses stays.
    m_messages.clear();
    Select(List("lsvContacts"), {1});
    Trigger("mnuContactRemove");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_TRUE(m_messages[0].text.contains("which the rule email 5 uses"))
        << m_messages[0].text.toStdString();
    EXPECT_EQ(Roster(Store()).FindPerson(ann)->contacts.size(), 2u);
}

}  // namespace
}  // namespace kestrins::test
