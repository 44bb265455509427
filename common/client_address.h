#pragma once
// Entries of the client list as addresses: an IPv4 or IPv6 address, or a CIDR block of
// either ("10.1.0.0/16", "fd00:1::/64"). Pure: no store, no sockets.
//
// A peer is compared in its own family; an IPv4-mapped IPv6 peer (::ffff:10.1.2.3, as a
// listener on both families sees IPv4 clients) is compared as the IPv4 address it carries.
// The unspecified addresses (0.0.0.0, ::) and blocks that start at them would admit any
// host and are never entries.

#include <QHostAddress>
#include <QString>
#include <optional>

namespace kestrins {

struct ClientRange {
    QHostAddress network;
    int prefix = 32;  // 32 or 128 for a single address

    // The entry as it is stored and shown: the address, with "/prefix" for a block.
    QString Text() const;
    bool Contains(const QHostAddress& peer) const;
    bool IsSingleAddress() const;
};

// An entry's text read as an address or a block; the reason it is not one otherwise. A
// block's host bits must be zero ("10.1.2.0/16" is refused: it means something else).
std::optional<ClientRange> ParseClientRange(const QString& text, QString* why = nullptr);

// The peer as it is compared and logged: an IPv4-mapped address as IPv4.
QHostAddress PlainPeer(const QHostAddress& peer);

}  // namespace kestrins
