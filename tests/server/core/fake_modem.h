#pragma once
// A scripted modem on a pseudo-terminal, driven by the test's own event loop: every command
// the server writes (ended by CR, or by Ctrl-Z for a PDU) is recorded and answered by the
// script. The server opens the slave side as its serial line.

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace kestrins::test {

class FakeModem {
  public:
    // The answer to one command; the default answers "> " to AT+CMGS, "+CMGS: n" and OK to a
    // PDU, and OK to anything else.
    using Script = std::function<QByteArray(const QString& command)>;

    FakeModem();
    ~FakeModem();

    QString DevicePath() const { return m_path; }
    void SetScript(Script script) { m_script = std::move(script); }
    static QByteArray DefaultAnswer(const QString& command);

    // Commands as received, without their CR or Ctrl-Z.
    QStringList commands;
    // The PDUs received, in order.
    QStringList Pdus() const;
    int CountOf(const QString& prefix) const;

  private:
    void OnReadable();

    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    QByteArray m_buffer;
    Script m_script;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace kestrins::test
