/*
 * Ends an operation that was refused before its swap, and later proves that this end still holds.
 * recordRefusal checks that nothing was swapped, writes the outcome into the operation record and
 * archives a copy of it. confirmRefusal is what rollbackFailedApply falls back on after reconcile:
 * it compares the record, the release, the installed build, the leftover paths and the seals, and
 * records no phase of its own. Both throw Error at the first mismatch.
 */
#include <QJsonValue>

#include "update-helper/file_tree.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform_installer.h"
#include "updates/metadata/field_rules.h"
#include "updates/metadata/release_record.h"

namespace orv::updates {

namespace {

void requireIntact(bool condition) {
    if (!condition) throwError("recovery-required", "Local update operation failed");
}

// A tree that can no longer be sealed (gone, or no longer ours) is not the tree we sealed.
bool sealIs(const QString& root, bool isProfile, const QJsonValue& expected) {
    // An Error from sealing becomes a plain false, so the caller reports recovery-required and not
    // the sealing error.
    try {
        return expected == QJsonValue(sealTree(root, isProfile));
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

QJsonObject Installer::Impl::recordRefusal() {
    // A record without applyStarted passes, since undefined differs from true, but a missing seal
    // equals no tree's seal and is refused.
    requireIntact(operation.value("applyStarted") != QJsonValue(true) &&
                  sealIs(config.appDirectory, false, operation.value("appSeal")) &&
                  sealIs(config.profileDirectory, true, operation.value("profileSeal")));
    operation.insert("phase", "failed");
    // The collector's update client reads this one code, whatever stopped the admission.
    operation.insert("errorCode", "cloud-target-unavailable");
    operation.insert("cloudFollowRefused", true);
    // The end is recorded before the archive is written: a run that stops in between has left
    // "failed" with "old-pair-intact", which reconcile already takes as settled.
    recordHelperPhase("old-pair-intact");

    QJsonObject archived = operation;
    archived.insert("refusalArchiveDurable", true);
    unwrap(store.writeRefusal(archived));
    const QString id = operation.value("id").toString();
    unwrap(platform.flush(store.directory() + "/refusal-" + id + ".json", store.directory()));
    // The live record takes over refusalArchiveDurable only after both the write and the flush
    // went through.
    operation = archived;
    recordHelperPhase("old-pair-intact");
    return operation;
}

void Installer::Impl::confirmRefusal() {
    requireIntact(operation.value("actor") == QJsonValue("cloud-follow-policy") &&
                  operation.value("phase") == QJsonValue("failed") &&
                  operation.value("helperPhase") == QJsonValue("old-pair-intact") &&
                  operation.value("cloudFollowRefused") == QJsonValue(true) &&
                  operation.value("applyStarted") != QJsonValue(true) &&
                  operation.value("writesResumed") == QJsonValue(false));
    verifyCloudFollowEvidence();
    const QJsonObject release = operation.value("release").toObject();
    unwrap(checkReleaseRecord(release));
    requireIntact(operation.value("releaseId") == release.value("id") &&
                  operation.value("digest") == release.value("sha256") &&
                  release.value("publisherPolicy").toObject().value("identity") ==
                      QJsonValue(config.publisherIdentity));

    const QJsonObject current = operation.value("current").toObject();
    for (const char* key : {"version", "sequence", "sourceCommit", "digest"}) {
        requireIntact(config.installed.value(key) == current.value(key));
    }
    requireIntact(config.installed.value("storageVersion") == current.value("storageWriteVersion"));

    const InstallationContext paths = context();
    unwrap(platform.quiesce(paths));
    // profileBackup is not in this list because the snapshot copy must exist; its seal is checked
    // below.
    for (const QString& path : {paths.appBackup, paths.appFailed, paths.profileFailed,
                                paths.appRestore, paths.profileRestore}) {
        requireIntact(!pathPresent(path));
    }
    const QJsonValue appSeal = operation.value("appSeal");
    const QJsonValue profileSeal = operation.value("profileSeal");
    // The shape test comes first, so an absent seal, read as an empty string, is refused before a
    // tree is hashed.
    requireIntact(isSha256Hex(appSeal.toString()) && isSha256Hex(profileSeal.toString()) &&
                  sealIs(config.appDirectory, false, appSeal) &&
                  sealIs(config.profileDirectory, true, profileSeal) &&
                  sealIs(paths.profileBackup, true, profileSeal));

    InstallationContext installed = context();
    installed.candidate = config.appDirectory;
    unwrap(platform.verifyPublisher(installed));
}

}  // namespace orv::updates
