#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// Whether a printer's readings go to the cloud: its orv::ForwardingRegistration, or {} when they
// stay local. What decides it failing to be read is thrown as its orv::Error.
class ForwardingRouteProvider {
public:
    virtual ~ForwardingRouteProvider() = default;
    virtual QJsonObject forwardingRoute(const QString& printerId) const = 0;
};

// An agent that has not joined a cloud forwards nothing.
class NoForwardingRoute final : public ForwardingRouteProvider {
public:
    QJsonObject forwardingRoute(const QString&) const override { return {}; }
};

}  // namespace orv
