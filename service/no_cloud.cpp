#include "service/no_cloud.h"

#include "cloud/registration_manager.h"
#include "monitoring/catalog/local_printer_support.h"

namespace orv {
namespace {

class LocalSupport final : public SupportPart {
public:
    QJsonObject catalog() const override { return local_.catalog(); }
    std::int64_t generation() const override { return local_.generation(); }
    void provision(const QJsonObject& request, Completion completion) override {
        local_.provision(request, std::move(completion));
    }
    Result<QJsonArray> credentialsFor(const QString& address) const override {
        return local_.credentialsFor(address);
    }
    void cancel(const QString& operationId) override { local_.cancel(operationId); }
    // The shipped catalogue acts for nobody: there is no grant to forget or to use.
    void reset() override {}
    // The shipped catalogue and local access have no cloud to follow.
    void refresh(Completion done) override { done(QJsonObject{{"skipped", true}}); }
    void setGrant(const SupportGrant&) override {}

private:
    LocalPrinterSupport local_;
};

class IdleSync final : public SyncPart {
public:
    void start() override {}
    void stop() override {}
    void reschedule() override {}
    void setSettingsHandler(SettingsHandler) override {}
    void setPrinterSupportHandler(PrinterSupportHandler handler) override {
        printerSupportHandler_ = std::move(handler);
    }
    // Nothing is scheduled, so a contact asked for is skipped.
    void syncNow(Completion done) override { done(QJsonObject{{"skipped", true}}); }
    void reportUpdateStatus(bool) override {}
    bool isSyncing() const override { return false; }
    QString lastError() const override { return {}; }

private:
    PrinterSupportHandler printerSupportHandler_;
};

class UnjoinedCloud final : public CloudParts {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext&) override {
        return std::make_unique<LocalSupport>();
    }
    std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                   BindingsResolver resolver) override {
        // No loopback exception and the default random source, as in the collector.
        return std::make_unique<RegistrationManager>(context.cloud, context.credentials,
                                                     context.transport, std::move(resolver),
                                                     context.clock, nullptr, false);
    }
    std::unique_ptr<SyncPart> sync(const PartContext&, RegistrationPart&) override {
        return std::make_unique<IdleSync>();
    }
};

}  // namespace

std::unique_ptr<CloudParts> makeUnjoinedCloud() { return std::make_unique<UnjoinedCloud>(); }

}  // namespace orv
