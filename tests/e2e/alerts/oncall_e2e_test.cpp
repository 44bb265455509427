// On-call practice through the real server and the modem simulator: keyed alerts that absorb
// repeats and are resolved by their client, rounds of the levels for an alert nobody answers,
// confirmations to the people paged, and a group with a response time of its own.
#include "alert_road.h"

namespace kestrins::test {
namespace {

class OnCallRoad : public AlertRoad {
  protected:
    QString Keyed(const QString& command, const QString& key, const QString& text = {}) {
        return Ask(
            (QStringLiteral("<Request><Command>%1</Command><Group>OPS</Group>").arg(command) +
             (text.isEmpty() ? QString() : QStringLiteral("<Message>%1</Message>").arg(text)) +
             QStringLiteral("<Key>%1</Key></Request>").arg(key))
                .toUtf8());
    }
    void Sql(const QString& sql, const SqlParams& params = {}) {
        if (!db) db = home.Open();
        ASSERT_NO_THROW(db->ExecuteSql(sql, params)) << sql.toStdString();
    }
    int Sms() const { return modem.CountStarting(QStringLiteral("SMS ")); }
    bool SmsCount(int n) {
        return WaitUntil([&] { return Sms() == n; }, 20000);
    }
    // The codes of the SMS sent so far, in order.
    QStringList Codes() const {
        QStringList codes;
        for (const QString& line : modem.lines.filter(QStringLiteral("SMS ")))
            if (line.contains(QStringLiteral(" Code:")))
                codes << line.section(QStringLiteral(" Code:"), 1)
                             .section(QStringLiteral(".."), 0, 0);
        return codes;
    }
};

const QString kOk =
    QStringLiteral("<Response>  <Code>0</Code>  <Description>OK</Description></Response>");

TEST_P(OnCallRoad, AKeyAbsorbsRepeatsWhileItsAlertWaitsAndResolveEndsIt) {
    ServerIsReady();
    EXPECT_EQ(
        Keyed(QStringLiteral("Alert"), QStringLiteral("db1/disk"), QStringLiteral("db1 disk full")),
        kOk);
    ASSERT_TRUE(SmsCount(1));
    EXPECT_EQ(
        Keyed(QStringLiteral("Alert"), QStringLiteral("db1/disk"), QStringLiteral("db1 disk full")),
        kOk);
    EXPECT_EQ(
        Keyed(QStringLiteral("Alert"), QStringLiteral("db1/load"), QStringLiteral("db1 load")),
        kOk);
    ASSERT_TRUE(SmsCount(2));
    WaitUntil([] { return false; }, 2000);
    EXPECT_EQ(Sms(), 2);  // the repeat paged nobody
    EXPECT_EQ(Value(QStringLiteral("select alr_count as v from tbalert where alr_key='db1/disk'")),
              QStringLiteral("2"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalert")), QStringLiteral("2"));

    // Resolved: the level is marked, and the response time passing pages nobody at level 2.
    EXPECT_EQ(Keyed(QStringLiteral("Resolve"), QStringLiteral("db1/disk")), kOk);
    EXPECT_EQ(Keyed(QStringLiteral("Resolve"), QStringLiteral("db1/disk")),
              QStringLiteral("<Response>  <Code>-1</Code>  <Description>No Waiting Alert for 'OPS' "
                             "'db1/disk'</Description></Response>"));
    EXPECT_EQ(Value(QStringLiteral("select l.lvl_sts as v from tbalertlvl l join tbalert a on "
                                   "a.alr_code=l.alr_code where a.alr_key='db1/disk'")),
              QStringLiteral("Resolved"));
    Sql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
        {FormatDateTime(Clock::Now().addSecs(-601))});
    ASSERT_TRUE(SmsCount(3));  // only db1/load moves on
    WaitUntil([] { return false; }, 2000);
    EXPECT_EQ(Sms(), 3);
    EXPECT_TRUE(
        modem.lines.filter(QStringLiteral("SMS ")).last().endsWith(QStringLiteral("..db1 load")));
    // After the resolve the same key raises a new alert.
    EXPECT_EQ(
        Keyed(QStringLiteral("Alert"), QStringLiteral("db1/disk"), QStringLiteral("db1 disk full")),
        kOk);
    ASSERT_TRUE(SmsCount(4));
}

TEST_P(OnCallRoad, ARepeatingGroupPagesEveryLevelAgainThenEndsUnanswered) {
    Sql(QStringLiteral("update tbalertgrp set grp_repeat=1, grp_confirm=1 where grp_code='OPS'"));
    ServerIsReady();
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    for (int sent = 1; sent <= 4; ++sent) {
        ASSERT_TRUE(SmsCount(sent)) << sent;
        LetTheLevelExpire();
    }
    // Levels 1, 2, 1, 2, each with its own code; then the end, and level 1 is told.
    ASSERT_TRUE(SmsCount(5));
    const QStringList sms = modem.lines.filter(QStringLiteral("SMS "));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(sms[i].startsWith(QStringLiteral("SMS ") +
                                      QString::fromLatin1(i % 2 ? kLevel2 : kLevel1)))
            << sms[i].toStdString();
    const QStringList codes = Codes();
    EXPECT_EQ(QSet<QString>(codes.begin(), codes.end()).size(), 4);
    EXPECT_EQ(sms[4], QStringLiteral("SMS %1 Unanswered: Boiler").arg(kLevel1));
    EXPECT_EQ(Value(QStringLiteral("select alr_sts as v from tbalert")),
              QStringLiteral("Unanswered"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("0"));
}

TEST_P(OnCallRoad, ConfirmTellsWhoAnsweredAndTheOthersPaged) {
    Sql(QStringLiteral("update tbalertgrp set grp_confirm=1 where grp_code='OPS'"));
    ServerIsReady();
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_TRUE(SmsCount(1));
    LetTheLevelExpire();
    ASSERT_TRUE(SmsCount(2));
    const QString code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    // Level 1's phone answers level 2's page.
    modem.process.write(QStringLiteral("reply %1\n").arg(code).toUtf8());
    ASSERT_TRUE(SmsCount(4));
    const QStringList sms = modem.lines.filter(QStringLiteral("SMS ")).mid(2);
    EXPECT_TRUE(sms.contains(QStringLiteral("SMS %1 Ack %2 received: Boiler")
                                 .arg(QString::fromLatin1(kSimulatorNumber), code)))
        << sms.join('\n').toStdString();
    // The others hear who answered: the member at level 1.
    EXPECT_TRUE(sms.contains(QStringLiteral("SMS %1 Boiler: acknowledged by level 1").arg(kLevel2)))
        << sms.join('\n').toStdString();
}

TEST_P(OnCallRoad, AGroupsOwnResponseTimeAppliesToItAlone) {
    ASSERT_NO_FATAL_FAILURE(
        Sql(QStringLiteral("update tbalertgrp set grp_rsp_time=1 where grp_code='OPS'")));
    Sql(QStringLiteral("insert into tbalertgrp (grp_code) values ('NET')"));
    Sql(
        QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values "
                       "('NET',1,'+447700900777'),('NET',2,'+447700900888')"));
    ServerIsReady();
    ASSERT_EQ(Alert(QStringLiteral("Boiler")), kOk);
    ASSERT_EQ(Ask("<Request><Command>Alert</Command><Group>NET</Group><Message>Switch</Message>"
                  "</Request>"),
              kOk);
    ASSERT_TRUE(SmsCount(2));
    // Both waited 61 seconds: OPS (1 minute) moves on, NET (the global 10) waits.
    Sql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
        {FormatDateTime(Clock::Now().addSecs(-61))});
    ASSERT_TRUE(SmsCount(3));
    EXPECT_TRUE(modem.lines.filter(QStringLiteral("SMS "))
                    .last()
                    .startsWith(QStringLiteral("SMS ") + QString::fromLatin1(kLevel2)));
    WaitUntil([] { return false; }, 2500);
    EXPECT_EQ(Sms(), 3);
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew where grp_code='NET'")),
              QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(Engines, OnCallRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
