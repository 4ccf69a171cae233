/*
 * Passes update targets to the update side and takes them back. withdrawUpdateTarget invalidates
 * what is pending, deliverUpdateTarget announces a withdrawal before it offers a target, and
 * checkClock withdraws when the wall clock goes back. The target generation links them: a target
 * from an older generation is not delivered.
 */
#include "cloud/sync/sync_impl.h"
#include "seams/registration_part.h"

namespace orv {

void Sync::Impl::withdrawUpdateTarget() {
    ++targetGeneration;
    pendingUpdateTarget = {};
    pendingTargetBinding = {};
    targetResetPending = true;
    // During a contact the update side hears of it when the contact ends.
    if (!running) deliverUpdateTarget();
}

void Sync::Impl::deliverUpdateTarget() {
    // The flag is cleared before the handler runs, so a nested delivery doesn't announce the same
    // withdrawal twice.
    if (std::exchange(targetResetPending, false) && updateTargetResetHandler) {
        try {
            updateTargetResetHandler();
        } catch (...) {
        }
    }
    // Taken out before the checks below: a target that fails them is dropped, not kept for later.
    const QJsonObject target = std::exchange(pendingUpdateTarget, {});
    const QJsonObject targetBinding = std::exchange(pendingTargetBinding, {});
    const std::uint64_t generation = std::exchange(pendingTargetGeneration, 0);
    if (!updateTargetHandler || target.isEmpty()) return;
    try {
        // Only for the registration the target came with, and only while nothing withdrew it.
        const QJsonObject stored = state();
        if (running || registration.isBusy() || clockWentBack || generation != targetGeneration ||
            binding() != targetBinding ||
            stored.value("updateTargetSignedOut") == QJsonValue(true) ||
            stored.value("status") != QJsonValue("active") ||
            stored.value("accessState") != QJsonValue("allowed")) {
            return;
        }
        updateTargetHandler(target, targetBinding);
    } catch (...) {
    }
}

// After a reading of 5,000, one of 4,000 returns true, and so do later ones until the clock
// reaches 5,000 again.
bool Sync::Impl::checkClock() {
    const std::int64_t reading = clock().toMSecsSinceEpoch();
    if (latestClockReading == -1 || reading >= latestClockReading) {
        latestClockReading = std::max(latestClockReading, reading);
        clockWentBack = false;
        return false;
    }
    if (clockWentBack) return true;
    // Set before withdrawing, since that can run the reset handler at once and a nested clock
    // check must not withdraw again.
    clockWentBack = true;
    withdrawUpdateTarget();
    return true;
}

}  // namespace orv
