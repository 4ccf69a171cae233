/*
 * Builds the three cloud-side parts of the service, printer support, registration and sync, from
 * one shared PartContext. The factory keeps no state; each part goes to the caller as a unique_ptr
 * to its interface. The registration has to be built before the sync, which takes it by reference.
 */
#include "service/cloud_connection.h"

#include "cloud/registration/registration_adapter.h"
#include "cloud/registration/registration_manager.h"
#include "cloud/support/printer_support.h"
#include "cloud/sync/sync.h"

namespace orv {
namespace {

class CloudConnection final : public CloudParts {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext& context) override {
        return std::make_unique<PrinterSupport>(context.cloud, context.credentials,
                                                context.transport, context.supportDirectory,
                                                context.clock);
    }
    // The adapter takes ownership of the manager it wraps, and the manager takes over the
    // resolver, so the caller holds a single object.
    std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                   BindingsResolver resolver) override {
        // No loopback exception and the default random source, as in the collector.
        return std::make_unique<RegistrationAdapter>(std::make_unique<RegistrationManager>(
            context.cloud, context.credentials, context.transport, std::move(resolver),
            context.clock, nullptr, false));
    }
    std::unique_ptr<SyncPart> sync(const PartContext& context,
                                   RegistrationPart& registration) override {
        auto sync = std::make_unique<Sync>(context.cloud, context.repository, registration,
                                           context.transport, context.clock, context.random);
        // Set before the part is handed out, so no caller meets a sync without its budget.
        sync->setStorageBudget(context.storageBudget);
        return sync;
    }
};

}  // namespace

std::unique_ptr<CloudParts> makeCloudConnection() { return std::make_unique<CloudConnection>(); }

}  // namespace orv
