/*
 * Swaps a directory by two renames, live to failed and then restore to live, and works out from
 * the paths present which of them are still to be done. Checkpoints before, between and after the
 * renames report the progress through the context. A restored profile's lock passes to the
 * caller's list, so it outlives the call.
 */
#include "update-helper/restore_directory.h"

#include <optional>

#include "update-helper/file_tree.h"
#include "update-helper/platform/exclusive_executable.h"
#include "updates/installation/local_ownership.h"

namespace orv::updates {

namespace {

void checkpoint(const InstallationContext& context, const QString& phase) {
    unwrap(context.recordPhase(phase));
}

}  // namespace

bool restoreDirectory(const InstallationContext& context, HandoverLocks& handoverLocks,
                      const QString& backup, const QString& live, const QString& restore,
                      const QString& failed, bool isProfile, const QString& label) {
    requireLocalOwnership(backup, true, false);
    requireLocalOwnership(live, true, true);
    requireLocalOwnership(restore, true, true);
    requireLocalOwnership(failed, true, true);
    // The first rename leaves live missing and the second leaves restore missing, so these three
    // conditions together mean both were done.
    if (pathPresent(failed) && pathPresent(live) && !pathPresent(restore)) return false;
    if (!pathPresent(restore)) stageCopy(backup, restore, isProfile);

    // While the program is held open for writing no collector can start from it, so none can
    // open the profile while it is swapped.
    std::optional<ExclusiveExecutable> held;
    if (isProfile) {
        Result<ExclusiveExecutable> opened = ExclusiveExecutable::open(
            context.config.appDirectory + "/" + context.config.coreRelative);
        if (!opened.ok()) {
            throw Error{"recovery-required",
                        "Close Collector before retrying data recovery; the current profile is "
                        "preserved."};
        }
        // Kept until the function returns, by which time the restored profile's lock is taken, so
        // no collector can start between the renames and the lock.
        held.emplace(std::move(opened.value()));
    }
    checkpoint(context, "before-restore-" + label);
    if (pathPresent(live) && !pathPresent(failed)) unwrap(renameAtomically(live, failed));
    checkpoint(context, label + "-displaced");
    if (!pathPresent(live)) unwrap(renameAtomically(restore, live));
    checkpoint(context, label + "-restored");
    if (isProfile) {
        auto lock = std::make_unique<DataDirectoryLock>();
        unwrap(lock->acquire(live, true));
        handoverLocks.push_back(std::move(lock));
    }
    return true;
}

}  // namespace orv::updates
