// Reply processing: acknowledgements, the sender check and the sms-in.txt journal.
#include "core_fixture.h"
#include "pdu.h"
#include "reply_rules.h"

namespace kestrins::test {
namespace {

// Blanks around the digits are dropped and leading zeros carry no weight, so "007" reads as 7. A
// sign, a point, an exponent or a blank between digits makes the text no code at all. The twenty
// nines exceed a 64-bit integer and must give no code rather than a wrapped number.
TEST(ReplyRules, OnlyPlainDigitsAreAResponseCode) {
    const struct {
        const char* reply;
        qint64 code;  // -1: no code
    } cases[] = {
        {"123", 123},
        {"  42  ", 42},
        {"007", 7},
        {"", -1},
        {"   ", -1},
        {"12a", -1},
        {"-5", -1},
        {"+5", -1},
        {"1.5", -1},
        {"1e3", -1},
        {"1 2", -1},
        {"0x1F", -1},
        {"5 OR 1=1", -1},
        {"5;DELETE", -1},
        {"\u0661\u0662", -1},  // Arabic-Indic digits are not ours
        {"99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        const auto code = ResponseCodeOf(QString::fromUtf8(c.reply));
        // A missing code is checked with has_value; in the other branch value_or(-1) turns one
        // into a failed comparison instead of an exception.
        if (c.code < 0)
            EXPECT_FALSE(code.has_value()) << c.reply;
        else
            EXPECT_EQ(code.value_or(-1), c.code) << c.reply;
    }
}

// Without a country code the last nine digits decide. +447700900123 and +337700900123 both end in
// 700900123 and so match, while 12345 against 0012345 is compared over five digits. Text without
// digits matches nothing, not even itself, as the Operator row shows.
TEST(ReplyRules, NumbersMatchOnTheirTrailingDigits) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"+447700900123", "+447700900123", true},
        {"+44 7700 900123", "07700 900123", true},  // international and national form
        {"+447700900123", "447700900123", true},
        {"+447700900123", "+447700900124", false},
        {"+447700900123", "+337700900123", true},  // only nine digits count
        {"+447700900123", "+447710900123", false},
        {"12345", "0012345", true},  // the shorter number decides
        {"12345", "12346", false},
        {"", "+447700900123", false},
        {"Operator", "Operator", false},  // names are not numbers
    };
    for (const auto& c : cases)
        EXPECT_EQ(SameMobileNumber(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.same)
            << c.a << " / " << c.b;
}

class ReplyTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        AddMember(QStringLiteral("OPS"), 1, QStringLiteral("07700 900123"));
        AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900456"));
        AddMember(QStringLiteral("NET"), 1, QStringLiteral("+447700900999"));
        const QByteArray answer =
            server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("Fire")));
        ASSERT_TRUE(answer.contains("<Code>0</Code>"));
        code = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
        ASSERT_FALSE(code.isEmpty());
    }
    static void Receive(const QString& from, const QString& text, int type = 1,
                        const QString& created = QString()) {
        static int next = 1;
        const QString content = type == 1 ? PackSeptets(text) : text;
        ASSERT_NO_THROW(ExecuteSql(
            QStringLiteral("insert into tbinqueue "
                           "(msgcode,msgfrom,msgcontent,msgtype,msgcreated) "
                           "values (?,?,?,?,coalesce(?,Now()))"),
            {next++, from, content, type, created.isEmpty() ? QVariant() : QVariant(created)}));
    }
    bool Acknowledged() {
        return Count(QStringLiteral("tbalertnew")) == 0 &&
               Value(QStringLiteral("select lvl_sts as v from tbalertlvl")) == "Ack" &&
               !Value(QStringLiteral("select lvl_ack_date as v from tbalertlvl")).isEmpty();
    }
    QString code;
};

TEST_F(ReplyTest, TheMembersReplyAcknowledgesAndIsJournalled) {
    Receive(QStringLiteral("+447700900123"), QStringLiteral("  ") + code + QStringLiteral(" "));
    server->ProcessIncomingQueue();
    EXPECT_TRUE(Acknowledged());
    EXPECT_EQ(Count(QStringLiteral("tbinqueue")), 0);
    EXPECT_EQ(server->IncomingRounds, 1);
    const QStringList journal = JournalLines(QStringLiteral("sms-in.txt"));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].endsWith(QStringLiteral("..+447700900123..") + code))
        << journal[0].toStdString();
    // The time stamp before the separator is 19 characters wide, the width of a full date and time
    // such as 07/03/2024 09:05:02.
    EXPECT_EQ(journal[0].indexOf(QStringLiteral(" - ")), 19);
}

// The second member stands at level 2, which the alert has not reached yet; belonging to the group
// is enough.
TEST_F(ReplyTest, AnyMemberOfTheGroupMayAcknowledge) {
    Receive(QStringLiteral("+44 7700 900456"), code);
    server->ProcessIncomingQueue();
    EXPECT_TRUE(Acknowledged());
}

// The code is right in both replies and only the sender is wrong. Such replies still leave the
// queue and are journalled with a remark, while the alert stays open.
TEST_F(ReplyTest, AnotherPhoneWithTheCodeChangesNothing) {
    // A member of another group, and a stranger.
    Receive(QStringLiteral("+447700900999"), code);
    Receive(QStringLiteral("+15550100"), code);
    server->ProcessIncomingQueue();
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 1);
    // A null and an empty QString compare equal, so this accepts a status that is either.
    EXPECT_EQ(Value(QStringLiteral("select lvl_sts as v from tbalertlvl")), QString());
    EXPECT_EQ(Count(QStringLiteral("tbinqueue")), 0);
    const QStringList journal = JournalLines(QStringLiteral("sms-in.txt"));
    ASSERT_EQ(journal.size(), 2);
    for (const QString& line : journal)
        EXPECT_TRUE(
            line.contains(QStringLiteral("..") + code + QStringLiteral(" [Not Acknowledged")))
            << line.toStdString();
}

TEST(ReplyRules, OnlyANumberOfNineDigitsOrMoreCanBeAMembersPhone) {
    const struct {
        const char* sender;
        bool phone;
    } cases[] = {
        {"+447700900123", true},
        {"07700 900123", true},
        {"447700900", true},
        {"77009001", false},
        {"3", false},
        {"Bank3", false},
        {"Bank447700900123", false},
        {"+44 7700 9001 2x", false},
        {"44+7700900123", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPhoneNumberSender(QString::fromUtf8(c.sender)), c.phone) << c.sender;
}

// The member is 07700 900123: a sender whose few digits end like it, or a name with digits,
// acknowledges nothing, however its digits end.
TEST_F(ReplyTest, AShortOrAlphanumericSenderNeverMatchesAMember) {
    SetEventLogCapture(true);
    for (const char* sender : {"3", "123", "Bank3", "Bank900123"})
        Receive(QString::fromUtf8(sender), code);
    server->ProcessIncomingQueue();
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 1);
    const QStringList journal = JournalLines(QStringLiteral("sms-in.txt"));
    ASSERT_EQ(journal.size(), 4);
    for (const QString& line : journal)
        EXPECT_TRUE(
            line.endsWith(code + QStringLiteral(" [Not Acknowledged: Sender Not In Group]")))
            << line.toStdString();
    int logged = 0;
    for (const QString& entry : CapturedEvents(LogLevel::Warning))
        logged += entry.contains(QStringLiteral("the sender is not a phone number of the group"));
    EXPECT_EQ(logged, 4);
}

// With Confirm on: who answered hears it was taken, and the others paged hear who, both only
// on numbers of the group. The stranger whom AckFromAnySender lets acknowledge is not sent the
// alert's text; the members hear the stranger's number.
TEST_F(ReplyTest, ConfirmationsGoToTheGroupAndNameWhoAnswered) {
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("update tbalertgrp set grp_confirm=1")));
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("delete from tboutqueue")));
    const auto confirmations = [] {
        return Rows(QStringLiteral("select msgno, msgcontent from tboutqueue order by msgcode"),
                    {"msgno", "msgcontent"});
    };
    const auto text = [](const QString& row) {
        return row.section('|', 0, 0) + ' ' + UnpackSeptets(row.section('|', 1, 1));
    };
    // The page of level 1 went out, and level 1's phone answers it.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("insert into tbsent (msgcode,msgpart,msgparts,"
                                              "msgno,rsp_code) values (1,1,1,'07700 900123',?)"),
                               {code}));
    Receive(QStringLiteral("+447700900123"), code);
    server->ProcessIncomingQueue();
    ASSERT_TRUE(Acknowledged());
    QStringList sent;
    for (const QString& row : confirmations()) sent << text(row);
    EXPECT_EQ(sent, QStringList({"+447700900123 Ack " + code + " received: Fire"}))
        << sent.join('\n').toStdString();

    // A second alert, acknowledged by a stranger: only the member paged hears, with the number.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("delete from tboutqueue")));
    server->Settings.ackFromAnySender = true;
    ASSERT_TRUE(server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("Flood")))
                    .contains("<Code>0</Code>"));
    const QString second = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("delete from tboutqueue")));
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("insert into tbsent (msgcode,msgpart,msgparts,"
                                              "msgno,rsp_code) values (2,1,1,'07700 900123',?)"),
                               {second}));
    Receive(QStringLiteral("+15550100"), second);
    server->ProcessIncomingQueue();
    sent.clear();
    for (const QString& row : confirmations()) sent << text(row);
    EXPECT_EQ(sent, QStringList({"07700 900123 Flood: acknowledged by +15550100"}))
        << sent.join('\n').toStdString();
}

TEST_F(ReplyTest, AckFromAnySenderOpensAcknowledgementToEveryPhone) {
    // AckFromAnySender=1 in kestrins.ini, as start-up reads it.
    server->Settings.ackFromAnySender = true;
    // The setting changed after the alert was raised, so it has to take effect when the reply is
    // processed.
    Receive(QStringLiteral("+15550100"), code);
    server->ProcessIncomingQueue();
    EXPECT_TRUE(Acknowledged());
}

// With country code 44, the forms 07700 900123, +447700900123 and 00447700900123 stand for one
// number. The whole number then decides, so +337700900123 no longer matches through its last nine
// digits. Two empty numbers still do not match.
TEST(ReplyRules, WithACountryCodeNumbersAreComparedWhole) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"+44 7700 900123", "07700 900123", true},  // national form of the same phone
        {"+447700900123", "00447700900123", true},  // international prefix
        {"+447700900123", "+337700900123", false},  // abroad, same last nine digits
        {"07700 900123", "+33 7700 900123", false},
        {"+447700900123", "+447700900124", false},
        {"", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            SameMobileNumber(QString::fromUtf8(c.a), QString::fromUtf8(c.b), QStringLiteral("44")),
            c.same)
            << c.a << " / " << c.b;
}

// Both replies concern the same alert: the refused one must leave it open, or the second would
// have nothing to acknowledge.
TEST_F(ReplyTest, WithACountryCodeOnlyTheMembersOwnPhoneAcknowledges) {
    server->Settings.countryCode = QStringLiteral("44");
    SetEventLogCapture(true);
    Receive(QStringLiteral("+337700900123"), code);  // abroad, same last nine digits
    server->ProcessIncomingQueue();
    EXPECT_FALSE(Acknowledged());
    EXPECT_TRUE(CapturedEvents(LogLevel::Warning)
                    .join('\n')
                    .contains(QStringLiteral("not acknowledged, the sender is not in the group")));
    Receive(QStringLiteral("07700900123"), code);  // the member's number, national form
    server->ProcessIncomingQueue();
    EXPECT_TRUE(Acknowledged());
    EXPECT_TRUE(CapturedEvents(LogLevel::Notice)
                    .join('\n')
                    .contains(QStringLiteral(" acknowledged at level 1: code ") + code +
                              QStringLiteral(" from 07700900123")));
}

// Four of the five texts contain the valid code and come from the member's own phone, so only the
// strict reading of the text keeps the alert open.
TEST_F(ReplyTest, TextsThatAreNotCodesAreJournalledOnly) {
    const QStringList replies = {QStringLiteral("ok thanks"), code + QStringLiteral("x"),
                                 QStringLiteral("-") + code, code + QStringLiteral(".0"),
                                 code + QStringLiteral(" OR 1=1")};
    for (const QString& reply : replies) Receive(QStringLiteral("+447700900123"), reply);
    // For type 2 the journal shows a fixed remark in place of the content.
    Receive(QStringLiteral("+447700900123"), QStringLiteral("0A0B"), 2);
    server->ProcessIncomingQueue();
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 1);
    EXPECT_EQ(Count(QStringLiteral("tbinqueue")), 0);
    const QStringList journal = JournalLines(QStringLiteral("sms-in.txt"));
    ASSERT_EQ(journal.size(), 6);
    EXPECT_TRUE(journal[0].endsWith(QStringLiteral("..OK THANKS")));  // upper case
    EXPECT_TRUE(journal[5].endsWith(QStringLiteral("..+447700900123..[Unknown Message Format]")));
}

// The first reply stored is not the oldest: the second one is dated 60 seconds back and must be
// handled first. The third repeats the code when the alert is already closed, and is only
// journalled.
TEST_F(ReplyTest, RepliesAreTakenOldestFirstAndAnOldCodeFindsNothing) {
    const QString created = FormatDateTime(Clock::Now().addSecs(-60));
    Receive(QStringLiteral("+447700900123"), QStringLiteral("second"), 1,
            FormatDateTime(Clock::Now()));
    Receive(QStringLiteral("+447700900123"), code, 1, created);
    Receive(QStringLiteral("+447700900123"), code, 1);  // already acknowledged by then
    server->ProcessIncomingQueue();
    EXPECT_TRUE(Acknowledged());
    const QStringList journal = JournalLines(QStringLiteral("sms-in.txt"));
    ASSERT_EQ(journal.size(), 3);
    EXPECT_TRUE(journal[0].contains(created + QStringLiteral("..")));
    EXPECT_TRUE(journal[0].endsWith(code));
    // These two replies are dated by the test's clock and by the database's Now(), which may or
    // may not fall in the same second, so either order is accepted.
    EXPECT_TRUE(journal[1].endsWith(QStringLiteral("SECOND")) ||
                journal[2].endsWith(QStringLiteral("SECOND")));
}

// Eleven steps take the count from 0 to 11 with the flag still up. The twelfth finds the limit
// reached, sets the count to 1 and takes the flag down. Further steps over an empty queue leave
// the count alone.
TEST_F(ReplyTest, TheTickProcessesRepliesForElevenRoundsAfterAnArrival) {
    server->IncomingPending = true;
    server->IncomingRounds = 0;
    for (int i = 0; i < 11; ++i) server->IncomingStep();
    EXPECT_EQ(server->IncomingRounds, 11);
    EXPECT_TRUE(server->IncomingPending);
    server->IncomingStep();
    EXPECT_EQ(server->IncomingRounds, 1);
    EXPECT_FALSE(server->IncomingPending);
    server->IncomingStep();
    EXPECT_EQ(server->IncomingRounds, 1);
}

// A reply that another server stored, or that arrived as the eleven rounds ended, comes with
// no word to this server: it is taken at the next tick all the same.
TEST_F(ReplyTest, AReplyNobodyToldOfIsTakenAtTheNextTick) {
    // The state just after the eleventh round, so the next step ends the rounds without reading
    // the queue.
    server->IncomingPending = true;
    server->IncomingRounds = 11;
    Receive(QStringLiteral("+447700900123"), code);
    server->IncomingStep();  // the rounds end
    EXPECT_FALSE(server->IncomingPending);
    EXPECT_FALSE(Acknowledged());
    // The flag is down now, so this step has to find the reply by looking in the queue itself.
    server->IncomingStep();
    EXPECT_TRUE(Acknowledged());
}

TEST(ReplyRules, FiveWrongCodesWithinAnHourIgnoreTheSenderUntilTheOldestIsAnHourOld) {
    const struct {
        std::vector<qint64> times;
        qint64 now;
        qint64 until;  // 0: not ignored
    } cases[] = {
        {{}, 100, 0},
        {{0, 1, 2, 3}, 10, 0},
        {{0, 1, 2, 3, 4}, 4, 3600},
        {{0, 1, 2, 3, 4}, 3599, 3600},
        {{0, 1, 2, 3, 4}, 3600, 0},               // the oldest is an hour old: four remain
        {{0, 10, 20, 30, 40, 3605}, 3605, 3610},  // again five within the hour before now
        {{0, 1, 2, 3, 4, 5}, 3600, 3601},         // more than five: the fifth newest decides
        {{0, 1, 2, 3, 3700}, 3700, 0},            // a time after now does not count
    };
    for (const auto& c : cases)
        EXPECT_EQ(IgnoredUntil(c.times, c.now).value_or(0), c.until) << c.now;
    EXPECT_EQ(WrongCodeSender(QStringLiteral("+44 7700 900123"), {}), "447700900123");
    EXPECT_EQ(WrongCodeSender(QStringLiteral("07700 900123"), QStringLiteral("44")),
              "447700900123");
    EXPECT_EQ(WrongCodeSender(QStringLiteral(" Bank3 "), {}), "Bank3");
}

// A stranger whom AckFromAnySender lets acknowledge guesses codes: from the fifth wrong one
// within an hour, its replies (also the right code) are journalled and change nothing until
// the first of the five is an hour old. Texts that are no code never count.
TEST_F(ReplyTest, AGuessingSenderIsIgnoredForTheRestOfTheHour) {
    server->Settings.ackFromAnySender = true;
    const QString until = Clock::Now().addSecs(3600).toString(QStringLiteral("HH:mm"));
    const struct {
        qint64 at;         // seconds after the first reply
        const char* from;  //
        const char* text;  // "CODE": the waiting level's code
        const char* note;  // what the journal line ends with after the text
        bool acknowledged;
    } steps[] = {
        {0, "+15550100777", "ok", "", false},
        {0, "+15550100777", "1", "", false},
        {60, "+15550100777", "2", "", false},
        {120, "+1 555 0100 777", "3", "", false},  // the same phone, written otherwise
        {600, "+15550100777", "on my way", "", false},
        {600, "+15550100777", "4", "", false},
        {1800, "+15550100777", "5", "", false},  // the fifth: ignored from here
        {1800, "+15550100777", "CODE", " [Ignored: Too Many Wrong Codes]", false},
        {1800, "+447700900999", "6", "", false},  // another sender is counted apart
        {3590, "+15550100777", "CODE", " [Ignored: Too Many Wrong Codes]", false},
        {3600, "+15550100777", "CODE", "", true},  // the first wrong code is an hour old
    };
    const qint64 start = Clock::Offset();
    for (const auto& step : steps) {
        Clock::SetOffset(start + step.at);
        const QString text = qstrcmp(step.text, "CODE") == 0 ? code : QString::fromUtf8(step.text);
        Receive(QString::fromUtf8(step.from), text);
        server->ProcessIncomingQueue();
        const QString line = JournalLines(QStringLiteral("sms-in.txt")).last();
        EXPECT_TRUE(line.endsWith(QStringLiteral("..") + QString::fromUtf8(step.from) +
                                  QStringLiteral("..") + text.toUpper() +
                                  QString::fromUtf8(step.note)))
            << step.at << ": " << line.toStdString();
        EXPECT_EQ(Acknowledged(), step.acknowledged) << step.at << " " << step.text;
    }
    QStringList said;
    for (const QString& entry : CapturedEvents(LogLevel::Warning))
        if (entry.contains(QStringLiteral(" are ignored until "))) said << entry;
    ASSERT_EQ(said.size(), 1) << said.join('\n').toStdString();
    EXPECT_TRUE(said[0].endsWith(QStringLiteral("Replies from +15550100777 are ignored until ") +
                                 until + QStringLiteral(": 5 wrong codes within an hour")))
        << said[0].toStdString();
    const auto& refused = server->Metrics().refusedReplies;
    EXPECT_EQ(refused[std::size_t(RefusedReply::WrongCode)], 6);
    EXPECT_EQ(refused[std::size_t(RefusedReply::Ignored)], 2);
}

// Members: the code of a page they were sent that has ended since (a colleague answered
// first) is no guess, and one who asks "ok?" many times is not locked out. A code from
// another group's member counts as wrong.
TEST_F(ReplyTest, AMemberAnsweringAnEndedPageOrTextingWordsIsNeverIgnored) {
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("insert into tbsent (msgcode,msgpart,msgparts,"
                                              "msgno,rsp_code) values (1,1,1,'07700 900123',?)"),
                               {code}));
    Receive(QStringLiteral("+447700900456"), code);  // level 2 answers first
    for (int i = 0; i < 6; ++i) {
        Receive(QStringLiteral("+447700900123"), code);
        Receive(QStringLiteral("+447700900123"), QStringLiteral("ok?"));
    }
    server->ProcessIncomingQueue();
    ASSERT_TRUE(Acknowledged());
    for (int i = 0; i < 5; ++i) Receive(QStringLiteral("+447700900999"), QStringLiteral("77"));
    server->ProcessIncomingQueue();

    ASSERT_TRUE(server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("Flood")))
                    .contains("<Code>0</Code>"));
    const QString second = Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    Receive(QStringLiteral("+447700900999"), second);  // ignored by now
    Receive(QStringLiteral("+447700900123"), second);
    server->ProcessIncomingQueue();
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 0);
    EXPECT_TRUE(JournalLines(QStringLiteral("sms-in.txt"))
                    .filter(QStringLiteral("+447700900999..") + second)
                    .value(0)
                    .endsWith(QStringLiteral(" [Ignored: Too Many Wrong Codes]")));
    const auto& refused = server->Metrics().refusedReplies;
    EXPECT_EQ(refused[std::size_t(RefusedReply::LevelEnded)], 6);
    EXPECT_EQ(refused[std::size_t(RefusedReply::WrongCode)], 5);
    EXPECT_EQ(refused[std::size_t(RefusedReply::Ignored)], 1);
    EXPECT_EQ(server->Metrics().acknowledgements, 2);
}

}  // namespace
}  // namespace kestrins::test
