#pragma once
// The GSM modem as a channel: one modem on one serial line (ModemLink), sending queued
// messages as SMS-SUBMIT PDUs part by part, placing the calls queued for it, and handing what it
// receives (replies, status reports) to its host. Lives on its worker's thread (ModemWorker).
#include <QString>
#include <atomic>
#include <memory>

#include "channel.h"
#include "modem_link.h"

namespace kestrins {

// The facts /health and /metrics show of one modem.
ModemFacts FactsOf(const ModemLink& link);

class GsmChannel : public Channel, private ModemLinkOwner {
  public:
    struct Setup {
        QString comPort;    // as COMPort names it
        QString handshake;  // "0" to "3"
        ModemOptions options;
        CallSettings call;
        bool calls = true;  // places calls (CallModems names it, or names none)
    };
    // The message references are drawn from `messageReference`, shared by every modem of the
    // server, so that a status report names one message whichever modem sent it.
    GsmChannel(Setup setup, std::atomic<int>& messageReference);
    ~GsmChannel() override;

    QString Kind() const override { return kSmsChannel; }
    // A call occupies the modem: one is placed only when no SMS is due for it.
    QStringList FurtherKinds() const override;
    QString Name() const override { return m_device; }
    void Begin(ChannelHost& host) override;
    void End() override;
    bool Supervise() override;
    bool CanSendNow() const override;
    SendOutcome Send(const QueuedMessage& message) override;
    void IdleStep() override;
    ModemFacts Facts() const override;

    // The link, once Begin has made it (tests look at it).
    ModemLink* Link() { return m_link.get(); }

  private:
    // The next message reference, from the counter all modems of this server share.
    int DrawReference();
    // AT+CMMS=<mode>: keeps the radio link open between the parts of one message. A modem
    // that refuses the command is not asked again.
    void KeepLinkOpen(int mode);
    // Places the call a queued row asks for and follows it to its outcome; the line is open.
    SendOutcome Call(const QueuedMessage& row);

    static void LogFailure(ModemLink& link, const DeliverMessage& m, Reception how,
                           const QString& why);

    // ModemLinkOwner
    bool ModemMessageReceived(ModemLink& link, const DeliverMessage& message,
                              Reception how) override;
    void ModemStateChanged(ModemLink& link, short state) override;
    void ModemLineLost(ModemLink& link) override;
    void ModemLineBack(ModemLink& link) override;
    void ModemStatusReport(ModemLink& link, const StatusReport& report) override;

    const Setup m_setup;
    const QString m_device;
    std::atomic<int>& m_reference;
    ChannelHost* m_host = nullptr;
    std::unique_ptr<ModemLink> m_link;
    bool m_keepLinkRefused = false;
};

}  // namespace kestrins
