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
    // A cloud-directed operation's present cloud authority, recorded as "cloud-authorized".
    // Throws.
    void admitCloudFollow();
    // Settles a refused cloud-directed operation with its old pair intact; the final operation.
    // Throws.
    QJsonObject recordRefusal();
    // The old collector proves it runs on the old pair, which ends the operation "rolled-back".
    // Throws.
    void runRollbackHealth();
    // Everything the operation trusts, from durable local data alone; changes nothing. Throws.
    void verifyRelease() const;
};

}  // namespace orv::updates
