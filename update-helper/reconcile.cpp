#include <array>

#include <QJsonValue>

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

}  // namespace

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
            unwrap(settleCollectorLock(d.config.profileDirectory));
            unwrap(settleCollectorLock(d.context().profileFailed));
            return d.operation;
        }
        if (d.operation.value("helperPhase") == QJsonValue("health-passed")) {
            requireLocalOwnership(d.config.appDirectory, true, false);
            requireLocalOwnership(d.config.profileDirectory, true, false);
            d.recordInstalled();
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
    operation.insert("phase", "recovery-required");
    recordHelperPhase("recovering");
    unwrap(platform.quiesce(paths));

    if (pathPresent(paths.appBackup)) {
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
