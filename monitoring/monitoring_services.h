#pragma once

#include <functional>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

class CredentialStore;
class ForwardingRouteProvider;
class PrinterSupportService;
class Repository;

// The function objects the collector service hands to the monitor and to discovery. Each holds
// references to the objects it was made from, which must outlive it.
struct MonitoringServices {
    // The configuration to poll: the reading profile resolved against the catalogue in force.
    std::function<Result<QJsonObject>(const QJsonObject& config)> profileResolver;
    // The printer's forwarding registration, or {}.
    std::function<QJsonObject(const QString& printerId)> forwardingProvider;
    // At most 4 access entries {"port", "credentials"} for a host: its stored printers first, then
    // the provisioned ones.
    std::function<Result<QJsonArray>(const QString& host)> storedAccessLookup;
    // The best profile of the catalogue in force for {"model", "objectId"}.
    std::function<Result<QJsonObject>(const QJsonObject& query)> profileMatcher;
};

MonitoringServices makeMonitoringServices(const Repository& repository,
                                          const CredentialStore& credentials,
                                          const PrinterSupportService& support,
                                          const ForwardingRouteProvider& routes);

}  // namespace orv
