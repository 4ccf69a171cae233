#pragma once

#include <cstdint>

#include <QString>

#include "core/headers/result.h"

namespace orv {

// The addresses a discovery scan probes: `total` consecutive IPv4 addresses from `first`.
struct DiscoverySubnet {
    std::uint32_t first = 0;
    int total = 0;
};

// A private IPv4 subnet of prefix /24 to /32 written "address/prefix"; the network and broadcast
// addresses are left out for /24 to /30. Fails with "invalid-subnet".
[[nodiscard]] Result<DiscoverySubnet> parseDiscoverySubnet(const QString& text);

}  // namespace orv
