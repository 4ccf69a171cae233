/*
 * Runs the upload phase of a contact as a chain of short steps. beginUpload trims storage and lets
 * printer support go first, drain moves forwarding entries into the outbox, and upload and
 * confirmReceipt alternate until completeUpload records the success. The pending counters are
 * taken once per phase, so data arriving meanwhile doesn't prolong the contact. Failures inside a
 * step are thrown.
 */
#include <algorithm>

#include <QPointer>

#include "cloud/sync/sync_impl.h"
#include "cloud/sync/upload_schedule.h"
#include "core/secure_bytes.h"
#include "seams/registration_part.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {

namespace {

bool isAuthorisationFailure(const Result<QJsonObject>& result) {
    return !result.ok() && (result.error().code == QLatin1String("http-401") ||
                            result.error().code == QLatin1String("http-403"));
}

}  // namespace

void Sync::Impl::beginUpload() {
    const QString now = utcText(this->now());
    (void)unwrap(cloud.trimOutbox(now, storageBudget));
    // The outbox takes its share of the budget first. With 200,000,000 bytes in it, the journal
    // may keep 68,435,456; a full outbox leaves it zero.
    const std::int64_t outboxBytes = unwrap(cloud.outboxStats()).value("bytes").toInteger(0);
    (void)unwrap(
        repository.trimForwarding(now, std::max<std::int64_t>(0, storageBudget - outboxBytes)));
    forwardingPending = unwrap(repository.forwardingStats()).value("pending").toInteger(0);
    if (!printerSupportHandler) return post([this] { drain(); });
    const QPointer<Sync> guard(owner);
    const std::uint64_t epoch = contactEpoch;
    printerSupportHandler([guard, epoch](Result<QJsonObject> result) {
        if (!guard) return;
        Impl& self = *guard->impl;
        // An answer that comes after its contact ended is dropped, even if a newer contact is
        // already running.
        if (!self.running || self.contactEpoch != epoch) return;
        // Printer support never holds up the upload, unless the cloud refused the registration.
        if (isAuthorisationFailure(result)) return guard->recordFailure(result.error());
        self.post([&self] { self.drain(); });
    });
}

void Sync::Impl::drain() {
    // One forwarding call per step, with the rest posted, so other events get their turn in
    // between.
    if (forwardingPending > 0) {
        const QJsonObject stored = state();
        QByteArray decoded = QByteArray::fromBase64(
            unwrap(registration.credentials(stored)).value("key").toString().toLatin1());
        const SecureBytes key(decoded);
        // The plain copy is wiped before the repository call, which may throw.
        wipeByteArray(decoded);
        (void)unwrap(repository.forwardPending(cloud, key, stored.value("queueId").toString()));
        --forwardingPending;
        post([this] { drain(); });
        return;
    }
    const QJsonObject stored = state();
    (void)unwrap(cloud.trimOutbox(utcText(now()), storageBudget));
    // Counted after forwarding and trimming, so it covers what this contact added and leaves out
    // what was trimmed.
    uploadPending =
        unwrap(cloud.queueStats(stored.value("queueId").toString())).value("pending").toInteger(0);
    post([this] { upload(); });
}

void Sync::Impl::upload() {
    if (uploadPending <= 0) return completeUpload();
    const QJsonObject stored = state();
    const QueuedEnvelope next = unwrap(cloud.nextQueued(stored.value("queueId").toString()));
    // The queue can run out before the count does; that ends the phase normally.
    if (next.id.isEmpty()) return completeUpload();
    request(
        stored, "/api/telemetry", QJsonObject(),
        [this, batchId = next.id](const QJsonObject& answer) { confirmReceipt(batchId, answer); },
        next.envelope, 0);
}

void Sync::Impl::confirmReceipt(const QString& batchId, const QJsonObject& answer) {
    // A batch leaves the queue only once the server names it. With a missing or different id it
    // stays queued for a later contact.
    if (answer.value("batchId") != QJsonValue(batchId)) {
        throwError("invalid-receipt", "Server did not acknowledge the uploaded batch");
    }
    (void)unwrap(cloud.removeQueued(batchId));
    ++uploadedBatches;
    --uploadPending;
    post([this] { upload(); });
}

void Sync::Impl::completeUpload() {
    QJsonObject stored = state();
    const QJsonValue bindings = stored.value("bindings");
    // With printers bound, an empty upload counts as a failure so that the retry comes soon;
    // without bindings it is a normal success.
    if (uploadedBatches == 0 && bindings.isArray() && !bindings.toArray().isEmpty()) {
        throwError("no-readings",
                   "No printer readings are queued. Waiting for local printer polling; automatic "
                   "sync will retry shortly.");
    }
    const QDateTime now = this->now();
    // The recorded sync time never moves back.
    QDateTime synced = now;
    const QDateTime lastSync = parseUtcText(stored.value("lastSync").toString());
    // If now is 10:00 and the stored sync says 12:00, 12:00 is kept and the next plan starts from
    // there.
    if (lastSync.isValid() && lastSync > now) synced = lastSync;
    stored["lastSync"] = utcText(synced);
    // planNextSync reads this for its daily limit, so a contact without batches must not set it.
    if (uploadedBatches > 0) stored["lastUpload"] = utcText(synced);
    stored["nextSync"] =
        utcText(unwrap(nextSyncTime(now, stored.value("schedule").toObject(), synced, random())));
    // A retry time left here would still take precedence over the new nextSync.
    stored["retryAt"] = QJsonValue::Null;
    stored["failures"] = 0;
    stored["error"] = QJsonValue::Null;
    stored["lastErrorCode"] = QJsonValue::Null;
    save(stored);
    finish(QJsonObject{{"synced", true}, {"uploadedBatches", qint64(uploadedBatches)}});
}

}  // namespace orv
