#pragma once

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
};

}  // namespace orv::updates
