#pragma once
// The places of a listener's connections: at most so many open at a time, and at most so many
// of them from one peer address, so that one client cannot take every place.

#include <QString>
#include <map>

namespace kestrins {

class ConnectionLimits {
  public:
    ConnectionLimits(int total, int perAddress) : m_total(total), m_perAddress(perAddress) {}

    // Takes a place for a connection from `peer` (as PlainPeer shows it); false, taking
    // nothing, when either limit is reached.
    bool Take(const QString& peer) {
        const auto found = m_perPeer.find(peer);
        const int fromPeer = found == m_perPeer.end() ? 0 : found->second;
        if (m_open >= m_total || fromPeer >= m_perAddress) return false;
        ++m_open;
        ++m_perPeer[peer];
        return true;
    }
    // Gives back the place of a connection that Take let in.
    void Release(const QString& peer) {
        --m_open;
        if (--m_perPeer[peer] == 0) m_perPeer.erase(peer);
    }
    int Open() const { return m_open; }

  private:
    const int m_total;
    const int m_perAddress;
    int m_open = 0;
    std::map<QString, int> m_perPeer;
};

}  // namespace kestrins
