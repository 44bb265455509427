#include <gtest/gtest.h>

#include "clock.h"
#include "jetdate.h"
#include "temp_home.h"

using namespace kestrins;

namespace {
QDateTime At(const char* text) {
    return ParseDateTime(QString::fromLatin1(text));
}
}  // namespace

// A day missing from the target month becomes its last day: one quarter after 2027-11-30 would be
// 30 February 2028, so the result is the 29th. The time of day is kept.
TEST(JetDate, DateAddMovesByCalendarUnitsAndClampsToTheMonthEnd) {
    const struct {
        const char* interval;
        qint64 n;
        const char* from;
        const char* expected;
    } cases[] = {
        {"m", -1, "2027-03-31 10:00:00", "2027-02-28 10:00:00"},
        {"m", -1, "2028-03-31 10:00:00", "2028-02-29 10:00:00"},
        {"m", -1, "2027-01-15 00:00:00", "2026-12-15 00:00:00"},
        {"m", 1, "2027-01-31 08:30:00", "2027-02-28 08:30:00"},
        {"yyyy", 1, "2028-02-29 00:00:00", "2029-02-28 00:00:00"},
        {"q", 1, "2027-11-30 00:00:00", "2028-02-29 00:00:00"},
        {"d", 1, "2027-12-31 23:00:00", "2028-01-01 23:00:00"},
        {"ww", 1, "2027-12-28 00:00:00", "2028-01-04 00:00:00"},
        {"h", 2, "2027-03-31 23:30:00", "2027-04-01 01:30:00"},
        {"n", -1, "2027-01-01 00:00:30", "2026-12-31 23:59:30"},
        {"s", -600, "2027-01-01 00:05:00", "2026-12-31 23:55:00"},
        {"s", 20, "2026-12-31 23:59:50", "2027-01-01 00:00:10"},
    };
    for (const auto& c : cases) {
        const auto result = DateAdd(QString::fromLatin1(c.interval), c.n, At(c.from));
        // The check must stop the test here, since the next line dereferences the optional.
        ASSERT_TRUE(result.has_value()) << c.interval;
        EXPECT_EQ(FormatDateTime(*result), QString::fromLatin1(c.expected))
            << c.interval << " " << c.n << " " << c.from;
    }
    // An unknown interval gives no value instead of an unchanged date.
    EXPECT_FALSE(DateAdd(QStringLiteral("x"), 1, At("2027-01-01 00:00:00")).has_value());
}

// What counts is the boundaries crossed, not the time elapsed: 10:00:59 to 10:01:00 is one second
// but one minute boundary, and 23 hours from 28 February to 1 March count as a day. The result is
// negative when the second date is the earlier one.
TEST(JetDate, DateDiffCountsBoundariesAcrossMidnightAndMonthEnds) {
    const struct {
        const char* interval;
        const char* a;
        const char* b;
        qint64 expected;
    } cases[] = {
        {"s", "2026-12-31 23:59:50", "2027-01-01 00:00:10", 20},
        {"s", "2027-01-01 00:00:10", "2026-12-31 23:59:50", -20},
        {"n", "2027-01-01 10:00:59", "2027-01-01 10:01:00", 1},
        {"h", "2027-01-01 23:59:59", "2027-01-02 00:00:00", 1},
        {"d", "2027-01-31 23:59:59", "2027-02-01 00:00:00", 1},
        {"d", "2027-02-28 12:00:00", "2027-03-01 11:00:00", 1},
        {"m", "2026-12-31 00:00:00", "2027-01-01 00:00:00", 1},
        {"yyyy", "2026-12-31 23:59:59", "2027-01-01 00:00:00", 1},
        {"ww", "2027-01-02 00:00:00", "2027-01-03 00:00:00", 1},  // a Saturday, then a Sunday
    };
    for (const auto& c : cases) {
        const auto result = DateDiff(QString::fromLatin1(c.interval), At(c.a), At(c.b));
        ASSERT_TRUE(result.has_value()) << c.interval;
        EXPECT_EQ(*result, c.expected) << c.interval << " " << c.a << " " << c.b;
    }
}

TEST(JetDate, TheSqlFunctionsReadTheProgramClock) {
    test::TempHome home;
    auto db = home.Open();
    Clock::SetOffset(0);
    const QDateTime shifted = Clock::Now().addDays(40);
    Clock::SetOffset(40 * 86400);
    auto r = db->OpenRecords(
        QStringLiteral("select Now() as n, Date() as d, datediff('s', '2027-01-01 00:00:00', "
                       "'2027-01-01 00:10:00') as s, dateadd('m', -1, '2027-03-31 00:00:00') as m, "
                       "datediff('s', NULL, Now()) as z"));
    Clock::SetOffset(0);
    ASSERT_FALSE(r->Eof());
    EXPECT_LE(qAbs(ParseDateTime(r->Text(QStringLiteral("n"))).secsTo(shifted)), 2);
    EXPECT_EQ(r->Text(QStringLiteral("d")), shifted.date().toString(Qt::ISODate) + " 00:00:00");
    EXPECT_EQ(r->Field(QStringLiteral("s")).toLongLong(), 600);
    EXPECT_EQ(r->Text(QStringLiteral("m")), QStringLiteral("2027-02-28 00:00:00"));
    EXPECT_TRUE(r->Field(QStringLiteral("z")).isNull());
    EXPECT_THROW(db->OpenRecords(QStringLiteral("select dateadd('bogus', 1, Now()) as v")),
                 DataError);
}
