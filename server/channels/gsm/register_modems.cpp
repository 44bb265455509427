// The GSM channel's registration: a ModemWorker for every modem COMPort lists.
#include "inifile.h"
#include "modem_worker.h"
#include "server.h"

namespace kestrins {

void KestrinServer::StartModems(const QStringList& devices, const QString& handshakes,
                                const QString& pins) {
    for (qsizetype i = 0; i < devices.size(); ++i) {
        GsmChannel::Setup modem;
        modem.comPort = devices[i];
        modem.handshake = QString::number(HandshakeMode(SettingValueFor(handshakes, i)));
        modem.options = Settings.modem;
        modem.options.simPin = SettingValueFor(pins, i);
        modem.call = Settings.call;
        modem.calls = CallsAllowedOn(Settings.callModems, devices[i]);
        if (modem.calls) m_callChannel = true;
        ChannelWorker::Setup setup;
        setup.store = ConfiguredStoreOptions();
        setup.serverId = m_store.ServerIdentity();
        setup.claimSeconds = m_store.ClaimSeconds();
        // With several modems the log says which one sent or failed.
        setup.nameInLog = devices.size() > 1;
        // A reply any modem stored is processed by this server's next tick.
        auto received = [this] { m_repliesArrived = true; };
        m_channels.Start(std::make_unique<ModemWorker>(std::move(modem), std::move(setup),
                                                       m_metrics, m_messageReference, received));
    }
}

void KestrinServer::StopChannels() {
    m_channels.StopAll();
}

}  // namespace kestrins
