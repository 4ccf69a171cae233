/*
 * Shapes the update status for two readers. composeCloudFollowStatus makes the full status for
 * display, filling in an idle one when the session has none and overriding it when the update
 * helper is not ready. updateStatusReport reduces a status to a fixed set of members whose phase
 * and reason come from closed lists. Both work on their arguments alone and change nothing else.
 */
#include "service/cloud_follow_status.h"

#include <QSet>
#include <QString>

#include "updates/metadata/release_version.h"

namespace orv {

namespace {

// Answers null and not undefined, because a QJsonObject drops a member whose value is undefined
// and the report must keep its version members.
QJsonValue reportedVersion(const QJsonValue& value) {
    if (value.isString() && updates::isValidVersion(value.toString())) return value;
    return QJsonValue::Null;
}

}  // namespace

QJsonObject composeCloudFollowStatus(const QJsonObject& sessionStatus, const QJsonObject& build,
                                     bool registered, bool updatesEnabled, bool helperReady) {
    QJsonObject out = sessionStatus;
    // The idle status by case: updates disabled gives mode "unsupported", enabled but unregistered
    // gives "standalone", and both give the reason "unsupported". Registered with updates enabled
    // gives "automatic" and "upgrade-required".
    if (out.isEmpty()) {
        out = {{"mode", !updatesEnabled ? "unsupported"
                        : registered    ? "automatic"
                                        : "standalone"},
               {"currentVersion", build.value("version")},
               {"desiredVersion", QJsonValue::Null},
               {"phase", "waiting"},
               {"reason", registered && updatesEnabled ? "upgrade-required" : "unsupported"},
               {"lastContact", 0}};
    }
    // Phases that a missing helper must not hide. With the helper not ready, "downloading" turns
    // into "waiting", while "installing" or "failed" stays as it is.
    static const QSet<QString> underWay{"installing", "restarting", "failed", "recovery-required"};
    if (registered && updatesEnabled && !helperReady &&
        !underWay.contains(out.value("phase").toString())) {
        out.insert("phase", "waiting");
        out.insert("reason", "upgrade-required");
    }
    return out;
}

QJsonObject updateStatusReport(const QJsonObject& status) {
    static const QSet<QString> phases{"waiting", "downloading", "installing",       "restarting",
                                      "current", "failed",      "recovery-required"};
    static const QSet<QString> reasons{"upgrade-required",
                                       "health-pending",
                                       "installed-channel-unverified",
                                       "channel-mismatch",
                                       "cloud-target-unavailable",
                                       "stale-cloud-follow-target",
                                       "invalid-cloud-follow-target",
                                       "registration-changed",
                                       "unsupported",
                                       "cloud-version-behind",
                                       "version-mismatch",
                                       "matching-release-unavailable",
                                       "matching-release-ambiguous",
                                       "publisher-unqualified",
                                       "verification-failed",
                                       "incompatible",
                                       "update-failed",
                                       "recovery-required"};
    const QJsonValue phase = status.value("phase");
    const QJsonValue reason = status.value("reason");
    QJsonValue reportedReason = QJsonValue::Null;
    if (reason.isString() && !reason.toString().isEmpty()) {
        // A text outside the list is reported as "update-failed", as is a value of another type,
        // such as a number. An empty, null or missing reason stays null. So a phase "paused" with
        // the reason "disk" is reported as "waiting" with "update-failed".
        reportedReason = reasons.contains(reason.toString()) ? reason : QJsonValue("update-failed");
    } else if (!reason.isUndefined() && !reason.isNull() && !reason.isString()) {
        reportedReason = "update-failed";
    }
    return {{"schema", 1},
            {"installedVersion", reportedVersion(status.value("currentVersion"))},
            {"desiredVersion", reportedVersion(status.value("desiredVersion"))},
            {"phase",
             phase.isString() && phases.contains(phase.toString()) ? phase : QJsonValue("waiting")},
            {"reason", reportedReason},
            {"capability", 1}};
}

}  // namespace orv
