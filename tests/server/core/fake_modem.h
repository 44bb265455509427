#pragma once
// A scripted modem on a pseudo-terminal, on a thread of its own: every command the channel
// writes (ended by CR, or by Ctrl-Z for a PDU) is recorded and answered by the script. The
// channel opens the slave side as its serial line and blocks on it while the modem answers.

#include <QMutex>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <thread>

namespace kestrins::test {

class FakeModem {
  public:
    // The answer to one command; the default answers "> " to AT+CMGS, "+CMGS: n" and OK to a
    // PDU, and OK to anything else. Runs on the modem's thread.
    using Script = std::function<QByteArray(const QString& command)>;

    FakeModem();
    ~FakeModem();

    QString DevicePath() const { return m_path; }
    void SetScript(Script script);
    static QByteArray DefaultAnswer(const QString& command);

    // Commands as received, without their CR or Ctrl-Z.
    QStringList Commands() const;
    void ClearCommands();
    // The PDUs received, in order.
    QStringList Pdus() const;
    int CountOf(const QString& prefix) const;

  private:
    void Run();
    void OnReadable();

    int m_master = -1;
    int m_slave = -1;
    int m_wake[2] = {-1, -1};
    QString m_path;
    QByteArray m_buffer;
    mutable QMutex m_mutex;
    QStringList m_commands;
    Script m_script;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

}  // namespace kestrins::test
