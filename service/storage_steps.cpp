/*
 * Moves recorded readings from the local journal to the cloud outbox and keeps both within one
 * storage budget. Each forwarding pass ends by trimming and rearming the work timer; errors are
 * kept as the storage error code and not thrown further.
 */
#include <algorithm>

#include "core/secure_bytes.h"
#include "core/utc_time.h"
#include "seams/registration_part.h"
#include "service/collector_service_impl.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {
namespace {

SecureBytes decodeKey(const QJsonValue& text) {
    QByteArray encoded = text.toString().toLatin1();
    QByteArray decoded = QByteArray::fromBase64(encoded);
    SecureBytes key(decoded);
    // Both buffers hold the key in readable form, so they are wiped once the SecureBytes has been
    // built from them.
    wipeByteArray(decoded);
    wipeByteArray(encoded);
    return key;
}

}  // namespace

QString CollectorService::Impl::now() const { return utcText(clock()); }

void CollectorService::Impl::forwardReadings() {
    if (!started) return;
    if (registration->isBusy()) {
        // A busy registration postpones the pass; nothing has been read or changed yet.
        workTimer.start(options.busyRetryMs);
        return;
    }
    try {
        // An empty journal ends the chain of passes, since the timer is not rearmed.
        if (unwrap(repository.nextForwarding()).isEmpty()) return;
        const QString queueId = unwrap(cloud.state()).value("queueId").toString();
        // Not enrolled: the entry waits in the journal.
        if (queueId.isEmpty()) return;
        const SecureBytes key = decodeKey(unwrap(registration->credentials()).value("key"));
        unwrap(repository.forwardPending(cloud, key, queueId));
    } catch (const Error& error) {
        // The entry stays; the next snapshot or start tries again.
        storageError = error.code;
        // Leaves without rearming the timer, so a lasting error does not turn into a tight retry
        // loop.
        return;
    }
    maintainStorage();
    // A zero timeout fires only after events already waiting, so a long journal does not block the
    // service.
    workTimer.start(0);
}

void CollectorService::Impl::maintainStorage() {
    try {
        const QString time = now();
        unwrap(cloud.trimOutbox(time, options.storageBudget));
        // Measured after the outbox was trimmed. With a budget of 100, an outbox of 70 leaves the
        // journal 30, and one of 120 leaves it 0, not a negative limit.
        const std::int64_t outbox = unwrap(cloud.outboxStats()).value("bytes").toInteger(0);
        // The outbox keeps precedence: the journal gets only what it leaves.
        unwrap(repository.trimForwarding(
            time, std::max<std::int64_t>(0, options.storageBudget - outbox)));
    } catch (const Error& error) {
        storageError = error.code;
    }
}

}  // namespace orv
