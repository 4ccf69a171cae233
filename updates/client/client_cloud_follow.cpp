/*
 * Keeps the client in line with the version a cloud server asks for. setCloudFollowContext()
 * stores the current target and binding and stops work that no longer fits them.
 * approveCloudFollow() accepts a target that matches this context, runs a full check, and then
 * either continues the existing operation or passes a new one to approveRelease(). The context can
 * change while the check runs, so it is compared both before and after.
 */
#include "core/build_info.h"
#include "updates/client/client.h"
#include "updates/client/client_impl.h"
#include "updates/cloud-follow/cloud_follow_request.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/metadata/operation_record.h"
#include "updates/metadata/operation_rules.h"
#include "updates/metadata/release_version.h"

namespace orv::updates {

namespace {

constexpr char kCloudFollowPolicy[] = "cloud-follow-policy";
const char* const kBindingKeys[] = {"serverUrl",      "serverId", "collectorId",
                                    "installationId", "keyId",    "credentialRef"};

bool isCloudDirected(const QJsonObject& operation) {
    return operation.value("actor") == QJsonValue(kCloudFollowPolicy);
}

bool sameVersionAndChannel(const QJsonObject& a, const QJsonObject& b) {
    return a.value("version") == b.value("version") && a.value("channel") == b.value("channel");
}

}  // namespace

void Client::setCloudFollowContext(const QJsonObject& target, const QJsonObject& binding) {
    Impl& d = *impl_;
    const bool invalid = !parseCloudFollowTarget(target, binding, d.now()).ok();
    // An invalid target or binding clears both, so later context checks fail until a valid pair
    // arrives.
    const QJsonObject newTarget = invalid ? QJsonObject{} : target;
    const QJsonObject newBinding = invalid ? QJsonObject{} : binding;
    const bool changed = !(bindingFingerprint(d.contextBinding) ==
                               (invalid ? QString() : bindingFingerprint(binding)) &&
                           sameVersionAndChannel(d.contextTarget, newTarget));
    d.contextTarget = newTarget;
    d.contextBinding = newBinding;
    // Same binding, version and channel: the stored target is refreshed, but running work carries
    // on. An invalid context goes further even if nothing changed.
    if (!changed && !invalid) return;
    if (isCloudDirected(d.operation) && isCancellable(d.operation) && !d.isCloudFollowCurrent()) {
        if (!invalid) {
            // A valid context now asks for something else, so the old operation is cancelled for
            // good and its artifact removed.
            return cancel(d.operation.value("id").toString(), [](const Result<QJsonObject>&) {});
        }
        // The same target may come back: the record and the partial artifact wait for it.
        ++d.generation;
        d.busy = false;
        d.transport.cancel();
        // Removes the reservation but keeps the artifact.
        d.clearStaging(false);
    } else if (d.busy && (d.operation.isEmpty() || isCloudDirected(d.operation))) {
        // Covers a check running without an operation, or for a cloud-directed one. Work for a
        // locally approved operation is left running.
        ++d.generation;
        d.busy = false;
        d.transport.cancel();
    }
}

void Client::approveCloudFollow(const QJsonObject& target, const QJsonObject& binding,
                                ClientCompletion done) {
    Impl& d = *impl_;
    if (!d.ready) return done(updateRequestFailed(d.errorCode));
    if (target != d.contextTarget ||
        bindingFingerprint(binding) != bindingFingerprint(d.contextBinding) ||
        !d.hasValidCloudFollowContext()) {
        return done(updateRequestFailed("stale-cloud-follow-target"));
    }
    if (d.config.installed.value("target") != QJsonValue(build_info::target)) {
        return done(updateRequestFailed("unsupported"));
    }
    const auto order = compareVersions(target.value("version").toString(),
                                       d.config.installed.value("version").toString());
    if (!order.ok() || order.value() <= 0) {
        // Identical version strings mean "current". With 2.4.0 installed, a target of 2.3.0
        // compares below zero and gives "cloud-version-behind". Versions that cannot be compared,
        // or that rank equal but are spelled differently, give "version-mismatch".
        if (target.value("version") == d.config.installed.value("version")) {
            return done(updateRequestFailed("current"));
        }
        return done(updateRequestFailed(
            !order.ok() || order.value() == 0 ? "version-mismatch" : "cloud-version-behind"));
    }
    // Honours the back-off from a failed check, so repeated calls cannot get round it.
    if (d.now() < d.retryTime) return done(updateRequestFailed("check-failed"));

    const Impl::Ticket ticket = d.hold(std::move(done));
    check([this, alive = d.alive, ticket, target, binding](Result<QJsonObject> checked) {
        if (!*alive) return;
        Impl& d = *impl_;
        if (!checked.ok()) return d.answer(ticket, checked.error());
        // Here version, channel and binding are enough: a target refreshed during the check with
        // the same version and channel is still accepted.
        if (!d.hasValidCloudFollowContext() || !sameVersionAndChannel(d.contextTarget, target) ||
            bindingFingerprint(binding) != bindingFingerprint(d.contextBinding)) {
            return d.answer(ticket, updateRequestFailed("stale-cloud-follow-target"));
        }
        const auto release = matchCloudFollowRelease(d.catalog.payload, d.config.installed, target);
        if (!release.ok()) return d.answer(ticket, release.error());
        const QString requestId = cloudFollowRequestId(target, binding, release.value());

        QJsonObject& op = d.operation;
        const QString phase = op.value("phase").toString();
        // A failed transfer may continue once its recorded retry time has come; other failures are
        // not picked up here.
        const bool retryDue = phase == "failed" &&
                              op.value("errorCode") == QJsonValue("download-failed") &&
                              op.contains("cloudTransferRetryAt") &&
                              d.now() >= op.value("cloudTransferRetryAt").toInteger();
        // approveRelease() would only return the stored record for a known request ID, so an
        // unfinished download has to be restarted here. A "ready" operation falls through and gets
        // that stored answer.
        if (op.value("requestId") == QJsonValue(requestId) && isCancellable(op) &&
            (phase == "approved" || phase == "downloading" || phase == "verifying" || retryDue)) {
            if (!d.isCloudFollowCurrent()) {
                return d.answer(ticket, updateRequestFailed("stale-cloud-follow-target"));
            }
            d.download();
            return d.answer(ticket, operationCore(d.operation));
        }
        // A superseded cloud operation is cancelled first, because approveRelease() refuses to
        // replace one that is still unfinished.
        if (!op.isEmpty() && op.value("requestId") != QJsonValue(requestId) &&
            isCloudDirected(op) && isCancellable(op)) {
            cancel(op.value("id").toString(), [](const Result<QJsonObject>&) {});
        }
        // Only the listed keys are copied into the record. The fingerprint covers the binding as
        // passed in, and isCloudFollowCurrent() later compares it with the context.
        QJsonObject bindingKeys;
        for (const char* key : kBindingKeys) bindingKeys.insert(key, binding.value(key));
        const QJsonObject record{{"target", target},
                                 {"binding", bindingKeys},
                                 {"registrationGeneration", bindingFingerprint(binding)}};
        approveRelease(release.value().value("id").toString(),
                       release.value().value("sha256").toString(), requestId, kCloudFollowPolicy,
                       record, [this, alive, ticket](Result<QJsonObject> approved) {
                           if (*alive) impl_->answer(ticket, std::move(approved));
                       });
    });
}

}  // namespace orv::updates
