#include "service/update_sync_hooks.h"

#include "service/collector_service.h"

namespace orv {

void UpdateSyncHooks::installStatusProviders(std::function<QJsonObject()> reportProvider,
                                             std::function<QString()> installedChannel,
                                             CloudTransport* transport) {
    service_.setUpdateStatusProviders(std::move(reportProvider), std::move(installedChannel),
                                      transport);
}

void UpdateSyncHooks::installStubs(
    std::function<void(const QJsonObject&, const QJsonObject&)> targetObserver,
    std::function<void()> withdrawnHook) {
    stubs_ = true;
    service_.setUpdateTargetObserver(std::move(targetObserver));
    service_.setUpdateTargetWithdrawnHook(std::move(withdrawnHook));
}

void UpdateSyncHooks::clear() {
    service_.setUpdateStatusProviders({}, {}, nullptr);
    if (!stubs_) return;
    stubs_ = false;
    service_.setUpdateTargetObserver({});
    service_.setUpdateTargetWithdrawnHook({});
}

}  // namespace orv
