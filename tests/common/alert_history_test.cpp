// The operator's view of the alert tables: each alert's state and the road of its levels, and
// the figures of the queue, read from a database as the server leaves it.
#include <gtest/gtest.h>

#include "alert_history.h"
#include "clock.h"
#include "temp_home.h"

namespace kestrins::test {
namespace {

class AlertHistory : public ::testing::Test {
  protected:
    void Run(const QString& sql, const SqlParams& params = {}) {
        ASSERT_NO_THROW(db->ExecuteSql(sql, params)) << sql.toStdString();
    }
    // Alert `code` of group OPS created at `created`, currently at `level`.
    void AddAlert(qint64 code, const QString& created, qint64 level) {
        Run(QStringLiteral("insert into tbalert (alr_code,grp_code,msg_text,usr_lvl,date_created) "
                           "values (?,'OPS',?,?,?)"),
            {code, QStringLiteral("alert %1").arg(code), level, created});
    }
    void AddLevel(qint64 alert, qint64 level, qint64 rsp, const QString& out,
                  const QVariant& status = {}, const QVariant& ack = {}) {
        Run(QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl,lvl_sts,"
                           "lvl_out_date,lvl_ack_date) values (?,?,?,?,?,?,?)"),
            {alert * 10 + level, rsp, alert, level, status, out, ack});
    }
    void AddPart(qint64 rsp, const QString& sent, const QString& status, const QString& when) {
        Run(QStringLiteral("insert into tbsent (msgcode,msgpart,msgparts,msgno,msgref,rsp_code,"
                           "msgsent,dlv_sts,dlv_date) values (1,1,1,'+1',1,?,?,?,?)"),
            {rsp, sent, status, when});
    }

    TempHome home;
    std::unique_ptr<DataStore> db = home.Open();
};

TEST_F(AlertHistory, EachAlertHasItsStateAndItsLevelsTheirRoad) {
    // 1: acknowledged at level 2 after level 1 expired; its first page was delivered.
    AddAlert(1, QStringLiteral("2026-01-01 10:00:00"), 2);
    AddLevel(1, 1, 101, QStringLiteral("2026-01-01 10:00:00"), QStringLiteral("Expired"));
    AddLevel(1, 2, 102, QStringLiteral("2026-01-01 10:10:01"), QStringLiteral("Ack"),
             QStringLiteral("2026-01-01 10:12:00"));
    AddPart(101, QStringLiteral("2026-01-01 10:00:02"), QStringLiteral("Delivered"),
            QStringLiteral("2026-01-01 10:00:09"));
    // 2: nobody answered; the last level expired.
    AddAlert(2, QStringLiteral("2026-01-01 11:00:00"), 1);
    AddLevel(2, 1, 201, QStringLiteral("2026-01-01 11:00:00"), QStringLiteral("Expired"));
    // 3: its last page failed.
    AddAlert(3, QStringLiteral("2026-01-01 12:00:00"), 1);
    AddLevel(3, 1, 301, QStringLiteral("2026-01-01 12:00:00"), QStringLiteral("Failed"));
    AddPart(301, QStringLiteral("2026-01-01 12:00:02"), QStringLiteral("Failed"),
            QStringLiteral("2026-01-01 12:00:30"));
    // 4: still waiting at level 1, sent, no report yet.
    AddAlert(4, QStringLiteral("2026-01-01 13:00:00"), 1);
    AddLevel(4, 1, 401, QStringLiteral("2026-01-01 13:00:00"));
    AddPart(401, QStringLiteral("2026-01-01 13:00:02"), QStringLiteral("Sent"), QString());
    Run(
        QStringLiteral("insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,usr_lvl) "
                       "values (401,4,41,'OPS',1)"));

    const auto all = ReadRecentAlerts(*db, AlertFilter::All, 10);
    ASSERT_EQ(all.size(), 4u);
    const QStringList states = {
        QString::fromLatin1(kAlertWaiting), QString::fromLatin1(kAlertFailed),
        QString::fromLatin1(kAlertUnacknowledged), QString::fromLatin1(kAlertAcknowledged)};
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].alertCode, qint64(4 - i));  // newest first
        EXPECT_EQ(all[i].state, states[qsizetype(i)]);
    }

    const AlertView& acknowledged = all[3];
    ASSERT_EQ(acknowledged.levels.size(), 2u);
    EXPECT_EQ(acknowledged.levels[0].sent, QStringLiteral("2026-01-01 10:00:02"));
    EXPECT_EQ(acknowledged.levels[0].delivered, QStringLiteral("2026-01-01 10:00:09"));
    EXPECT_EQ(acknowledged.levels[0].expired, QStringLiteral("2026-01-01 10:10:01"));
    EXPECT_EQ(acknowledged.levels[1].acknowledged, QStringLiteral("2026-01-01 10:12:00"));
    EXPECT_TRUE(acknowledged.levels[1].sent.isEmpty());
    EXPECT_EQ(all[1].levels[0].failed, QStringLiteral("2026-01-01 12:00:30"));
    const AlertLevelView& waiting = all[0].levels[0];
    EXPECT_EQ(waiting.sent, QStringLiteral("2026-01-01 13:00:02"));
    EXPECT_TRUE(waiting.delivered.isEmpty() && waiting.failed.isEmpty() &&
                waiting.expired.isEmpty());

    const auto open = ReadRecentAlerts(*db, AlertFilter::Open, 10);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.front().alertCode, 4);
    EXPECT_EQ(ReadRecentAlerts(*db, AlertFilter::All, 2).size(), 2u);
}

TEST_F(AlertHistory, TheQueueIsAgedFromWhenEachMessageWasQueued) {
    const QDateTime now = Clock::Now();
    auto figures = ReadQueueFigures(*db, now);
    EXPECT_EQ(figures.messages, 0);
    EXPECT_EQ(figures.oldestSeconds, 0);

    // One queued a minute ago and tried since (msgout moved on); one from an older version
    // that has only msgout.
    Run(QStringLiteral(
            "insert into tboutqueue (msgcode,msgno,msgout,msgcreated,msgtries,msgreason) "
            "values (1,'+1',?,?,2,'no network')"),
        {FormatDateTime(now.addSecs(30)), FormatDateTime(now.addSecs(-60))});
    Run(QStringLiteral("insert into tboutqueue (msgcode,msgno,msgout) values (2,'+2',?)"),
        {FormatDateTime(now.addSecs(-20))});
    figures = ReadQueueFigures(*db, now);
    EXPECT_EQ(figures.messages, 2);
    EXPECT_EQ(figures.oldestSeconds, 60);

    const auto queue = ReadQueue(*db, 10);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.at(0).code, 2);  // due first
    EXPECT_TRUE(queue.at(0).created.isEmpty());
    EXPECT_EQ(queue.at(1).tries, 2);
    EXPECT_EQ(queue.at(1).lastReason, QStringLiteral("no network"));
}

}  // namespace
}  // namespace kestrins::test
