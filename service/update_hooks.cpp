/*
 * Forwards the collector service's update hooks to the sync part held by its implementation
 * object, so callers need no access to that object. The setters move their callbacks on and keep
 * no copy here. The transport travels as a raw pointer, so it must stay valid while the sync part
 * may use it.
 */
#include "seams/sync_part.h"
#include "service/collector_service.h"
#include "service/collector_service_impl.h"

namespace orv {

SyncPart& CollectorService::cloudSync() { return *impl_->sync; }

void CollectorService::setUpdateTargetObserver(
    std::function<void(const QJsonObject& target, const QJsonObject& binding)> observer) {
    impl_->sync->setUpdateTargetHandler(std::move(observer));
}

void CollectorService::setUpdateTargetWithdrawnHook(std::function<void()> hook) {
    impl_->sync->setUpdateTargetResetHandler(std::move(hook));
}

void CollectorService::setUpdateStatusProviders(std::function<QJsonObject()> reportProvider,
                                                std::function<QString()> installedChannel,
                                                CloudTransport* transport) {
    impl_->sync->setUpdateStatusSource(std::move(reportProvider), std::move(installedChannel),
                                       transport);
}

}  // namespace orv
