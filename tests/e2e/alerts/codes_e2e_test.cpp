// A stranger guessing response codes through the real server and the modem simulator: with
// AckFromAnySender=1 any phone may acknowledge, and five wrong codes silence it for the rest
// of the hour. On the file and, when KESTRINS_TEST_PG names one, on a database server.
#include "alert_road.h"
#include "loopback_client.h"

namespace kestrins::test {
namespace {

constexpr const char* kStranger = "+15550100777";

class GuessRoad : public AlertRoad {
  protected:
    void SetUp() override {
        extraIni = "AckFromAnySender=1\r\n";
        // The event log (stderr with -debug) joins the lines the test reads.
        server.process.setProcessChannelMode(QProcess::MergedChannels);
        AlertRoad::SetUp();
    }
    int CountLogged(const QString& text) const { return int(server.lines.filter(text).size()); }
    QStringList StrangersLines() {
        return Journal(QStringLiteral("sms-in.txt"))
            .split(QStringLiteral("\r\n"))
            .filter(QStringLiteral("..%1..").arg(kStranger));
    }
    QString Metrics() { return QString::fromUtf8(HttpGet(setup.StatusPort(), "/metrics").body); }
};

TEST_P(GuessRoad, SixGuessesFromAStrangerAcknowledgeNothingAndAreJournalledAndCounted) {
    ServerIsReady();
    // Every reason is shown from the start.
    const QString before = Metrics();
    for (const char* reason :
         {"not_a_phone_number", "not_a_member", "wrong_code", "level_ended", "ignored"})
        EXPECT_TRUE(before.contains(
            QStringLiteral("kestrins_replies_refused_total{reason=\"%1\"} 0\n").arg(reason)))
            << reason;

    ASSERT_TRUE(Alert(QStringLiteral("Pump 4")).contains("<Code>0</Code>"));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_EQ(code.size(), 4);
    ASSERT_TRUE(modem.WaitForLine(QStringLiteral("SMS %1 Code:%2..Pump 4").arg(kLevel1, code)));

    // Five wrong codes, then the right one, within a second or two.
    QStringList guesses;
    for (int guess = 1000; guesses.size() < 5; ++guess)
        if (QString::number(guess) != code) guesses << QString::number(guess);
    guesses << code;
    for (const QString& guess : guesses)
        modem.Send(QStringLiteral("deliver %1 %2").arg(kStranger, guess).toUtf8());

    ASSERT_TRUE(WaitUntil([&] { return StrangersLines().size() == 6; }, 30000))
        << StrangersLines().join('\n').toStdString();
    const QStringList lines = StrangersLines();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral("..%1..%2").arg(kStranger, guesses[i])))
            << lines[i].toStdString();
    EXPECT_TRUE(lines[5].endsWith(
        QStringLiteral("..%1..%2 [Ignored: Too Many Wrong Codes]").arg(kStranger, code)))
        << lines[5].toStdString();
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("1"));
    EXPECT_EQ(Value(QStringLiteral("select lvl_sts as v from tbalertlvl")), QString());

    EXPECT_EQ(CountLogged(QStringLiteral("Replies from %1 are ignored until ").arg(kStranger)), 1)
        << server.lines.join('\n').toStdString();
    EXPECT_EQ(CountLogged(QStringLiteral(": 5 wrong codes within an hour")), 1);

    const QString after = Metrics();
    EXPECT_TRUE(after.contains("kestrins_replies_refused_total{reason=\"wrong_code\"} 5\n"))
        << after.toStdString();
    EXPECT_TRUE(after.contains("kestrins_replies_refused_total{reason=\"ignored\"} 1\n"));
    EXPECT_TRUE(after.contains("kestrins_acknowledgements_total 0\n"));

    // The member's own reply still acknowledges.
    modem.Send(QStringLiteral("reply %1").arg(code).toUtf8());
    EXPECT_TRUE(WaitUntil(
        [&] { return Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack"; },
        20000));
}

INSTANTIATE_TEST_SUITE_P(Engines, GuessRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
