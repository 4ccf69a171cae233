/*
 * Passes the update callbacks on to the cloud sync and takes them out again. The stubs_ flag
 * records whether installStubs() set the target handlers, so that clear() resets them only in that
 * case.
 */
#include "service/update_sync_hooks.h"

#include "seams/sync_part.h"

namespace orv {

void UpdateSyncHooks::installStatusProviders(std::function<QJsonObject()> reportProvider,
                                             std::function<QString()> installedChannel,
                                             CloudTransport* transport) {
    sync_.setUpdateStatusSource(std::move(reportProvider), std::move(installedChannel), transport);
}

void UpdateSyncHooks::installStubs(
    std::function<void(const QJsonObject&, const QJsonObject&)> targetObserver,
    std::function<void()> withdrawnHook) {
    stubs_ = true;
    sync_.setUpdateTargetHandler(std::move(targetObserver));
    sync_.setUpdateTargetResetHandler(std::move(withdrawnHook));
}

void UpdateSyncHooks::clear() {
    sync_.setUpdateStatusSource({}, {}, nullptr);
    // Target handlers set by other code stay in place, since stubs_ is still false then.
    if (!stubs_) return;
    stubs_ = false;
    sync_.setUpdateTargetHandler({});
    sync_.setUpdateTargetResetHandler({});
}

}  // namespace orv
