/*
 * Puts discovery behind three local methods; only starting a scan passes the guards, while reading
 * the state and cancelling do not.
 */
#pragma once

#include <QJsonObject>

#include "service/method_guards.h"

namespace orv {

class Discovery;

// discovery.start, discovery.state and discovery.cancel.
class DiscoveryMethods {
public:
    DiscoveryMethods(Discovery& discovery, MethodGuards guards);

    QJsonObject start(const QJsonObject& params);
    QJsonObject state() const;
    QJsonObject cancel();

private:
    Discovery& discovery_;
    MethodGuards guards_;
};

}  // namespace orv
