/*
 * Passes a downloaded artifact to the configured handoff function and records the processes that
 * were stopped for it. handoffWhenReady() is the paced automatic entry to handoff(), which asks
 * for authorization first if the operation is cloud-directed. Both routes meet in
 * handoffAuthorized(), where a new check and a look at the staged file come before the phase
 * changes to "quiescing". quiesce() is accepted only in that phase.
 */
#include <QFileInfo>
#include <QJsonDocument>

#include "core/platform/ownership.h"
#include "updates/client/client.h"
#include "updates/client/client_impl.h"

namespace orv::updates {

namespace {

constexpr qint64 kAttemptSpacingMs = 60000;
constexpr qsizetype kMaxQuiescedProcesses = 16;

bool isProcessEntry(const QJsonValue& value) {
    if (!value.isObject()) return false;
    const QJsonObject entry = value.toObject();
    const QJsonValue pid = entry.value("pid");
    // Exactly three keys are allowed. toInteger() yields 0 for a fraction, so a pid of 12.5 fails
    // the comparison, while 12 passes.
    return entry.size() == 3 && pid.isDouble() && pid.toDouble() >= 1 &&
           pid.toDouble() == static_cast<double>(pid.toInteger()) &&
           entry.value("executable").isString() &&
           !entry.value("executable").toString().isEmpty() &&
           entry.value("creationId").isString() && !entry.value("creationId").toString().isEmpty();
}

bool isCloudDirected(const QJsonObject& operation) {
    return operation.value("actor") == QJsonValue("cloud-follow-policy");
}

}  // namespace

void Client::handoffWhenReady() {
    Impl& d = *impl_;
    if (!d.ready || d.busy || d.handoffPending ||
        d.operation.value("phase") != QJsonValue("ready") || !d.config.handoff ||
        d.now() < d.retryTime) {
        return;
    }
    // Set before the call because handoff() can complete immediately, and its callback clears the
    // flag.
    d.handoffPending = true;
    // Spaces attempts a minute apart. approveCloudFollow() reads the same field, so it waits as
    // well.
    d.retryTime = d.now() + kAttemptSpacingMs;
    handoff([this, alive = d.alive](const Result<QJsonObject>&) {
        if (*alive) impl_->handoffPending = false;
    });
}

void Client::handoff(ClientCompletion done) {
    Impl& d = *impl_;
    if (!isCloudDirected(d.operation)) return handoffAuthorized(std::move(done));
    if (!d.ready || d.busy || d.operation.value("phase") != QJsonValue("ready") ||
        !d.config.handoff || !d.config.authorizeCloudFollow) {
        return done(updateRequestFailed("cloud-target-unavailable"));
    }
    const QJsonValue id = d.operation.value("id");
    const quint64 started = d.generation;
    const Impl::Ticket ticket = d.hold(std::move(done));
    // Held while authorization is pending, to keep checks and downloads from starting in between.
    d.busy = true;
    d.config.authorizeCloudFollow(
        d.operation, [this, alive = d.alive, id, started, ticket](Result<QJsonObject> result) {
            if (!*alive) return;
            Impl& d = *impl_;
            // A cancel or context change raised the generation and has already reset busy, which
            // may be in use again, so it stays untouched.
            if (started != d.generation || d.operation.value("id") != id) {
                return d.answer(ticket, updateRequestFailed("stale-cloud-follow-target"));
            }
            // Must be cleared first, as handoffAuthorized() refuses to run while busy.
            d.busy = false;
            if (!result.ok()) return d.answer(ticket, result.error());
            // The operation is examined again because the approval applies to the state at the
            // time of asking.
            if (d.operation.value("phase") != QJsonValue("ready") || !d.isCloudFollowCurrent()) {
                return d.answer(ticket, updateRequestFailed("stale-cloud-follow-target"));
            }
            handoffAuthorized([this, alive, ticket](Result<QJsonObject> handed) {
                if (*alive) impl_->answer(ticket, std::move(handed));
            });
        });
}

void Client::handoffAuthorized(ClientCompletion done) {
    Impl& d = *impl_;
    if (!d.ready || d.busy || d.operation.value("phase") != QJsonValue("ready") ||
        !d.config.handoff) {
        return done(updateRequestFailed("bootstrap-required"));
    }
    const Impl::Ticket ticket = d.hold(std::move(done));
    // The release has to be authorized by a catalog fetched now, not by the one that allowed the
    // download.
    check([this, alive = d.alive, ticket](Result<QJsonObject> checked) {
        if (!*alive) return;
        Impl& d = *impl_;
        if (!checked.ok()) return d.answer(ticket, checked.error());
        const QString staging = d.stagingDirectory();
        const QString artifact = staging + "/artifact.part";
        // The staged file may have changed since it was verified, so its ownership and size are
        // checked again. A release without a size yields -1, which no file size equals.
        if (!d.isReleaseStillAuthorized() || !ensurePrivateDirectory(staging, false).ok() ||
            !verifyPrivateFile(artifact).ok() || !QFileInfo::exists(artifact) ||
            QFileInfo(artifact).size() !=
                d.operation.value("release").toObject().value("size").toInteger(-1)) {
            return d.answer(ticket, updateRequestFailed("verification-failed"));
        }
        if (isCloudDirected(d.operation)) {
            QJsonObject record = d.operation.value("cloudFollow").toObject();
            // Version and channel were just found equal, but other fields of the context target
            // may be newer, so the record takes the present one.
            record.insert("target", d.contextTarget);
            d.operation.insert("cloudFollow", record);
        }
        // The catalog envelope and its acceptance time travel with the record, so the receiver has
        // the evidence behind the release.
        d.operation.insert("catalogEnvelope", QJsonDocument::fromJson(d.catalog.envelope).object());
        d.operation.insert("catalogAcceptedAtMs", d.catalog.acceptedAtMs);
        d.operation.insert("phase", "quiescing");
        // Stored before the handoff begins, so quiesce() finds the "quiescing" phase even if it is
        // called from within the handoff.
        if (!d.saveOperation()) return d.answer(ticket, updateRequestFailed(d.errorCode));
        d.config.handoff(d.operation, artifact, [this, alive, ticket](Result<QJsonObject> result) {
            if (*alive) impl_->answer(ticket, std::move(result));
        });
    });
}

Result<QJsonObject> Client::quiesce(const QString& operationId, const QJsonArray& processes) {
    Impl& d = *impl_;
    bool acceptable = d.ready && d.operation.value("phase") == QJsonValue("quiescing") &&
                      d.operation.value("id") == QJsonValue(operationId) && !processes.isEmpty() &&
                      processes.size() <= kMaxQuiescedProcesses;
    // One malformed entry rejects the whole list; between 1 and 16 entries are accepted.
    for (const QJsonValue& entry : processes) acceptable = acceptable && isProcessEntry(entry);
    if (!acceptable) return updateRequestFailed("recovery-required");
    // The phase does not change, so a second valid call replaces the earlier list.
    d.operation.insert("quiesce",
                       QJsonObject{{"operationId", operationId}, {"processes", processes}});
    if (!d.saveOperation()) return updateRequestFailed(d.errorCode);
    return QJsonObject{};
}

}  // namespace orv::updates
