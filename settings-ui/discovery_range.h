#pragma once

#include <QHostAddress>
#include <QString>

namespace orv {

// The scan range for one interface address: its network with the prefix raised to at least 24,
// or empty when the address is not a private IPv4 one (or the prefix is out of range).
QString discoveryRangeFor(const QHostAddress& address, int prefixLength);

// The range of the first private IPv4 address on an Ethernet or Wi-Fi interface that is up,
// running and not a loopback; empty when there is none.
QString defaultDiscoveryRange();

}  // namespace orv
