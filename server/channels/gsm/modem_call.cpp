// A voice call on the serial line: the steps of CallSequence written and timed here.
#include <chrono>

#include "modem_link.h"

namespace kestrins {

namespace {

// A dial waits for the ring time in slices this long, so that the service watchdog sees a
// call that rings as a wait that moves on rather than as one stuck command.
constexpr float kDialSlice = 20;

}  // namespace

bool ModemLink::PlaceCall(CallSequence& call) {
    using Steady = std::chrono::steady_clock;
    const auto dialled = Steady::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(Steady::now() - dialled).count();
    };
    // The call's progress lines are its own while it lasts, and for a moment after the
    // hang-up (a late NO CARRIER), never a later command's answer.
    struct CallScope {
        ModemExchangeState& state;
        explicit CallScope(ModemExchangeState& s) : state(s) {
            state.CallLines = true;
            state.CallEvents.clear();
        }
        ~CallScope() {
            state.CallLines = false;
            state.CallEvents.clear();
        }
    } scope(m_exchange);

    while (!call.Finished()) {
        const CallStep step = call.Next();
        CallReply reply;
        if (step.kind == CallStep::Kind::Command) {
            const bool dial = step.endsOnCallLine;
            const float first = dial ? std::min(step.seconds, kDialSlice) : step.seconds;
            SendModemCommand(step.command, first, dial);
            while (dial && !m_exchange.Result.Complete() && m_exchange.CallEvents.isEmpty() &&
                   SerialPortIsOpen() && !Interrupted() && elapsed() < step.seconds)
                AwaitFinalResult(std::min(float(step.seconds - elapsed()), kDialSlice), true);
            reply.result = m_exchange.Result;
            reply.info = m_exchange.InfoText;
        } else {
            const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                 std::chrono::duration<double>(step.seconds));
            while (m_exchange.CallEvents.isEmpty() && Steady::now() < end &&
                   ReadFor(std::chrono::ceil<std::chrono::milliseconds>(end - Steady::now()))) {
            }
        }
        if (!SerialPortIsOpen() || Interrupted()) {
            // The server stops or the modem went away: a phone left ringing is hung up if the
            // line still takes a command; the outcome is not known.
            WriteRaw(QByteArrayLiteral("AT+CHUP\r"));
            return false;
        }
        reply.callLines = std::exchange(m_exchange.CallEvents, {});
        reply.elapsed = elapsed();
        call.Take(reply);
    }
    Pause(300);
    return true;
}

}  // namespace kestrins
