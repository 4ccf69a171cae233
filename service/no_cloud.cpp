/*
 * Supplies the cloud parts of a collector that has not enrolled: working printer support and
 * registration next to a sync that does nothing. The factory from makeUnjoinedCloud() builds each
 * part on request from the PartContext it is given. Callers can drive the sync like a real one,
 * because its scheduling calls have no effect and a requested sync is answered at once.
 */
#include "service/no_cloud.h"

#include "cloud/printer_support.h"
#include "cloud/registration_manager.h"

namespace orv {
namespace {

class IdleSync final : public SyncPart {
public:
    void start() override {}
    void stop() override {}
    void reschedule() override {}
    // The handler is dropped, as no settings ever arrive through this sync.
    void setSettingsHandler(SettingsHandler) override {}
    void setPrinterSupportHandler(PrinterSupportHandler handler) override {
        printerSupportHandler_ = std::move(handler);
    }
    // Nothing is scheduled, so a contact asked for is skipped.
    void syncNow(Completion done) override { done(QJsonObject{{"skipped", true}}); }
    void reportUpdateStatus(bool) override {}
    // Constant, so code that asks before acting never finds this sync in the way.
    bool isSyncing() const override { return false; }
    QString lastError() const override { return {}; }

private:
    PrinterSupportHandler printerSupportHandler_;
};

class UnjoinedCloud final : public CloudParts {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext& context) override {
        return std::make_unique<PrinterSupport>(context.cloud, context.credentials,
                                                context.transport, context.supportDirectory,
                                                context.clock);
    }
    std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                   BindingsResolver resolver) override {
        // No loopback exception and the default random source, as in the collector.
        return std::make_unique<RegistrationManager>(context.cloud, context.credentials,
                                                     context.transport, std::move(resolver),
                                                     context.clock, nullptr, false);
    }
    // Neither argument is used: a sync that contacts nothing needs no context and no registration.
    std::unique_ptr<SyncPart> sync(const PartContext&, RegistrationPart&) override {
        return std::make_unique<IdleSync>();
    }
};

}  // namespace

std::unique_ptr<CloudParts> makeUnjoinedCloud() { return std::make_unique<UnjoinedCloud>(); }

}  // namespace orv
