// Alerts from the real Prometheus Alertmanager, configured as an operator would: they reach the
// phones through its webhook receiver and through its PagerDuty receiver pointed at the
// server, its end of an alert resolves the server's alert, and a group that fires again while
// its alert waits pages nobody.
#include "alertmanager.h"
#include "api_road.h"

namespace kestrins::test {
namespace {

class AlertmanagerRoad : public ApiRoad {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AlertmanagerInstalled())
            << kAlertmanagerBin << " is missing (scripts/install-deps.sh installs it)";
        ApiRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ServerIsReady();
        const QString webhookKey =
            AddIntegration(QStringLiteral("alertmanager"), QStringLiteral("alertmanager"));
        const QString eventsKey = AddIntegration(QStringLiteral("alertmanager-pd"));
        ASSERT_FALSE(webhookKey.isEmpty() || eventsKey.isEmpty());
        ASSERT_TRUE(alertmanager.Start(apiPort, webhookKey, eventsKey));
    }
    void TearDown() override {
        alertmanager.Stop();
        if (HasFailure())
            std::fprintf(stderr, "Alertmanager:\n%s\n", qPrintable(alertmanager.Log()));
        ApiRoad::TearDown();
    }

    // The SMS whose text holds `piece`, or "" when there is none.
    QString SmsWith(const QString& piece) const {
        for (const QString& line : SmsLines())
            if (line.contains(piece)) return line;
        return {};
    }

    Alertmanager alertmanager{home};
};

using Labels = QMap<QString, QString>;
const Labels kDb1{{QStringLiteral("instance"), QStringLiteral("db1")}};
const Labels kPump4{{QStringLiteral("via"), QStringLiteral("events")},
                    {QStringLiteral("instance"), QStringLiteral("pump4")}};

TEST_P(AlertmanagerRoad, AlertsReachThePhoneThroughBothReceiversAndTheirEndResolvesThem) {
    ASSERT_TRUE(
        alertmanager.Fire(QStringLiteral("DiskFull"), kDb1, QStringLiteral("db1 disk full")));
    ASSERT_TRUE(
        alertmanager.Fire(QStringLiteral("PumpDown"), kPump4, QStringLiteral("pump 4 down")));
    ASSERT_TRUE(SmsCount(2)) << SmsLines().join('\n').toStdString();

    // The webhook's text: the count and the alert's name, then its summary.
    const QString webhook = SmsWith(QStringLiteral("[FIRING:1] DiskFull"));
    EXPECT_TRUE(webhook.startsWith(QStringLiteral("SMS ") + QLatin1String(kLevel1)))
        << webhook.toStdString();
    EXPECT_TRUE(webhook.contains(QStringLiteral("db1 disk full"))) << webhook.toStdString();
    // The PagerDuty receiver's text is its own summary of the group.
    EXPECT_FALSE(SmsWith(QStringLiteral("[FIRING:1] PumpDown")).isEmpty())
        << SmsLines().join('\n').toStdString();
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("2"));

    ASSERT_TRUE(
        alertmanager.Expire(QStringLiteral("DiskFull"), kDb1, QStringLiteral("db1 disk full")));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Value(QStringLiteral("select count(*) as v from tbalert where "
                                        "alr_sts='Resolved'")) == QStringLiteral("1");
        },
        20000));
    EXPECT_TRUE(Value(QStringLiteral("select msg_text as v from tbalert where alr_sts='Resolved'"))
                    .contains(QStringLiteral("DiskFull")));
    ASSERT_TRUE(
        alertmanager.Expire(QStringLiteral("PumpDown"), kPump4, QStringLiteral("pump 4 down")));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Value(QStringLiteral("select count(*) as v from tbalertnew")) ==
                   QStringLiteral("0");
        },
        20000));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalert where alr_sts='Resolved'")),
              QStringLiteral("2"));
    EXPECT_EQ(Sms(), 2);
}

TEST_P(AlertmanagerRoad, AGroupThatFiresAgainWhileItsAlertWaitsPagesNobody) {
    ASSERT_TRUE(
        alertmanager.Fire(QStringLiteral("DiskFull"), kDb1, QStringLiteral("db1 disk full")));
    ASSERT_TRUE(
        alertmanager.Fire(QStringLiteral("PumpDown"), kPump4, QStringLiteral("pump 4 down")));
    ASSERT_TRUE(SmsCount(2));

    // A second alert in each group: Alertmanager sends each group again ([FIRING:2]), with
    // the same group key and the same dedup key.
    const Labels db2{{QStringLiteral("instance"), QStringLiteral("db2")}};
    const Labels pump5{{QStringLiteral("via"), QStringLiteral("events")},
                       {QStringLiteral("instance"), QStringLiteral("pump5")}};
    ASSERT_TRUE(
        alertmanager.Fire(QStringLiteral("DiskFull"), db2, QStringLiteral("db2 disk full")));
    ASSERT_TRUE(
        alertmanager.Fire(QStringLiteral("PumpDown"), pump5, QStringLiteral("pump 5 down")));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Value(QStringLiteral("select count(*) as v from tbalert where alr_count=2")) ==
                   QStringLiteral("2");
        },
        20000))
        << Value(QStringLiteral("select sum(alr_count) as v from tbalert")).toStdString();
    // Counted on the waiting alerts: no alert of its own, nothing queued, nobody paged.
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalert")), QStringLiteral("2"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue")), QStringLiteral("0"));
    EXPECT_EQ(Sms(), 2);
}

// Prometheus keeps its Watchdog alert firing while it runs, and Alertmanager sends it again
// every repeat interval: a heartbeat that hears it pages once Prometheus falls silent.
TEST_P(AlertmanagerRoad, AWatchdogThatStopsRepeatingPagesThroughItsHeartbeat) {
    ASSERT_FALSE(AddHeartbeat(QStringLiteral("prometheus")).isEmpty());
    const QString lastBeat = QStringLiteral("select hb_last as v from tbheartbeat");
    ASSERT_TRUE(alertmanager.Fire(QStringLiteral("Watchdog"), {}, QStringLiteral("all is well")));
    ASSERT_TRUE(WaitUntil([&] { return !Value(lastBeat).isEmpty(); }, 20000));
    // Beats keep coming while the alert fires: longer than the interval passes without a page.
    const QString first = Value(lastBeat);
    ASSERT_TRUE(WaitUntil([&] { return Value(lastBeat) != first; }, 20000));
    EXPECT_FALSE(WaitUntil([&] { return Sms() > 0; }, 12000))
        << SmsLines().join('\n').toStdString();

    // Prometheus has gone: its Watchdog ends, nothing repeats it, and the heartbeat pages.
    ASSERT_TRUE(alertmanager.Expire(QStringLiteral("Watchdog"), {}, QStringLiteral("all is well")));
    ASSERT_TRUE(SmsCount(1, 60000));
    EXPECT_TRUE(SmsLines().first().contains(QStringLiteral("..Heartbeat prometheus missed since ")))
        << SmsLines().first().toStdString();
    // Back again: the next beat resolves it.
    ASSERT_TRUE(alertmanager.Fire(QStringLiteral("Watchdog"), {}, QStringLiteral("all is well")));
    EXPECT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select alr_sts as v from tbalert")) == "Resolved"; },
        20000));
}

INSTANTIATE_TEST_SUITE_P(Engines, AlertmanagerRoad,
                         ::testing::Values(Backend::File, Backend::Server), BackendName);

}  // namespace
}  // namespace kestrins::test
