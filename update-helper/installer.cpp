/*
 * Keeps the durable record of an update: it loads the saved operation under the store's lock,
 * gives platform steps a snapshot with ways to call back, and writes each phase to disk before
 * going on. The callbacks change the Impl's shared operation, not the snapshot they came with, so
 * a step that needs the new state has to take a fresh context. Errors are thrown inside the Impl
 * and become Results at the callbacks. Installer is a movable owner of that Impl.
 */
#include "update-helper/installer.h"

#include <QJsonValue>

#include "core/clock.h"
#include "update-helper/file_tree.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform_installer.h"
#include "update-helper/update_archive.h"
#include "updates/metadata/field_rules.h"
#include "updates/metadata/operation_record.h"

namespace orv::updates {

namespace {

// The helper's own protocol version, which the release's minimum agent version is held against.
constexpr char kAgentVersion[] = "1.1.0";

Error updateStateFailed() { return {"update-state", "Local update operation failed"}; }
Error sealDiffers() { return {"recovery-required", "Local update operation failed"}; }

// Only Error is turned into a result; an exception of another type passes through to the caller.
template <typename Step>
Result<QJsonObject> caught(Step&& step) {
    try {
        step();
        return QJsonObject{};
    } catch (const Error& error) {
        return error;
    }
}

}  // namespace

// The store reads its directory from the config member, so config must be declared before store in
// the class. An empty clock falls back to the current UTC time in milliseconds; an empty hook is
// allowed, since it is tested before use.
Installer::Impl::Impl(InstallerConfig configValue, PlatformInstaller& platformRef, Hook hookValue,
                      Clock clockValue, Guard guardValue)
    : config(std::move(configValue)),
      platform(platformRef),
      store(config.stateDirectory),
      hook(std::move(hookValue)),
      clock(clockValue ? std::move(clockValue)
                       : Clock([] { return currentUtc().toMSecsSinceEpoch(); })),
      guard(std::move(guardValue)) {}

// The lock is taken before the first read, so the operation and state are read while it is held.
// With no saved operation, the installed version stays as the configuration gives it.
void Installer::Impl::load() {
    validateInstallerConfig(config, true);
    unwrap(store.lock());
    operation = unwrap(store.readOperation());
    if (!operation.isEmpty()) {
        unwrap(validateOperationRecord(operationCore(operation)));
        const QJsonObject state = unwrap(store.readState());
        if (state.contains("helperInstalled")) {
            // The record has to be valid a second time with the installed target put in as its
            // current version.
            QJsonObject core = operationCore(operation);
            core.insert("current", state.value("helperInstalled"));
            unwrap(validateOperationRecord(core));
            const QJsonObject installed = state.value("helperInstalled").toObject();
            // The recorded installation may not be older than the configured one: sequence 7
            // against a configured 9 throws, while 9 or more is accepted and replaces the
            // configured values in memory.
            if (installed.value("sequence").toInteger() <
                config.installed.value("sequence").toInteger()) {
                throw updateStateFailed();
            }
            for (const char* key : {"version", "sequence", "digest", "sourceCommit"}) {
                config.installed.insert(key, installed.value(key));
            }
            // Set apart from the loop because the two records use different names for this value.
            config.installed.insert("storageVersion", installed.value("storageWriteVersion"));
        }
    }
    config.installed.insert("agentVersion", kAgentVersion);
}

InstallationContext Installer::Impl::context() {
    const QJsonValue idValue = operation.value("id");
    // The id becomes part of the directory names below, so nothing but a plain id may pass; an
    // empty operation fails here too.
    if (!idValue.isString() || !isPlainId(idValue.toString())) throw updateStateFailed();
    const QString id = idValue.toString();
    const auto beside = [&id](const QString& directory, const char* suffix) {
        return directory + ".hlu-" + id + "-" + suffix;
    };
    InstallationContext context;
    context.config = config;
    context.operation = operation;
    context.candidate = beside(config.appDirectory, "candidate");
    context.appBackup = beside(config.appDirectory, "backup");
    context.profileBackup = beside(config.profileDirectory, "backup");
    context.appRestore = beside(config.appDirectory, "restore");
    context.profileRestore = beside(config.profileDirectory, "restore");
    context.appFailed = beside(config.appDirectory, "failed");
    context.profileFailed = beside(config.profileDirectory, "failed");
    // The callbacks hold this Impl's address, so a context must not outlive it. Moving the
    // Installer is harmless to them, as only the pointer to the Impl moves.
    context.recordPhase = [this](const QString& phase) {
        return caught([&] { recordHelperPhase(phase); });
    };
    context.verifyStaged = [this] { return caught([&] { verifyStaged(); }); };
    context.recordHealthProcess = [this](const ProcessIdentity& identity, const QString& nonce) {
        return caught([&] { recordHealthProcess(identity, nonce); });
    };
    return context;
}

// The order matters: the record is written, then the file and its directory are synced, and only
// then does the hook hear of the phase. If the write or a sync throws, the operation in memory
// already carries the new phase.
void Installer::Impl::recordHelperPhase(const QString& phase) {
    operation.insert("helperPhase", phase);
    unwrap(store.writeOperation(operation));
    requireFlush(store.directory() + "/operation.json", false);
    requireFlush(store.directory(), true);
    if (hook) hook(phase);
}

// The state goes to disk before the operation is marked completed. A stop in between leaves an
// unfinished operation beside a state that names the target; the other order could leave a
// completed one whose state still names the old version.
void Installer::Impl::recordInstalled() {
    QJsonObject state = unwrap(store.readState());
    const QJsonValue target = operation.value("target");
    state.insert("helperInstalled", target);
    state.insert("helperInstalledChannel",
                 QJsonObject{{"installed", target},
                             {"channel", operation.value("release").toObject().value("channel")}});
    unwrap(store.writeState(state));
    requireFlush(store.directory() + "/state.json", false);
    requireFlush(store.directory(), true);
    // Changed in memory only; the call below writes both phase fields together.
    operation.insert("phase", "completed");
    recordHelperPhase("completed");
}

void Installer::Impl::verifyStaged() {
    verifyRelease();
    const InstallationContext paths = context();
    // A missing seal counts as a difference, because an absent value never equals a string.
    if (operation.value("profileSeal") != QJsonValue(sealTree(paths.profileBackup, true))) {
        throw sealDiffers();
    }
    // Once the application has a backup, that is the tree the seal must match; until then it is
    // the one still in the application directory.
    const QString appSource = pathPresent(paths.appBackup) ? paths.appBackup : config.appDirectory;
    if (operation.value("appSeal") != QJsonValue(sealTree(appSource, false))) throw sealDiffers();
    unwrap(verifyUpdateArchive(store.directory() + "/staging/artifact.part", paths.candidate,
                               operation.value("release").toObject()));
    unwrap(platform.verifyPublisher(context()));
    // Checked once more, so a release that stopped passing while the trees and the archive were
    // examined is refused here.
    verifyRelease();
}

// The identity and the nonce go out in the same write as the phase, so the phase is not recorded
// ahead of them.
void Installer::Impl::recordHealthProcess(const ProcessIdentity& identity, const QString& nonce) {
    operation.insert("healthProcess", processIdentityJson(identity));
    operation.insert("healthNonce", nonce);
    recordHelperPhase("health-process-recorded");
}

Installer::Installer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Installer holds no Impl, so it may only be assigned to or destroyed. These members
// are defined here, where the full Impl type is known, because unique_ptr needs it to delete.
Installer::Installer(Installer&&) noexcept = default;
Installer& Installer::operator=(Installer&&) noexcept = default;
Installer::~Installer() = default;

Installer Installer::create(InstallerConfig config, PlatformInstaller& platform, Hook hook,
                            Clock clock, Guard guard) {
    return Installer(std::make_unique<Impl>(std::move(config), platform, std::move(hook),
                                            std::move(clock), std::move(guard)));
}

Installer::Impl& Installer::impl() { return *impl_; }

}  // namespace orv::updates
