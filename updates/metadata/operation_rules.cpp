/*
 * Decides whether stored update state is consistent enough to use, and what may be done with the
 * operation it holds. isValidStoredOperation compares the operation's own members with values
 * derived anew from its release, using buildRecord for the target. Approvals go through
 * validateOperationRecord instead, so they hold the bare core. isCancellable and
 * isSettledOperation look at phase and flags without validating the record, so they suit one that
 * has already been checked.
 */
#include "updates/metadata/operation_rules.h"

#include <QRegularExpression>
#include <QStringList>

#include "updates/cloud-follow/cloud_follow_request.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/metadata/field_rules.h"
#include "updates/metadata/operation_record.h"
#include "updates/metadata/release_record.h"

namespace orv::updates {

namespace {

// The whole text must match, so an empty id or one with a dot or slash fails, as does a value that
// is not a string.
bool matchesIdPattern(const QJsonValue& value) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[A-Za-z0-9_-]+"));
    return value.isString() && pattern.match(value.toString()).hasMatch();
}

bool isChannelNumber(const QJsonValue& value) {
    try {
        readInteger(value, 0, kMaxInteger);
        return true;
    } catch (const Invalid&) {
        return false;
    }
}

}  // namespace

QJsonObject buildRecord(const QJsonObject& source, bool installed) {
    // A source member that is missing reads as Undefined, which QJsonObject does not store. The
    // result then lacks that key and fails wherever a build record needs its exact keys.
    QJsonObject record{{"version", source.value("version")},
                       {"sequence", source.value("sequence")},
                       {"sourceCommit", source.value("sourceCommit")}};
    if (installed) {
        record.insert("digest", source.value("digest"));
        // The installed build keeps its storage version at the top level, while a release nests
        // the one it writes under "compatibility". Both end up under the same name here, so the
        // two kinds of build can be compared.
        record.insert("storageWriteVersion", source.value("storageVersion"));
    } else {
        record.insert("digest", source.value("sha256"));
        record.insert("storageWriteVersion",
                      source.value("compatibility").toObject().value("storageWriteVersion"));
    }
    return record;
}

bool isValidCloudFollowOperation(const QJsonObject& operation) {
    // The actor decides which way the rule runs. For any other actor the member's mere presence is
    // a failure, even when it is null.
    if (operation.value("actor") != QJsonValue("cloud-follow-policy"))
        return !operation.contains("cloudFollow");
    const QJsonObject record = operation.value("cloudFollow").toObject();
    if (!operation.value("cloudFollow").isObject() || record.size() != 3 ||
        !record.value("target").isObject() || !record.value("binding").isObject() ||
        !record.contains("registrationGeneration")) {
        return false;
    }
    const QJsonObject target = record.value("target").toObject();
    const QJsonObject binding = record.value("binding").toObject();
    const QJsonObject release = operation.value("release").toObject();
    // The target's own issuedAt is passed as the last argument, not the present time, so a stored
    // operation is judged against the moment it was issued. The integer check has to come first,
    // because toInteger() would quietly give 0 for a value of another type.
    if (binding.size() != 6 || !isSafeInteger(target.value("issuedAt")) ||
        !parseCloudFollowTarget(target, binding, target.value("issuedAt").toInteger()).ok()) {
        return false;
    }
    // The fingerprint and the request id are computed again from the stored parts, so neither is
    // taken on the record's word. Version and channel tie the target to the release beside it.
    return record.value("registrationGeneration") == QJsonValue(bindingFingerprint(binding)) &&
           release.value("version") == target.value("version") &&
           release.value("channel") == target.value("channel") &&
           operation.value("requestId") ==
               QJsonValue(cloudFollowRequestId(target, binding, release));
}

bool isValidStoredOperation(const QJsonObject& operation) {
    // The empty record means no operation and must pass here, since the release check below would
    // refuse it.
    if (operation.isEmpty()) return true;
    if (!isValidCloudFollowOperation(operation)) return false;
    const QJsonObject release = operation.value("release").toObject();
    if (!operation.value("release").isObject() || !checkReleaseRecord(release).ok()) return false;
    if (!matchesIdPattern(operation.value("id")) || !matchesIdPattern(operation.value("requestId")))
        return false;
    if (operation.value("releaseId") != release.value("id") ||
        operation.value("digest") != release.value("sha256")) {
        return false;
    }
    // This compares whole objects, so the target must hold just the members buildRecord derives,
    // with equal values. One extra member is enough to fail.
    if (operation.value("target") != QJsonValue(buildRecord(release, false))) return false;
    if (!isSha256Hex(operation.value("current").toObject().value("digest").toString()))
        return false;
    if (!operation.value("writesResumed").isBool()) return false;
    return isOperationPhase(operation.value("phase").toString());
}

bool isValidApprovals(const QJsonValue& approvals) {
    // Undefined is the absent member and counts as no approvals; an explicit null is not an object
    // and fails on the next line.
    if (approvals.isUndefined()) return true;
    if (!approvals.isObject()) return false;
    const QJsonObject map = approvals.toObject();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!matchesIdPattern(it.key()) || !it.value().isObject() ||
            !validateOperationRecord(it.value().toObject()).ok()) {
            return false;
        }
    }
    return true;
}

bool isValidChannelStates(const QJsonValue& channels) {
    if (!channels.isObject()) return false;
    const QJsonObject map = channels.toObject();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Either channel may be absent, so {} passes, but a third name fails.
        if (it.key() != QLatin1String("stable") && it.key() != QLatin1String("preview"))
            return false;
        if (!it.value().isObject()) return false;
        const QJsonObject state = it.value().toObject();
        // The size and the two named reads together leave no room for an unknown member.
        if (state.size() != 2 || !isChannelNumber(state.value("highestSequence")) ||
            !isChannelNumber(state.value("lastAcceptedTimeMs"))) {
            return false;
        }
    }
    return true;
}

bool isCancellable(const QJsonObject& operation) {
    static const QStringList phases{"approved", "downloading", "verifying", "ready", "failed"};
    // "applyStarted" blocks only when it is true, whereas "helperPhase" blocks by being present,
    // whatever its value. A failed operation without "helperPhase" can therefore be cancelled,
    // although isSettledOperation does not count it as settled.
    return operation.value("applyStarted") != QJsonValue(true) &&
           !operation.contains("helperPhase") &&
           phases.contains(operation.value("phase").toString());
}

bool isSettledOperation(const QJsonObject& operation) {
    static const QStringList phases{"completed", "cancelled", "rolled-back"};
    // "recovery-required" is not in the list and "failed" needs the further test below, so neither
    // gives way to a new approval just for being an end state.
    if (operation.isEmpty() || phases.contains(operation.value("phase").toString())) return true;
    // The helper stopped before it changed anything. A refused cloud-directed operation is
    // replaced only under the approval's own rule, which also checks its archive.
    return operation.value("phase") == QJsonValue("failed") &&
           operation.value("helperPhase") == QJsonValue("old-pair-intact") &&
           operation.value("writesResumed") != QJsonValue(true) &&
           operation.value("cloudFollowRefused") != QJsonValue(true);
}

}  // namespace orv::updates
