#pragma once

#include <QJsonObject>

namespace orv {

// The cloud-follow status the settings window shows: the session's status, or the idle one of an
// installation that follows no target; a registered collector whose update helper is too old
// waits with "upgrade-required" unless an update is already under way.
QJsonObject composeCloudFollowStatus(const QJsonObject& sessionStatus, const QJsonObject& build,
                                     bool registered, bool updatesEnabled, bool helperReady);

// The six-member body of the update-status report sent to the cloud; never fails.
QJsonObject updateStatusReport(const QJsonObject& status);

}  // namespace orv
