#include <array>

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

#include "update-helper/file_tree.h"
#include "update-helper/installer.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform/collector_lock.h"
#include "update-helper/platform_installer.h"
#include "updates/installation/local_ownership.h"
#include "updates/metadata/operation_record.h"

namespace orv::updates {

namespace {

// How the helper reads a recorded phase: ended, not yet handed over, or a helper run that did
// not end.
enum class PhaseGroup { settled, beforeHelper, inHelper };

constexpr std::array<PhaseGroup, kOperationPhases.size()> kPhaseGroups = {
    PhaseGroup::beforeHelper,  // approved
    PhaseGroup::beforeHelper,  // downloading
    PhaseGroup::beforeHelper,  // verifying
    PhaseGroup::beforeHelper,  // ready
    PhaseGroup::inHelper,      // quiescing
    PhaseGroup::inHelper,      // backing-up
    PhaseGroup::inHelper,      // applying
    PhaseGroup::inHelper,      // restarting
    PhaseGroup::inHelper,      // health-check
    PhaseGroup::settled,       // completed
    PhaseGroup::settled,       // failed
    PhaseGroup::settled,       // rolled-back
    PhaseGroup::inHelper,      // recovery-required
    PhaseGroup::settled,       // cancelled
};

PhaseGroup phaseGroup(const QJsonValue& phase) {
    for (std::size_t i = 0; i < kOperationPhases.size(); ++i) {
        if (phase == QJsonValue(QLatin1String(kOperationPhases[i]))) return kPhaseGroups[i];
    }
    return PhaseGroup::inHelper;
}

[[noreturn]] void recoveryRequired(const char* message = "Local update operation failed") {
    throwError("recovery-required", message);
}

// The checkpoints a run records before the swap's first rename, and "recovering", which a
// recovery writes over whatever it found.
bool precedesTheSwap(const QJsonValue& helperPhase) {
    static const QStringList phases{"prepared",          "snapshot-ready",
                                    "cloud-authorized",  "cloud-evidence-verified",
                                    "before-app-rename", "recovering"};
    return helperPhase.isUndefined() || phases.contains(helperPhase.toString());
}

// A tree that can no longer be sealed (gone, or no longer ours) is not the tree we sealed.
bool sealIs(const QString& root, bool isProfile, const QJsonValue& expected) {
    if (!expected.isString() || !pathPresent(root)) return false;
    try {
        return expected == QJsonValue(sealTree(root, isProfile));
    } catch (const Error&) {
        return false;
    }
}

// The receipt the collector writes once it has stopped, which the quiesce step waits by.
bool hasQuiesceReceipt(const QJsonObject& operation) {
    const QJsonObject receipt = operation.value("quiesce").toObject();
    return operation.value("id").isString() &&
           receipt.value("operationId") == operation.value("id") &&
           receipt.value("processes").isArray();
}

// A collector killed between recording "quiescing" and its receipt handed nothing over: no helper
// run got past the quiesce step, which needs the receipt.
bool stoppedBeforeItsReceipt(const QJsonObject& operation, const QJsonValue& recordedPhase) {
    return !hasQuiesceReceipt(operation) &&
           (recordedPhase.isUndefined() || recordedPhase == QJsonValue("recovering")) &&
           !operation.contains("healthProcess") &&
           operation.value("applyStarted") != QJsonValue(true);
}

}  // namespace

void Installer::Impl::settleCollectorLocks() {
    unwrap(settleCollectorLock(config.profileDirectory));
    unwrap(settleCollectorLock(context().profileFailed));
}

Result<QJsonObject> Installer::reconcile() {
    Impl& d = *impl_;
    try {
        d.load();
        if (d.operation.isEmpty()) return QJsonObject{};
        if (phaseGroup(d.operation.value("phase")) != PhaseGroup::inHelper) {
            const QJsonValue helperPhase = d.operation.value("helperPhase");
            if (d.operation.contains("helperPhase") && helperPhase != QJsonValue("completed") &&
                helperPhase != QJsonValue("rolled-back") &&
                helperPhase != QJsonValue("old-pair-intact")) {
                recoveryRequired();
            }
            d.settleCollectorLocks();
            return d.operation;
        }
        if (d.operation.value("helperPhase") == QJsonValue("health-passed")) {
            requireLocalOwnership(d.config.appDirectory, true, false);
            requireLocalOwnership(d.config.profileDirectory, true, false);
            d.recordInstalled();
            // The killed run's hand-over name would keep the new build from its data.
            d.settleCollectorLocks();
            return d.operation;
        }
        return d.recover();
    } catch (const Error& error) {
        return error;
    }
}

Result<QJsonObject> Installer::rollbackFailedApply() {
    const Result<QJsonObject> reconciled = reconcile();
    if (!reconciled.ok()) return reconciled.error();
    const QJsonValue phase = reconciled.value().value("phase");
    if (phase == QJsonValue("rolled-back") || phase == QJsonValue("completed")) return reconciled;
    // Otherwise only a refusal whose old pair is still intact is an end.
    try {
        impl_->confirmRefusal();
    } catch (const Error& error) {
        return error;
    }
    return impl_->operation;
}

QJsonObject Installer::Impl::recover() {
    const InstallationContext paths = context();
    const QJsonValue recordedPhase = operation.value("helperPhase");
    const bool unreceipted = stoppedBeforeItsReceipt(operation, recordedPhase);
    operation.insert("phase", "recovery-required");
    recordHelperPhase("recovering");
    if (unreceipted) {
        // No process to wait for was recorded: the hand-over lock alone shows that no collector
        // holds the profile any more.
        InstallationContext locked = paths;
        locked.operation.insert("quiesce", QJsonObject{{"operationId", operation.value("id")},
                                                       {"processes", QJsonArray{}}});
        unwrap(platform.quiesce(locked));
        requireLocalOwnership(config.appDirectory, true, false);
        operation.insert("phase", "failed");
        recordHelperPhase("old-pair-intact");
        return operation;
    }
    unwrap(platform.quiesce(paths));

    // What stands at the backup's path is the old application only if the swap moved it there:
    // not while the application still is the sealed tree, no rename was recorded and no new
    // build ran on the profile.
    const auto movedAway = [&] {
        if (operation.value("applyStarted") != QJsonValue(true)) return false;
        return !precedesTheSwap(recordedPhase) || operation.contains("healthProcess") ||
               !sealIs(config.appDirectory, false, operation.value("appSeal")) ||
               !sealIs(config.profileDirectory, true, operation.value("profileSeal"));
    };
    if (pathPresent(paths.appBackup) && movedAway()) {
        // The swap had begun: the backups are the old pair.
        requireLocalOwnership(paths.profileBackup, true, false);
        unwrap(platform.restoreSnapshot(context()));
        runRollbackHealth();
        return operation;
    }
    requireLocalOwnership(config.appDirectory, true, false);
    const bool applyStarted = operation.value("applyStarted") == QJsonValue(true);
    if (applyStarted &&
        operation.value("appSeal") != QJsonValue(sealTree(config.appDirectory, false))) {
        recoveryRequired("Original application or recovery backup is required");
    }
    if (operation.value("actor") == QJsonValue("cloud-follow-policy") && !applyStarted) {
        // A cloud-directed run may have stopped anywhere before its swap: the installed build
        // must still be the one it started from, and it proves itself by a health run.
        const QJsonObject current = operation.value("current").toObject();
        const QJsonObject& installed = config.installed;
        if (installed.value("version") != current.value("version") ||
            installed.value("sequence") != current.value("sequence") ||
            (installed.contains("sourceCommit") &&
             installed.value("sourceCommit") != current.value("sourceCommit")) ||
            installed.value("storageVersion") != current.value("storageWriteVersion")) {
            recoveryRequired();
        }
        operation.insert("appSeal", sealTree(config.appDirectory, false));
        runRollbackHealth();
        return operation;
    }
    operation.insert("phase", "failed");
    recordHelperPhase("old-pair-intact");
    return operation;
}

void Installer::Impl::runRollbackHealth() {
    if (operation.value("appSeal") != QJsonValue(sealTree(config.appDirectory, false))) {
        recoveryRequired();
    }
    InstallationContext installed = context();
    installed.candidate = config.appDirectory;
    unwrap(platform.verifyPublisher(installed));
    operation.insert("rollbackHealth", true);
    operation.insert("phase", "recovery-required");
    recordHelperPhase("before-rollback-health");
    unwrap(platform.restrictedHealth(context()));
    operation.insert("phase", "rolled-back");
    operation.insert("writesResumed", false);
    recordHelperPhase("rolled-back");
}

}  // namespace orv::updates
