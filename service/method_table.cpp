/*
 * Binds the IPC method names to the objects that do the work. bind() fills the table through two
 * adapters: simple() for handlers that return their answer, and method() for handlers that receive
 * the reply object and may pass it on. The printer, report, settings and discovery calls go to
 * their family objects, the cloud calls to the service itself or, through forward(), to an
 * operation of the registration part. The two guards defined here refuse a call by throwing.
 */
#include "core/headers/guard.h"
#include "core/integer_param.h"
#include "seams/registration_part.h"
#include "service/collector_service_impl.h"
#include "service/discovery_methods.h"
#include "service/printer_methods.h"
#include "service/report_methods.h"
#include "service/settings_methods.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {
namespace {

// A missing generation and a different one share this error, so a client needs only one way to
// recover. It is built on the first call, and throwing it throws a copy.
const Error& staleGeneration() {
    static const Error error{"stale-generation",
                             "Cloud connection changed. Refresh settings before retrying."};
    return error;
}

}  // namespace

// The one route to the IPC server: simple() and the forwarded cloud calls end here too, so the
// whole table gets the same owner and fallback.
void CollectorService::Impl::method(const QString& name, AsyncHandler handler) {
    // The server outlives the service during shutdown and then answers "stopped" itself.
    ipc.handle(name, &owner, std::move(handler), {.fallback = serviceFallback()});
}

// Turns a returning handler into a replying one. The reply is sent before the wrapper returns;
// when the handler throws, reply is not called here.
void CollectorService::Impl::simple(const QString& name, SyncHandler handler) {
    method(name, [handler = std::move(handler)](const QJsonObject& params, IpcServer::Reply reply) {
        reply(handler(params));
    });
}

// Passes only on equality, so a higher number is refused as well as a lower one. With a stored
// generation of 7, a call carrying 7 passes, while 6, 8 or no value at all is stale. A state
// without the field counts as generation 0.
void CollectorService::Impl::checkGeneration(const QJsonObject& params) const {
    const QJsonObject state = unwrap(cloud.state());
    if (!params.contains("generation")) throw staleGeneration();
    const std::int64_t given = readIntegerParam(params.value("generation"), 0, kMaxSafeInteger);
    if (given != state.value("generation").toInteger(0)) throw staleGeneration();
}

// Looks at the moment of the call and reserves nothing, so the check has to come right before the
// change it protects.
void CollectorService::Impl::checkIdle() const {
    if (registration->isBusy()) throwError("busy", "Cloud setup or sync is running");
}

// The whole table, in its order; each family's object does the work. Changing methods pass the
// guards in their family's object.
void CollectorService::Impl::bind() {
    using Params = const QJsonObject&;
    using Reply = IpcServer::Reply;
    // The handlers capture the family object itself, not the pointer that owns it. Each family
    // must therefore exist before bind() runs and must not be replaced while its handlers can
    // still be called.
    ReportMethods& reportsFamily = *reportMethods;
    simple("reports.start",
           [&reportsFamily](Params params) { return reportsFamily.start(params); });
    simple("reports.state",
           [&reportsFamily](Params params) { return reportsFamily.state(params); });
    simple("reports.read", [&reportsFamily](Params params) { return reportsFamily.read(params); });
    simple("reports.page", [&reportsFamily](Params params) { return reportsFamily.page(params); });
    simple("reports.cancel",
           [&reportsFamily](Params params) { return reportsFamily.cancel(params); });
    simple("backup.download", [&reportsFamily](Params) { return reportsFamily.downloadBackup(); });
    simple("backup.begin",
           [&reportsFamily](Params params) { return reportsFamily.beginUpload(params); });
    simple("backup.chunk",
           [&reportsFamily](Params params) { return reportsFamily.uploadChunk(params); });
    simple("backup.preview",
           [&reportsFamily](Params params) { return reportsFamily.previewUpload(params); });
    simple("backup.page",
           [&reportsFamily](Params params) { return reportsFamily.previewPage(params); });
    simple("backup.restore",
           [&reportsFamily](Params params) { return reportsFamily.restoreBackup(params); });
    // The empty object does not tell the client whether there was an upload to clear.
    simple("backup.cancel", [&reportsFamily](Params) {
        reportsFamily.clearUpload();
        return QJsonObject();
    });

    SettingsMethods& settingsFamily = *settings;
    simple("runtime.info", [&settingsFamily](Params) { return settingsFamily.runtimeInfo(); });

    PrinterMethods& printersFamily = *printers;
    simple("printers.list",
           [&printersFamily](Params params) { return printersFamily.list(params); });
    simple("printers.get", [&printersFamily](Params params) { return printersFamily.get(params); });
    simple("printers.history",
           [&printersFamily](Params params) { return printersFamily.history(params); });
    // Answers before returning, as simple() would, but hands the result of savePrinter() straight
    // to reply instead of passing it through a SyncHandler.
    method("printers.save", [this](Params params, Reply reply) { reply(savePrinter(params)); });
    // The reply is moved into detect(), which takes over the duty to answer; nothing is sent from
    // here.
    method("printers.detect", [&printersFamily](Params params, Reply reply) {
        printersFamily.detect(params, std::move(reply));
    });
    simple("printers.cancelDetection",
           [&printersFamily](Params params) { return printersFamily.cancelDetection(params); });
    method("printers.addDetected", [&printersFamily](Params params, Reply reply) {
        reply(printersFamily.addDetected(params));
    });
    // A cloud name served by the printer family, so it does not take the forward() path used
    // further down.
    method("cloud.registerPrinter", [&printersFamily](Params params, Reply reply) {
        reply(printersFamily.registerPrinter(params));
    });
    method("printers.rename",
           [&printersFamily](Params params, Reply reply) { reply(printersFamily.rename(params)); });
    simple("printers.remove",
           [&printersFamily](Params params) { return printersFamily.remove(params); });
    simple("printers.refresh",
           [&printersFamily](Params params) { return printersFamily.refresh(params); });

    simple("settings.get", [&settingsFamily](Params) { return settingsFamily.get(); });
    simple("settings.save",
           [&settingsFamily](Params params) { return settingsFamily.save(params); });
    simple("access.state", [this](Params) { return accessState(); });

    simple("cloud.state", [this](Params) { return cloudState(); });
    // The operation is a pointer to a RegistrationPart member, which lets the plain cloud calls
    // share forwardCloudCall(). Each handler keeps its own copies of the name and the pointer, so
    // nothing refers to this local lambda after bind() has returned.
    const auto forward = [this](const char* name, CloudOperation operation) {
        method(name,
               [this, name = QString::fromLatin1(name), operation](Params params, Reply reply) {
                   forwardCloudCall(name, operation, params, std::move(reply));
               });
    };
    forward("cloud.login", &RegistrationPart::login);
    forward("cloud.refreshCustomers", &RegistrationPart::refreshCustomers);
    forward("cloud.logout", &RegistrationPart::logout);
    forward("cloud.lookup", &RegistrationPart::lookup);
    forward("cloud.printers", &RegistrationPart::printers);
    forward("cloud.printerSupport.prepare", &RegistrationPart::preparePrinterSupport);
    forward("cloud.resume", &RegistrationPart::resume);
    forward("cloud.recover", &RegistrationPart::recover);
    forward("cloud.cancelPending", &RegistrationPart::cancelPending);
    // Enrolling, configuring and syncing have functions of their own in the service, so they are
    // bound one by one instead of through forward().
    method("cloud.enroll",
           [this](Params params, Reply reply) { enroll(params, std::move(reply)); });
    simple("cloud.configure", [this](Params params) { return configureCloud(params); });
    method("cloud.sync", [this](Params params, Reply reply) { syncNow(params, std::move(reply)); });

    DiscoveryMethods& discoveryFamily = *discoveryMethods;
    simple("discovery.start",
           [&discoveryFamily](Params params) { return discoveryFamily.start(params); });
    simple("discovery.state", [&discoveryFamily](Params) { return discoveryFamily.state(); });
    simple("discovery.cancel", [&discoveryFamily](Params) { return discoveryFamily.cancel(); });
}

}  // namespace orv
