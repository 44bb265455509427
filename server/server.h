#pragma once
// The alert server object: the fields that the subsystems share and their event handlers.
// Handlers are ordinary methods so that tests can call them directly. Each section below is
// implemented in the file named in its heading.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "at_parser.h"

class QTcpServer;
class QTcpSocket;
class QSerialPort;

namespace kestrins {

class KestrinServer : public QObject {
    Q_OBJECT
  public:
    explicit KestrinServer(QObject* parent = nullptr);
    ~KestrinServer() override;

    // ---- Service start and stop (service.cpp) -------------------------------------------
    // Runs the start-up sequence; true when it completed. A failure has been logged.
    bool NTService1_Start();
    void NTService1_Stop();
    short ReadResponseTime();

    // ---- Request protocol (requests.cpp) ------------------------------------------------
    // Starts listening for alert requests on every IPv4 address; raises on failure.
    void StartListener(quint16 port);
    // The port the listener is bound to (0 when it is not listening).
    quint16 ListenerPort() const;
    // A client connected to the listener: admits it into a free slot or closes it.
    void sckServer_ConnectionRequest();
    // Data arrived on slot `index` (1..10): the whole arrival is one request.
    void sckServer_DataArrival(int index);
    // The peer of slot `index` closed its connection: the slot is freed.
    void sckServer_Close(int index);
    // This machine's own address, or an address listed in tbIPAllowed.
    bool IsClientAllowed(const QString& remoteAddress, const QString& localAddress);
    // The mobile number of the first member of `group` at `level`; empty when there is none
    // or the lookup failed.
    QString FindGroupMember(const QString& group, int level);
    // Answers one request: the response bytes. Error responses are logged.
    QByteArray AnswerRequest(const QByteArray& request);
    // The number of connection slots in use.
    int OpenConnectionCount() const;

    // ---- Escalation engine (escalation.cpp) ---------------------------------------------
    // One tick: modem supervision, replies, the overdue scan, the modem step. The timer is
    // enabled again on every path.
    void timAlert_Timer();
    // Moves every level that waited longer than ResponseTime on to the next member, or ends
    // the alert when there is none. Raises ServiceError when the scan itself fails.
    void EscalateOverdueAlerts();
    // Queues one text message; true when it was queued (OutgoingPending is then set).
    bool QueueOutgoing(const QString& mobileNumber, const QString& messageText);

    // ---- Reply processing (replies.cpp) -------------------------------------------------
    // The reply step of the tick: a pass over tbinqueue while IncomingPending holds.
    void IncomingStep();
    // Takes every queued incoming message, oldest first: acknowledges, journals, deletes.
    void ProcessIncomingQueue();

    // ---- Outgoing dispatcher (dispatcher.cpp) -------------------------------------------
    void ResetQueueStatus();
    // The dispatch step that ModemTick runs: sends at most one queued message.
    void DispatchStep();
    // Sends the most urgent due message of tboutqueue, then journals and deletes it.
    void DispatchNextMessage();
    // Journals the outcome of message `code` ('C' sent, 'E' given up) and deletes its row.
    void RecordSendResult(qint64 code, QChar result);
    // NextSendTime = the earliest msgout in the queue, or a day ahead when it is empty.
    void ScheduleNextSend();

    // ---- Archive and compaction (archive.cpp) -------------------------------------------
    void timArchive_Timer();
    // Compacts data.mdb, keeping the previous file as data-backup.mdb. False on failure
    // (already logged); the original file is then still data.mdb.
    bool CompactDataStore();
    // Puts data-backup.mdb back as data.mdb when data.mdb is missing (a compaction that was
    // cut short). True when it did.
    bool RestoreDataStoreFromBackup();

    // ---- Monitor link (monitor_link.cpp) ------------------------------------------------
    // Asks the monitoring program on `port` whether it holds the database and compacts the
    // database when it does not. False only when a compaction was needed and failed.
    bool CheckMonitorAndCompact(quint16 port);
    // The monitoring program's answer to "DBState" ("Connection Failed" when none answers).
    QString AskMonitorDbState(quint16 port);

    // ---- Serial line and modem (modem/) -------------------------------------------------
    // Opens the serial line named by ComPortSetting with HandshakeSetting; raises on failure.
    void OpenSerialPort();
    void CloseSerialPort();
    bool SerialPortIsOpen() const;
    // The modem step at the start of every alert tick: one initialisation attempt while
    // ModemState is 2, the "AT" probe on every tenth tick while it is 4. False when the rest
    // of the tick must be skipped.
    bool ModemSupervisionStep();
    // The last step of a tick: the owed AT+CNMA, the dispatch step, the indication check.
    void ModemTick();
    // Writes a command and waits for its final result while events keep running. False on a
    // time-out, an error result or a serial line that is not open.
    bool SendModemCommand(const QString& command, float seconds);
    // 0 when OK or the prompt arrived within `seconds`, -1 otherwise.
    float AwaitFinalResult(float seconds);
    // Brings the modem into the mode the server needs; ModemState 4 when it succeeded.
    // Opens the serial line again first when it was lost.
    void InitialiseModem();
    // Re-applies the new-message indication when the modem lost it.
    void CheckIndicationMode();
    // The serial line's ready-read: everything waiting goes to ModemDataArrived.
    void MSComm1_OnComm();
    // Parses text from the modem; decodes every +CMT it completes.
    void ModemDataArrived(const QString& chunk);
    // Stores the SMS of ModemExchange().NotificationText (reassembling multi-part messages)
    // and sets IncomingPending when a message reached tbinqueue.
    void DecodeIncomingMessage();
    ModemExchangeState& ModemExchange() { return m_exchange; }

    // ---- Shared fields ------------------------------------------------------------------
    short ModemState = 2;  // 2: initialise at the next tick; 4: ready
    bool OutgoingPending = false;
    bool IncomingPending = false;
    int IncomingRounds = 0;
    short ResponseTime = 10;  // minutes
    float ModemRetryCounter = 0;
    int DispatchCount = 0;
    QDateTime NextSendTime;
    int MessageReference = 0;
    int IndicationCheckTicks = 0;
    short LastConnectionSlot = 0;
    QString ComPortSetting;
    QString HandshakeSetting;
    int ArchiveTickCount = 0;

    QTimer timAlert;
    QTimer timArchive;

  private:
    // Each subsystem keeps its private members in its own block.
    // -- requests.cpp
    QTcpServer* m_listener = nullptr;
    std::array<QTcpSocket*, 11> m_slots{};  // 1..10 are connections; 0 stays empty
    QString CreateAlert(const QString& group, const QString& message);
    // FindGroupMember that tells a failed query (nullopt) from a missing member ("").
    std::optional<QString> LookupGroupMember(const QString& group, qint64 level);
    // -- modem/
    QSerialPort* m_serial = nullptr;
    ModemExchangeState m_exchange;
    bool TryReopenSerialPort();
    void OnSerialError(int error);
};

}  // namespace kestrins
