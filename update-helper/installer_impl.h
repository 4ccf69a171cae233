#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include "update-helper/installation_context.h"
#include "update-helper/installer.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/process_identity.h"
#include "updates/installation/state_store.h"

// The installer's state, shared by the files that hold its steps.
namespace orv::updates {

struct Installer::Impl {
    Impl(InstallerConfig config, PlatformInstaller& platform, Hook hook, Clock clock, Guard guard);

    InstallerConfig config;
    PlatformInstaller& platform;
    StateStore store;
    QJsonObject operation;
    Hook hook;
    Clock clock;
    Guard guard;
    QElapsedTimer admissionTimer;
    qint64 admissionWindowMs = 0;
    // Bytes available to this user on the volume that holds the directory, -1 when it does not
    // answer; empty asks the system. Tests size the space check with it.
    std::function<qint64(const QString& directory)> freeSpace;

    // Locks the update state and reads the operation, folding a build the helper installed
    // earlier into the installed record. Throws.
    void load();
    // Throws "update-state" unless the operation has a plain id.
    InstallationContext context();
    // Sets helperPhase and makes operation.json durable before the hook hears of it. Throws.
    void recordHelperPhase(const QString& phase);
    // The passed update's build becomes the helper's installed build. Throws.
    void recordInstalled();
    // The staged artifact, both seals, the candidate tree and its publisher. Throws.
    void verifyStaged();
    void recordHealthProcess(const ProcessIdentity& identity, const QString& nonce);
    // Everything the operation trusts, from durable local data alone; changes nothing. Throws.
    void verifyRelease() const;

    // The operation's own cloud-follow record is consistent; answers its binding. Throws.
    QJsonObject verifyCloudFollowEvidence() const;
    // For a cloud-directed operation: the cloud and the update server still name this release
    // now. Advances the channel's state and records the admission. Throws.
    void admitCloudFollow();
    // Settles a refused cloud-directed operation with its old pair intact and archives it for
    // the collector; answers the final operation. Throws.
    QJsonObject recordRefusal();
    // Throws unless the operation is a recorded refusal whose old pair is still intact.
    void confirmRefusal();

    // Brings an unfinished helper run back to the old pair, or to "failed" when nothing of it
    // changed; answers the operation. Throws.
    QJsonObject recover();
    // The installed (old) collector passes its restricted health mode; ends "rolled-back".
    // Throws.
    void runRollbackHealth();
    // Removes a hand-over name left on collector.lock of the profile (and of its displaced
    // copy), so that a collector can take its data again. Throws.
    void settleCollectorLocks();
};

}  // namespace orv::updates
