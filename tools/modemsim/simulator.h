#pragma once
// A GSM modem in PDU mode on a pseudo-terminal: answers the AT commands the alert server
// sends, shows every SMS it is asked to send, and delivers SMS to the server as +CMT
// notifications when it is told to.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace kestrins {

struct SimulatorOptions {
    QString linkPath;       // symlink to the slave device; empty for none
    bool silent = false;    // answer nothing
    bool error = false;     // answer ERROR to everything
    bool textMode = false;  // start with +CMGF: 1
    bool siemens = false;   // manufacturer "SIEMENS"
    int slowMs = 0;         // delay before each answer
    bool quiet = false;     // show received SMS only, not every AT command
    QString number = QStringLiteral("+447700900123");  // sender of typed replies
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
    // One control line ("reply <text>", "silent on", ...). False for "quit".
    bool Control(const QString& line);

  signals:
    void QuitRequested();

  private:
    void OnLineReadable();
    void OnLineWritable();
    void HandleInput(const QByteArray& bytes);
    void HandleCommand(const QString& command);
    void HandleMessageText(const QString& text);
    QString Answer(const QString& command);  // the answer to one AT command, without echo
    void Send(const QByteArray& bytes);      // to the line, after the --slow delay
    void WriteNow(const QByteArray& bytes);
    void Deliver(const QString& sender, const QString& text);
    void DeliverPdu(const QString& pdu);
    void ShowSubmitted(const QString& pdu);
    static void Event(const QString& line);  // one line on stdout, flushed

    SimulatorOptions m_options;
    int m_master = -1;
    int m_slave = -1;  // kept open so that the line does not hang up between sessions
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_output;
    QByteArray m_input;
    bool m_echo = true;
    bool m_enteringMessage = false;  // after AT+CMGS, until Ctrl-Z
    QString m_cmgsArgument;
    int m_service = 1;
    QString m_indication = QStringLiteral("2,2,0,0,0");
    int m_reference = 0;
    // Parts of concatenated messages, by destination and reference: part number -> text.
    struct Pending {
        int count = 0;
        bool binary = false;
        std::map<int, QString> parts;
    };
    std::map<QString, Pending> m_concatenated;
};

}  // namespace kestrins
