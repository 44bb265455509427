#pragma once
// The e-mail channel: the tboutqueue rows whose msgchannel is "email" (msgno holds the
// address, rsp_code the level they page), each sent to the relay SmtpUrl names. It needs no
// device: it can send whenever the relay's settings are valid, and what the relay answers
// decides each message (ClassifySmtpResult).
#include "channel.h"
#include "channel_worker.h"
#include "smtp_sender.h"

namespace kestrins {

class EmailChannel : public Channel {
  public:
    struct Setup {
        SmtpRelay relay;
        QString from;
    };
    explicit EmailChannel(Setup setup) : m_setup(std::move(setup)) {}

    QString Kind() const override { return kEmailChannel; }
    QString Name() const override { return m_setup.relay.url; }
    void Begin(ChannelHost& host) override { m_host = &host; }
    void End() override {}
    bool Supervise() override { return true; }
    bool CanSendNow() const override { return m_host != nullptr; }
    SendOutcome Send(const QueuedMessage& message) override;
    void IdleStep() override {}
    // Ready whenever it runs: the relay's answer to each message says the rest.
    ModemFacts Facts() const override;

    // What the page of `message` says, from the level it pages (or from its own text when it
    // pages none).
    AlertEmail Describe(const QueuedMessage& message);

  private:
    const Setup m_setup;
    ChannelHost* m_host = nullptr;
};

// The relay SmtpUrl names, on a thread of its own.
class EmailWorker : public ChannelWorker {
  public:
    EmailWorker(EmailChannel::Setup email, Setup setup, ServerMetrics& metrics)
        : ChannelWorker(std::make_unique<EmailChannel>(std::move(email)), std::move(setup), metrics,
                        {}) {}
};

}  // namespace kestrins
