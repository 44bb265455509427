#pragma once
// A channel's host for tests that run a channel on the test's own thread: the process-wide
// store, and counters for what the channel reported.
#include <atomic>
#include <vector>

#include "alert_store.h"
#include "channel.h"

namespace kestrins::test {

class TestChannelHost : public ChannelHost {
  public:
    AlertStore& Store() override { return m_store; }
    void RepliesStored() override { ++repliesStored; }
    void DeliveryReported(const StatusReport& report) override { reports.push_back(report); }
    void BecameReady() override { ++becameReady; }
    const std::atomic<bool>& StopRequested() const override { return stop; }
    std::atomic<qint64>& WaitClock() override { return waitClock; }

    int repliesStored = 0;
    int becameReady = 0;
    std::vector<StatusReport> reports;
    std::atomic<bool> stop = false;
    std::atomic<qint64> waitClock = 0;

  private:
    AlertStore m_store;
};

}  // namespace kestrins::test
