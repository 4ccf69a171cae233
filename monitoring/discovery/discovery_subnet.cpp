#include "monitoring/discovery/discovery_subnet.h"

#include <QHostAddress>
#include <QStringList>

namespace orv {

namespace {

Error malformed() {
    return {QStringLiteral("invalid-subnet"),
            QStringLiteral("Use a private IPv4 subnet /24 through /32")};
}

bool isPrivate(std::uint32_t address) {
    const std::uint32_t a = address >> 24;
    const std::uint32_t b = (address >> 16) & 0xff;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

Result<DiscoverySubnet> parseDiscoverySubnet(const QString& text) {
    const QStringList parts = text.trimmed().split(QLatin1Char('/'));
    if (parts.size() != 2) return malformed();
    const QString& prefixText = parts.at(1);
    if (prefixText.isEmpty()) return malformed();
    for (const QChar c : prefixText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return malformed();
    }
    bool converted = false;
    const int prefix = prefixText.toInt(&converted, 10);
    if (!converted || prefix < 24 || prefix > 32) return malformed();

    // The platform parser also takes short and octal forms ("192.168.1" is 192.168.0.1, "010.0.0.0"
    // is 8.0.0.0) and blanks around the address; a scan of another subnet than the one typed would
    // be wrong, so only the plain dotted form is accepted.
    QHostAddress address;
    if (!address.setAddress(parts.at(0)) || address.protocol() != QAbstractSocket::IPv4Protocol ||
        address.toString() != parts.at(0)) {
        return malformed();
    }
    const std::uint32_t value = address.toIPv4Address();
    if (!isPrivate(value)) {
        return Error{QStringLiteral("invalid-subnet"),
                     QStringLiteral("Discovery supports private networks only")};
    }

    const std::uint64_t size = std::uint64_t{1} << (32 - prefix);
    const std::uint32_t network = value & ~static_cast<std::uint32_t>(size - 1);
    if (prefix <= 30) return DiscoverySubnet{network + 1, static_cast<int>(size - 2)};
    if (prefix == 31) return DiscoverySubnet{network, 2};
    return DiscoverySubnet{value, 1};
}

}  // namespace orv
