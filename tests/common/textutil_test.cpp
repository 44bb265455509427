#include <gtest/gtest.h>

#include "eventlog.h"
#include "temp_home.h"
#include "textutil.h"

using namespace kestrins;

TEST(SplitField, CutsAtTheDelimiter) {
    const struct {
        const char* delimiter;
        const char* text;
        int index;
        const char* expected;
    } cases[] = {
        {"=", "a=b", 0, "a"},
        {"=", "a=b", 1, "b"},
        {"=", "a=b", 2, ""},
        {"=", "a=b", 3, ""},
        {"=", "a=b", -1, ""},
        {".", "192.168..1", 0, "192"},
        {".", "192.168..1", 1, "168"},
        {".", "192.168..1", 2, ""},
        {".", "192.168..1", 3, "1"},
        {"=", "abc", 0, "abc"},
        {"=", "abc", 1, ""},
        {"=", "a=b=c", 1, "b"},
        {"=", "=a", 0, ""},
        {"=", "a=", 1, ""},
        {"=", "", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            SplitField(QString::fromLatin1(c.delimiter), QString::fromLatin1(c.text), c.index),
            QString::fromLatin1(c.expected))
            << c.text << " [" << c.index << "]";
    }
    EXPECT_EQ(SplitField(QStringLiteral("="), QString(32768, QLatin1Char('a')), 0), QString());
}

TEST(ReplaceText, ReplacesFromTheStartUpToTheCount) {
    const struct {
        const char* text;
        const char* find;
        const char* replacement;
        int start, count, mode;
        const char* expected;
    } cases[] = {
        {"A&B&&C", "&", "&&", 1, -1, 0, "A&&B&&&&C"},
        {"xyxy", "y", "z", 3, -1, 0, "xyxz"},
        {"xyxy", "y", "z", 1, 1, 0, "xzxy"},
        {"xyxy", "y", "z", 1, 0, 0, "xzxy"},
        {"xyxy", "y", "y", 1, -1, 0, "xyxy"},
        {"xyxy", "", "z", 1, -1, 0, "xyxy"},
        {"XyxY", "y", "z", 1, -1, 1, "Xzxz"},
        {"XyxY", "y", "z", 1, -1, 0, "XzxY"},
        {"at %d", "%d", "01/02/2027", 1, -1, 0, "at 01/02/2027"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplaceText(QString::fromLatin1(c.text), QString::fromLatin1(c.find),
                              QString::fromLatin1(c.replacement), c.start, c.count, c.mode),
                  QString::fromLatin1(c.expected))
            << c.text;
    }
}

TEST(IsValidMobileNumber, AcceptsAPlusThenThreeToTwentyDigitsAndBlanks) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"+447700900123", true},
        {"07700900123", true},
        {"+44 7700 900 123", true},
        {"  +447700900123  ", true},  // blanks around the number
        {"123", true},
        {"+1 2 3", true},
        {"12345678901234567890", true},    // 20 digits
        {"+1234567890 1234567890", true},  // 20 digits and a blank
        {"12", false},
        {"+1 2", false},
        {"123456789012345678901", false},  // 21 digits
        {"", false},
        {"   ", false},
        {"+", false},
        {"++447700900123", false},
        {"44+7700900123", false},
        {"+44 (0)7700 900123", false},
        {"+44-7700-900123", false},
        {"0044.7700", false},
        {"SERVICE", false},
        {"+44\t7700900", false},  // a tab is not a blank
        {"4477\r\n00900", false},
        {"\t+447700900", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidMobileNumber(QString::fromLatin1(c.text)), c.valid) << c.text;
    }
    // Digits of other scripts are not digits a modem can dial.
    EXPECT_FALSE(IsValidMobileNumber(QStringLiteral("+\u0664\u0664\u0667\u0667")));
}

TEST(IsMailAddress, AcceptsTheUsualFormAndNothingThatCouldEndACommand) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"ann@example.org", true},
        {"ann.lee+oncall@mail.example.co.uk", true},
        {"root@localhost", true},
        {"o'brien@example.org", true},
        {"", false},
        {"ann", false},
        {"@example.org", false},
        {"ann@", false},
        {"ann@@example.org", false},
        {"ann lee@example.org", false},
        {".ann@example.org", false},
        {"ann..lee@example.org", false},
        {"ann@example..org", false},
        {"ann@-example.org", false},
        {"ann@exa_mple.org", false},
        {"<ann@example.org>", false},
        {"ann@example.org>\r\nRCPT TO:<eve@example.org", false},
        {"ann@example.org\n", false},
        {"ann,eve@example.org", false},
        {"\"ann\"@example.org", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsMailAddress(QString::fromLatin1(c.text)), c.valid) << c.text;
    EXPECT_FALSE(IsMailAddress(QStringLiteral("j\u00f6rg@example.org")));
    EXPECT_FALSE(IsMailAddress(QString::fromLatin1("ann\0@example.org", 16)));
    EXPECT_FALSE(IsMailAddress(QString(65, QLatin1Char('a')) + QStringLiteral("@example.org")));
}

// What a stranger's SMS, a client or a database engine may send, and how a journal, the event
// log, a terminal or the console shows it.
TEST(EscapeControls, ControlAndBidiCharactersBecomeVisibleEscapes) {
    const struct {
        const char16_t* raw;
        const char* shown;
    } cases[] = {
        {u"", ""},
        {u"Disk full on db1", "Disk full on db1"},
        {u"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {u"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {u"\x01\x1f \x7f", "\\x01\\x1f \\x7f"},
        {u"C1: \u0080\u009b\u009f", "C1: \\x80\\x9b\\x9f"},
        {u"invoice\u202efdp.exe", "invoice\\u202efdp.exe"},
        {u"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        {u"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
        {u"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
        {u"line\u2028para\u2029", "line\\u2028para\\u2029"},
        // Printable text outside ASCII, and a backslash, stand as they are.
        {u"caf\u00e9 \u20ac5 \u00a0 \u2026 \u200d \\x1b",
         "caf\u00e9 \u20ac5 \u00a0 \u2026 \u200d \\x1b"},
        {u"\U0001F525 fire", "\U0001F525 fire"},
    };
    for (const auto& c : cases) {
        const QString raw = QString::fromUtf16(c.raw);
        EXPECT_EQ(EscapeControls(raw), QString::fromUtf8(c.shown)) << QString(raw).toStdString();
    }
}

TEST(EscapeControls, EventLogEntriesAreEscaped) {
    SetEventLogCapture(true);
    LogEvent(LogLevel::Warning, QStringLiteral("from +447700900123: \x1b[31mred\r\nfake entry"));
    EXPECT_EQ(CapturedEvents(LogLevel::Warning),
              QStringList{QStringLiteral("from +447700900123: \\x1b[31mred\\x0d\\x0afake entry")});
    SetEventLogCapture(false);
}
