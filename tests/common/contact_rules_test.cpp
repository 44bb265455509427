// A person's contact points of every kind and notification rules: what the checks take and
// refuse, how rules are read and written, and what the roster stores and refuses on both
// engines.
#include <gtest/gtest.h>

#include "pg_test_db.h"
#include "roster.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

TEST(ContactCheck, NumbersAndAddressesOfTheUsualForm) {
    const QString longLocal = QString(64, QLatin1Char('a'));
    const QString longDomain = QString(185, QLatin1Char('b')) + QStringLiteral(".org");
    const struct {
        const char* kind;
        QString value;
        bool ok;
        const char* field;  // of the refusal
    } cases[] = {
        {"sms", "+447700900001", true, ""},
        {"call", "+44 7700 900001", true, ""},
        {"call", "07700900001", true, ""},
        {"call", "12", false, "number"},
        {"call", "+44-7700", false, "number"},
        {"call", "ann@example.org", false, "number"},
        {"email", "ann@example.org", true, ""},
        {"email", "ann.lee+pager@ops.example.co.uk", true, ""},
        {"email", " ann@example.org ", true, ""},           // blanks around it are not kept
        {"email", longLocal + "@" + longDomain, true, ""},  // 254 characters
        {"email", longLocal + "@b" + longDomain, false, "e-mail address"},
        {"email", "ann", false, "e-mail address"},
        {"email", "@example.org", false, "e-mail address"},
        {"email", "ann@", false, "e-mail address"},
        {"email", "ann@localhost", false, "e-mail address"},
        {"email", "ann@example.", false, "e-mail address"},
        {"email", "ann@.example.org", false, "e-mail address"},
        {"email", "ann@ops..example.org", false, "e-mail address"},
        {"email", "ann@bob@example.org", false, "e-mail address"},
        {"email", "ann lee@example.org", false, "e-mail address"},
        {"email", "ann@example.org\nBcc: eve@example.org", false, "e-mail address"},
        {"email", "ann\t@example.org", false, "e-mail address"},
        {"email", "+447700900001", false, "e-mail address"},
        {"fax", "+447700900001", false, "contact kind"},
        {"SMS", "+447700900001", false, "contact kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.value.toStdString());
        const SaveOutcome outcome = Roster::CheckContact({QLatin1String(c.kind), c.value});
        EXPECT_EQ(outcome.Ok(), c.ok) << outcome.error.toStdString();
        EXPECT_EQ(outcome.field, QLatin1String(c.field));
    }
}

TEST(NotificationRules, TextsAreReadNormalisedOrRefusedNamingTheItem) {
    const struct {
        const char* text;
        const char* read;  // written back; empty when refused
        const char* field;
        const char* value;
    } cases[] = {
        {"sms 0, call 2, email 0", "sms 0, call 2, email 0", "", ""},
        {"  SMS 0 ,Call   02,email 1440 ", "sms 0, call 2, email 1440", "", ""},
        {"call 2, call 10", "call 2, call 10", "", ""},
        {"email 5, sms 0", "email 5, sms 0", "", ""},  // the order is kept
        {"", "", "rules", ""},
        {"   ", "", "rules", ""},
        {"sms 0,", "", "rules", "sms 0,"},
        {"sms 0,, call 2", "", "rules", "sms 0,, call 2"},
        {"sms", "", "rule", "sms"},
        {"sms 0 call 2", "", "rule", "sms 0 call 2"},
        {"fax 0", "", "rule", "fax 0"},
        {"call 1441", "", "rule", "call 1441"},
        {"call -1", "", "rule", "call -1"},
        {"call 2m", "", "rule", "call 2m"},
        {"call 99999999999", "", "rule", "call 99999999999"},
        {"sms 0, call 2, SMS 0", "", "rule", "sms 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedRules parsed = ParseNotificationRules(QLatin1String(c.text));
        EXPECT_EQ(NotificationRulesText(parsed.rules), QLatin1String(c.read));
        EXPECT_EQ(parsed.Ok(), *c.read != 0) << parsed.refusal.error.toStdString();
        EXPECT_EQ(parsed.refusal.field, QLatin1String(c.field));
        EXPECT_EQ(parsed.refusal.value, QLatin1String(c.value));
    }
    QStringList many;
    for (int i = 0; i <= kMaxNotificationRules; ++i) many << QStringLiteral("sms %1").arg(i);
    EXPECT_EQ(ParseNotificationRules(many.join(',')).refusal.field, "rules");
    EXPECT_EQ(NotificationRulesText(DefaultNotificationRules()), "sms 0");
}

class ContactRulesTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (m_home.skipped) GTEST_SKIP() << kNoServer;
        m_db = DataStore::Open(m_home.home->Options());
        m_roster.emplace(*m_db);
    }
    Roster& R() { return *m_roster; }
    static std::vector<NotificationRule> Rules(const char* text) {
        return ParseNotificationRules(QLatin1String(text)).rules;
    }

    BackendHome m_home{GetParam()};
    std::unique_ptr<DataStore> m_db;
    std::optional<Roster> m_roster;
};

INSTANTIATE_TEST_SUITE_P(Engines, ContactRulesTest,
                         ::testing::Values(Backend::File, Backend::Server), BackendName);

TEST_P(ContactRulesTest, EveryKindIsStoredInOrderAndTheRulesWithThePerson) {
    qint64 ann = 0;
    ASSERT_TRUE(R().AddPerson("Ann", {{kSmsContact, "+4471"}}, &ann).Ok());
    EXPECT_EQ(R().NotificationRules(ann), DefaultNotificationRules());
    ASSERT_TRUE(R().AddContact(ann, {kEmailContact, " ann@example.org "}).Ok());
    ASSERT_TRUE(R().AddContact(ann, {kCallContact, "+4472"}).Ok());
    ASSERT_TRUE(R().AddContact(ann, {kCallContact, "+4471"}).Ok());  // the SMS number, rung
    ASSERT_TRUE(R().OrderContacts(ann, {{kCallContact, "+4472"},
                                        {kCallContact, "+4471"},
                                        {kEmailContact, "ann@example.org"},
                                        {kSmsContact, "+4471"}})
                    .Ok());
    ASSERT_TRUE(R().SetNotificationRules(ann, Rules("sms 0, call 2, email 0, call 10")).Ok());

    const std::optional<PersonEntry> p = R().FindPerson(ann);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->contacts, (std::vector<ContactPoint>{{kCallContact, "+4472"},
                                                      {kCallContact, "+4471"},
                                                      {kEmailContact, "ann@example.org"},
                                                      {kSmsContact, "+4471"}}));
    EXPECT_EQ(p->FirstNumber(), "+4471");
    EXPECT_EQ(p->FirstContact(kCallContact), "+4472");
    EXPECT_EQ(p->FirstContact(kEmailContact), "ann@example.org");
    EXPECT_EQ(NotificationRulesText(p->rules), "sms 0, call 2, email 0, call 10");
    EXPECT_EQ(R().People().at(0).rules, p->rules);
    // A level pages the first SMS number, whatever comes before it.
    GroupEntry ops;
    ops.code = QStringLiteral("OPS");
    ASSERT_TRUE(R().AddGroup(ops).Ok());
    ASSERT_TRUE(R().SetLevel("OPS", 1, ann).Ok());
    EXPECT_EQ(R().LevelNumber("OPS", 1), "+4471");
    // The number to call is not the SMS number that finds a person.
    ASSERT_TRUE(R().RemoveContact(ann, {kCallContact, "+4471"}).Ok());
    EXPECT_FALSE(R().FindPersonByNumber("+4472"));

    // A person made without an SMS number is reached at once on its first kind.
    qint64 bob = 0;
    ASSERT_TRUE(
        R().AddPerson("Bob", {{kEmailContact, "bob@example.org"}, {kCallContact, "+4473"}}, &bob)
            .Ok());
    EXPECT_EQ(NotificationRulesText(R().NotificationRules(bob)), "email 0");
    EXPECT_EQ(R().NotificationRules(999), DefaultNotificationRules());
}

TEST_P(ContactRulesTest, RulesNeedTheirContactPointsAndKeepThem) {
    qint64 ann = 0;
    ASSERT_TRUE(
        R().AddPerson("Ann",
                      {{kSmsContact, "+4471"}, {kCallContact, "+4472"}, {kCallContact, "+4473"}},
                      &ann)
            .Ok());
    const struct {
        std::vector<NotificationRule> rules;
        const char* field;
        const char* value;  // the rule refused
        const char* why;
    } refused[] = {
        {Rules("sms 0, email 0"), "rule", "email 0",
         "the person has no email contact point; add one first"},
        {{{kCallContact, 0}, {kSmsContact, 5}, {kCallContact, 0}},
         "rule",
         "call 0",
         "is given twice"},
        {{{kCallContact, 1441}},
         "rule",
         "call 1441",
         "the minutes are not a whole number from 0 to 1440"},
        {{{"fax", 0}}, "rule", "fax 0", "\"fax\" is not one of: sms, call, email"},
        {{}, "rules", "", "cannot be empty; give at least one, as sms 0"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(NotificationRulesText(c.rules).toStdString());
        const SaveOutcome o = R().SetNotificationRules(ann, c.rules);
        EXPECT_EQ(o.status, SaveStatus::Invalid);
        EXPECT_EQ(o.field, QLatin1String(c.field));
        EXPECT_EQ(o.value, QLatin1String(c.value));
        EXPECT_EQ(o.error, QLatin1String(c.why));
    }
    EXPECT_EQ(R().SetNotificationRules(999, Rules("sms 0")).status, SaveStatus::NotFound);
    EXPECT_EQ(R().NotificationRules(ann), DefaultNotificationRules());

    ASSERT_TRUE(R().SetNotificationRules(ann, Rules("call 2")).Ok());
    // Of two numbers to call one may go; the last stays while the rule uses it. Without a
    // rule of its kind, the last SMS number goes as any other contact point.
    ASSERT_TRUE(R().RemoveContact(ann, {kCallContact, "+4472"}).Ok());
    const SaveOutcome last = R().RemoveContact(ann, {kCallContact, "+4473"});
    EXPECT_EQ(last.status, SaveStatus::Invalid);
    EXPECT_EQ(last.value, "+4473");
    EXPECT_EQ(last.error,
              "is the person's last call contact point, which the rule call 2 uses; change the "
              "rules first");
    ASSERT_TRUE(R().RemoveContact(ann, {kSmsContact, "+4471"}).Ok());
    EXPECT_EQ(R().FindPerson(ann)->contacts.size(), 1u);

    // The rules a person had before any were stored, `sms 0`, keep the last SMS number.
    qint64 bob = 0;
    ASSERT_TRUE(
        R().AddPerson("Bob", {{kSmsContact, "+4474"}, {kEmailContact, "bob@example.org"}}, &bob)
            .Ok());
    EXPECT_NE(R().RemoveContact(bob, {kSmsContact, "+4474"}).error.indexOf("rule sms 0"), -1);
    ASSERT_TRUE(R().SetNotificationRules(bob, Rules("email 0")).Ok());
    ASSERT_TRUE(R().RemoveContact(bob, {kSmsContact, "+4474"}).Ok());
}

TEST_P(ContactRulesTest, RulesTheStoreNoLongerReadsAreAnSmsAtOnce) {
    qint64 ann = 0;
    ASSERT_TRUE(R().AddPerson("Ann", {{kSmsContact, "+4471"}}, &ann).Ok());
    m_db->ExecuteSql(QStringLiteral("update tbperson set per_rules='pager 3' where per_id=?"),
                     {ann});
    EXPECT_EQ(R().NotificationRules(ann), DefaultNotificationRules());
}

}  // namespace
}  // namespace kestrins::test
