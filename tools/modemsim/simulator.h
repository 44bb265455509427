#pragma once
// A GSM modem in PDU mode on a pseudo-terminal: answers the AT commands the alert server
// sends, shows every SMS it is asked to send, delivers SMS and status reports to the server
// as +CMT and +CDS notifications, and plays the faults of a modem in the field when it is
// told to (a locked SIM, no network, refused sends, line noise).

#include <QByteArray>
#include <QObject>
#include <QString>
#include <map>
#include <memory>

#include "modem_commands.h"
#include "outcome_rules.h"

class QSocketNotifier;

namespace kestrins {

struct SubmitDecoded;

// TP-Status values of status reports (TS 23.040 9.2.3.15) that have a name.
inline constexpr int kStatusDelivered = 0x00;  // received by the recipient
inline constexpr int kStatusTrying = 0x20;     // congestion: the centre is still trying
inline constexpr int kStatusFailed = 0x46;     // validity period expired: given up
// "delivered", "failed", "trying", or the value as 0xHH.
QString StatusName(int status);

inline constexpr int kMaxDelayMs = 3600 * 1000;  // for --slow and the status reports

struct SimulatorOptions {
    QString linkPath;       // symlink to the slave device; empty for none
    bool silent = false;    // answer nothing
    bool error = false;     // answer ERROR to everything
    bool textMode = false;  // start with +CMGF: 1
    bool siemens = false;   // manufacturer "SIEMENS"
    bool factory = false;   // the maker's settings, not those this server stored
    int slowMs = 0;         // delay before each answer
    bool quiet = false;     // show received SMS only, not every AT command
    QString number = QStringLiteral("+447700900123");  // sender of typed replies
    QString pin;                                       // the SIM's PIN; empty: none asked
    int registration = kRegisteredHome;                // +CREG state
    int rssi = 20;                                     // +CSQ signal
    int reportDelayMs = 1000;                          // from a send to its status report
};

class ModemSimulator : public QObject {
    Q_OBJECT
  public:
    explicit ModemSimulator(const SimulatorOptions& options, QObject* parent = nullptr);
    ~ModemSimulator() override;

    // Opens a new pseudo-terminal (and points the link at it). False with a message on
    // stderr when it cannot.
    bool OpenLine();
    // Closes the pseudo-terminal, as a modem that vanished.
    void Hangup();
    // Removes the --link name, as the device node of an unplugged modem goes away.
    void RemoveLink();
    // One control line ("reply <text>", "silent on", ...). False for "quit".
    bool Control(const QString& line);
    // The control lines, one per line with what each does, for --help.
    static QString ControlHelp();

  signals:
    void QuitRequested();

  private:
    struct ControlVerb;
    static const ControlVerb kControls[];

    void OnLineReadable();
    void OnLineWritable();
    void HandleInput(const QByteArray& bytes);
    void HandleEscape();
    void HandleCommand(const QString& command);
    void HandleMessageText(const QString& text);
    void Send(const QByteArray& bytes);         // an answer: to the line after the --slow delay
    void Unsolicited(const QByteArray& bytes);  // held while a message is being entered
    void WriteNow(const QByteArray& bytes);
    void Deliver(const QString& sender, const QString& text);
    void DeliverPdu(const QString& pdu);
    bool Pushes() const;  // a received message goes to the host as +CMT
    void ShowSubmitted(const SubmitDecoded& message);
    void ScheduleReport(int reference, const QString& recipient);
    // Shows the calls that ended and schedules the next step of the call in progress.
    void FollowCall();
    static void Event(const QString& line);  // one line on stdout, flushed
    void Detail(const QString& line) const;  // the same, unless --quiet
    void Count(const QString& name) { ++m_counts[name]; }

    // Control lines; false when the arguments are wrong.
    bool ControlReply(const QString& args);
    bool ControlDeliver(const QString& args);
    bool ControlDeliverPdu(const QString& args);
    bool ControlSilent(const QString& args);
    bool ControlError(const QString& args);
    bool ControlTextMode(const QString& args);
    bool ControlSlow(const QString& args);
    bool ControlRaw(const QString& args);
    bool ControlNoise(const QString& args);
    bool ControlEntry(const QString& args);
    bool ControlPin(const QString& args);
    bool ControlPuk(const QString& args);
    bool ControlCreg(const QString& args);
    bool ControlCsq(const QString& args);
    bool ControlCms(const QString& args);
    bool ControlReport(const QString& args);
    bool ControlReports(const QString& args);
    bool ControlReportDelay(const QString& args);
    bool ControlHangup(const QString& args);
    bool ControlReopen(const QString& args);
    bool ControlCmms(const QString& args);
    bool ControlCnmi(const QString& args);
    bool ControlStats(const QString& args);
    bool ControlCall(const QString& args);
    bool ControlCallDial(const QString& args);
    bool ControlCallRing(const QString& args);
    bool ControlCallTimeout(const QString& args);
    bool ControlCallOkAtOnce(const QString& args);

    SimulatorOptions m_options;
    ModemCommands m_modem;
    int m_master = -1;
    int m_slave = -1;     // kept open so that the line does not hang up between sessions
    int m_lineCount = 0;  // lines opened so far: what was meant for an earlier one is dropped
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_output;
    QByteArray m_input;
    QByteArray m_swallowed;          // the current line of text typed during message entry
    QByteArray m_held;               // unsolicited results waiting for message entry to end
    bool m_enteringMessage = false;  // after the prompt, until Ctrl-Z or ESC
    bool m_discarding = false;       // the rest of a line that aborted a call, until its CR
    int m_scheduledStep = -1;        // the call step a timer waits for
    OutcomeRules m_failures;         // +CMS ERROR numbers for sends
    OutcomeRules m_reportStatuses;   // TP-Status values for status reports
    bool m_reportsOn = true;
    // Parts of concatenated messages, by destination and reference: part number -> text.
    struct Pending {
        int count = 0;
        bool binary = false;
        std::map<int, QString> parts;
    };
    std::map<QString, Pending> m_concatenated;
    // What arrived on the line since the start or "stats reset", by CommandName; message
    // text ended by Ctrl-Z counts as "PDU", an ESC as "ESC".
    std::map<QString, int> m_counts;
};

}  // namespace kestrins
