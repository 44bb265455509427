#pragma once
// One GSM modem of the server on a thread of its own: a ChannelWorker running a GsmChannel.
// Every modem COMPort lists runs in one; N modems send N messages at the same time.
#include <atomic>
#include <functional>

#include "channel_worker.h"
#include "gsm_channel.h"

namespace kestrins {

class ModemWorker : public ChannelWorker {
  public:
    ModemWorker(GsmChannel::Setup modem, Setup setup, ServerMetrics& metrics,
                std::atomic<int>& messageReference, std::function<void()> repliesStored)
        : ChannelWorker(std::make_unique<GsmChannel>(std::move(modem), messageReference),
                        std::move(setup), metrics, std::move(repliesStored)) {}
};

}  // namespace kestrins
