// Response codes of new levels: random codes of AckCodeDigits digits that no kept level has,
// or the counter with AckCodes=sequence.
#include <set>

#include "core_fixture.h"
#include "reply_rules.h"

namespace kestrins::test {
namespace {

TEST(ReplyRules, RandomCodesHaveTheirDigitsWithoutALeadingZero) {
    const struct {
        int digits;
        qint64 first, last;
    } cases[] = {{4, 1000, 9999}, {5, 10000, 99999}, {9, 100000000, 999999999}};
    for (const auto& c : cases)
        EXPECT_EQ(RandomCodeRange(c.digits), std::make_pair(c.first, c.last)) << c.digits;
}

class CodesTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900123"));
        AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900456"));
    }
    // Raises an alert; its level-1 code, or "" when it was refused.
    QString Raise() {
        const QByteArray answer =
            server->AnswerRequest(AlertXml(QStringLiteral("OPS"), QStringLiteral("Fire")));
        if (!answer.contains("<Code>0</Code>")) return {};
        return Value(
            QStringLiteral("select rsp_code as v from tbalertlvl "
                           "order by lvl_code desc limit 1"));
    }
};

TEST_F(CodesTest, ANewLevelsCodeIsRandomWithItsDigitsAndUnlikeAnyKeptLevel) {
    for (const int digits : {4, 9}) {
        server->Alerts().SetResponseCodeRule({false, digits});
        std::set<QString> codes;
        for (int i = 0; i < 150; ++i) {
            const QString code = Raise();
            ASSERT_EQ(code.size(), digits) << code.toStdString();
            ASSERT_NE(code[0], QLatin1Char('0'));
            codes.insert(code);
        }
        // The levels that move on draw theirs the same way.
        Clock::Advance(11 * 60);
        server->EscalateOverdueAlerts();
        for (const QString& code : Rows(
                 QStringLiteral("select rsp_code from tbalertlvl where usr_lvl=2"), {"rsp_code"})) {
            ASSERT_EQ(code.size(), digits);
            codes.insert(code);
        }
        EXPECT_EQ(codes.size(), 300u);  // none twice
        for (const char* table : {"tbalertnew", "tbalertlvl", "tboutqueue"})
            ASSERT_NO_THROW(ExecuteSql(QStringLiteral("delete from ") + QLatin1String(table)));
    }
}

// With every 4-digit code but two waiting and one of those kept by a finished level, the next
// alert gets the one free code; then the finished level's code is used again, and said; once
// every code waits, the alert is refused.
TEST_F(CodesTest, WhenNearlyEveryCodeIsTakenTheFreeOnesAreFoundAndThenAFinishedOnesIsUsed) {
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral(
        "with recursive n(c) as (select 1000 union all select c+1 from n where c<9999) "
        "insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,usr_lvl) "
        "select c,0,0,'X',1 from n where c not in (4321,8765)")));
    ASSERT_NO_THROW(
        ExecuteSql(QStringLiteral("insert into tbsent (msgcode,msgpart,msgparts,msgno,rsp_code) "
                                  "values (1,1,1,'+447700900123',8765)")));
    EXPECT_EQ(Raise(), QStringLiteral("4321"));
    EXPECT_EQ(Raise(), QStringLiteral("8765"));
    EXPECT_TRUE(CapturedEvents(LogLevel::Warning)
                    .join('\n')
                    .contains(QStringLiteral("codes of finished levels are used again")));
    EXPECT_EQ(Raise(), QString());
    EXPECT_EQ(Count(QStringLiteral("tbalert")), 2);
}

TEST_F(CodesTest, SequenceKeepsTheCounter) {
    server->Alerts().SetResponseCodeRule({true, 4});
    EXPECT_EQ(Raise(), QStringLiteral("1"));
    EXPECT_EQ(Raise(), QStringLiteral("2"));
    Clock::Advance(11 * 60);
    server->EscalateOverdueAlerts();
    EXPECT_EQ(
        Rows(QStringLiteral("select rsp_code from tbalertnew order by rsp_code"), {"rsp_code"}),
        QStringList({"3", "4"}));
    EXPECT_EQ(Raise(), QStringLiteral("5"));
}

}  // namespace
}  // namespace kestrins::test
