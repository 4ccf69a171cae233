/*
 * Fetches signing trust and the release catalog in two steps, and decides when to look again.
 * check() asks for trust transitions newer than the stored generation, applies them and goes on to
 * checkCatalog(), which verifies the catalog against that trust. Each request sets busy and takes
 * a new generation number; a reply with an older number is answered as cancelled. Failures lead to
 * scheduleNextCheck() with growing delays, while an accepted catalog resets the count.
 */
#include <algorithm>

#include <QUrl>

#include "updates/client/client.h"
#include "updates/client/client_impl.h"

namespace orv::updates {

namespace {

constexpr qsizetype kTransitionsCap = 400000;
constexpr qsizetype kCatalogCap = 360000;
constexpr qint64 kFirstCheckSpreadMs = 600000;
constexpr qint64 kCheckEveryMs = 21600000;
constexpr qint64 kBusyRetryMs = 60000;
constexpr qint64 kFirstBackOffMs = 60000;
constexpr qint32 kMaxFailures = 10;
constexpr qint64 kCloudJitterMs = 10000;

// floor(r × (span + 1) / 2^32): uniform over 0 to span whole milliseconds.
qint64 uniformUpTo(quint32 r, qint64 span) {
    // With span 10000, r = 2^31 gives 5000 and the largest r gives 10000. The product fits in 64
    // bits as long as span + 1 does not exceed 2^32.
    return static_cast<qint64>((static_cast<quint64>(r) * static_cast<quint64>(span + 1)) >> 32);
}

// A missing content-encoding counts as identity. A compressed body is refused, because the size
// cap and the verification work on the bytes as received.
bool acceptableHeaders(int status, const HeaderMap& headers) {
    if (status != 200) return false;
    const auto encoding = headers.constFind("content-encoding");
    return encoding == headers.constEnd() || encoding.value() == "identity";
}

}  // namespace

void Client::Impl::armCheckTimer(qint64 delayMs) {
    // The six-hour ceiling also keeps the value within int.
    checkTimer.start(static_cast<int>(std::min<qint64>(delayMs, kCheckEveryMs)));
}

void Client::Impl::getMetadata(
    const QString& path, qsizetype cap,
    std::function<void(const QByteArray&, const Result<QJsonObject>&)> done) {
    // Both callbacks share the buffer. The chunk callback does not touch the client and needs no
    // alive test, but the completion does.
    auto body = std::make_shared<QByteArray>();
    const QUrl url(trust.origin + path);
    transport.get(
        url, 0, {}, acceptableHeaders,
        [body, cap](const QByteArray& chunk) {
            // Tested before appending, so the buffer never grows past the cap.
            if (body->size() + chunk.size() > cap) return false;
            body->append(chunk);
            return true;
        },
        [alive = alive, body, done = std::move(done)](Result<QJsonObject> result) {
            if (*alive) done(*body, result);
        });
}

void Client::Impl::check(Ticket ticket) {
    if (!ready) return answer(ticket, updateRequestFailed(errorCode));
    if (busy) {
        if (automaticChecks) armCheckTimer(kBusyRetryMs);
        return answer(ticket, updateRequestFailed("update-busy"));
    }
    syncChannel();
    busy = true;
    const quint64 started = ++generation;
    getMetadata("/api/updates/v1/transitions?after=" + QString::number(trust.generation),
                kTransitionsCap,
                [this, started, ticket](const QByteArray& body, const Result<QJsonObject>& result) {
                    transitionsDone(started, ticket, body, result);
                });
}

void Client::Impl::transitionsDone(quint64 started, Ticket ticket, const QByteArray& body,
                                   const Result<QJsonObject>& result) {
    // Whoever raised the generation has already dealt with busy, which may now belong to a newer
    // request, so it is not cleared here.
    if (started != generation) return answer(ticket, updateRequestFailed("cancelled"));
    busy = false;
    if (!result.ok()) {
        errorCode =
            result.error().code == "bootstrap-required" ? "bootstrap-required" : "check-failed";
        scheduleNextCheck();
        return answer(ticket, updateRequestFailed(errorCode));
    }
    auto next = applyTrustTransitions(body, trust);
    if (!next.ok()) {
        errorCode = next.error().code;
        scheduleNextCheck();
        return answer(ticket, next.error());
    }
    if (next.value().generation != trust.generation) {
        // The new trust is saved before it replaces the one in use; if saving fails, verification
        // stays with the old trust.
        state.insert("trust", trustToJson(next.value()));
        if (!state.contains("channels")) state.insert("channels", QJsonObject{});
        if (!saveState()) return answer(ticket, updateRequestFailed(errorCode));
        trust = next.value();
    }
    checkCatalog(ticket);
}

void Client::Impl::checkCatalog(Ticket ticket) {
    if (!ready) return answer(ticket, updateRequestFailed(errorCode));
    if (busy) {
        if (automaticChecks) armCheckTimer(kBusyRetryMs);
        return answer(ticket, updateRequestFailed("update-busy"));
    }
    busy = true;
    const quint64 started = ++generation;
    getMetadata("/api/updates/v1/catalog/" + currentChannel, kCatalogCap,
                [this, started, ticket](const QByteArray& body, const Result<QJsonObject>& result) {
                    catalogDone(started, ticket, body, result);
                });
}

void Client::Impl::catalogDone(quint64 started, Ticket ticket, const QByteArray& body,
                               const Result<QJsonObject>& result) {
    if (started != generation) return answer(ticket, updateRequestFailed("cancelled"));
    busy = false;
    if (!result.ok()) {
        errorCode = "check-failed";
        scheduleNextCheck();
        return answer(ticket, updateRequestFailed(errorCode));
    }
    auto verified = verifyCatalog(body, trust, catalogState, now());
    if (!verified.ok()) {
        errorCode = verified.error().code;
        scheduleNextCheck();
        return answer(ticket, verified.error());
    }
    // Copied out now because the verified catalog is moved from further down.
    const QJsonValue sequence = verified.value().payload.value("sequence");
    QJsonObject channels = state.value("channels").toObject();
    // The sequence and acceptance time are stored per channel, and saved before the catalog is put
    // to use. A failed save therefore leaves the previous catalog and catalogState in place.
    channels.insert(currentChannel,
                    QJsonObject{{"highestSequence", sequence},
                                {"lastAcceptedTimeMs", verified.value().acceptedAtMs}});
    state.insert("channels", channels);
    state.insert("trust", trustToJson(trust));
    if (!saveState()) return answer(ticket, updateRequestFailed(errorCode));
    catalog = std::move(verified.value());
    availableCache.reset();
    catalogState = {sequence.toInteger(), catalog.acceptedAtMs};
    errorCode.clear();
    failures = 0;
    if (automaticChecks) armCheckTimer(kCheckEveryMs);
    notifyStatus();
    answer(ticket, owner->status());
}

void Client::Impl::scheduleNextCheck() {
    failures = std::min(failures + 1, kMaxFailures);
    // The first failure waits 60000 ms, the second 120000 and the ninth 15360000. The tenth would
    // give 30720000 and is cut to 21600000. Capping the count at ten also bounds the shift.
    qint64 delay = std::min(kFirstBackOffMs << (failures - 1), kCheckEveryMs);
    if (!contextTarget.isEmpty()) {
        // Clients following a cloud target add up to ten seconds, so that a fleet does not retry
        // in step.
        delay = std::min(delay + uniformUpTo(random(), kCloudJitterMs), kCheckEveryMs);
    }
    // Also read by approveCloudFollow() and handoffWhenReady(), which hold off until this time
    // even when automatic checks are disabled.
    retryTime = now() + delay;
    if (automaticChecks) armCheckTimer(delay);
    notifyStatus();
}

void Client::check(ClientCompletion done) { impl_->check(impl_->hold(std::move(done))); }

void Client::checkCatalog(ClientCompletion done) {
    impl_->checkCatalog(impl_->hold(std::move(done)));
}

void Client::startAutomaticChecks() {
    impl_->automaticChecks = true;
    // The first check falls at a random point within ten minutes, which spreads clients started
    // together.
    impl_->armCheckTimer(uniformUpTo(impl_->random(), kFirstCheckSpreadMs));
}

void Client::stopAutomaticChecks() {
    // A check already under way still completes, but its handlers test this flag and do not arm
    // the timer again.
    impl_->automaticChecks = false;
    impl_->checkTimer.stop();
}

int Client::checkTimerInterval() const {
    return impl_->checkTimer.isActive() ? impl_->checkTimer.interval() : -1;
}

void Client::checkTick() {
    impl_->checkTimer.stop();  // as when it fired
    check([](const Result<QJsonObject>&) {});
}

}  // namespace orv::updates
