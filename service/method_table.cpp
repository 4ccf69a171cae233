#include <QPointer>

#include "core/guard.h"
#include "core/integer_param.h"
#include "seams/registration_part.h"
#include "service/collector_service_impl.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {
namespace {

const Error& staleGeneration() {
    static const Error error{"stale-generation",
                             "Cloud connection changed. Refresh settings before retrying."};
    return error;
}

}  // namespace

void CollectorService::Impl::method(const QString& name, AsyncHandler handler) {
    // The server outlives the service during shutdown; the weak reference tells.
    const QPointer<CollectorService> service(&owner);
    ipc.handle(name, [service, handler = std::move(handler)](const QJsonObject& params,
                                                             IpcServer::Reply reply) {
        if (!service) {
            reply(Error{"stopped", "Collector stopped"});
            return;
        }
        // Exactly one answer, also when a handler throws after replying.
        auto answered = std::make_shared<bool>(false);
        const IpcServer::Reply once = [answered, reply](Result<QJsonObject> result) {
            if (std::exchange(*answered, true)) return;
            reply(std::move(result));
        };
        try {
            handler(params, once);
        } catch (const Error& error) {
            once(error);
        } catch (...) {
            once(serviceFallback());
        }
    });
}

void CollectorService::Impl::simple(const QString& name, SyncHandler handler) {
    method(name, [handler = std::move(handler)](const QJsonObject& params, IpcServer::Reply reply) {
        reply(handler(params));
    });
}

void CollectorService::Impl::checkGeneration(const QJsonObject& params) const {
    const QJsonObject state = unwrap(cloud.state());
    if (!params.contains("generation")) throw staleGeneration();
    const std::int64_t given = readIntegerParam(params.value("generation"), 0, kMaxSafeInteger);
    if (given != state.value("generation").toInteger(0)) throw staleGeneration();
}

void CollectorService::Impl::checkIdle() const {
    if (registration->isBusy()) throwError("busy", "Cloud setup or sync is running");
}

void CollectorService::Impl::bind() {
    using Params = const QJsonObject&;
    simple("runtime.info", [this](Params) { return runtimeInfo(); });
    simple("printers.list", [this](Params params) { return listPrinters(params); });
    simple("printers.get", [this](Params params) { return getPrinter(params); });
    simple("printers.history", [this](Params params) { return printerHistory(params); });
    method("printers.save",
           [this](Params params, IpcServer::Reply reply) { reply(savePrinter(params)); });
    method("printers.detect", [this](Params params, IpcServer::Reply reply) {
        detectPrinter(params, std::move(reply));
    });
    simple("printers.cancelDetection", [this](Params params) { return cancelDetection(params); });
    method("printers.addDetected",
           [this](Params params, IpcServer::Reply reply) { reply(addDetected(params)); });
    method("cloud.registerPrinter",
           [this](Params params, IpcServer::Reply reply) { reply(registerPrinter(params)); });
    method("printers.rename",
           [this](Params params, IpcServer::Reply reply) { reply(renamePrinter(params)); });
    simple("printers.remove", [this](Params params) { return removePrinter(params); });
    simple("printers.refresh", [this](Params params) { return refreshPrinters(params); });
    simple("settings.get", [this](Params) { return unwrap(repository.settings()); });
    simple("settings.save", [this](Params params) { return saveSettings(params); });
    simple("access.state", [this](Params) { return accessState(); });
    simple("discovery.start", [this](Params params) { return startDiscovery(params); });
    simple("discovery.state", [this](Params) { return discovery->state(); });
    simple("discovery.cancel", [this](Params) {
        discovery->cancel();
        return QJsonObject();
    });
    bindReports();
}

}  // namespace orv
