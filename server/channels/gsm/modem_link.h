#pragma once
// One GSM modem on one serial line. The link owns the line, the state of the AT exchange,
// the command-and-wait primitive, the modem's initialisation and supervision, and the
// reception of new-message notifications. It knows nothing of alerts, queues or the
// database: what it learns goes to its owner through ModemLinkOwner.
//
// A server may hold several links; nothing here assumes there is only one.
//
// Waiting: SendModemCommand writes a command and blocks the calling thread on the line until
// the final result has been parsed; no event loop runs inside the wait. What else arrives
// meanwhile (a new message, a status report) is parsed and handed to the owner as it comes.
// A link lives on its modem's own thread (ModemWorker); another thread may only end a wait,
// through the interruption flag (SetInterruption). A command is never started inside an open
// transaction of the store its thread uses (GuardTransactionsOf): such a call is refused and
// logged (and stops a debug build), because the wait would hold the transaction open for
// seconds.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <optional>

#include "at_parser.h"
#include "call_sequence.h"
#include "pdu.h"

class QSerialPort;

namespace kestrins {

class DataStore;

// The values of ModemState. They are stored as they are and compared as numbers.
inline constexpr short kModemInitialise = 2;  // initialise the modem at the next tick
inline constexpr short kModemReady = 4;       // initialised and answering

class ModemLink;

// What a link tells its owner.
class ModemLinkOwner {
  public:
    virtual ~ModemLinkOwner() = default;
    // How a received message came: pushed as +CMT (acknowledged with AT+CNMA), or read from
    // the modem's store (deleted with AT+CMGD).
    enum class Reception { Pushed, Stored };
    // One SMS-DELIVER (a whole message or one part of a concatenated one) was received. True
    // once it is on the disk: only then is it acknowledged to the network, or deleted from
    // the modem's store.
    virtual bool ModemMessageReceived(ModemLink& link, const DeliverMessage& message,
                                      Reception how) = 0;
    // The link's ModemState changed (kModemInitialise or kModemReady).
    virtual void ModemStateChanged(ModemLink& link, short state) = 0;
    // The serial line was lost (the device vanished) or opened again.
    virtual void ModemLineLost(ModemLink& link) = 0;
    virtual void ModemLineBack(ModemLink& link) = 0;
    // The network reported on a message sent earlier.
    virtual void ModemStatusReport(ModemLink& link, const StatusReport& report) = 0;
};

// Settings of kestrins.ini that the modem needs.
struct ModemOptions {
    QString simPin;               // SimPin: entered once when the SIM asks for it
    QString smsCentre;            // SmsCentre: set with AT+CSCA; empty keeps the SIM's
    bool deliveryReports = true;  // DeliveryReports: status reports asked for and taken
};

// What the SIM said at the last initialisation.
enum class SimState { Unknown, Ready, PinNeeded, PinRefused, PukNeeded };

// Why a send failed: the modem's error, or what was missing. A permanent failure will not
// go better by trying again (the number or the PDU is refused).
struct SendFailure {
    QString reason;  // "+CMS ERROR 28", "ERROR", "time-out", "no prompt", "line lost", ...
    bool permanent = false;
};
// What became of a command: done (OK, or the send prompt), or why not. It tests as true when
// done.
struct CommandOutcome {
    std::optional<SendFailure> failure;  // none when the command was done

    explicit operator bool() const { return !failure; }
    // Why it failed; empty when it was done.
    QString Reason() const { return failure ? failure->reason : QString(); }
};
// True for the +CMS ERROR values that refuse this message for good.
bool IsPermanentSendFailure(const FinalResult& result);

class ModemLink : public QObject {
    Q_OBJECT
  public:
    explicit ModemLink(ModemLinkOwner& owner, QObject* parent = nullptr);
    ~ModemLink() override;

    // ---- The serial line (modem_link.cpp) -----------------------------------------------
    // The device: a number n means /dev/ttyS(n-1), an absolute path is taken as it stands.
    // Handshake: "0" none, "1" XON/XOFF, "2" RTS/CTS, "3" both.
    void Configure(const QString& comPortSetting, const QString& handshakeSetting);
    void SetOptions(const ModemOptions& options) { m_options = options; }
    // The store whose open transaction refuses a command: a link in a thread of its own uses
    // a connection of its own, not the process-wide store.
    void GuardTransactionsOf(const DataStore* store) { m_guarded = store; }
    // A flag another thread sets to end a wait in progress (the server stops), and a clock
    // the link keeps while a command waits: the steady time its wait began, 0 when none
    // waits (the service watchdog reads it from the main thread).
    void SetInterruption(const std::atomic<bool>* interrupt, std::atomic<qint64>* waitClock) {
        m_interrupt = interrupt;
        m_waitClock = waitClock;
    }
    const ModemOptions& Options() const { return m_options; }
    QString DeviceName() const;
    static QString DeviceNameOf(const QString& comPortSetting);
    // Opens the line with the configured settings; raises ServiceError on failure, saying
    // whether the device is missing (8002), held by another program (8005) or else unusable.
    void OpenSerialPort();
    // Opens the line unless it is open; false when it could not be. A modem that is away is
    // waited for, not an error: the reason is logged once (again only when it changes), and
    // once more when the device is found. Start-up and every initialisation attempt call it.
    bool TryOpenSerialPort();
    void CloseSerialPort();
    bool SerialPortIsOpen() const;
    // The line's ready-read: everything waiting goes to ModemDataArrived.
    void MSComm1_OnComm();
    // Parses text from the modem; decodes every +CMT it completes.
    void ModemDataArrived(const QString& chunk);

    // ---- The command exchange (modem_link.cpp) ------------------------------------------
    // Writes a command and waits for its final result. Fails on a time-out, an error result,
    // a line that is not open, an interruption, or a call inside a transaction, and says why.
    // With `orCallLine`, a call's progress line (BUSY, NO CARRIER, ...) answers it too.
    CommandOutcome SendModemCommand(const QString& command, float seconds, bool orCallLine = false);
    // True when OK or the prompt arrived within `seconds` (or, with `orCallLine`, a call's
    // progress line); false on a time-out, an error result, a line that closed or an
    // interruption.
    bool AwaitFinalResult(float seconds, bool orCallLine = false);
    // Reads what the modem says for `ms` milliseconds (ends early when the line closes or
    // the wait is interrupted).
    void Pause(int ms);
    // True while a command waits for its result.
    bool Waiting() const { return m_waitDepth > 0; }
    // When the wait began; meaningful while Waiting() (the service watchdog looks at it).
    std::chrono::steady_clock::time_point WaitStarted() const { return m_waitStarted; }
    // Why the last SendModemCommand answered false.
    ModemExchangeState& Exchange() { return m_exchange; }

    // ---- Initialisation and supervision (modem_init.cpp) --------------------------------
    // Brings the modem into the mode the server needs; State becomes kModemReady when it
    // succeeded. Opens the line again first when it was lost.
    void InitialiseModem();
    // The modem step at the start of a tick: one initialisation attempt while State is
    // kModemInitialise, the "AT" probe every tenth tick while it is kModemReady. False when
    // the rest of the tick must be skipped.
    bool SupervisionStep();
    // The "AT" probe: a modem that does not answer it goes back to initialisation. False
    // then.
    bool Probe();
    // Sends the AT+CNMA owed for a received message, if one is owed, and reads the messages
    // the modem stored when it said so (+CMTI) or an earlier read is due again.
    void AcknowledgeStep();
    // Counts the ticks and re-applies the new-message indication every 51st.
    void IndicationStep();
    // Re-applies the new-message indication when the modem lost it.
    void CheckIndicationMode();
    // Sets State and tells the owner when it changed.
    void SetState(short state);
    // Asks the network registration and the signal (at initialisation, and once a minute
    // while ready); a change is logged once.
    void CheckNetwork();
    // Ready, registered (home or roaming) and with a signal: messages may be sent. A modem
    // that does not report registration or signal is taken at its word that it is ready.
    bool CanSend() const;
    // A message went out: the modem answers and the network takes messages, which is what
    // the periodic probe and the network check would find out; both start counting again.
    void NoteSent();

    // What the modem last said of its SIM, network and signal.
    SimState Sim() const { return m_sim; }
    int Registration() const { return m_registration; }  // +CREG stat; -1 unknown
    int Signal() const { return m_signal; }              // +CSQ rssi (99: none); -1 unknown
    const QDateTime& SignalTime() const { return m_signalTime; }

    // ---- Voice calls (modem_call.cpp) ---------------------------------------------------
    // Places the call and follows it to its end with `call`'s steps; blocks the thread for
    // as long as the call takes (the ring time and the hold at most, and the hang-up). False
    // when the line went away or the wait was interrupted before the call was over: the
    // outcome is then unknown.
    bool PlaceCall(CallSequence& call);

    // ---- Reception (modem_reception.cpp) ------------------------------------------------
    // Decodes the SMS-DELIVER of Exchange().NotificationText and hands it to the owner; no
    // AT+CNMA is owed for it when the owner could not store it.
    void DecodeIncomingMessage();
    // Reads the messages the modem stored instead of pushing them (AT+CPMS, AT+CMGL=4) and
    // deletes each (AT+CMGD) once its owner has stored it. A message that could not be
    // stored stays in the modem and is read again a few ticks later. Runs at every
    // initialisation, on +CMTI, and when the new-message routing was found lost.
    void ReadStoredMessages();

    // The link's share of the server's shared fields.
    short State = kModemInitialise;
    float RetryCounter = 0;
    int IndicationCheckTicks = 0;

  private:
    // Whether the modem answers, as the event log last told it.
    enum class Answering { Unknown, Yes, No };

    void OnSerialError(int error);
    // Logs the modem becoming ready (detail: its manufacturer) or not answering (detail: the
    // command), once per change.
    void ReportAnswering(Answering answering, const QString& detail);
    // Reports the failure of `command` (not answering, unless the line is gone); false.
    bool CommandFailed(const QString& command);
    // The SIM step of the initialisation: true when the SIM is ready.
    bool UnlockSim();
    // Leaves message-entry mode (ESC) and drops what the modem said meanwhile.
    void LeaveMessageEntry();
    // Writes bytes as they are; false when the line is not open or the write failed.
    bool WriteRaw(const QByteArray& bytes);
    // Blocks on the line for at most `most` (in short slices) and parses what arrived; false
    // when the line is closed or the wait was interrupted.
    bool ReadFor(std::chrono::milliseconds most);
    bool Interrupted() const;
    // Whether the open line still leads to a device (no hang-up, no error on it).
    bool LineStillThere() const;
    // Hands one PDU the modem received to the owner: an SMS-DELIVER as a message, an
    // SMS-STATUS-REPORT as a report. False only when the owner could not store it; a PDU that
    // cannot be read is logged and counts as taken.
    bool TakeReceivedPdu(const QString& pdu, ModemLinkOwner::Reception how);

    ModemLinkOwner& m_owner;
    const DataStore* m_guarded = nullptr;
    const std::atomic<bool>* m_interrupt = nullptr;
    std::atomic<qint64>* m_waitClock = nullptr;
    QSerialPort* m_serial = nullptr;
    ModemExchangeState m_exchange;
    QString m_comPortSetting;
    QString m_handshakeSetting = QStringLiteral("0");
    int m_waitDepth = 0;
    std::chrono::steady_clock::time_point m_waitStarted;
    QString m_lineProblem;   // why the line did not open at the last attempt, logged once
    bool m_wasOpen = false;  // the line has been open once: a later open is the modem back
    Answering m_answering = Answering::Unknown;
    ModemOptions m_options;
    SimState m_sim = SimState::Unknown;
    bool m_pinRefused = false;  // never entered again: three wrong entries lock the SIM
    int m_registration = -1;
    int m_signal = -1;
    QDateTime m_signalTime;
    int m_networkTicks = 0;
    bool m_storeRefused = false;  // the modem has no message store (AT+CPMS? answered ERROR)
    int m_storedRetryTicks = 0;   // ticks until stored messages are read again; 0: not due
};

}  // namespace kestrins
