/*
 * Judges a cloud target in two steps. parseCloudFollowTarget checks its shape against the binding,
 * then its freshness, and hands back the same object; matchCloudFollowRelease looks up the single
 * catalogue release it names and checks that the installed build may move to it. The second step
 * does not repeat the checks of the first, so a target has to pass parsing before it is matched.
 * No state is kept between calls, and a refusal comes back as an error whose code names the cause.
 */
#include "updates/cloud-follow/cloud_follow_target.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "core/build_info.h"
#include "core/value_checks.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/metadata/release_version.h"

namespace orv::updates {

namespace {

constexpr qsizetype kMaxTargetBytes = 4096;
constexpr qint64 kLifetimeMs = 120000;
constexpr qint64 kMaxAheadMs = 30000;
const char kMinimumAgent[] = "1.1.0";
const char* const kMembers[] = {"schema",   "serverId", "collectorId", "installationId",
                                "keyId",    "version",  "revision",    "channel",
                                "issuedAt", "expiresAt"};

Error invalidTarget() { return {"invalid-cloud-follow-target", "Invalid Cloud update target"}; }

bool hasValidShape(const QJsonObject& target, const QJsonObject& binding) {
    // Ten is the length of kMembers. Together with the contains loop below it rules out extra as
    // well as missing members, so the number and the list must change together.
    if (target.size() != 10) return false;
    // Measured on the compact form written here, so whitespace in the text the object came from
    // does not count.
    if (QJsonDocument(target).toJson(QJsonDocument::Compact).size() > kMaxTargetBytes) {
        return false;
    }
    if (bindingFingerprint(binding).isEmpty()) return false;
    for (const char* name : kMembers) {
        if (!target.contains(name)) return false;
    }
    const QJsonValue schema = target.value("schema");
    if (!schema.isDouble() || schema.toDouble() != 1) return false;
    const QJsonValue version = target.value("version");
    if (!version.isString() || !isValidVersion(version.toString())) return false;
    static const QRegularExpression revision(QStringLiteral("^[a-f0-9]{40}$"));
    const QJsonValue revisionValue = target.value("revision");
    if (!revisionValue.isString() || !revision.match(revisionValue.toString()).hasMatch()) {
        return false;
    }
    const QJsonValue channel = target.value("channel");
    // A channel that is not a string is unequal to both names and is refused too.
    if (channel != QLatin1String("stable") && channel != QLatin1String("preview")) return false;
    if (!isSafeInteger(target.value("issuedAt")) || !isSafeInteger(target.value("expiresAt"))) {
        return false;
    }
    // Ties the target to this registration: a well-formed target that names another collector or
    // key fails here.
    for (const char* name : {"serverId", "collectorId", "installationId", "keyId"}) {
        if (!isBindingText(target.value(name)) || target.value(name) != binding.value(name)) {
            return false;
        }
    }
    return true;
}

// Expects times that hasValidShape has already bounded, so the subtractions cannot overflow. With
// issuedAt 1,000,000 and expiresAt 1,120,000, nowMs passes from 970,000 (30,000 ahead of issue) to
// 1,119,999; at 1,120,000 the target has expired.
bool isFresh(const QJsonObject& target, qint64 nowMs) {
    const qint64 issued = target.value("issuedAt").toInteger();
    const qint64 expires = target.value("expiresAt").toInteger();
    return expires - issued == kLifetimeMs && nowMs >= 0 && nowMs <= kMaxSafeInteger &&
           issued - nowMs <= kMaxAheadMs && nowMs < expires;
}

// A valid version not below the one the cloud-directed protocol needs.
bool speaksCloudFollow(const QJsonValue& value) {
    const QString text = value.toString();
    if (!isValidVersion(text)) return false;
    const Result<int> order = compareVersions(text, kMinimumAgent);
    return order.ok() && order.value() >= 0;
}

}  // namespace

bool isSafeInteger(const QJsonValue& value) { return isNonNegativeSafeInteger(value); }

Error cloudReleaseUnavailable(const QString& code) {
    return {code, "Cloud release is unavailable"};
}

Result<CloudFollowTarget> parseCloudFollowTarget(const QJsonObject& target,
                                                 const QJsonObject& binding, qint64 nowMs) {
    // Shape goes first because isFresh reads both times as integers without checking their type or
    // range.
    if (!hasValidShape(target, binding)) return invalidTarget();
    if (!isFresh(target, nowMs)) {
        return Error{"stale-cloud-follow-target", "Cloud update target is not fresh"};
    }
    return target;
}

Result<ReleaseRecord> matchCloudFollowRelease(const QJsonObject& catalog,
                                              const QJsonObject& installed,
                                              const CloudFollowTarget& target) {
    const QString buildTarget = QString::fromLatin1(build_info::target);
    if (installed.value("product") != QLatin1String("collector") ||
        installed.value("target") != buildTarget) {
        return cloudReleaseUnavailable("unsupported");
    }
    const Result<int> order =
        compareVersions(target.value("version").toString(), installed.value("version").toString());
    if (!order.ok()) return cloudReleaseUnavailable("version-mismatch");
    if (order.value() < 0) return cloudReleaseUnavailable("cloud-version-behind");
    if (order.value() == 0) {
        // Equal rank is not enough to be current: the two version texts must also be identical.
        return cloudReleaseUnavailable(
            target.value("version") == installed.value("version") ? "current" : "version-mismatch");
    }

    const QJsonArray withdrawn = catalog.value("withdrawn").toArray();
    QList<QJsonObject> matching;
    for (const QJsonValue& entry : catalog.value("releases").toArray()) {
        const QJsonObject release = entry.toObject();
        // The version is compared as text here, not by rank, and the channel must agree as well,
        // so a preview release cannot stand in for a stable one.
        if (release.value("product") == QLatin1String("collector") &&
            release.value("target") == buildTarget &&
            release.value("version") == target.value("version") &&
            release.value("channel") == target.value("channel") &&
            !withdrawn.contains(release.value("id"))) {
            matching.append(release);
        }
    }
    if (matching.isEmpty()) return cloudReleaseUnavailable("matching-release-unavailable");
    // Two matches leave nothing to choose between them by, so neither is taken.
    if (matching.size() > 1) return cloudReleaseUnavailable("matching-release-ambiguous");
    const QJsonObject& release = matching.first();
    // Only the chosen record is checked, so a malformed entry elsewhere in the catalogue does not
    // block this one.
    if (!checkReleaseRecord(release).ok()) return cloudReleaseUnavailable("verification-failed");
    if (release.value("publisherPolicy").toObject().value("mode") != QLatin1String("qualified")) {
        return cloudReleaseUnavailable("publisher-unqualified");
    }
    // Both sides must reach kMinimumAgent: a release with minAgentVersion 1.0.9 is refused even
    // when the installed agent is newer.
    if (!speaksCloudFollow(installed.value("agentVersion")) ||
        !speaksCloudFollow(release.value("minAgentVersion"))) {
        return cloudReleaseUnavailable("upgrade-required");
    }
    const QString reason = incompatibilityReason(release, installed);
    if (reason.isEmpty()) return release;
    // Relies on the exact wording that incompatibilityReason returns; if that text changes, this
    // case turns into "incompatible".
    return cloudReleaseUnavailable(
        reason == QLatin1String("bootstrap update required") ? "upgrade-required" : "incompatible");
}

}  // namespace orv::updates
