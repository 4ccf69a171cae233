/*
 * Adapts local method calls to the discovery object. Starting a scan runs the guards before the
 * network range is read, and a scan that discovery refuses leaves as a thrown error through
 * unwrap.
 */
#include "service/discovery_methods.h"

#include "monitoring/discovery/discovery.h"

namespace orv {

DiscoveryMethods::DiscoveryMethods(Discovery& discovery, MethodGuards guards)
    : discovery_(discovery), guards_(std::move(guards)) {}

QJsonObject DiscoveryMethods::start(const QJsonObject& params) {
    guards_.check(params);
    // Scans always use the conventional read community.
    return unwrap(discovery_.start(params.value("cidr").toString(), "public"));
}

QJsonObject DiscoveryMethods::state() const { return discovery_.state(); }

QJsonObject DiscoveryMethods::cancel() {
    discovery_.cancel();
    return {};
}

}  // namespace orv
