#pragma once
// One GSM modem on one serial line. The link owns the line, the state of the AT exchange,
// the command-and-wait primitive, the modem's initialisation and supervision, and the
// reception of new-message notifications. It knows nothing of alerts, queues or the
// database: what it learns goes to its owner through ModemLinkOwner.
//
// A server may hold several links; nothing here assumes there is only one.
//
// Waiting: SendModemCommand writes a command and waits for its final result while the
// program's events keep running (the serial line's ready-read among them), so other
// handlers run during the wait. A command is never started inside an open transaction of
// the process-wide store: such a call is refused and logged (and stops a debug build),
// because the wait would hold the transaction open for seconds while other handlers run.

#include <QObject>
#include <QString>

#include "at_parser.h"
#include "pdu.h"

class QSerialPort;

namespace kestrins {

// The values of ModemState. They are stored as they are and compared as numbers.
inline constexpr short kModemInitialise = 2;  // initialise the modem at the next tick
inline constexpr short kModemReady = 4;       // initialised and answering

class ModemLink;

// What a link tells its owner.
class ModemLinkOwner {
  public:
    virtual ~ModemLinkOwner() = default;
    // One SMS-DELIVER (a whole message or one part of a concatenated one) was received.
    virtual void ModemMessageReceived(ModemLink& link, const DeliverMessage& message) = 0;
    // The link's ModemState changed (kModemInitialise or kModemReady).
    virtual void ModemStateChanged(ModemLink& link, short state) = 0;
    // The serial line was lost (the device vanished) or opened again.
    virtual void ModemLineLost(ModemLink& link) = 0;
    virtual void ModemLineBack(ModemLink& link) = 0;
};

class ModemLink : public QObject {
    Q_OBJECT
  public:
    explicit ModemLink(ModemLinkOwner& owner, QObject* parent = nullptr);
    ~ModemLink() override;

    // ---- The serial line (modem_link.cpp) -----------------------------------------------
    // The device: a number n means /dev/ttyS(n-1), an absolute path is taken as it stands.
    // Handshake: "0" none, "1" XON/XOFF, "2" RTS/CTS, "3" both.
    void Configure(const QString& comPortSetting, const QString& handshakeSetting);
    QString DeviceName() const;
    // Opens the line with the configured settings; raises ServiceError on failure, saying
    // whether the device is missing (8002), held by another program (8005) or else unusable.
    void OpenSerialPort();
    // Opens the line unless it is open; false when it could not be. A modem that is away is
    // waited for, not an error: the reason is logged once (again only when it changes), and
    // once more when the device is found. Start-up and every initialisation attempt call it.
    bool TryOpenSerialPort();
    // Why the line could not be opened at the last attempt; empty once it is open.
    const QString& LineProblem() const { return m_lineProblem; }
    void CloseSerialPort();
    bool SerialPortIsOpen() const;
    // The line's ready-read: everything waiting goes to ModemDataArrived.
    void MSComm1_OnComm();
    // Parses text from the modem; decodes every +CMT it completes.
    void ModemDataArrived(const QString& chunk);

    // ---- The command exchange (modem_link.cpp) ------------------------------------------
    // Writes a command and waits for its final result while events keep running. False on a
    // time-out, an error result, a line that is not open, or a call inside a transaction.
    bool SendModemCommand(const QString& command, float seconds);
    // 0 when OK or the prompt arrived within `seconds`, -1 otherwise.
    float AwaitFinalResult(float seconds);
    // True while a command waits for its result.
    bool Waiting() const { return m_waitDepth > 0; }
    ModemExchangeState& Exchange() { return m_exchange; }

    // ---- Initialisation and supervision (modem_init.cpp) --------------------------------
    // Brings the modem into the mode the server needs; State becomes kModemReady when it
    // succeeded. Opens the line again first when it was lost.
    void InitialiseModem();
    // The modem step at the start of a tick: one initialisation attempt while State is
    // kModemInitialise, the "AT" probe every tenth tick while it is kModemReady. False when
    // the rest of the tick must be skipped.
    bool SupervisionStep();
    // Sends the AT+CNMA owed for a received message, if one is owed.
    void AcknowledgeStep();
    // Counts the ticks and re-applies the new-message indication every 51st.
    void IndicationStep();
    // Re-applies the new-message indication when the modem lost it.
    void CheckIndicationMode();
    // Sets State and tells the owner when it changed.
    void SetState(short state);

    // ---- Reception (modem_reception.cpp) ------------------------------------------------
    // Decodes the SMS-DELIVER of Exchange().NotificationText and hands it to the owner.
    void DecodeIncomingMessage();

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

    ModemLinkOwner& m_owner;
    QSerialPort* m_serial = nullptr;
    ModemExchangeState m_exchange;
    QString m_comPortSetting;
    QString m_handshakeSetting = QStringLiteral("0");
    int m_waitDepth = 0;
    QString m_lineProblem;
    bool m_wasOpen = false;  // the line has been open once: a later open is the modem back
    Answering m_answering = Answering::Unknown;
};

}  // namespace kestrins
