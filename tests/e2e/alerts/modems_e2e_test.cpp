// Two modems in one server: both send at the same time, every message once; with one of them
// gone everything goes through the other; one that falls silent in the middle of a send holds
// up neither the requests nor the other modem; a reply on one acknowledges a page the other sent;
// /health and /metrics show each modem. On the file and, when KESTRINS_TEST_PG names one, on
// a database server.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "alert_road.h"
#include "loopback_client.h"

namespace kestrins::test {
namespace {

class TwoModemRoad : public AlertRoad {
  protected:
    void SetUp() override {
        if (backend.skipped) GTEST_SKIP() << kNoServer;
        // The second modem's line beside the first; COMPort lists both.
        const QString link2 = home.File(QStringLiteral("modem2"));
        second.process.start(QStringLiteral(KESTRINS_MODEMSIM), {QStringLiteral("--link"), link2});
        ASSERT_TRUE(WaitUntil([&] { return !second.lines.isEmpty(); }, 10000));
        QByteArray ini = home.ReadFile(QStringLiteral("kestrins.ini"));
        ini.replace(("COMPort=" + setup.Link()).toUtf8(),
                    ("COMPort=" + setup.Link() + QStringLiteral(", ") + link2).toUtf8());
        home.WriteFile(QStringLiteral("kestrins.ini"), ini);
        modemOptions = {};
        AlertRoad::SetUp();
    }
    void TearDown() override {
        AlertRoad::TearDown();
        if (HasFailure())
            std::fprintf(stderr, "second simulator:\n%s\n", qPrintable(second.lines.join('\n')));
    }

    QJsonObject Health() {
        return QJsonDocument::fromJson(HttpGet(setup.StatusPort(), "/health").body).object();
    }
    // Both modems ready, as /health says.
    bool BothReady(int ms = 30000) {
        return WaitUntil(
            [&] {
                const QJsonArray modems = Health().value(QLatin1String("modems")).toArray();
                return modems.size() == 2 && modems[0].toObject().value("ready").toBool() &&
                       modems[1].toObject().value("ready").toBool();
            },
            ms);
    }
    static int Sms(const Program& modem, const QString& ending = {}) {
        return modem.Count([&](const QString& line) {
            return line.startsWith(QLatin1String("SMS ")) && line.endsWith(ending);
        });
    }

    Program second;
};

TEST_P(TwoModemRoad, BothModemsSendAtTheSameTimeAndEveryMessageGoesOutOnce) {
    ASSERT_TRUE(BothReady());
    // Every answer of either modem takes 1 s, so one message takes 2 s (the prompt and the
    // result) and a modem's next tick comes a second later: one modem alone needs about 60 s
    // for 20. Status reports are off, so that their acknowledgements take no modem time. The
    // answers stay well inside the 2 s the periodic "AT" probe allows, even on a loaded
    // machine, so a probe that falls among the sends cannot fail and send the modem through a
    // whole initialisation.
    for (Program* m : {&modem, &second}) {
        m->Send("reports off");
        m->Send("slow 1000");
    }
    constexpr int kAlerts = 20;
    for (int i = 0; i < kAlerts; ++i)
        ASSERT_TRUE(Alert(QStringLiteral("Page %1").arg(i)).contains("<Code>0</Code>")) << i;
    // Two modems at the same time: about 10 x 3 s.
    ASSERT_TRUE(WaitUntil([&] { return Sms(modem) + Sms(second) >= kAlerts; }, 70000))
        << Sms(modem) << " + " << Sms(second);
    // The last results come 2 s after the simulator saw the messages.
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select count(*) as v from tboutqueue")) == "0"; },
        15000));
    for (int i = 0; i < kAlerts; ++i) {
        const QString ending = QStringLiteral("..Page %1").arg(i);
        EXPECT_EQ(Sms(modem, ending) + Sms(second, ending), 1) << ending.toStdString();
    }
    EXPECT_GE(Sms(modem), kAlerts / 4);
    EXPECT_GE(Sms(second), kAlerts / 4);
    // The journal has every send, each on a line of its own. A worker writes its line just after
    // the commit that empties the queue, so the last one may still be on its way.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Journal(QStringLiteral("sms-out.txt")).count(QLatin1String("OK..")) == kAlerts;
        },
        10000))
        << Journal(QStringLiteral("sms-out.txt")).count(QLatin1String("OK.."));

    // /metrics counts the sends of both modems and shows each.
    QString metrics;
    EXPECT_TRUE(WaitUntil(
        [&] {
            metrics = QString::fromUtf8(HttpGet(setup.StatusPort(), "/metrics").body);
            return metrics.contains(
                QStringLiteral("kestrins_messages_sent_total %1\n").arg(kAlerts));
        },
        10000))
        << metrics.toStdString();
    EXPECT_TRUE(metrics.contains(QStringLiteral("modem=\"%1\"").arg(setup.Link())));
    EXPECT_TRUE(metrics.contains(QStringLiteral("modem=\"%1\"").arg(home.File("modem2"))));
}

TEST_P(TwoModemRoad, WithOneModemGoneEverythingGoesThroughTheOther) {
    ASSERT_TRUE(BothReady());
    // The first modem (the server's own) is gone for good: its simulator ends and removes its
    // line.
    modem.Stop();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QJsonArray modems = Health().value(QLatin1String("modems")).toArray();
            return modems.size() == 2 && !modems[0].toObject().value("ready").toBool();
        },
        15000));
    const QJsonObject health = Health();
    EXPECT_EQ(health.value("status").toString(), QStringLiteral("degraded"));
    EXPECT_TRUE(QJsonDocument(health).toJson().contains(setup.Link().toUtf8()))
        << "the reason names the modem that is gone";

    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(Alert(QStringLiteral("Via B %1").arg(i)).contains("<Code>0</Code>"));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            WaitUntil([&] { return Sms(second, QStringLiteral("..Via B %1").arg(i)) == 1; }, 30000))
            << i;

    // The overdue scan runs while only the other modem works: the level moves on.
    LetTheLevelExpire();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return second.Count([](const QString& l) {
                return l.startsWith(QLatin1String("SMS ") + kLevel2);
            }) >= 1;
        },
        20000));
}

TEST_P(TwoModemRoad, AReplyOnOneModemAcknowledgesAPageTheOtherSent) {
    ASSERT_TRUE(BothReady());
    ASSERT_TRUE(Alert(QStringLiteral("Pump")).contains("<Code>0</Code>"));
    ASSERT_TRUE(
        WaitUntil([&] { return Sms(modem, "..Pump") + Sms(second, "..Pump") == 1; }, 20000));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_FALSE(code.isEmpty());

    // The member's answer arrives on the modem that did not carry the page.
    Program& other = Sms(modem, "..Pump") == 1 ? second : modem;
    other.Send(QStringLiteral("reply %1").arg(code).toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack"; },
        20000));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbinqueue")), QStringLiteral("0"));
}

TEST_P(TwoModemRoad, AModemSilentInTheMiddleOfASendHoldsUpNothing) {
    ASSERT_TRUE(BothReady());
    // The first modem stops answering: the next send it takes waits on that modem's thread.
    modem.Send("silent on");
    QElapsedTimer clock;
    clock.start();
    qint64 slowest = 0;
    const auto timed = [&](const std::function<QString()>& ask) {
        QElapsedTimer one;
        one.start();
        const QString answer = ask();
        slowest = std::max(slowest, one.elapsed());
        return answer;
    };
    constexpr int kAlerts = 6;
    for (int i = 0; i < kAlerts; ++i)
        ASSERT_TRUE(timed([&] {
                        return Alert(QStringLiteral("Quiet %1").arg(i));
                    }).contains("<Code>0</Code>"))
            << i;
    // For the minute the modem is silent: Status and alerts are answered at once, the other
    // modem carries the pages, and /health names the silent one once its probe has failed.
    bool named = false;
    int extra = 0;
    while (clock.elapsed() < 60000) {
        EXPECT_TRUE(timed([&] { return Status(); }).contains("Waiting For Alert..."));
        if (extra < 4 && clock.elapsed() > 15000 * (extra + 1)) {
            const QString later = QStringLiteral("Later %1").arg(extra++);
            EXPECT_TRUE(timed([&] { return Alert(later); }).contains("<Code>0</Code>"));
        }
        const QJsonArray modems = Health().value(QLatin1String("modems")).toArray();
        if (modems.size() == 2 && !modems[0].toObject().value("ready").toBool()) named = true;
        WaitUntil([] { return false; }, 250);
    }
    std::printf("slowest answer while a modem was silent: %lld ms\n", qlonglong(slowest));
    EXPECT_TRUE(named) << "/health never showed the silent modem as not ready";
    EXPECT_LT(slowest, 2000) << "a request waited for the silent modem";
    EXPECT_EQ(Sms(modem), 0);
    for (int i = 0; i < kAlerts; ++i)
        EXPECT_TRUE(
            WaitUntil([&] { return Sms(second, QStringLiteral("..Quiet %1").arg(i)) == 1; }, 30000))
            << i;
    for (int i = 0; i < extra; ++i)
        EXPECT_TRUE(
            WaitUntil([&] { return Sms(second, QStringLiteral("..Later %1").arg(i)) == 1; }, 30000))
            << i;

    // It answers again: initialised, ready, and taking pages once more.
    modem.Send("silent off");
    EXPECT_TRUE(BothReady(60000));
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoModemRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
