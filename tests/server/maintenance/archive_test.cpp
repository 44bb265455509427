// The archive tick and the compaction of the database, on the server object.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "server.h"
#include "temp_home.h"

using namespace kestrins;
using kestrins::test::TempHome;

namespace {

// A home with the process-wide store open and the current directory inside it (events.txt
// is written to the current directory).
class ArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Clock::SetOffset(0);
        m_previousDir = QDir::currentPath();
        QDir::setCurrent(m_home.Path());
        OpenDataStore(StoreOptions{m_home.DbPath(), {}, 5000, false});
        SetEventLogCapture(true);
    }
    void TearDown() override {
        SetEventLogCapture(false);
        CloseDataStore();
        QDir::setCurrent(m_previousDir);
        Clock::SetOffset(0);
    }

    // An alert created now, with levels notified now.
    void AddAlert(int code, const QString& text, const QList<std::pair<int, QString>>& levels) {
        ASSERT_NO_THROW(
            ExecuteSql(QStringLiteral("insert into tbalert (alr_code,grp_code,msg_text,usr_lvl) "
                                      "values (?,'ops',?,?)"),
                       {code, text, int(levels.size())}));
        for (const auto& [level, status] : levels) {
            ASSERT_NO_THROW(ExecuteSql(
                QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl,lvl_sts,"
                               "lvl_ack_date) values (?,?,?,?,?,?)"),
                {code * 10 + level, code * 10 + level, code, level,
                 status.isEmpty() ? QVariant() : QVariant(status),
                 status == QLatin1String("Ack") ? QVariant(FormatDateTime(Clock::Now()))
                                                : QVariant()}));
        }
        ASSERT_NO_THROW(
            ExecuteSql(QStringLiteral("insert into tbalertnew (rsp_code,alr_code,lvl_code,"
                                      "grp_code,msg_text,usr_lvl) values (?,?,?,'ops',?,1)"),
                       {code * 100, code, code * 10 + 1, text}));
    }

    qint64 Count(const char* table) {
        auto r = OpenRecords(QStringLiteral("select count(*) as n from ") + QLatin1String(table));
        return r->Field(QStringLiteral("n")).toLongLong();
    }

    QStringList EventLines() {
        QFile f(m_home.File(QStringLiteral("events.txt")));
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        return lines;
    }

    TempHome m_home;
    KestrinServer m_server;
    QString m_previousDir;
};

}  // namespace

TEST_F(ArchiveTest, AlertsOlderThanAMonthAreExportedThenPurgedOnTheFirstTickAfterMidnight) {
    AddAlert(1, QStringLiteral("disk \"full\", db1"),
             {{1, QStringLiteral("Expired")}, {2, QStringLiteral("Ack")}});
    AddAlert(2, QStringLiteral("no levels"), {});

    // A month later to the day, at noon: not yet old.
    const QDateTime now = Clock::Now();
    const QDateTime monthLater = QDateTime(now.date().addMonths(1), QTime(12, 0));
    Clock::SetOffset(now.secsTo(monthLater));
    m_server.timArchive_Timer();
    EXPECT_EQ(Count("tbalert"), 2);
    EXPECT_TRUE(EventLines().isEmpty());
    EXPECT_TRUE(m_server.timArchive.isActive());

    // Just after the next midnight: old, exported once, purged from all three tables.
    Clock::SetOffset(now.secsTo(QDateTime(monthLater.date().addDays(1), QTime(0, 0, 1))));
    m_server.timArchive_Timer();
    m_server.timArchive_Timer();
    EXPECT_EQ(Count("tbalert"), 0);
    EXPECT_EQ(Count("tbalertlvl"), 0);
    EXPECT_EQ(Count("tbalertnew"), 0);

    const QStringList lines = EventLines();
    ASSERT_EQ(lines.size(), 3);
    const QString created = FormatDateTime(now);
    EXPECT_TRUE(lines[0].startsWith(QLatin1Char('"') + created.left(16)));
    EXPECT_TRUE(lines[0].contains(QStringLiteral(",\"ops\",\"disk \"full\", db1\",\"1\",\"")));
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("\",\"\",\"Expired\"")));  // never acknowledged
    EXPECT_TRUE(lines[1].contains(QStringLiteral(",\"2\",\"")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\"Ack\"")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(",\"ops\",\"no levels\",\"\",\"\",\"\",\"\"")));
    // It holds alert texts: readable by its owner only.
    EXPECT_EQ(QFile::permissions(m_home.File(QStringLiteral("events.txt"))) &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              0);
}

TEST_F(ArchiveTest, AFailedExportKeepsTheRowsAndTheTimerRunning) {
    AddAlert(1, QStringLiteral("kept"), {{1, QString()}});
    QDir(m_home.Path()).mkdir(QStringLiteral("events.txt"));  // cannot be opened as a file
    Clock::SetOffset(40 * 86400);
    m_server.timArchive_Timer();
    EXPECT_EQ(Count("tbalert"), 1);
    EXPECT_TRUE(m_server.timArchive.isActive());
    ASSERT_FALSE(CapturedEvents().isEmpty());
    EXPECT_TRUE(
        CapturedEvents().first().startsWith(QStringLiteral("Error 75: cannot open events.txt")));

    QDir(m_home.Path()).rmdir(QStringLiteral("events.txt"));
    m_server.timArchive_Timer();
    EXPECT_EQ(Count("tbalert"), 0);
    EXPECT_EQ(EventLines().size(), 1);
}

TEST_F(ArchiveTest, TheDailyExportRunsOnTick86401) {
    m_server.ArchiveTickCount = 86400;
    m_server.timArchive_Timer();
    EXPECT_EQ(m_server.ArchiveTickCount, 1);
    m_server.timArchive_Timer();
    EXPECT_EQ(m_server.ArchiveTickCount, 2);
}

TEST_F(ArchiveTest, CompactionKeepsTheOldFileAsBackupAndTheNewOneOpens) {
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('ops','Operations')")));
    CloseDataStore();
    const QString data = m_home.DbPath();
    const QString backup = m_home.File(QStringLiteral("data-backup.mdb"));

    ASSERT_TRUE(m_server.CompactDataStore());
    EXPECT_TRUE(QFileInfo::exists(backup));
    ASSERT_TRUE(m_server.CompactDataStore());  // an existing backup is replaced
    EXPECT_EQ(QFileInfo(data).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());
    OpenDataStore(StoreOptions{data, {}, 5000, false});
    EXPECT_EQ(Count("tbalertgrp"), 1);
}

TEST_F(ArchiveTest, CompactionNeverLosesTheOnlyCopy) {
    CloseDataStore();
    const QString data = m_home.DbPath();
    const QString backup = m_home.File(QStringLiteral("data-backup.mdb"));

    // Another program holds the database: nothing moves.
    {
        auto other = m_home.Open();
        ASSERT_NO_THROW(other->ExecuteSql(
            QStringLiteral("insert into tbalertgrp (grp_code, grp_desc) values ('held','x')")));
        EXPECT_FALSE(m_server.CompactDataStore());
    }
    // Compaction is maintenance: skipping it is a warning, not an error.
    EXPECT_EQ(CapturedEvents(), QStringList());
    ASSERT_FALSE(CapturedEvents(LogLevel::Warning).isEmpty());
    EXPECT_EQ(CapturedEvents(LogLevel::Warning).last(),
              QStringLiteral("Error 3356: %1 is opened by another program; compaction skipped")
                  .arg(data));
    EXPECT_TRUE(QFileInfo::exists(data));
    EXPECT_FALSE(QFileInfo::exists(backup));

    // data.mdb missing with a backup beside it: the backup is put back, not deleted.
    ASSERT_TRUE(QFile::rename(data, backup));
    ASSERT_TRUE(m_server.CompactDataStore());
    EXPECT_TRUE(
        CapturedEvents(LogLevel::Warning)
            .contains(QStringLiteral("%1 was missing: restored it from %2").arg(data, backup)));
    OpenDataStore(StoreOptions{data, {}, 5000, false});
    EXPECT_EQ(Count("tbalertgrp"), 1);
    CloseDataStore();

    // Neither file: a clear failure.
    QFile::remove(data);
    QFile::remove(backup);
    EXPECT_FALSE(m_server.CompactDataStore());
    EXPECT_TRUE(CapturedEvents().last().startsWith(QStringLiteral("Error 3024: ")));
}
