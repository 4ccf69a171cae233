/*
 * Carries out the installer's process and file steps, each wrapped so that a thrown Error comes
 * back as a result. The paths and the operation record come from the InstallationContext. quiesce
 * waits for the collector's processes and then stores a lock on the profile in impl_;
 * restoreSnapshot passes that same set of locks to restoreDirectory, and releaseHandoverLocks
 * empties it. swap puts the candidate in the place of the app, and restoreSnapshot works from the
 * backups.
 */
#include "update-helper/platform_installer.h"

#include <optional>

#include <QJsonArray>

#include "update-helper/file_tree.h"
#include "update-helper/platform/process_wait.h"
#include "update-helper/restore_directory.h"
#include "updates/installation/local_ownership.h"
#include "updates/installation/publisher_policy.h"

namespace orv::updates {

namespace {

constexpr qsizetype kMaxReceiptProcesses = 16;

// The step's own return value is dropped, so a step can report failure only by throwing.
template <typename Step>
Result<QJsonObject> caught(Step&& step) {
    try {
        step();
        return QJsonObject{};
    } catch (const Error& error) {
        return error;
    }
}

// A recorded process of the configured collector: pid above 0, a start, the exact program path.
std::optional<ProcessIdentity> collectorProcess(const QJsonValue& value,
                                                const InstallerConfig& config) {
    const QJsonObject entry = value.toObject();
    const QJsonValue pid = entry.value("pid");
    const QString executable = entry.value("executable").toString();
    const QString creationId = entry.value("creationId").toString();
    // A fractional pid is refused as well: for 12.5 toInteger() falls back to 0, which differs
    // from 12.5.
    if (!pid.isDouble() || pid.toDouble() < 1 ||
        pid.toDouble() != static_cast<double>(pid.toInteger()) || creationId.isEmpty() ||
        executable != config.appDirectory + "/" + config.coreRelative) {
        return std::nullopt;
    }
    return ProcessIdentity{static_cast<quint64>(pid.toInteger()), executable, creationId};
}

}  // namespace

struct PlatformInstaller::Impl {
    HandoverLocks handoverLocks;
};

PlatformInstaller::PlatformInstaller() : impl_(std::make_unique<Impl>()) {}

PlatformInstaller::~PlatformInstaller() { releaseHandoverLocks(); }

void PlatformInstaller::releaseHandoverLocks() {
    // Resetting from front to back fixes the order of release; clear() alone would leave it to the
    // container.
    for (std::unique_ptr<DataDirectoryLock>& lock : impl_->handoverLocks) lock.reset();
    impl_->handoverLocks.clear();
}

Result<QJsonObject> PlatformInstaller::verifyPublisher(const InstallationContext& context) {
    return caught([&] {
        unwrap(verifyPublisherPolicy(context.candidate, context.config,
                                     context.operation.value("release").toObject()));
    });
}

Result<QJsonObject> PlatformInstaller::quiesce(const InstallationContext& context) {
    return caught([&] {
        const InstallerConfig& config = context.config;
        const QJsonObject receipt = context.operation.value("quiesce").toObject();
        // Two absent ids would compare equal, so the operation's id must also be a string.
        if (receipt.value("operationId") != context.operation.value("id") ||
            !context.operation.value("id").isString() || !receipt.value("processes").isArray()) {
            throw Error{"recovery-required", "Authenticated quiesce receipt required"};
        }
        const QJsonArray processes = receipt.value("processes").toArray();
        // Each entry may wait for the full quiesceTimeoutMs, so the cap bounds the step: 16
        // processes and the health process make 17 timeouts at the most. An empty list is
        // accepted.
        if (processes.size() > kMaxReceiptProcesses) {
            throw Error{"recovery-required", "Local update operation failed"};
        }
        for (const QJsonValue& entry : processes) {
            const std::optional<ProcessIdentity> process = collectorProcess(entry, config);
            if (!process) throw Error{"local-ownership", "Process is not the configured collector"};
            unwrap(waitForProcessExit(*process, config.quiesceTimeoutMs));
        }
        // The entry is optional, but one that is present and malformed stops the step instead of
        // being skipped.
        if (context.operation.contains("healthProcess")) {
            const std::optional<ProcessIdentity> process =
                collectorProcess(context.operation.value("healthProcess"), config);
            if (!process) throw Error{"recovery-required", "Local update operation failed"};
            unwrap(waitForProcessExit(*process, config.quiesceTimeoutMs));
        }
        // With no profile at its usual place, the displaced copy is locked instead.
        const QString profile =
            pathPresent(config.profileDirectory) ? config.profileDirectory : context.profileFailed;
        requireLocalOwnership(profile, true, false);
        auto lock = std::make_unique<DataDirectoryLock>();
        unwrap(lock->acquire(profile, true));
        // Stored only once acquired; the lock then outlives this call and keeps the profile held
        // for the steps that follow.
        impl_->handoverLocks.push_back(std::move(lock));
    });
}

Result<QJsonObject> PlatformInstaller::stageBackups(const InstallationContext& context) {
    return caught([&] { stageCopy(context.config.profileDirectory, context.profileBackup, true); });
}

Result<QJsonObject> PlatformInstaller::flush(const QString& file, const QString& directory) {
    return caught([&] {
        // The file goes first, so that its contents are flushed before the directory that names
        // it.
        requireFlush(file, false);
        requireFlush(directory, true);
    });
}

Result<QJsonObject> PlatformInstaller::swap(const InstallationContext& context) {
    return caught([&] {
        unwrap(context.verifyStaged());
        // Each phase is recorded after its rename, so an interruption between the two leaves the
        // disk one step ahead of the record. A failure past this point leaves the app at
        // appBackup; nothing is moved back here.
        unwrap(renameAtomically(context.config.appDirectory, context.appBackup));
        unwrap(context.recordPhase("app-backed-up"));
        // Checked again because the first check was made before the rename and the recording, and
        // the candidate is about to become the app.
        unwrap(context.verifyStaged());
        unwrap(renameAtomically(context.candidate, context.config.appDirectory));
        unwrap(context.recordPhase("candidate-active"));
    });
}

Result<QJsonObject> PlatformInstaller::restoreSnapshot(const InstallationContext& context) {
    return caught([&] {
        // Both backups are compared with their recorded seals before either directory is touched,
        // so a damaged profile backup also stops the app's restore.
        if (context.operation.value("appSeal") != QJsonValue(sealTree(context.appBackup, false)) ||
            context.operation.value("profileSeal") !=
                QJsonValue(sealTree(context.profileBackup, true))) {
            throw Error{"recovery-required", "Recovery snapshot integrity differs"};
        }
        restoreDirectory(context, impl_->handoverLocks, context.appBackup,
                         context.config.appDirectory, context.appRestore, context.appFailed, false,
                         "app");
        restoreDirectory(context, impl_->handoverLocks, context.profileBackup,
                         context.config.profileDirectory, context.profileRestore,
                         context.profileFailed, true, "profile");
    });
}

}  // namespace orv::updates
