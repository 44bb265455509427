#pragma once
// The server's channel instances (every modem, and what later channels add), each a worker on
// its own thread. Owned and called by the main thread; what it reports of the workers comes
// from their atomics and locked copies.
#include <chrono>
#include <memory>
#include <vector>

#include "channel_worker.h"

namespace kestrins {

class Channels {
  public:
    Channels() = default;
    ~Channels();
    Channels(const Channels&) = delete;
    Channels& operator=(const Channels&) = delete;

    // Registers a worker and starts its thread.
    void Start(std::unique_ptr<ChannelWorker> worker);
    // Ends every worker's thread and waits for it.
    void StopAll();
    // Messages were committed: every worker looks at the queue now.
    void WakeAll();

    bool Empty() const { return m_workers.empty(); }
    // Whether some instance of `kind` works (is up and answering).
    bool Works(const QString& kind) const;
    // Whether some instance of `kind` works and is on its network (as far as it knows).
    bool Reaches(const QString& kind) const;
    // Whether some instance of `kind` works and knows it is off its network.
    bool UpButOffNetwork(const QString& kind) const;
    // The facts of every instance of `kind`, in the order they were started.
    std::vector<ModemFacts> Facts(const QString& kind) const;
    // The longest time any instance's current command has waited.
    std::chrono::steady_clock::duration LongestWait() const;
    const std::vector<std::unique_ptr<ChannelWorker>>& Workers() const { return m_workers; }

  private:
    std::vector<std::unique_ptr<ChannelWorker>> m_workers;
};

}  // namespace kestrins
