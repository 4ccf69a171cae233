#include "service/no_cloud.h"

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
    // Without a grant there is nothing to forget.
    void reset() override {}

private:
    LocalPrinterSupport local_;
};

class Unregistered final : public RegistrationPart {
public:
    Result<QJsonObject> initialize() override { return QJsonObject(); }
    bool isBusy() const override { return false; }
    bool isAuthenticated() const override { return false; }
    bool allowsMonitoring() const override { return false; }
    Result<QJsonObject> credentials() const override {
        return Error{"credentials-unavailable", "Cloud credentials unavailable"};
    }
    // No printer is bound to a cloud printer, so every change may go ahead.
    Result<QJsonObject> checkPrinterChange(const QString&, const QString&) const override {
        return QJsonObject();
    }
    void setReauthenticationRequired(bool) override {}
    void setPrinterSupport(SupportPart*) override {}
    QJsonObject forwardingRoute(const QString&) const override { return {}; }
};

class IdleSync final : public SyncPart {
public:
    void start() override {}
    void stop() override {}
    void reschedule() override {}
    void setSettingsHandler(SettingsHandler) override {}
};

class UnjoinedCloud final : public CloudParts {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext&) override {
        return std::make_unique<LocalSupport>();
    }
    std::unique_ptr<RegistrationPart> registration(const PartContext&, BindingsResolver) override {
        return std::make_unique<Unregistered>();
    }
    std::unique_ptr<SyncPart> sync(const PartContext&, RegistrationPart&) override {
        return std::make_unique<IdleSync>();
    }
};

}  // namespace

std::unique_ptr<CloudParts> makeUnjoinedCloud() { return std::make_unique<UnjoinedCloud>(); }

}  // namespace orv
