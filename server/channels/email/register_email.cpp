// The e-mail channel's registration: one EmailWorker for the relay SmtpUrl names.
#include "email_channel.h"
#include "server.h"

namespace kestrins {

void KestrinServer::StartEmail(const SmtpRelay& relay, const QString& from) {
    // libcurl's start is not made on two threads at once: here, before the worker's thread.
    PrepareSmtp();
    ChannelWorker::Setup setup;
    setup.store = ConfiguredStoreOptions();
    setup.serverId = m_store.ServerIdentity();
    setup.claimSeconds = m_store.ClaimSeconds();
    // The log names the relay, told apart from the modems.
    setup.nameInLog = true;
    m_channels.Start(std::make_unique<EmailWorker>(EmailChannel::Setup{relay, from},
                                                   std::move(setup), m_metrics));
}

}  // namespace kestrins
