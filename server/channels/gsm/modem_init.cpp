// Modem initialisation and supervision: bringing the modem into the mode the server needs,
// the periodic probe, the owed acknowledgements and the indication-mode check. Everything
// runs on the modem's own thread, from its worker's tick.
#include "eventlog.h"
#include "modem_link.h"
#include "registration.h"
#include "textutil.h"

#include <QDateTime>
#include <vector>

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

// New messages pushed as +CMT; with status reports also pushed as +CDS (ds=1).
constexpr InitQuery kIndication = {"AT+CNMI?\r", 2, 15, "+CNMI: 2,2,0", "AT+CNMI=2,2,0\r", 8};
constexpr InitQuery kIndicationWithReports = {"AT+CNMI?\r",          2, 15, "+CNMI: 2,2,0,1",
                                              "AT+CNMI=2,2,0,1,0\r", 8};

// The initialisation after echo and the SIM: each query with its attempts.
std::vector<InitQuery> InitSequence(bool deliveryReports) {
    return {
        {"AT+CSMS?\r", 2, 10, "+CSMS: 1", "AT+CSMS=1\r", 4},
        deliveryReports ? kIndicationWithReports : kIndication,
        {"AT+CGMI\r", 2, 15, nullptr, nullptr, 0},  // the manufacturer
        {"AT+CMGF?\r", 2, 15, "+CMGF: 0", "AT+CMGF=0\r", 8},
    };
}
constexpr InitQuery kEcho = {"ATE0V1S0=0\r", 2, 3, nullptr, nullptr, 0};  // echo off, verbose

// Ticks between two "AT" probes of a ready modem, between two indication checks, and
// between two looks at the network.
constexpr int kProbeTicks = 9;
constexpr int kIndicationTicks = 50;
constexpr int kNetworkTicks = 60;
constexpr int kNetworkWaitTicks = 5;

}  // namespace

void ModemLink::SetState(short state) {
    if (State == state) return;
    State = state;
    m_owner.ModemStateChanged(*this, state);
}

void ModemLink::InitialiseModem() {
    SetState(kModemInitialise);
    if (!TryOpenSerialPort()) return;
    // A modem left in message entry (a send cut short) swallows every command until ESC.
    LeaveMessageEntry();

    const auto send = [this](const QString& command, float limit) {
        return SendModemCommand(command, limit) || CommandFailed(command);
    };
    // Sends `step.command` until it succeeds, at most step.attempts times.
    const auto query = [this](const InitQuery& step) {
        const QString command = QLatin1String(step.command);
        for (RetryCounter = 0; RetryCounter < step.attempts;) {
            if (SendModemCommand(command, step.limit)) return true;
            RetryCounter += 1;
            if (!SerialPortIsOpen()) return false;  // the line went away: no use retrying
            if (RetryCounter < step.attempts) Pause(2);
        }
        CommandFailed(command);
        return false;
    };
    if (!query(kEcho) || !UnlockSim()) return;

    bool settingChanged = false;
    QString manufacturer;
    for (const InitQuery& step : InitSequence(m_options.deliveryReports)) {
        if (!query(step)) return;
        const QString command = QLatin1String(step.command);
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

    const QString centre = m_options.smsCentre.trimmed();
    if (!centre.isEmpty()) {
        const CommandOutcome set = SendModemCommand(
            QStringLiteral("AT+CSCA=\"%1\",%2\r")
                .arg(centre, centre.startsWith(QLatin1Char('+')) ? QStringLiteral("145")
                                                                 : QStringLiteral("129")),
            4);
        if (!set)
            LogEvent(LogLevel::Warning,
                     QStringLiteral("Modem on %1 refused the service centre %2 (%3); "
                                    "the SIM's own is used")
                         .arg(DeviceName(), centre, set.Reason()));
    }
    // Replies the modem kept while nobody read them: before the network check, which ends
    // every initialisation.
    ReadStoredMessages();
    CheckNetwork();

    RetryCounter = 0;
    ReportAnswering(Answering::Yes, manufacturer);
    SetState(kModemReady);
}

bool ModemLink::UnlockSim() {
    m_exchange.SimStatus.clear();
    if (!SendModemCommand(QStringLiteral("AT+CPIN?\r"), 5))
        return CommandFailed(QStringLiteral("AT+CPIN?"));
    // The +CPIN line ends the command by itself; the OK after it may have come too.
    const QString answer =
        m_exchange.SimStatus.isEmpty() ? m_exchange.InfoText : m_exchange.SimStatus;
    const SimState before = m_sim;
    // A modem that answers without a +CPIN line has nothing to unlock.
    if (!answer.contains(QLatin1String("+CPIN:")) || answer.contains(QLatin1String("READY"))) {
        m_sim = SimState::Ready;
        return true;
    }
    if (answer.contains(QLatin1String("SIM PUK"))) {
        m_sim = SimState::PukNeeded;
        if (before != m_sim)
            LogEvent(LogLevel::Critical,
                     QStringLiteral("The SIM in the modem on %1 is locked and asks for its PUK: "
                                    "unlock it in a phone, then restart the service")
                         .arg(DeviceName()));
        return false;
    }
    if (!answer.contains(QLatin1String("SIM PIN"))) {
        if (before != SimState::Unknown)
            LogEvent(LogLevel::Critical,
                     QStringLiteral("The SIM in the modem on %1 is not ready: %2")
                         .arg(DeviceName(), answer.simplified()));
        m_sim = SimState::Unknown;
        return false;
    }
    if (m_pinRefused || m_options.simPin.isEmpty()) {
        m_sim = m_pinRefused ? SimState::PinRefused : SimState::PinNeeded;
        if (before != m_sim && !m_pinRefused)
            LogEvent(LogLevel::Critical,
                     QStringLiteral("The SIM in the modem on %1 asks for its PIN and SimPin is not "
                                    "set in kestrins.ini: set it and restart the service")
                         .arg(DeviceName()));
        return false;
    }
    // The PIN is entered once: a wrong one is never tried again, since three wrong entries
    // lock the SIM. It is never written to the log.
    const CommandOutcome entered =
        SendModemCommand(QStringLiteral("AT+CPIN=\"%1\"\r").arg(m_options.simPin), 10);
    if (entered) {
        LogEvent(LogLevel::Notice,
                 QStringLiteral("The SIM in the modem on %1 took its PIN").arg(DeviceName()));
        m_sim = SimState::Ready;
        return true;
    }
    if (!SerialPortIsOpen()) return false;
    m_pinRefused = true;
    m_sim = SimState::PinRefused;
    LogEvent(LogLevel::Critical,
             QStringLiteral("The SIM in the modem on %1 refused the PIN (%2); it is not entered "
                            "again: set the right SimPin and restart the service")
                 .arg(DeviceName(), entered.Reason()));
    return false;
}

void ModemLink::CheckNetwork() {
    m_networkTicks = 0;
    const int before = m_registration;
    if (SendModemCommand(QStringLiteral("AT+CREG?\r"), 4))
        m_registration = AnswerField(m_exchange.InfoText, QStringLiteral("+CREG"), 1);
    if (m_registration != before && m_registration >= 0) {
        const bool usable = IsRegistered(m_registration);
        LogEvent(usable ? LogLevel::Notice : LogLevel::Warning,
                 QStringLiteral("Modem on %1: %2%3")
                     .arg(DeviceName(), RegistrationSentence(m_registration),
                          usable ? QString() : QStringLiteral("; messages wait in the queue")));
    }
    const int signalBefore = m_signal;
    if (SendModemCommand(QStringLiteral("AT+CSQ\r"), 4)) {
        m_signal = AnswerField(m_exchange.InfoText, QStringLiteral("+CSQ"), 0);
        m_signalTime = QDateTime::currentDateTime();
    }
    if ((m_signal == 99) != (signalBefore == 99) && m_signal >= 0)
        LogEvent(m_signal == 99 ? LogLevel::Warning : LogLevel::Notice,
                 m_signal == 99 ? QStringLiteral("Modem on %1 has no signal; messages wait in the "
                                                 "queue")
                                      .arg(DeviceName())
                                : QStringLiteral("Modem on %1 has a signal again (%2)")
                                      .arg(DeviceName())
                                      .arg(m_signal));
}

bool ModemLink::CanSend() const {
    const bool registered = m_registration < 0 || IsRegistered(m_registration);
    return State == kModemReady && registered && m_signal != 99;
}

void ModemLink::NoteSent() {
    RetryCounter = 0;
    m_networkTicks = 0;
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
    // Once a minute; every few seconds while messages wait for the network.
    if (++m_networkTicks >= (CanSend() ? kNetworkTicks : kNetworkWaitTicks)) CheckNetwork();
    RetryCounter += 1;
    if (RetryCounter > kProbeTicks) return Probe();
    return true;
}

bool ModemLink::Probe() {
    RetryCounter = 0;
    if (SendModemCommand(QStringLiteral("AT\r"), 2)) return true;
    CommandFailed(QStringLiteral("AT"));
    SetState(kModemInitialise);
    return false;
}

void ModemLink::AcknowledgeStep() {
    if (m_exchange.AckPending && SendModemCommand(QStringLiteral("AT+CNMA\r"), 2))
        m_exchange.AckPending = false;
    if (m_storedRetryTicks > 0 && --m_storedRetryTicks == 0) m_exchange.StoredWaiting = true;
    if (m_exchange.StoredWaiting && State == kModemReady) ReadStoredMessages();
}

void ModemLink::IndicationStep() {
    IndicationCheckTicks += 1;
    if (IndicationCheckTicks > kIndicationTicks) {
        IndicationCheckTicks = 0;
        CheckIndicationMode();
    }
}

void ModemLink::CheckIndicationMode() {
    const InitQuery& indication = m_options.deliveryReports ? kIndicationWithReports : kIndication;
    if (!SendModemCommand(QStringLiteral("AT+CNMI?\r"), 8)) return;
    if (m_exchange.InfoText.contains(QLatin1String(indication.expected))) return;
    SendModemCommand(QLatin1String(indication.setCommand), 4);  // outcome ignored; no AT&W
    // Without the routing the modem kept what arrived meanwhile.
    ReadStoredMessages();
}

}  // namespace kestrins
