/*
 * Turns a request to install a release into a stored operation record and starts its download, or
 * withdraws such an operation. A local approval passes a policy gate and joins the cloud-directed
 * ones in approveRelease(), which checks request, catalog and compatibility before it changes any
 * state. The client holds one operation at a time. It also keeps a map of earlier approvals by
 * request ID, so a repeated request gets its old answer instead of a second operation.
 */
#include <QUuid>

#include "core/build_info.h"
#include "updates/client/client.h"
#include "updates/client/client_impl.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/metadata/field_rules.h"
#include "updates/metadata/operation_record.h"
#include "updates/metadata/operation_rules.h"
#include "updates/metadata/release_version.h"

namespace orv::updates {

namespace {

constexpr char kLocalUser[] = "local-user";
constexpr char kCloudFollowPolicy[] = "cloud-follow-policy";

// Approval and operation records keep the hash under "digest", while catalog releases call it
// "sha256". A record without either field matches nothing.
bool sameRelease(const QJsonObject& record, const QString& releaseId, const QString& sha256) {
    return record.value("releaseId") == QJsonValue(releaseId) &&
           record.value("digest") == QJsonValue(sha256);
}

}  // namespace

// Without a bindingPredicate the answer is false. The target is parsed against the current time on
// each call, so callers ask again after an asynchronous step.
bool Client::Impl::hasValidCloudFollowContext() const {
    return bindingPredicate && bindingPredicate(contextTarget, contextBinding) &&
           parseCloudFollowTarget(contextTarget, contextBinding, now()).ok();
}

// Lets a new cloud approval displace a failed one that is not settled. Each field has to show that
// the refusal left the installation untouched; a missing applyStarted counts as not started.
bool Client::Impl::mayReplaceRefusedOperation() const {
    const QJsonObject& op = operation;
    if (op.value("actor") != QJsonValue(kCloudFollowPolicy) ||
        op.value("phase") != QJsonValue("failed") ||
        op.value("helperPhase") != QJsonValue("old-pair-intact") ||
        op.value("cloudFollowRefused") != QJsonValue(true) ||
        op.value("refusalArchiveDurable") != QJsonValue(true) ||
        op.value("applyStarted") == QJsonValue(true) ||
        !isSha256Hex(op.value("appSeal").toString()) ||
        !isSha256Hex(op.value("profileSeal").toString()) || !isValidCloudFollowOperation(op)) {
        return false;
    }
    // The archived refusal must equal the live record, so overwriting the operation loses nothing.
    const auto refusal = store.readRefusal(op.value("id").toString());
    return refusal.ok() && refusal.value() == op;
}

void Client::approve(const QString& releaseId, const QString& sha256, const QString& requestId,
                     ClientCompletion done) {
    const Impl& d = *impl_;
    if (d.config.installed.value("target") == QJsonValue(build_info::target) &&
        (!d.contextTarget.isEmpty() || (d.cloudPolicy && d.cloudPolicy()))) {
        return done(updateRequestFailed("cloud-policy-required"));
    }
    approveRelease(releaseId, sha256, requestId, kLocalUser, {}, std::move(done));
}

void Client::approveRelease(const QString& releaseId, const QString& sha256,
                            const QString& requestId, const QString& actor,
                            const QJsonObject& cloudFollowRecord, ClientCompletion done) {
    Impl& d = *impl_;
    if (actor == kCloudFollowPolicy && !d.hasValidCloudFollowContext()) {
        return done(updateRequestFailed("stale-cloud-follow-target"));
    }
    if (!isPlainId(releaseId) || !isPlainId(requestId) || !isSha256Hex(sha256)) {
        return done(updateRequestFailed("invalid-approval"));
    }
    if (!d.ready) return done(updateRequestFailed(d.errorCode));

    const QJsonObject approved = d.state.value("approvals").toObject().value(requestId).toObject();
    const QJsonValue currentRequest = d.operation.value("requestId");
    // The request belongs to an earlier operation, so the answer comes from the approvals map. The
    // same ID with another release or hash is a conflict.
    if (!approved.isEmpty() && currentRequest != QJsonValue(requestId)) {
        if (sameRelease(approved, releaseId, sha256)) return done(operationCore(approved));
        return done(updateRequestFailed("approval-conflict"));
    }
    // For the current operation the live record answers, since its phase may have moved on since
    // approval. No download is started here.
    if (currentRequest == QJsonValue(requestId)) {
        if (sameRelease(d.operation, releaseId, sha256)) return done(operationCore(d.operation));
        return done(updateRequestFailed("approval-conflict"));
    }

    if (d.busy || (!isSettledOperation(d.operation) &&
                   !(actor == kCloudFollowPolicy && d.mayReplaceRefusedOperation()))) {
        return done(updateRequestFailed("update-busy"));
    }
    if (!isCatalogFresh(d.catalog, d.catalogState, d.now())) {
        return done(Error{"verification-failed", "Fresh trusted metadata required"});
    }
    QJsonObject candidate;
    for (const QJsonValue& element : d.catalog.payload.value("releases").toArray()) {
        const QJsonObject release = element.toObject();
        // ID and hash must both match, so a release republished under the same ID with other bytes
        // is not taken.
        if (release.value("id") == QJsonValue(releaseId) &&
            release.value("sha256") == QJsonValue(sha256)) {
            candidate = release;
        }
    }
    if (candidate.isEmpty() || candidate.value("channel") != QJsonValue(d.effectiveChannel()) ||
        d.catalog.payload.value("withdrawn").toArray().contains(QJsonValue(releaseId))) {
        return done(updateRequestFailed("invalid-approval"));
    }
    if (const QString reason = incompatibilityReason(candidate, d.config.installed);
        !reason.isEmpty()) {
        return done(Error{
            reason == "bootstrap update required" ? "bootstrap-required" : "incompatible", reason});
    }

    QJsonObject record{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"releaseId", releaseId},
                       {"digest", sha256},
                       {"requestId", requestId},
                       {"current", buildRecord(d.config.installed, true)},
                       {"target", buildRecord(candidate, false)},
                       {"actor", actor},
                       {"phase", "approved"},
                       {"backupReference", QJsonValue::Null},
                       {"writesResumed", false},
                       {"release", candidate},
                       {"etag", ""}};
    if (actor == kCloudFollowPolicy) record.insert("cloudFollow", cloudFollowRecord);
    d.operation = record;
    if (!d.saveOperation()) return done(updateRequestFailed(d.errorCode));

    // The operation is already stored at this point, so the map gains no entry for an operation
    // that could not be saved.
    QJsonObject approvals = d.state.value("approvals").toObject();
    approvals.insert(requestId, operationCore(record));
    d.state.insert("approvals", approvals);
    d.pruneApprovals();
    if (!d.saveState()) return done(updateRequestFailed(d.errorCode));

    // Taken from the local record before download() runs, because download() can change
    // d.operation at once, even to "failed". The caller gets the record as approved.
    const QJsonObject core = operationCore(record);
    d.notifyStatus();
    d.download();
    done(core);
}

void Client::cancel(const QString& operationId, ClientCompletion done) {
    Impl& d = *impl_;
    if (!d.ready || !isPlainId(operationId) || d.operation.value("id") != QJsonValue(operationId) ||
        !isCancellable(d.operation)) {
        return done(updateRequestFailed("not-cancellable"));
    }
    // Raise the generation before cancelling the transport: callbacks of the old transfer then see
    // a stale number and leave the cancelled record alone. They also leave busy as it is, so it is
    // cleared here.
    ++d.generation;
    d.busy = false;
    d.transport.cancel();
    d.clearStaging(true);
    d.operation.insert("phase", "cancelled");
    if (!d.saveOperation()) return done(updateRequestFailed(d.errorCode));
    done(operationCore(d.operation));
}

}  // namespace orv::updates
