// The GSM modem as a channel: supervision, the send of one queued message part by part, the
// calls, and what the modem receives.
#include "gsm_channel.h"

#include <QRegularExpression>

#include "alert_store.h"
#include "clock.h"
#include "eventlog.h"
#include "pdu.h"
#include "request_protocol.h"
#include "service_error.h"

namespace kestrins {

namespace {

constexpr int kAttempts = 3;
constexpr float kCmgsTimeLimit = 8;
constexpr float kKeepLinkTimeLimit = 2;

QString SimText(SimState sim) {
    switch (sim) {
        case SimState::Ready:
            return QStringLiteral("ready");
        case SimState::PinNeeded:
            return QStringLiteral("PIN wanted");
        case SimState::PinRefused:
            return QStringLiteral("PIN refused");
        case SimState::PukNeeded:
            return QStringLiteral("PUK wanted");
        case SimState::Unknown:
            break;
    }
    return QStringLiteral("unknown");
}

// The destination as the console may have stored it ("+44 7700 900123") without the blanks
// that have no place in an address field.
QString DestinationOf(const QString& msgno) {
    QString number;
    for (const QChar c : msgno)
        if (!c.isSpace()) number += c;
    return number;
}

}  // namespace

ModemFacts FactsOf(const ModemLink& link) {
    ModemFacts modem;
    modem.port = link.DeviceName();
    modem.open = link.SerialPortIsOpen();
    modem.ready = modem.open && link.State == kModemReady;
    modem.sim = SimText(link.Sim());
    modem.registration = link.Registration();
    modem.signal = link.Signal();
    return modem;
}

GsmChannel::GsmChannel(Setup setup, std::atomic<int>& messageReference)
    : m_setup(std::move(setup)),
      m_device(ModemLink::DeviceNameOf(m_setup.comPort)),
      m_reference(messageReference) {}

GsmChannel::~GsmChannel() = default;

void GsmChannel::Begin(ChannelHost& host) {
    m_host = &host;
    m_link = std::make_unique<ModemLink>(static_cast<ModemLinkOwner&>(*this));
    m_link->Configure(m_setup.comPort, m_setup.handshake);
    m_link->SetOptions(m_setup.options);
    m_link->SetInterruption(&host.StopRequested(), &host.WaitClock());
    m_link->TryOpenSerialPort();
}

void GsmChannel::End() {
    if (m_link) m_link->CloseSerialPort();
    m_link.reset();
}

bool GsmChannel::Supervise() {
    if (!m_link) return false;
    // The link refuses a command inside a transaction of the worker's own connection.
    m_link->GuardTransactionsOf(&m_host->Store().Db());
    return m_link->SupervisionStep();
}

bool GsmChannel::CanSendNow() const {
    return m_link && m_link->SerialPortIsOpen() && m_link->CanSend();
}

void GsmChannel::IdleStep() {
    if (!m_link) return;
    m_link->AcknowledgeStep();
    m_link->IndicationStep();
}

ModemFacts GsmChannel::Facts() const {
    if (m_link) return FactsOf(*m_link);
    ModemFacts facts;
    facts.port = m_device;
    facts.sim = SimText(SimState::Unknown);
    return facts;
}

int GsmChannel::DrawReference() {
    int current = m_reference.load();
    while (!m_reference.compare_exchange_weak(current, NextMessageReference(current))) {
    }
    return NextMessageReference(current);
}

void GsmChannel::KeepLinkOpen(int mode) {
    if (m_keepLinkRefused) return;
    if (m_link->SendModemCommand(QStringLiteral("AT+CMMS=%1\r").arg(mode), kKeepLinkTimeLimit))
        return;
    // An ERROR means the modem has no such command; a time-out says nothing about it.
    if (m_link->Exchange().ErrorReceived) {
        m_keepLinkRefused = true;
        LogEvent(LogLevel::Info, QStringLiteral("Modem on %1 does not keep the radio link between "
                                                "parts (AT+CMMS refused); not asked again")
                                     .arg(m_device));
    }
}

QStringList GsmChannel::FurtherKinds() const {
    return m_setup.calls ? QStringList{kCallChannel} : QStringList{};
}

SendOutcome GsmChannel::Call(const QueuedMessage& row) {
    SendOutcome outcome;
    outcome.kind = SendOutcome::Kind::Attempted;
    outcome.attempts = 1;
    AttemptRecord& call = outcome.attempt;
    call.start = Clock::Now();
    // Only a phone number is dialled: anything else on the dial line would be a command.
    const QString number = DestinationOf(row.number);
    static const QRegularExpression dialable(QStringLiteral("^\\+?[0-9]{2,20}$"));
    if (!dialable.match(number).hasMatch()) {
        call.outcome = CallOutcomeName(CallOutcome::Failed);
        call.reason = QStringLiteral("not a phone number");
        return outcome;
    }
    CallSequence sequence(
        number, row.responseCode > 0 ? QString::number(row.responseCode) : QString(), m_setup.call);
    const bool over = m_link->PlaceCall(sequence);
    // The modem went away during the call, or the server stops: the row waits, as an SMS
    // that was cut short does. A modem that stopped answering is a failure as for an SMS: it
    // goes back to initialisation, and the row to another modem. Ringing, busy and no answer
    // say nothing against the modem.
    if (!over || (sequence.ModemSilent() && !m_link->Probe())) {
        if (!m_link->SerialPortIsOpen()) m_link->State = kModemInitialise;
        outcome.kind = SendOutcome::Kind::Interrupted;
        outcome.reason = QStringLiteral("call cut short");
        return outcome;
    }
    call.outcome = CallOutcomeName(sequence.Outcome());
    call.reason = sequence.Reason();
    call.seconds = sequence.Seconds();
    if (!sequence.ModemSilent()) m_link->NoteSent();
    return outcome;
}

SendOutcome GsmChannel::Send(const QueuedMessage& head) {
    SendOutcome outcome;
    // Without the line every attempt would fail at once and the message would be given up:
    // it waits, and the next tick initialises the modem, opening the line.
    if (!m_link || !m_link->SerialPortIsOpen()) {
        if (m_link) m_link->State = kModemInitialise;
        outcome.reason = QStringLiteral("line lost");
        return outcome;
    }
    // An acknowledgement owed for a received message goes first.
    m_link->AcknowledgeStep();
    if (head.channel == kCallChannel) return Call(head);
    const SubmitMessage message = BuildSubmit(head.type, DestinationOf(head.number), head.content,
                                              DrawReference(), m_link->Options().deliveryReports);
    if (!message.Ok() || message.parts.empty()) {
        outcome.kind = SendOutcome::Kind::FailedForGood;
        outcome.reason = message.Ok() ? QStringLiteral("nothing to send") : message.error;
        outcome.attempts = 1;
        return outcome;
    }
    // Every part in order, each with up to three attempts; a part that fails gives the round
    // up. A permanent refusal ends the attempts at once. The radio link stays up between the
    // parts of one message where the modem can keep it.
    const bool concatenated = message.parts.size() > 1;
    if (concatenated) KeepLinkOpen(2);
    SendFailure failure;
    for (const SubmitPdu& part : message.parts) {
        bool partSent = false;
        for (int attempt = 0; attempt < kAttempts && !partSent; ++attempt) {
            CommandOutcome sent = m_link->SendModemCommand(part.CmgsCommand(), kCmgsTimeLimit);
            if (sent) sent = m_link->SendModemCommand(part.PduCommand(), message.partTimeLimit);
            partSent = bool(sent);
            if (!partSent) failure = *sent.failure;
            if (failure.permanent || !m_link->SerialPortIsOpen()) break;
        }
        if (!partSent) break;
        // The reference the network gave the part; -1 when it gave none.
        outcome.references << AnswerField(m_link->Exchange().InfoText, QStringLiteral("+CMGS"), 0);
    }
    if (concatenated && m_link->SerialPortIsOpen()) KeepLinkOpen(0);
    outcome.attempts = kAttempts;
    if (outcome.references.size() == qsizetype(message.parts.size())) {
        outcome.kind = SendOutcome::Kind::Sent;
        m_link->NoteSent();
        return outcome;
    }
    outcome.reason = failure.reason;
    // No answer at all (no prompt, a time-out): a modem that does not answer the probe either
    // has stopped answering, and goes back to initialisation; the message is given back for
    // another modem at once instead of waiting for this one's next try.
    if (m_link->SerialPortIsOpen() && !m_host->StopRequested().load() &&
        !m_link->Exchange().ErrorReceived && !failure.permanent && !m_link->Probe()) {
        outcome.kind = SendOutcome::Kind::Interrupted;
        return outcome;
    }
    if (!m_link->SerialPortIsOpen() || m_host->StopRequested().load()) {
        // The modem went away during the send, or the server stops: the message waits for
        // the modem to return.
        if (!m_link->SerialPortIsOpen()) m_link->State = kModemInitialise;
        outcome.kind = SendOutcome::Kind::Interrupted;
    } else {
        outcome.kind =
            failure.permanent ? SendOutcome::Kind::FailedForGood : SendOutcome::Kind::FailedForNow;
        // No network service: the registration is read again now rather than at the next
        // minute's check, so that the server knows at once that this modem is off its network.
        if (failure.reason.contains(QLatin1String("CMS ERROR 331"))) m_link->CheckNetwork();
    }
    return outcome;
}

bool GsmChannel::ModemMessageReceived(ModemLink& link, const DeliverMessage& m, Reception how) {
    try {
        if (m_host->Store().StoreReceivedPart(m, m_device)) m_host->RepliesStored();
        return true;
    } catch (const ServiceError& e) {
        LogFailure(link, m, how, e.Description());
    } catch (const std::exception& e) {
        LogFailure(link, m, how, QString::fromLocal8Bit(e.what()));
    }
    // Not on the disk: it is neither acknowledged nor deleted, so that the network delivers
    // it again, or the modem keeps it, rather than the reply being lost.
    return false;
}

void GsmChannel::LogFailure(ModemLink& link, const DeliverMessage& m, Reception how,
                            const QString& why) {
    LogServiceEvent(
        (how == Reception::Pushed
             ? QStringLiteral("Received SMS from %1 on %2 not stored, and not acknowledged so "
                              "that the network delivers it again: %3")
             : QStringLiteral("Stored SMS from %1 on %2 not stored, and left in the modem, "
                              "which is read again shortly: %3"))
            .arg(m.sender, link.DeviceName(), why));
}

void GsmChannel::ModemStateChanged(ModemLink&, short state) {
    if (state == kModemReady) m_host->BecameReady();
}

void GsmChannel::ModemLineLost(ModemLink&) {}

void GsmChannel::ModemLineBack(ModemLink&) {}

void GsmChannel::ModemStatusReport(ModemLink&, const StatusReport& report) {
    m_host->DeliveryReported(report);
}

}  // namespace kestrins
