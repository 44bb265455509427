// Groups, people and levels on both engines: a person behind every level the console or the
// command writes, a level written the old way still paging its own number, people who keep
// who they are when levels move, and refusals that name the field and change nothing.
#include <gtest/gtest.h>

#include "pg_test_db.h"
#include "roster.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

GroupEntry Group(const QString& code) {
    GroupEntry group;
    group.code = code;
    group.desc = QStringLiteral("Ops");
    return group;
}

class RosterTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (m_home.skipped) GTEST_SKIP() << kNoServer;
        m_db = DataStore::Open(m_home.home->Options());
        ASSERT_TRUE(m_roster.emplace(*m_db).AddGroup(Group(QStringLiteral("OPS"))).Ok());
    }
    Roster& R() { return *m_roster; }
    // "level=number/name" of each level of OPS.
    QStringList Levels() {
        QStringList levels;
        for (const MemberEntry& m : R().Members(QStringLiteral("OPS")))
            levels << QStringLiteral("%1=%2/%3").arg(m.level).arg(m.mobile, m.name);
        return levels;
    }
    qint64 Person(const QString& name, const QString& number) {
        qint64 id = 0;
        EXPECT_TRUE(R().AddPerson(name, {{QStringLiteral("sms"), number}}, &id).Ok());
        return id;
    }

    BackendHome m_home{GetParam()};
    std::unique_ptr<DataStore> m_db;
    std::optional<Roster> m_roster;
};

INSTANTIATE_TEST_SUITE_P(Engines, RosterTest, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

TEST_P(RosterTest, TheConsolesMembersArePeopleAndOneNumberIsOnePerson) {
    int level = 0;
    ASSERT_TRUE(R().AddMember(QStringLiteral("ops"),
                              {0, QStringLiteral(" +4471 "), QStringLiteral("Ann")}, &level)
                    .Ok());
    EXPECT_EQ(level, 1);
    ASSERT_TRUE(
        R().AddMember(QStringLiteral("OPS"), {0, QStringLiteral("+4472"), QString()}, &level).Ok());
    ASSERT_TRUE(
        R().AddMember(QStringLiteral("OPS"), {0, QStringLiteral("+4471"), QString()}, &level).Ok());
    EXPECT_EQ(Levels(), QStringList({"1=+4471/Ann", "2=+4472/", "3=+4471/Ann"}));
    EXPECT_EQ(R().People().size(), 2u);
    // A name given through one level is the person's, at every level.
    ASSERT_TRUE(R().SaveMember(QStringLiteral("OPS"), 3,
                               {0, QStringLiteral("+4471"), QStringLiteral("Ann Smith")})
                    .Ok());
    EXPECT_EQ(Levels(), QStringList({"1=+4471/Ann Smith", "2=+4472/", "3=+4471/Ann Smith"}));
    // Another person's name is refused, and nothing changes.
    const SaveOutcome taken = R().SaveMember(
        QStringLiteral("OPS"), 2, {0, QStringLiteral("+4472"), QStringLiteral("ann smith")});
    EXPECT_EQ(taken.status, SaveStatus::Duplicate);
    EXPECT_EQ(taken.field, "name");
    EXPECT_EQ(Levels(), QStringList({"1=+4471/Ann Smith", "2=+4472/", "3=+4471/Ann Smith"}));
}

TEST_P(RosterTest, ALevelNamesAPersonWhoKeepsWhoTheyAreWhenLevelsMove) {
    const qint64 ann = Person(QStringLiteral("Ann"), QStringLiteral("+441"));
    const qint64 bob = Person(QStringLiteral("Bob"), QStringLiteral("+442"));
    const qint64 cat = Person(QStringLiteral("Cat"), QStringLiteral("+443"));
    for (const auto& [level, id] : {std::pair{1, ann}, {2, bob}, {3, cat}})
        ASSERT_TRUE(R().SetLevel(QStringLiteral("OPS"), level, id).Ok());
    // The person's first SMS number is paged; a number added later is theirs too.
    ASSERT_TRUE(R().AddContact(bob, {QStringLiteral("sms"), QStringLiteral("+449")}).Ok());
    EXPECT_EQ(R().LevelNumber(QStringLiteral("OPS"), 2), "+442");
    EXPECT_TRUE(R().GroupNumbers(QStringLiteral("OPS")).contains("+449"));
    ASSERT_TRUE(R().RemoveContact(bob, {QStringLiteral("sms"), QStringLiteral("+442")}).Ok());
    EXPECT_EQ(R().LevelNumber(QStringLiteral("OPS"), 2), "+449");

    ASSERT_TRUE(R().RemoveLevel(QStringLiteral("OPS"), 2).Ok());
    EXPECT_EQ(Levels(), QStringList({"1=+441/Ann", "2=+443/Cat"}));
    ASSERT_TRUE(R().RenamePerson(cat, QStringLiteral("Catherine")).Ok());
    EXPECT_EQ(Levels(), QStringList({"1=+441/Ann", "2=+443/Catherine"}));
    EXPECT_EQ(R().LevelsOf(cat), QStringList({"OPS/2"}));
    EXPECT_EQ(R().FindPerson(QStringLiteral("catherine"))->id, cat);
    EXPECT_EQ(R().FindPerson(QStringLiteral("#%1").arg(bob))->name, "Bob");
}

TEST_P(RosterTest, ALevelWrittenTheOldWayPagesItsOwnNumber) {
    ASSERT_NO_THROW(
        m_db->ExecuteSql(QStringLiteral("insert into tbalertusr (grp_code, usr_lvl, usr_mobile, "
                                        "usr_name) values ('OPS', 1, '07700 900123', 'Desk')")));
    EXPECT_EQ(R().LevelNumber(QStringLiteral("OPS"), 1), "07700 900123");
    EXPECT_EQ(R().LevelNumber(QStringLiteral("OPS"), 2), "");
    EXPECT_EQ(Levels(), QStringList({"1=07700 900123/Desk"}));
    EXPECT_FALSE(R().Members(QStringLiteral("OPS")).first().personId.has_value());
}

TEST_P(RosterTest, RefusalsNameTheFieldAndChangeNothing) {
    const qint64 ann = Person(QStringLiteral("Ann"), QStringLiteral("+441"));
    ASSERT_TRUE(R().SetLevel(QStringLiteral("OPS"), 1, ann).Ok());
    const struct {
        SaveOutcome outcome;
        SaveStatus status;
        const char* field;
    } cases[] = {
        {R().SetLevel(QStringLiteral("NOPE"), 1, ann), SaveStatus::NotFound, "group"},
        {R().SetLevel(QStringLiteral("OPS"), 0, ann), SaveStatus::Invalid, "level"},
        {R().SetLevel(QStringLiteral("OPS"), 2, ann + 100), SaveStatus::NotFound, "person"},
        {R().AddPerson(QStringLiteral("ANN"), {{QStringLiteral("sms"), QStringLiteral("+445")}},
                       nullptr),
         SaveStatus::Duplicate, "name"},
        {R().AddPerson(QStringLiteral("Eve"), {{QStringLiteral("sms"), QStringLiteral("call me")}},
                       nullptr),
         SaveStatus::Invalid, "number"},
        {R().AddPerson(QStringLiteral("Eve"), {{QStringLiteral("fax"), QStringLiteral("+445")}},
                       nullptr),
         SaveStatus::Invalid, "contact kind"},
        {R().AddPerson(QStringLiteral("Eve"), {}, nullptr), SaveStatus::Invalid, "contact"},
        {R().RemovePerson(ann), SaveStatus::Invalid, "person"},
        {R().RemoveContact(ann, {QStringLiteral("sms"), QStringLiteral("+441")}),
         SaveStatus::Invalid, "contact"},
        {R().RemoveLevel(QStringLiteral("OPS"), 5), SaveStatus::NotFound, "level"},
        {R().AddGroup(Group(QStringLiteral("ops"))), SaveStatus::Duplicate, "group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.outcome.status, c.status) << c.outcome.error.toStdString();
        EXPECT_EQ(c.outcome.field, c.field);
    }
    EXPECT_EQ(R().People().size(), 1u);
    EXPECT_EQ(Levels(), QStringList({"1=+441/Ann"}));
    EXPECT_FALSE(m_db->InTransaction());
}

IntegrationEntry Integration(const QString& name, const QString& group,
                             const char* kind = kIntegrationEvents, int rate = 0) {
    IntegrationEntry entry;
    entry.name = name;
    entry.group = group;
    entry.kind = QLatin1String(kind);
    entry.maxAlertsPerMinute = rate;
    return entry;
}

HeartbeatEntry Heartbeat(const QString& name, const QString& group, qint64 every) {
    HeartbeatEntry entry;
    entry.name = name;
    entry.group = group;
    entry.everySeconds = every;
    return entry;
}

TEST_P(RosterTest, AnIntegrationsKeyIsFoundByItsHashUntilRotatedOrRemoved) {
    QString key;
    qint64 id = 0;
    ASSERT_TRUE(
        R().AddIntegration(Integration("prom-1", "ops", kIntegrationAlertmanager, 60), &key, &id)
            .Ok());
    EXPECT_EQ(key.size(), 32);
    EXPECT_GT(id, 0);
    const std::optional<IntegrationEntry> found = R().FindIntegrationByKey(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "prom-1");
    EXPECT_EQ(found->kind, "alertmanager");
    EXPECT_EQ(found->maxAlertsPerMinute, 60);
    // Only the hash is stored; the key appears nowhere in the row.
    EXPECT_EQ(found->keyHash, Roster::HashToken(key));
    EXPECT_FALSE(found->created.isEmpty());
    EXPECT_EQ(R().FindIntegration("PROM-1"), found);
    EXPECT_FALSE(R().FindIntegrationByKey(QString()));
    EXPECT_FALSE(R().FindIntegrationByKey(key.toUpper() + "0"));

    QString rotated;
    ASSERT_TRUE(R().RotateIntegrationKey("prom-1", &rotated).Ok());
    EXPECT_NE(rotated, key);
    EXPECT_FALSE(R().FindIntegrationByKey(key));
    EXPECT_EQ(R().FindIntegrationByKey(rotated)->id, id);

    ASSERT_TRUE(R().SetIntegrationRate("Prom-1", 0).Ok());
    EXPECT_EQ(R().FindIntegration("prom-1")->maxAlertsPerMinute, 0);

    // An import gives the hash it exported, and the key that was handed out keeps working.
    IntegrationEntry imported = Integration("zabbix", "OPS");
    imported.keyHash = Roster::HashToken("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(R().AddIntegration(imported, nullptr).Ok());
    EXPECT_EQ(R().FindIntegrationByKey("0123456789abcdef0123456789abcdef")->name, "zabbix");
    ASSERT_EQ(R().Integrations().size(), 2u);
    EXPECT_EQ(R().Integrations()[0].name, "prom-1");

    ASSERT_TRUE(R().RemoveIntegration("PROM-1").Ok());
    EXPECT_FALSE(R().FindIntegrationByKey(rotated));
    EXPECT_EQ(R().Integrations().size(), 1u);
}

TEST_P(RosterTest, AHeartbeatsBeatEndsItsMiss) {
    ASSERT_TRUE(R().AddHeartbeat(Heartbeat("nightly.backup", "ops", 300)).Ok());
    ASSERT_TRUE(R().AddHeartbeat(Heartbeat("cron_a", "OPS", kMinHeartbeatSeconds)).Ok());
    std::optional<HeartbeatEntry> beat = R().FindHeartbeat("NIGHTLY.BACKUP");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->everySeconds, 300);
    EXPECT_FALSE(beat->lastBeat);
    EXPECT_FALSE(beat->missedSince);

    R().MarkMissed("nightly.backup", 1'800'000'000);
    EXPECT_EQ(R().FindHeartbeat("nightly.backup")->missedSince, 1'800'000'000);
    ASSERT_TRUE(R().RecordBeat("Nightly.Backup", 1'800'000'100).Ok());
    beat = R().FindHeartbeat("nightly.backup");
    EXPECT_EQ(beat->lastBeat, 1'800'000'100);
    EXPECT_FALSE(beat->missedSince);
    EXPECT_EQ(R().RecordBeat("nope", 1).status, SaveStatus::NotFound);

    // A miss is marked only on the heartbeat as it was read: not after a beat came meanwhile,
    // and not twice.
    HeartbeatEntry seen = *R().FindHeartbeat("nightly.backup");
    ASSERT_TRUE(R().RecordBeat("nightly.backup", 1'800'000'200).Ok());
    EXPECT_FALSE(R().MarkMissedUnlessBeaten(seen, 1'800'000'300));
    seen = *R().FindHeartbeat("nightly.backup");
    EXPECT_TRUE(R().MarkMissedUnlessBeaten(seen, 1'800'000'300));
    EXPECT_FALSE(R().MarkMissedUnlessBeaten(seen, 1'800'000'400));
    EXPECT_EQ(R().FindHeartbeat("nightly.backup")->missedSince, 1'800'000'300);
    ASSERT_TRUE(R().RecordBeat("nightly.backup", 1'800'000'500).Ok());

    std::vector<HeartbeatEntry> all = R().Heartbeats();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "cron_a");
    ASSERT_TRUE(R().RemoveHeartbeat("CRON_A").Ok());
    EXPECT_EQ(R().Heartbeats().size(), 1u);
}

TEST_P(RosterTest, AGroupTakesItsIntegrationsAlongWhenRenamedAndKeepsThemFromBeingOrphaned) {
    QString key;
    ASSERT_TRUE(R().AddIntegration(Integration("prom", "OPS"), &key).Ok());
    ASSERT_TRUE(R().AddHeartbeat(Heartbeat("cron", "OPS", 60)).Ok());
    GroupEntry renamed = *R().FindGroup("OPS");
    renamed.code = "NOC";
    ASSERT_TRUE(R().SaveGroup("OPS", renamed).Ok());
    EXPECT_EQ(R().FindIntegration("prom")->group, "NOC");
    EXPECT_EQ(R().FindHeartbeat("cron")->group, "NOC");

    SaveOutcome refused = R().DeleteGroup("noc");
    EXPECT_EQ(refused.status, SaveStatus::Invalid);
    EXPECT_EQ(refused.error, "is paged by the integration prom: remove it first");
    ASSERT_TRUE(R().RemoveIntegration("prom").Ok());
    refused = R().DeleteGroup("NOC");
    EXPECT_EQ(refused.error, "is paged by the heartbeat cron: remove it first");
    EXPECT_TRUE(R().FindGroup("NOC"));
    ASSERT_TRUE(R().RemoveHeartbeat("cron").Ok());
    EXPECT_TRUE(R().DeleteGroup("NOC").Ok());
}

TEST_P(RosterTest, IntegrationAndHeartbeatRefusalsNameTheFieldAndChangeNothing) {
    QString key;
    ASSERT_TRUE(R().AddIntegration(Integration("prom", "OPS"), &key).Ok());
    ASSERT_TRUE(R().AddHeartbeat(Heartbeat("cron", "OPS", 60)).Ok());
    IntegrationEntry badHash = Integration("imported", "OPS");
    badHash.keyHash = QStringLiteral("not-a-hash");
    IntegrationEntry sameHash = Integration("imported", "OPS");
    sameHash.keyHash = Roster::HashToken(key);
    const struct {
        SaveOutcome outcome;
        SaveStatus status;
        const char* field;
    } cases[] = {
        {R().AddIntegration(Integration("", "OPS"), &key), SaveStatus::Invalid, "integration"},
        {R().AddIntegration(Integration("a b", "OPS"), &key), SaveStatus::Invalid, "integration"},
        {R().AddIntegration(Integration("a/b", "OPS"), &key), SaveStatus::Invalid, "integration"},
        {R().AddIntegration(Integration(QString(65, 'x'), "OPS"), &key), SaveStatus::Invalid,
         "integration"},
        {R().AddIntegration(Integration("x", "OPS", "pagerduty"), &key), SaveStatus::Invalid,
         "kind"},
        {R().AddIntegration(Integration("x", "OPS", kIntegrationEvents, -1), &key),
         SaveStatus::Invalid, "alerts per minute"},
        {R().AddIntegration(
             Integration("x", "OPS", kIntegrationEvents, kMaxAlertsPerMinuteLimit + 1), &key),
         SaveStatus::Invalid, "alerts per minute"},
        {R().AddIntegration(Integration("x", "NOPE"), &key), SaveStatus::NotFound, "group"},
        {R().AddIntegration(Integration("PROM", "OPS"), &key), SaveStatus::Duplicate,
         "integration"},
        {R().AddIntegration(badHash, nullptr), SaveStatus::Invalid, "key hash"},
        {R().AddIntegration(sameHash, nullptr), SaveStatus::Duplicate, "key hash"},
        {R().RotateIntegrationKey("nope", &key), SaveStatus::NotFound, "integration"},
        {R().SetIntegrationRate("nope", 5), SaveStatus::NotFound, "integration"},
        {R().SetIntegrationRate("prom", -5), SaveStatus::Invalid, "alerts per minute"},
        {R().RemoveIntegration("nope"), SaveStatus::NotFound, "integration"},
        {R().AddHeartbeat(Heartbeat("a;b", "OPS", 60)), SaveStatus::Invalid, "heartbeat"},
        {R().AddHeartbeat(Heartbeat("x", "OPS", kMinHeartbeatSeconds - 1)), SaveStatus::Invalid,
         "interval"},
        {R().AddHeartbeat(Heartbeat("x", "OPS", kMaxHeartbeatSeconds + 1)), SaveStatus::Invalid,
         "interval"},
        {R().AddHeartbeat(Heartbeat("x", "NOPE", 60)), SaveStatus::NotFound, "group"},
        {R().AddHeartbeat(Heartbeat("CRON", "OPS", 60)), SaveStatus::Duplicate, "heartbeat"},
        {R().RemoveHeartbeat("nope"), SaveStatus::NotFound, "heartbeat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.outcome.status, c.status) << c.outcome.error.toStdString();
        EXPECT_EQ(c.outcome.field, c.field);
    }
    // The key of the refused adds was never handed out: the first one still works.
    EXPECT_EQ(R().FindIntegrationByKey(key)->name, "prom");
    EXPECT_EQ(R().Integrations().size(), 1u);
    EXPECT_EQ(R().Heartbeats().size(), 1u);
    EXPECT_FALSE(m_db->InTransaction());
}

TEST(HeartbeatInterval, ReadsSecondsAndUnitsAndWritesTheLargestWholeUnit) {
    const struct {
        const char* text;
        std::optional<qint64> seconds;
    } cases[] = {
        {"30s", 30},
        {"5m", 300},
        {"2h", 7200},
        {"1d", 86400},
        {"90", 90},
        {" 5M ", 300},
        {"", std::nullopt},
        {"m", std::nullopt},
        {"-5m", std::nullopt},
        {"5 m", std::nullopt},
        {"5w", std::nullopt},
        {"1.5h", std::nullopt},
        {"9999999999d", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseInterval(c.text), c.seconds) << c.text;
    for (const auto& [seconds, text] : {std::pair{qint64(90), "90s"},
                                        {qint64(300), "5m"},
                                        {qint64(7200), "2h"},
                                        {qint64(172800), "2d"},
                                        {qint64(3660), "61m"}})
        EXPECT_EQ(IntervalText(seconds), text);
}

}  // namespace
}  // namespace kestrins::test
