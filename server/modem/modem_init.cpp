// Modem initialisation and supervision: bringing the modem into the mode the server needs,
// the periodic probe, the owed acknowledgements and the indication-mode check. Everything
// runs inside the alert tick.
#include "eventlog.h"
#include "modem_link.h"
#include "textutil.h"

namespace kestrins {

namespace {

// One query of the initialisation: sent until it succeeds, at most `attempts` times. When
// its answer lacks `expected`, `setCommand` is sent once and the profile must be stored.
struct InitQuery {
    const char* command;
    float limit;
    int attempts;
    const char* expected;    // nullptr: the answer is not checked
    const char* setCommand;  // sent when the answer lacks `expected`
    float setLimit;
};

constexpr InitQuery kInitSequence[] = {
    {"ATE0V1S0=0\r", 2, 3, nullptr, nullptr, 0},  // echo off, verbose, no auto-answer
    {"AT+CSMS?\r", 2, 10, "+CSMS: 1", "AT+CSMS=1\r", 4},
    {"AT+CNMI?\r", 2, 15, "+CNMI: 2,2,0", "AT+CNMI=2,2,0\r", 8},
    {"AT+CGMI\r", 2, 15, nullptr, nullptr, 0},  // the manufacturer
    {"AT+CMGF?\r", 2, 15, "+CMGF: 0", "AT+CMGF=0\r", 8},
};

// Ticks between two "AT" probes of a ready modem, and between two indication checks.
constexpr int kProbeTicks = 9;
constexpr int kIndicationTicks = 50;

}  // namespace

void ModemLink::SetState(short state) {
    if (State == state) return;
    State = state;
    m_owner.ModemStateChanged(*this, state);
}

void ModemLink::InitialiseModem() {
    SetState(kModemInitialise);
    if (!TryOpenSerialPort()) return;

    const auto send = [this](const QString& command, float limit) {
        return SendModemCommand(command, limit) || CommandFailed(command);
    };
    bool settingChanged = false;
    QString manufacturer;
    for (const InitQuery& step : kInitSequence) {
        const QString command = QLatin1String(step.command);
        RetryCounter = 0;
        bool answered = false;
        while (RetryCounter < step.attempts) {
            if (SendModemCommand(command, step.limit)) {
                answered = true;
                break;
            }
            RetryCounter += 1;
            if (!SerialPortIsOpen()) return;  // the line went away: no use retrying
            if (RetryCounter < step.attempts) WaitMilliseconds(2);
        }
        if (!answered) {
            CommandFailed(command);
            return;
        }

        if (command.startsWith(QLatin1String("AT+CGMI"))) {
            manufacturer = m_exchange.InfoText.simplified();
            if (m_exchange.InfoText.contains(QLatin1String("SIEMENS")))
                m_exchange.SiemensModem = true;
        }
        if (step.expected && !m_exchange.InfoText.contains(QLatin1String(step.expected))) {
            settingChanged = true;
            if (!send(QLatin1String(step.setCommand), step.setLimit)) return;
        }
    }
    // The profile is stored only when a setting had to be changed.
    if (settingChanged && !send(QStringLiteral("AT&W\r"), 8)) return;

    RetryCounter = 0;
    ReportAnswering(Answering::Yes, manufacturer);
    SetState(kModemReady);
}

bool ModemLink::CommandFailed(const QString& command) {
    // A line that went away has been reported as lost; on a line that is open the modem
    // did not answer, or refused.
    if (SerialPortIsOpen())
        ReportAnswering(Answering::No,
                        (m_exchange.ErrorReceived ? QStringLiteral("%1 answered with an error")
                                                  : QStringLiteral("no answer to %1"))
                            .arg(command.trimmed()));
    return false;
}

void ModemLink::ReportAnswering(Answering answering, const QString& detail) {
    if (answering == m_answering) return;
    m_answering = answering;
    if (answering == Answering::Yes)
        LogEvent(LogLevel::Notice,
                 QStringLiteral("Modem ready on %1: %2")
                     .arg(DeviceName(),
                          detail.isEmpty() ? QStringLiteral("(no manufacturer)") : detail));
    else
        LogEvent(LogLevel::Warning, QStringLiteral("Modem on %1 not answering (%2); it is "
                                                   "initialised again at every tick")
                                        .arg(DeviceName(), detail));
}

bool ModemLink::SupervisionStep() {
    if (State == kModemInitialise) {
        InitialiseModem();
        return false;  // nothing else happens in a tick that initialised, whatever the outcome
    }
    if (State != kModemReady) return false;
    RetryCounter += 1;
    if (RetryCounter > kProbeTicks) {
        RetryCounter = 0;
        if (!SendModemCommand(QStringLiteral("AT\r"), 2)) {
            CommandFailed(QStringLiteral("AT"));
            SetState(kModemInitialise);
            return false;
        }
    }
    return true;
}

void ModemLink::AcknowledgeStep() {
    if (m_exchange.AckPending && SendModemCommand(QStringLiteral("AT+CNMA\r"), 2))
        m_exchange.AckPending = false;
}

void ModemLink::IndicationStep() {
    IndicationCheckTicks += 1;
    if (IndicationCheckTicks > kIndicationTicks) {
        IndicationCheckTicks = 0;
        CheckIndicationMode();
    }
}

void ModemLink::CheckIndicationMode() {
    if (!SendModemCommand(QStringLiteral("AT+CNMI?\r"), 8)) return;
    if (m_exchange.InfoText.contains(QLatin1String("+CNMI: 2,2,0"))) return;
    SendModemCommand(QStringLiteral("AT+CNMI=2,2,0\r"), 4);  // outcome ignored; no AT&W
}

}  // namespace kestrins
