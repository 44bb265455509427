#pragma once
// A voice call through the modem as a pure sequence: it says which command to write next (or
// how long to listen), takes what the modem answered, and ends with the call's outcome. The
// link (modem_call.cpp) writes the commands and measures the time; nothing here reads a
// clock or a device, so every path is tested with a table of modem lines.
//
// Two kinds of modem are followed with the same steps:
// - modems that answer ATD<number>; only when the call connects or ends: CONNECT or OK
//   (answered), BUSY, NO ANSWER, NO CARRIER, NO DIALTONE;
// - modems that answer OK at once and report the call in AT+CLCC (stat 2 dialing, 3 alerting,
//   0 active; no line for it: it ended) and in unsolicited BUSY / NO CARRIER / NO ANSWER.
// After an OK the call list is asked once a second; a modem that refuses AT+CLCC is of the
// first kind, and its OK meant the call was answered.

#include <QString>
#include <QStringList>

#include "at_parser.h"

namespace kestrins {

enum class CallOutcome { Answered, Busy, NoAnswer, Rejected, Failed };
// "answered", "busy", "noanswer", "rejected", "failed": the words tbcall and /metrics use.
QString CallOutcomeName(CallOutcome outcome);
// Every outcome, in the order /metrics shows them.
inline constexpr CallOutcome kCallOutcomes[] = {CallOutcome::Answered, CallOutcome::Busy,
                                                CallOutcome::NoAnswer, CallOutcome::Rejected,
                                                CallOutcome::Failed};

struct CallSettings {
    int ringSeconds = 45;    // CallRingSeconds: how long the phone rings before the hang-up
    int answerSeconds = 10;  // CallAnswerSeconds: how long an answered call is held
    bool tones = false;      // CallTones: the level's code is played as DTMF once answered
};

// The next thing the link does.
struct CallStep {
    enum class Kind {
        Command,  // write `command` and wait up to `seconds` for its final result
        Listen,   // read what the modem says for `seconds` (unsolicited call lines)
        Done,     // the call is over: see CallSequence::Outcome
    };
    Kind kind = Kind::Done;
    QString command;  // with its CR
    float seconds = 0;
    // For a Command: a call line (BUSY, NO CARRIER, ...) ends the wait as a final result does.
    bool endsOnCallLine = false;
};

// What the modem said in answer to a step.
struct CallReply {
    FinalResult result;     // Incomplete: no final result in time (or a Listen step)
    QString info;           // what preceded OK
    QStringList callLines;  // BUSY, NO CARRIER, NO ANSWER, NO DIALTONE, CONNECT... seen
    double elapsed = 0;     // seconds since ATD was written, when the step ended
};

class CallSequence {
  public:
    // `number` is dialled as it is; `code` is what CallTones plays.
    CallSequence(QString number, QString code, CallSettings settings);

    CallStep Next() const;
    // The answer to the step Next gave.
    void Take(const CallReply& reply);

    bool Finished() const { return m_phase == Phase::Done; }
    CallOutcome Outcome() const { return m_outcome; }
    // Why a call failed ("ERROR", "+CME ERROR 30", "no network", "time-out"), or what went
    // wrong around a call that otherwise reached its outcome ("hang-up refused"); empty else.
    QString Reason() const { return m_reason; }
    // When the outcome was known, in seconds after the dial: answered, busy, given up.
    int Seconds() const { return m_seconds; }
    // The modem stopped answering (a command timed out): a modem failure, not the person's.
    bool ModemSilent() const { return m_silent; }

  private:
    enum class Phase { Dial, Listen, Poll, Tone, Hold, HangUp, HangUpAth, Done };

    // Ends the call with `outcome`, hanging up first unless the call is already over.
    void Conclude(CallOutcome outcome, double elapsed, bool hangUp, QString reason = {});
    // A call line ends the call; true when one did.
    bool TakeCallLines(const CallReply& reply);
    void TakeCallList(const CallReply& reply);
    void Answered(double elapsed);
    void Finish() { m_phase = Phase::Done; }

    const QString m_number;
    const QString m_code;
    const CallSettings m_settings;
    Phase m_phase = Phase::Dial;
    CallOutcome m_outcome = CallOutcome::Failed;
    QString m_reason;
    int m_seconds = 0;
    bool m_silent = false;
    bool m_alerted = false;   // the call list showed the phone ringing
    bool m_answered = false;  // the person took the call
    bool m_polled = false;    // the modem answered AT+CLCC once: it keeps a call list
    double m_answeredAt = 0;
    double m_elapsed = 0;
    int m_tone = 0;  // the next digit of the code to play
};

// The calls of an AT+CLCC answer: the state of the first voice call this modem placed, or
// -1 when there is none (the call ended).
int PlacedCallState(const QString& info);

}  // namespace kestrins
