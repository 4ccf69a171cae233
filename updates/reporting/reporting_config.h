#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/result.h"

namespace orv::updates {

// How update reporting is set up; moved into the Reporter.
struct ReportingConfig {
    // The Reporter's private directory: the installation's state directory + "/reporting".
    QString directory;
    // The update report service: the installation's trust origin.
    QString origin;
    // The installation identity of the cloud database.
    QString installId;
    // The installed build's "target".
    QString target;
    // The current cloud registration, with "serverUrl", "token" and "collectorId".
    std::function<Result<QJsonObject>()> cloudBinding;
    // Milliseconds since the epoch; empty means the system clock.
    MillisecondClock clock;
};

}  // namespace orv::updates
