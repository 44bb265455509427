#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "clock.h"
#include "journal.h"
#include "temp_home.h"

using namespace kestrins;

TEST(Journal, AppendsOneStampedLinePerCall) {
    test::TempHome home;
    WriteLog(QStringLiteral(" sms-out.txt "), QStringLiteral("OK..2027-03-01 09:15:02..+4477..hi"));
    WriteLog(QStringLiteral("sms-out.txt"), QStringLiteral("two\r\nlines"));
    const QByteArray text = home.ReadFile(QStringLiteral("sms-out.txt"));
    const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d( \\d\\d:\\d\\d:\\d\\d)? - OK\\.\\.2027-03-01 "
                       "09:15:02\\.\\.\\+4477\\.\\.hi\\r\\n"
                       "\\d{4}-\\d\\d-\\d\\d( \\d\\d:\\d\\d:\\d\\d)? - two\\r\\nlines\\r\\n$"));
    EXPECT_TRUE(line.match(QString::fromLatin1(text)).hasMatch()) << text.toStdString();
}

TEST(Journal, StampIsTheDateAloneAtMidnight) {
    EXPECT_EQ(JournalStamp(ParseDateTime(QStringLiteral("2027-03-01 00:00:00"))),
              QStringLiteral("2027-03-01"));
    EXPECT_EQ(JournalStamp(ParseDateTime(QStringLiteral("2027-03-01 00:00:01"))),
              QStringLiteral("2027-03-01 00:00:01"));
}

TEST(Journal, FailuresAreSwallowed) {
    test::TempHome home;
    WriteLog(QStringLiteral("   "), QStringLiteral("nothing"));
    EXPECT_EQ(QDir(home.Path()).entryList(QDir::Files), QStringList{"data.mdb"});
    // A journal that cannot be opened loses the line; the caller goes on.
    QDir(home.Path()).mkdir(QStringLiteral("sms-in.txt"));
    WriteLog(QStringLiteral("sms-in.txt"), QStringLiteral("lost"));
    setenv("KESTRINS_HOME", "/nonexistent/dir", 1);
    WriteLog(QStringLiteral("sms-in.txt"), QStringLiteral("lost too"));
    SUCCEED();
}
