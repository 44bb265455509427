#include "fault_log.h"

namespace kestrins {

bool FaultLog::Take(const QString& peer, qint64 nowMs) {
    const auto found = m_windows.find(peer);
    if (found == m_windows.end() || nowMs - found->startedMs >= kWindowMs) {
        m_windows.insert(peer, {nowMs, 0});
        return true;
    }
    ++found->untold;
    return false;
}

QList<FaultLog::Untold> FaultLog::Due(qint64 nowMs) {
    QList<Untold> due;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nowMs - it->startedMs < kWindowMs) {
            ++it;
            continue;
        }
        if (it->untold > 0) due.append({it.key(), it->untold});
        it = m_windows.erase(it);
    }
    return due;
}

bool FaultLog::HasUntold() const {
    for (const Window& window : m_windows)
        if (window.untold > 0) return true;
    return false;
}

bool MinuteCount::Take(int most, qint64 nowMs) {
    while (!m_times.empty() && nowMs - m_times.front() >= FaultLog::kWindowMs) m_times.pop_front();
    if (qsizetype(m_times.size()) >= most) return false;
    m_times.push_back(nowMs);
    return true;
}

}  // namespace kestrins
