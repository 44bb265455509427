#include "client_address.h"

namespace kestrins {

namespace {

int FamilyBits(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
}

}  // namespace

QString ClientRange::Text() const {
    const QString address = network.toString();
    return IsSingleAddress() ? address : address + QLatin1Char('/') + QString::number(prefix);
}

bool ClientRange::IsSingleAddress() const {
    return prefix == FamilyBits(network);
}

bool ClientRange::Contains(const QHostAddress& peer) const {
    const QHostAddress plain = PlainPeer(peer);
    if (plain.protocol() != network.protocol()) return false;
    return plain.isInSubnet(network, prefix);
}

QHostAddress PlainPeer(const QHostAddress& peer) {
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    if (mapped && peer.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(v4);
    QHostAddress plain = peer;
    plain.setScopeId({});
    return plain;
}

std::optional<ClientRange> ParseClientRange(const QString& text, QString* why) {
    const auto refuse = [why](const QString& reason) -> std::optional<ClientRange> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return refuse(QStringLiteral("is empty"));
    ClientRange range;
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    const QString addressText = slash < 0 ? trimmed : trimmed.left(slash);
    // Only addresses in their usual forms: no host names, no zone, no shortened IPv4.
    if (addressText.contains(QLatin1Char('%')) ||
        !(addressText.contains(QLatin1Char(':')) || addressText.count(QLatin1Char('.')) == 3))
        return refuse(QStringLiteral("is not an IPv4 or IPv6 address or block"));
    if (!range.network.setAddress(addressText))
        return refuse(QStringLiteral("is not an IPv4 or IPv6 address or block"));
    range.network = PlainPeer(range.network);
    const int bits = FamilyBits(range.network);
    range.prefix = bits;
    if (slash >= 0) {
        bool ok = false;
        const QString prefixText = trimmed.mid(slash + 1);
        const int prefix = prefixText.toInt(&ok);
        if (!ok || prefix < 0 || prefix > bits || prefixText.startsWith(QLatin1Char('+')))
            return refuse(QStringLiteral("has a prefix length that is not from 0 to %1").arg(bits));
        range.prefix = prefix;
        const auto [network, length] = QHostAddress::parseSubnet(trimmed);
        if (PlainPeer(network) != range.network)
            return refuse(QStringLiteral("has host bits set: the block is %1/%2")
                              .arg(PlainPeer(network).toString())
                              .arg(length));
    }
    const QHostAddress any =
        bits == 32 ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(QHostAddress::AnyIPv6);
    if (range.network == any)
        return refuse(QStringLiteral("would admit any host; list the clients' own addresses"));
    return range;
}

}  // namespace kestrins
