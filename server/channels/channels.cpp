#include "channels.h"

#include <algorithm>

#include "channel.h"
#include "registration.h"

namespace kestrins {

Channels::~Channels() {
    StopAll();
}

void Channels::Start(std::unique_ptr<ChannelWorker> worker) {
    m_workers.push_back(std::move(worker));
    m_workers.back()->Start();
}

void Channels::StopAll() {
    for (const auto& worker : m_workers) worker->Stop();
    m_workers.clear();
}

void Channels::WakeAll() {
    for (const auto& worker : m_workers) worker->Wake();
}

bool Channels::Works(const QString& kind) const {
    return std::any_of(m_workers.begin(), m_workers.end(),
                       [&](const auto& w) { return w->Kind() == kind && w->Works(); });
}

bool Channels::Reaches(const QString& kind) const {
    return std::any_of(m_workers.begin(), m_workers.end(), [&](const auto& w) {
        if (w->Kind() != kind || !w->Works()) return false;
        const int registration = w->Facts().registration;
        return registration < 0 || IsRegistered(registration);
    });
}

bool Channels::UpButOffNetwork(const QString& kind) const {
    return std::any_of(m_workers.begin(), m_workers.end(), [&](const auto& w) {
        if (w->Kind() != kind || !w->Works()) return false;
        const int registration = w->Facts().registration;
        return registration >= 0 && !IsRegistered(registration);
    });
}

std::vector<ModemFacts> Channels::Facts(const QString& kind) const {
    std::vector<ModemFacts> facts;
    for (const auto& worker : m_workers)
        if (worker->Kind() == kind) facts.push_back(worker->Facts());
    return facts;
}

std::chrono::steady_clock::duration Channels::LongestWait() const {
    std::chrono::steady_clock::duration longest{};
    for (const auto& worker : m_workers) longest = std::max(longest, worker->Waiting());
    return longest;
}

}  // namespace kestrins
