// The steps of a voice call, driven by tables of what the modem says: each row is the
// command the sequence should write (empty: it listens), the modem's raw answer, and the
// seconds since the dial when the answer was complete. The answers go through the AT parser
// as the link feeds it, so the call's progress lines are recognised as they would be.
#include <gtest/gtest.h>

#include <vector>

#include "at_parser.h"
#include "call_sequence.h"

using namespace kestrins;

namespace {

struct Exchange {
    const char* command;  // without its CR; "" for a listen step
    const char* modem;
    double at;
};

struct Ending {
    bool finished = false;
    CallOutcome outcome = CallOutcome::Failed;
    QString reason;
    int seconds = -1;
    bool silent = false;
};

Ending Follow(const std::vector<Exchange>& script, CallSettings settings = {},
              const QString& code = QStringLiteral("4821")) {
    CallSequence call(QStringLiteral("+447700900123"), code, settings);
    ModemExchangeState modem;
    modem.CallLines = true;
    for (const Exchange& e : script) {
        EXPECT_FALSE(call.Finished()) << "finished before " << e.command;
        if (call.Finished()) break;
        const CallStep step = call.Next();
        if (*e.command) {
            EXPECT_EQ(step.kind, CallStep::Kind::Command);
            EXPECT_EQ(step.command, QString::fromLatin1(e.command) + QLatin1Char('\r'));
        } else {
            EXPECT_EQ(step.kind, CallStep::Kind::Listen) << "at " << e.at;
        }
        BeginModemCommand(modem);
        ReceiveModemData(modem, QString::fromLatin1(e.modem));
        CallReply reply;
        reply.result = modem.Result;
        reply.info = modem.InfoText;
        reply.callLines = std::exchange(modem.CallEvents, {});
        reply.elapsed = e.at;
        call.Take(reply);
    }
    return {call.Finished(), call.Outcome(), call.Reason(), call.Seconds(), call.ModemSilent()};
}

const char* const kOk = "\r\nOK\r\n";
const char* const kError = "\r\nERROR\r\n";
const char* const kDialing = "\r\n+CLCC: 1,0,2,0,0,\"+447700900123\",145\r\n\r\nOK\r\n";
const char* const kAlerting = "\r\n+CLCC: 1,0,3,0,0,\"+447700900123\",145\r\n\r\nOK\r\n";
const char* const kActive = "\r\n+CLCC: 1,0,0,0,0,\"+447700900123\",145\r\n\r\nOK\r\n";

}  // namespace

TEST(CallSequence, EachOutcomeOfAModemThatAnswersOkAtOnce) {
    const struct {
        const char* name;
        std::vector<Exchange> script;
        CallOutcome outcome;
        const char* reason;
        int seconds;
    } cases[] = {
        {"rings, then answered and held",
         {{"ATD+447700900123;", kOk, 0.2},
          {"AT+CLCC", kDialing, 0.3},
          {"", "", 1.3},
          {"AT+CLCC", kAlerting, 1.4},
          {"", "", 2.4},
          {"AT+CLCC", kActive, 4.4},
          {"", "", 14.4},
          {"AT+CHUP", kOk, 14.5}},
         CallOutcome::Answered,
         "",
         4},
        {"busy while it is set up",
         {{"ATD+447700900123;", kOk, 0.2}, {"AT+CLCC", kDialing, 0.3}, {"", "\r\nBUSY\r\n", 3}},
         CallOutcome::Busy,
         "",
         3},
        {"the phone turns it away",
         {{"ATD+447700900123;", kOk, 0.2},
          {"AT+CLCC", kAlerting, 0.3},
          {"", "\r\nNO CARRIER\r\n", 6}},
         CallOutcome::Rejected,
         "",
         6},
        {"gone from the call list after ringing",
         {{"ATD+447700900123;", kOk, 0.2},
          {"AT+CLCC", kAlerting, 0.3},
          {"", "", 1.3},
          {"AT+CLCC", kOk, 1.4}},
         CallOutcome::Rejected,
         "",
         1},
        {"rings for the ring time, then hung up",
         {{"ATD+447700900123;", kOk, 0.2},
          {"AT+CLCC", kAlerting, 0.3},
          {"", "", 9.8},
          {"AT+CLCC", kAlerting, 10.1},
          {"AT+CHUP", kOk, 10.2}},
         CallOutcome::NoAnswer,
         "",
         10},
        {"the network gives up first",
         {{"ATD+447700900123;", kOk, 0.2},
          {"AT+CLCC", kAlerting, 0.3},
          {"", "\r\nNO ANSWER\r\n", 8}},
         CallOutcome::NoAnswer,
         "",
         8},
        {"the person hangs up while it is held: nothing to hang up",
         {{"ATD+447700900123;", kOk, 0.2},
          {"AT+CLCC", kActive, 2.0},
          {"", "\r\nNO CARRIER\r\n", 5}},
         CallOutcome::Answered,
         "",
         2},
        {"a busy line that comes with the call list's answer",
         {{"ATD+447700900123;", kOk, 0.2}, {"AT+CLCC", "\r\nBUSY\r\n\r\nOK\r\n", 1.0}},
         CallOutcome::Busy,
         "",
         1},
    };
    CallSettings settings;
    settings.ringSeconds = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ending end = Follow(c.script, settings);
        EXPECT_TRUE(end.finished);
        EXPECT_EQ(CallOutcomeName(end.outcome), CallOutcomeName(c.outcome));
        EXPECT_EQ(end.reason, QLatin1String(c.reason));
        EXPECT_EQ(end.seconds, c.seconds);
        EXPECT_FALSE(end.silent);
    }
}

TEST(CallSequence, EachOutcomeOfAModemThatAnswersTheDialAtTheEnd) {
    const struct {
        const char* name;
        std::vector<Exchange> script;
        CallOutcome outcome;
        const char* reason;
    } cases[] = {
        {"busy", {{"ATD+447700900123;", "\r\nBUSY\r\n", 2}}, CallOutcome::Busy, ""},
        {"no answer", {{"ATD+447700900123;", "\r\nNO ANSWER\r\n", 9}}, CallOutcome::NoAnswer, ""},
        {"turned away",
         {{"ATD+447700900123;", "\r\nNO CARRIER\r\n", 4}},
         CallOutcome::Rejected,
         ""},
        {"no network",
         {{"ATD+447700900123;", "\r\nNO DIALTONE\r\n", 0}},
         CallOutcome::Failed,
         "no network"},
        {"refused", {{"ATD+447700900123;", kError, 0}}, CallOutcome::Failed, "ERROR"},
        {"refused with a number",
         {{"ATD+447700900123;", "\r\n+CME ERROR: 30\r\n", 0}},
         CallOutcome::Failed,
         "+CME ERROR 30"},
        {"still ringing when the ring time is up",
         {{"ATD+447700900123;", "", 10}, {"AT+CHUP", kOk, 10.1}},
         CallOutcome::NoAnswer,
         ""},
        {"OK when answered, and no call list to ask",
         {{"ATD+447700900123;", kOk, 6},
          {"AT+CLCC", kError, 6.1},
          {"", "", 16.1},
          {"AT+CHUP", kOk, 16.2}},
         CallOutcome::Answered,
         ""},
        {"OK when answered, and the call list shows it",
         {{"ATD+447700900123;", kOk, 6},
          {"AT+CLCC", kActive, 6.1},
          {"", "", 16.1},
          {"AT+CHUP", kOk, 16.2}},
         CallOutcome::Answered,
         ""},
        {"CONNECT",
         {{"ATD+447700900123;", "\r\nCONNECT\r\n", 5}, {"", "", 15}, {"AT+CHUP", kOk, 15.1}},
         CallOutcome::Answered,
         ""},
    };
    CallSettings settings;
    settings.ringSeconds = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ending end = Follow(c.script, settings);
        EXPECT_TRUE(end.finished);
        EXPECT_EQ(CallOutcomeName(end.outcome), CallOutcomeName(c.outcome));
        EXPECT_EQ(end.reason, QLatin1String(c.reason));
        EXPECT_FALSE(end.silent);
    }
}

TEST(CallSequence, HangsUpWithAthWhenChupIsRefused) {
    const Ending ath = Follow({{"ATD+447700900123;", kOk, 0.1},
                               {"AT+CLCC", kActive, 1},
                               {"", "", 11},
                               {"AT+CHUP", kError, 11.1},
                               {"ATH", kOk, 11.2}});
    EXPECT_TRUE(ath.finished);
    EXPECT_EQ(ath.outcome, CallOutcome::Answered);
    EXPECT_EQ(ath.reason, QString());

    // Neither is taken: the outcome stands, and says the call could not be hung up.
    const Ending neither = Follow({{"ATD+447700900123;", kOk, 0.1},
                                   {"AT+CLCC", kActive, 1},
                                   {"", "", 11},
                                   {"AT+CHUP", kError, 11.1},
                                   {"ATH", kError, 11.2}});
    EXPECT_TRUE(neither.finished);
    EXPECT_EQ(neither.outcome, CallOutcome::Answered);
    EXPECT_EQ(neither.reason, QStringLiteral("hang-up refused"));
    EXPECT_FALSE(neither.silent);
}

TEST(CallSequence, PlaysTheCodeAsTonesOnceAnsweredThenHoldsTheCall) {
    CallSettings settings;
    settings.tones = true;
    settings.answerSeconds = 5;
    const Ending played = Follow({{"ATD+447700900123;", kOk, 0.1},
                                  {"AT+CLCC", kActive, 3},
                                  {"AT+VTS=4", kOk, 3.3},
                                  {"AT+VTS=8", kOk, 3.6},
                                  {"AT+VTS=2", kOk, 3.9},
                                  {"AT+VTS=1", kOk, 4.2},
                                  {"", "", 8},
                                  {"AT+CHUP", kOk, 8.1}},
                                 settings);
    EXPECT_TRUE(played.finished);
    EXPECT_EQ(played.outcome, CallOutcome::Answered);
    EXPECT_EQ(played.seconds, 3);

    // A modem without tones still holds the call; the record says so.
    const Ending refused = Follow({{"ATD+447700900123;", kOk, 0.1},
                                   {"AT+CLCC", kActive, 3},
                                   {"AT+VTS=4", kError, 3.3},
                                   {"", "", 8},
                                   {"AT+CHUP", kOk, 8.1}},
                                  settings);
    EXPECT_TRUE(refused.finished);
    EXPECT_EQ(refused.outcome, CallOutcome::Answered);
    EXPECT_EQ(refused.reason, QStringLiteral("tones refused (ERROR)"));
}

TEST(CallSequence, AModemThatStopsAnsweringFailsTheCallAsSilent) {
    const Ending end = Follow({{"ATD+447700900123;", kOk, 0.1},
                               {"AT+CLCC", "", 5.1},
                               {"AT+CHUP", "", 10.1},
                               {"ATH", "", 15.1}});
    EXPECT_TRUE(end.finished);
    EXPECT_EQ(end.outcome, CallOutcome::Failed);
    EXPECT_EQ(end.reason, QStringLiteral("time-out"));
    EXPECT_TRUE(end.silent);
}

TEST(CallSequence, CallListGivesThePlacedVoiceCall) {
    EXPECT_EQ(PlacedCallState(QStringLiteral("\r\n+CLCC: 1,0,3,0,0,\"+44\",145\r\n")), 3);
    // An incoming call (dir 1) and a data call (mode 1) are not the one placed.
    EXPECT_EQ(PlacedCallState(QStringLiteral("\r\n+CLCC: 1,1,4,0,0,\"+44\",145\r\n"
                                             "+CLCC: 2,0,1,1,0\r\n")),
              -1);
    EXPECT_EQ(PlacedCallState(QStringLiteral("\r\n+CLCC: 1,1,5,0,0\r\n+CLCC: 2,0,0,0,0\r\n")), 0);
    EXPECT_EQ(PlacedCallState(QString()), -1);
}

TEST(AtParser, CallLinesAreTheirsOnlyWhileACallIsUnderWay) {
    ModemExchangeState s;
    BeginModemCommand(s);
    ReceiveModemData(s, QStringLiteral("\r\nNO CARRIER\r\n\r\nOK\r\n"));
    EXPECT_TRUE(s.CallEvents.isEmpty());
    EXPECT_EQ(s.InfoText, QStringLiteral("\r\nNO CARRIER\r\n"));

    s.CallLines = true;
    BeginModemCommand(s);
    // Split inside the word, and a line that only starts like one.
    ReceiveModemData(s, QStringLiteral("\r\nBU"));
    EXPECT_TRUE(s.CallEvents.isEmpty());
    ReceiveModemData(s, QStringLiteral("SY\r\n\r\nBUSYWORK\r\n\r\nOK\r\n"));
    EXPECT_EQ(s.CallEvents, QStringList{QStringLiteral("BUSY")});
    EXPECT_TRUE(s.OkReceived);
    EXPECT_EQ(s.InfoText, QStringLiteral("\r\nBUSYWORK\r\n"));
}
