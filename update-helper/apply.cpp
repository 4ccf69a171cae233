/*
 * Carries a staged update through to the installed build, or back to the old one. Installer::apply
 * loads the operation, verifies the release, quiesces, extracts the candidate, makes and seals
 * backups, swaps the app directory and tests the result. The operation object is shared by these
 * steps, and recordHelperPhase marks how far they got. A cloud-directed update must also be
 * admitted shortly before the swap; a refusal there ends in recordRefusal, while a failed health
 * check ends in restoreSnapshot.
 */
#include <QFileInfo>
#include <QJsonValue>
#include <QStorageInfo>
#include <QStringList>

#include "update-helper/file_tree.h"
#include "update-helper/installer.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform/tree_files.h"
#include "update-helper/platform_installer.h"
#include "update-helper/update_archive.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/installation/local_ownership.h"

namespace orv::updates {

namespace {

// Has to equal kCloudFollowPolicy in cloud_authority.cpp: admitCloudFollow returns at once for
// another actor, without starting the admission timer that apply tests.
constexpr char kCloudFollowActor[] = "cloud-follow-policy";
// Room beyond the candidate and the rollback copies for the state files and the flushes.
constexpr qint64 kStagingReserveBytes = 16777216;

Error localUpdateFailed(const QString& code) { return {code, "Local update operation failed"}; }

void require(const Result<QJsonObject>& result) {
    if (!result.ok()) throw result.error();
}

qint64 volumeBytesAvailable(const QString& directory) {
    const QStorageInfo volume(directory);
    return volume.isValid() && volume.isReady() ? volume.bytesAvailable() : -1;
}

QString parentOf(const QString& path) { return QFileInfo(path).absolutePath(); }

// Everything below the live profile that the collector will open again: no link anywhere, every
// entry ours, and all of it on the disk before the new build is recorded as installed.
void settleProfile(const QString& profile) {
    const QString lockFile = profile + "/collector.lock";
    QStringList directories;
    QStringList pending{profile};
    while (!pending.isEmpty()) {
        const QString directory = pending.takeFirst();
        const std::optional<QStringList> names = directoryNames(directory);
        if (!names) throw localOwnershipUnavailable();
        QStringList found;
        for (const QString& name : *names) {
            const QString entry = directory + "/" + name;
            // The path is compared whole, so just the lock file at the top of the profile is
            // skipped; one of that name deeper down is treated like other files.
            if (entry == lockFile) continue;
            const NodeKind kind = examineNode(entry).kind;
            if (kind == NodeKind::Link) throw localUpdateFailed("local-ownership");
            const bool isDirectory = kind == NodeKind::Directory;
            requireLocalOwnership(entry, isDirectory, false);
            if (isDirectory) {
                directories.append(entry);
                found.append(entry);
            } else {
                requireFlush(entry, false);
            }
        }
        // Depth first, in the order the entries were found.
        pending = found + pending;
    }
    // Directories follow once their files are flushed; the profile itself is not in the list and
    // needs its own call.
    for (const QString& directory : directories) requireFlush(directory, true);
    requireFlush(profile, true);
}

// The candidate and the rollback copies, with room to spare, on volumes that answer at all.
void requireStagingSpace(const Installer::Impl& d) {
    const auto available = d.freeSpace ? d.freeSpace : volumeBytesAvailable;
    const qint64 appVolume = available(parentOf(d.config.appDirectory));
    const qint64 profileVolume = available(parentOf(d.config.profileDirectory));
    const qint64 size = d.operation.value("release").toObject().value("size").toInteger(0);
    // The release size counts twice, and the limit itself is refused: for a release of 100000000
    // bytes the app volume needs more than 216777216.
    if (appVolume < 0 || profileVolume < 0 || appVolume <= 2 * size + kStagingReserveBytes) {
        throw Error{"install-failed", "Insufficient staging space; recovery copies retained"};
    }
}

}  // namespace

Result<QJsonObject> Installer::apply(const QString& operationId) {
    Impl& d = *impl_;
    try {
        d.load();
        if (d.operation.value("id") != QJsonValue(operationId) ||
            d.operation.value("phase") != QJsonValue("quiescing") ||
            d.operation.contains("helperPhase")) {
            throw Error{"recovery-required", "An existing operation must be recovered first"};
        }
        const bool cloudDirected = d.operation.value("actor") == QJsonValue(kCloudFollowActor);
        // Tested before quiesce, so a missing guard ends the attempt while the running
        // installation is still undisturbed.
        if (cloudDirected && !d.guard) throw localUpdateFailed("cloud-target-unavailable");

        d.verifyRelease();
        InstallationContext context = d.context();
        require(d.platform.quiesce(context));
        d.verifyRelease();
        requireStagingSpace(d);

        const QJsonObject release = d.operation.value("release").toObject();
        require(extractUpdateArchive(d.store.directory() + "/staging/artifact.part",
                                     context.candidate, release));
        require(d.platform.verifyPublisher(context));
        d.recordHelperPhase("prepared");

        d.operation.insert("phase", "backing-up");
        require(d.platform.stageBackups(context));
        d.operation.insert("backupReference", operationId);
        // Both seals are taken before the swap: the app directory still holds the old build here,
        // and the profile seal describes the backup copy, not the live profile.
        d.operation.insert("appSeal", sealTree(d.config.appDirectory, false));
        d.operation.insert("profileSeal", sealTree(context.profileBackup, true));
        d.recordHelperPhase("snapshot-ready");

        context = d.context();
        d.verifyRelease();
        require(d.platform.verifyPublisher(context));
        d.verifyRelease();

        if (cloudDirected) {
            try {
                d.admitCloudFollow();
                d.verifyRelease();
                d.recordHelperPhase("cloud-evidence-verified");
                // With a window of 120000 ms, 119999 elapsed passes and 120000 is stale. A timer
                // that was not started counts as stale too.
                if (!d.admissionTimer.isValid() ||
                    d.admissionTimer.elapsed() >= d.admissionWindowMs) {
                    throw localUpdateFailed("stale-cloud-follow-target");
                }
                const QJsonObject cloudFollow = d.operation.value("cloudFollow").toObject();
                unwrap(parseCloudFollowTarget(cloudFollow.value("target").toObject(),
                                              cloudFollow.value("binding").toObject(), d.clock()));
            } catch (const Error&) {
                // The app directory has not been swapped yet, so a failed admission needs no
                // restore and is recorded as a refusal.
                return d.recordRefusal();
            }
        }

        context = d.context();
        d.operation.insert("phase", "applying");
        // Set before the rename, because admitCloudFollow refuses an operation with this mark, so
        // one whose swap may have begun is not admitted a second time.
        d.operation.insert("applyStarted", true);
        d.recordHelperPhase("before-app-rename");
        d.verifyRelease();

        require(d.platform.swap(context));
        d.operation.insert("phase", "health-check");
        d.recordHelperPhase("before-health");

        // A failed health check is not returned as an error: after the restore the caller gets the
        // operation with its errorCode. An Error comes back if the restore itself fails.
        if (!d.platform.restrictedHealth(d.context()).ok()) {
            d.operation.insert("errorCode", "health-failed");
            require(d.platform.restoreSnapshot(d.context()));
            d.runRollbackHealth();
            return d.operation;
        }

        settleProfile(d.config.profileDirectory);
        d.recordHelperPhase("health-passed");
        d.recordInstalled();
        return d.operation;
    } catch (const Error& error) {
        return error;
    }
}

}  // namespace orv::updates
