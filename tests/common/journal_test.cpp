#include <gtest/gtest.h>

#include <sys/stat.h>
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
    // Line breaks and terminal escapes of a message are written escaped: each entry stays one
    // line and nothing in it drives the terminal that shows it.
    WriteLog(QStringLiteral("sms-out.txt"),
             QStringLiteral("two\r\nlines\rand\nmore\n\x1b[2J\u202e"));
    const QByteArray text = home.ReadFile(QStringLiteral("sms-out.txt"));
    const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d( \\d\\d:\\d\\d:\\d\\d)? - OK\\.\\.2027-03-01 "
        "09:15:02\\.\\.\\+4477\\.\\.hi\\r\\n"
        "\\d{4}-\\d\\d-\\d\\d( \\d\\d:\\d\\d:\\d\\d)? - "
        "two\\\\x0d\\\\x0alines\\\\x0dand\\\\x0amore\\\\x0a\\\\x1b\\[2J\\\\u202e\\r\\n$"));
    EXPECT_TRUE(line.match(QString::fromLatin1(text)).hasMatch()) << text.toStdString();
    EXPECT_EQ(text.count('\n'), 2) << text.toStdString();
    EXPECT_EQ(text.count('\r'), 2) << text.toStdString();
}

// The permission bits of a file, or -1 when it is missing.
static int ModeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TEST(Journal, ANewJournalIsReadableByItsOwnerOnlyAndAnOldOneKeepsItsMode) {
    test::TempHome home;
    const mode_t oldMask = umask(0);  // a permissive umask must not widen the journal
    WriteLog(QStringLiteral("sms-in.txt"), QStringLiteral("2027-03-01 09:15:02..+4477..1 OK"));
    umask(oldMask);
    EXPECT_EQ(ModeOf(home.File(QStringLiteral("sms-in.txt"))), 0600);

    // An operator who opened an existing journal to a group keeps that choice.
    home.WriteFile(QStringLiteral("sms-out.txt"), "old line\r\n");
    ASSERT_EQ(
        ::chmod(QFile::encodeName(home.File(QStringLiteral("sms-out.txt"))).constData(), 0640), 0);
    WriteLog(QStringLiteral("sms-out.txt"), QStringLiteral("new line"));
    EXPECT_EQ(ModeOf(home.File(QStringLiteral("sms-out.txt"))), 0640);
    EXPECT_TRUE(home.ReadFile(QStringLiteral("sms-out.txt")).startsWith("old line\r\n"));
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
