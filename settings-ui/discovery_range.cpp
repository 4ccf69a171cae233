/*
 * Works out which network to offer for a scan: the interfaces are tried in the order Qt lists
 * them, and the first address that discoveryRangeFor() accepts decides.
 */
#include "settings-ui/discovery_range.h"

#include <QNetworkInterface>

namespace orv {
namespace {

bool privateIpv4(quint32 address) {
    const quint32 first = address >> 24;
    const quint32 second = (address >> 16) & 0xff;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) ||
           (first == 192 && second == 168);
}

}  // namespace

QString discoveryRangeFor(const QHostAddress& address, int prefixLength) {
    // Qt gives a prefix length of -1 when it does not know it, and that ends here as well.
    if (address.protocol() != QAbstractSocket::IPv4Protocol || prefixLength < 0 ||
        prefixLength > 32 || !privateIpv4(address.toIPv4Address())) {
        return {};
    }
    const int prefix = std::max(prefixLength, 24);
    // Shifting by the full 32 bits is undefined in C++, so a prefix of 32 gets its mask directly.
    const quint32 mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    return QHostAddress(address.toIPv4Address() & mask).toString() + '/' + QString::number(prefix);
}

QString defaultDiscoveryRange() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        // Other interface types are passed over even when they hold a private address.
        if (interface.type() != QNetworkInterface::Ethernet &&
            interface.type() != QNetworkInterface::Wifi) {
            continue;
        }
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QString range = discoveryRangeFor(entry.ip(), entry.prefixLength());
            if (!range.isEmpty()) return range;
        }
    }
    return {};
}

}  // namespace orv
