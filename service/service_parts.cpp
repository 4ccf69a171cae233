/*
 * Connects the service's part interfaces to the concrete monitoring objects. Each adapter owns its
 * object as a member, passes calls straight through and, where the interface has signals, re-emits
 * the object's signals as its own. StandardParts builds the adapters and takes printer support,
 * registration and sync from separate makers that receive no context. The caller owns what the
 * factory returns.
 */
#include "service/service_parts.h"

#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/discovery/discovery.h"
#include "monitoring/memory_pressure.h"
#include "monitoring/monitor.h"
#include "service/no_cloud.h"

namespace orv {
namespace {

// Keeps Monitor out of the service's sight: callers hold a MonitorPart, and both calls and signals
// cross here. A signal added to Monitor reaches them only if it is also declared in MonitorPart
// and connected in the constructor.
class MonitorAdapter final : public MonitorPart {
public:
    MonitorAdapter(const PartContext& context, PartFactory::PrinterPredicate eligibility)
        : monitor_(context.repository, context.credentials, context.adapter,
                   std::move(eligibility)) {
        // These connect signal to signal, so an emission by monitor_ becomes an emission by this
        // object with the same arguments. They are made in the constructor, before a caller can
        // reach start().
        connect(&monitor_, &Monitor::printerChanged, this, &MonitorPart::printerChanged);
        connect(&monitor_, &Monitor::snapshotRecorded, this, &MonitorPart::snapshotRecorded);
        connect(&monitor_, &Monitor::storageError, this, &MonitorPart::storageError);
        connect(&monitor_, &Monitor::alertsRaised, this, &MonitorPart::alertsRaised);
    }

    void start() override { monitor_.start(); }
    void stop() override { monitor_.stop(); }
    void refresh(const QString& printerId) override { monitor_.refresh(printerId); }
    void repoll(const QString& printerId) override { monitor_.repoll(printerId); }
    // The unit is milliseconds, whereas the settings hold seconds; callers multiply by 1000 first.
    void setInterval(int milliseconds) override { monitor_.setInterval(milliseconds); }
    void setPressure(bool pressure) override { monitor_.setPressure(pressure); }
    void setProfileResolver(ProfileResolver resolver) override {
        monitor_.setProfileResolver(std::move(resolver));
    }
    void setForwardingProvider(ForwardingProvider provider) override {
        monitor_.setForwardingProvider(std::move(provider));
    }
    QJsonObject stats() const override { return monitor_.stats(); }

private:
    Monitor monitor_;
};

// DiscoveryPart is no QObject, so there is nothing to relay: progress is read by calling state().
class DiscoveryAdapter final : public DiscoveryPart {
public:
    explicit DiscoveryAdapter(const PartContext& context) : discovery_(context.adapter) {}

    void setStoredAccessLookup(StoredAccessLookup lookup) override {
        discovery_.setStoredAccessLookup(std::move(lookup));
    }
    void setProfileMatcher(ProfileMatcher matcher) override {
        discovery_.setProfileMatcher(std::move(matcher));
    }
    // A refused start comes back as a failed Result and is passed on unchanged.
    Result<QJsonObject> start(const QString& subnet, const QString& community) override {
        return discovery_.start(subnet, community);
    }
    QJsonObject state() const override { return discovery_.state(); }
    void cancel() override { discovery_.cancel(); }

private:
    Discovery discovery_;
};

// Built on the support part as well as the context, so printer support has to exist before this
// adapter does.
class SetupAdapter final : public SetupPart {
public:
    SetupAdapter(const PartContext& context, SupportPart& support)
        : setup_(context.adapter, context.repository, context.credentials, support, context.clock) {
    }

    // The outcome arrives through the completion; nothing is returned here. The callable is moved
    // along, so it must not be used in this function afterwards.
    void detect(const QJsonObject& request, Completion completion) override {
        setup_.detect(request, std::move(completion));
    }
    void cancel(const QString& requestId) override { setup_.cancel(requestId); }
    void cancelAll() override { setup_.cancelAll(); }
    Result<QJsonObject> takeDetection(const QString& detectionId, const QString& host,
                                      qint64 generation) override {
        return setup_.takeDetection(detectionId, host, generation);
    }

private:
    AutomaticPrinterSetup setup_;
};

// Has no start or stop: the pressure object lives exactly as long as the adapter, and the relayed
// signal is its whole output.
class PressureAdapter final : public PressurePart {
public:
    PressureAdapter() {
        connect(&pressure_, &MemoryPressure::sustainedChanged, this,
                &PressurePart::sustainedChanged);
    }

private:
    MemoryPressure pressure_;
};

// Holds no state, so each call makes a new, independent part.
class StandardParts final : public PartFactory {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext&) override {
        return makeLocalSupport();
    }
    // The bindings resolver is dropped here, so with these parts the registration never calls back
    // to have printer bindings checked.
    std::unique_ptr<RegistrationPart> registration(const PartContext&, BindingsResolver) override {
        return makeUnregistered();
    }
    // The support argument must be the part made by printerSupport() or another that outlives the
    // setup part.
    std::unique_ptr<SetupPart> automaticSetup(const PartContext& context,
                                              SupportPart& support) override {
        return std::make_unique<SetupAdapter>(context, support);
    }
    std::unique_ptr<MonitorPart> monitor(const PartContext& context,
                                         PrinterPredicate eligibility) override {
        return std::make_unique<MonitorAdapter>(context, std::move(eligibility));
    }
    // The registration is ignored too: the idle sync is made without anything to contact.
    std::unique_ptr<SyncPart> sync(const PartContext&, RegistrationPart&) override {
        return makeIdleSync();
    }
    std::unique_ptr<DiscoveryPart> discovery(const PartContext& context) override {
        return std::make_unique<DiscoveryAdapter>(context);
    }
    std::unique_ptr<PressurePart> memoryPressure(const PartContext&) override {
        return std::make_unique<PressureAdapter>();
    }
};

}  // namespace

std::unique_ptr<PartFactory> makeStandardParts() { return std::make_unique<StandardParts>(); }

}  // namespace orv
