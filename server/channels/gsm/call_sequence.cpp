// The steps of one voice call and what each answer of the modem means for it.
#include "call_sequence.h"

#include <QRegularExpression>
#include <cmath>

namespace kestrins {

namespace {

constexpr float kCommandSeconds = 5;
// Between two looks at the call list while the phone rings.
constexpr float kPollSeconds = 1;

int Rounded(double seconds) {
    return int(std::lround(std::max(0.0, seconds)));
}

}  // namespace

QString CallOutcomeName(CallOutcome outcome) {
    switch (outcome) {
        case CallOutcome::Answered:
            return QStringLiteral("answered");
        case CallOutcome::Busy:
            return QStringLiteral("busy");
        case CallOutcome::NoAnswer:
            return QStringLiteral("noanswer");
        case CallOutcome::Rejected:
            return QStringLiteral("rejected");
        case CallOutcome::Failed:
            break;
    }
    return QStringLiteral("failed");
}

int PlacedCallState(const QString& info) {
    // +CLCC: <id>,<dir>,<stat>,<mode>,<mpty>[,<number>,<type>...]; dir 0 is a call this
    // modem placed, mode 0 a voice call.
    static const QRegularExpression line(
        QStringLiteral("^\\+CLCC:\\s*\\d+\\s*,\\s*0\\s*,\\s*(\\d)\\s*,\\s*0\\b"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString(info).remove(QLatin1Char('\r')));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

CallSequence::CallSequence(QString number, QString code, CallSettings settings)
    : m_number(std::move(number)), m_code(std::move(code)), m_settings(settings) {}

CallStep CallSequence::Next() const {
    const auto command = [](QString text, float seconds, bool endsOnCallLine = false) {
        return CallStep{CallStep::Kind::Command, std::move(text) + QLatin1Char('\r'), seconds,
                        endsOnCallLine};
    };
    switch (m_phase) {
        case Phase::Dial:
            // A modem of the first kind answers when the call connects or ends: the wait is
            // the ring time, after which the call is hung up.
            return command(QStringLiteral("ATD%1;").arg(m_number), float(m_settings.ringSeconds),
                           true);
        case Phase::Listen:
            return {CallStep::Kind::Listen, {}, kPollSeconds, false};
        case Phase::Poll:
            return command(QStringLiteral("AT+CLCC"), kCommandSeconds);
        case Phase::Tone:
            return command(QStringLiteral("AT+VTS=%1").arg(m_code.at(m_tone)), kCommandSeconds);
        case Phase::Hold:
            return {CallStep::Kind::Listen,
                    {},
                    float(std::max(0.05, m_answeredAt + m_settings.answerSeconds - m_elapsed)),
                    false};
        case Phase::HangUp:
            return command(QStringLiteral("AT+CHUP"), kCommandSeconds);
        case Phase::HangUpAth:
            return command(QStringLiteral("ATH"), kCommandSeconds);
        case Phase::Done:
            break;
    }
    return {};
}

void CallSequence::Conclude(CallOutcome outcome, double elapsed, bool hangUp, QString reason) {
    m_outcome = outcome;
    m_seconds = Rounded(elapsed);
    m_reason = std::move(reason);
    m_phase = hangUp ? Phase::HangUp : Phase::Done;
}

void CallSequence::Answered(double elapsed) {
    m_answered = true;
    m_answeredAt = elapsed;
    m_outcome = CallOutcome::Answered;
    m_seconds = Rounded(elapsed);
    m_phase = m_settings.tones && !m_code.isEmpty() ? Phase::Tone : Phase::Hold;
}

bool CallSequence::TakeCallLines(const CallReply& reply) {
    for (const QString& line : reply.callLines) {
        if (line.startsWith(QLatin1String("CONNECT"))) {
            if (!m_answered) Answered(reply.elapsed);
            continue;
        }
        if (m_answered) {
            // The person hung up: the call was answered, and is over.
            if (line == QLatin1String("NO CARRIER")) {
                Finish();
                return true;
            }
            continue;
        }
        if (line == QLatin1String("BUSY"))
            Conclude(CallOutcome::Busy, reply.elapsed, false);
        else if (line == QLatin1String("NO ANSWER"))
            Conclude(CallOutcome::NoAnswer, reply.elapsed, false);
        else if (line == QLatin1String("NO CARRIER"))
            // Ended before it was taken: the phone turned it away.
            Conclude(CallOutcome::Rejected, reply.elapsed, false);
        else if (line == QLatin1String("NO DIALTONE"))
            Conclude(CallOutcome::Failed, reply.elapsed, false, QStringLiteral("no network"));
        else
            continue;
        return true;
    }
    return false;
}

void CallSequence::TakeCallList(const CallReply& reply) {
    if (reply.result.kind == FinalResult::Kind::Ok) {
        m_polled = true;
        const int state = PlacedCallState(reply.info);
        if (state == 0) {
            Answered(reply.elapsed);
        } else if (state < 0) {
            // Gone without a line saying why: after ringing the phone turned it away.
            if (m_alerted)
                Conclude(CallOutcome::Rejected, reply.elapsed, false);
            else
                Conclude(CallOutcome::Failed, reply.elapsed, false,
                         QStringLiteral("ended before it rang"));
        } else {
            m_alerted |= state == 3;
            if (reply.elapsed >= m_settings.ringSeconds)
                Conclude(CallOutcome::NoAnswer, reply.elapsed, true);
            else
                m_phase = Phase::Listen;
        }
    } else if (reply.result.Failed()) {
        // A modem without a call list gives its OK when the call connects.
        if (!m_polled)
            Answered(reply.elapsed);
        else
            m_phase = Phase::Listen;
    } else {
        m_silent = true;
        Conclude(CallOutcome::Failed, reply.elapsed, true, QStringLiteral("time-out"));
    }
}

void CallSequence::Take(const CallReply& reply) {
    m_elapsed = reply.elapsed;
    switch (m_phase) {
        case Phase::Dial:
            if (TakeCallLines(reply) || m_answered) return;
            if (reply.result.kind == FinalResult::Kind::Ok) {
                m_phase = Phase::Poll;
            } else if (reply.result.Failed()) {
                Conclude(CallOutcome::Failed, reply.elapsed, false, reply.result.Text());
            } else {
                // Still ringing when the ring time was up (or the modem said nothing at all,
                // which the hang-up shows).
                Conclude(CallOutcome::NoAnswer, reply.elapsed, true);
            }
            return;
        case Phase::Listen:
            if (TakeCallLines(reply)) return;
            if (reply.elapsed >= m_settings.ringSeconds)
                Conclude(CallOutcome::NoAnswer, reply.elapsed, true);
            else
                m_phase = Phase::Poll;
            return;
        case Phase::Poll:
            if (TakeCallLines(reply) || m_answered) return;
            TakeCallList(reply);
            return;
        case Phase::Tone:
            if (TakeCallLines(reply)) return;
            if (reply.result.kind == FinalResult::Kind::Ok) {
                if (++m_tone >= m_code.size()) m_phase = Phase::Hold;
            } else if (reply.result.Failed()) {
                m_reason = QStringLiteral("tones refused (%1)").arg(reply.result.Text());
                m_phase = Phase::Hold;
            } else {
                m_silent = true;
                m_reason = QStringLiteral("time-out");
                m_phase = Phase::HangUp;
            }
            return;
        case Phase::Hold:
            if (TakeCallLines(reply)) return;
            if (reply.elapsed >= m_answeredAt + m_settings.answerSeconds) m_phase = Phase::HangUp;
            return;
        case Phase::HangUp:
            if (reply.result.kind == FinalResult::Kind::Ok) {
                Finish();
                return;
            }
            // Refused (or not answered): the older command ends a call on most modems.
            if (!reply.result.Complete()) m_silent = true;
            m_phase = Phase::HangUpAth;
            return;
        case Phase::HangUpAth:
            if (reply.result.Failed()) {
                if (m_reason.isEmpty()) m_reason = QStringLiteral("hang-up refused");
                m_silent = false;
            } else if (!reply.result.Complete()) {
                m_silent = true;
                if (m_outcome != CallOutcome::Answered) {
                    m_outcome = CallOutcome::Failed;
                    m_reason = QStringLiteral("time-out");
                }
            } else {
                m_silent = false;
            }
            Finish();
            return;
        case Phase::Done:
            return;
    }
}

}  // namespace kestrins
