#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/clock.h"
#include "core/result.h"
#include "monitoring/catalog/printer_support_service.h"
#include "monitoring/forwarding_route_provider.h"

namespace orv {

class CloudStore;
class CredentialStore;
class PollingAdapter;
class Repository;

// The working parts of the collector service as the service drives them. Each part is built by a
// PartFactory, in the order the service asks for them, and owned by the service.

// Printer support: the catalogue in force and provisioned access.
class SupportPart : public PrinterSupportService {
public:
    // Forgets the grant and the cloud catalogue; the shipped catalogue applies again.
    virtual void reset() = 0;
};

// The cloud registration as the service consults it.
class RegistrationPart : public ForwardingRouteProvider {
public:
    // Restores the stored registration at start-up.
    virtual Result<QJsonObject> initialize() = 0;
    // A cloud setup operation or a sync contact holds the registration.
    virtual bool isBusy() const = 0;
    virtual bool isAuthenticated() const = 0;
    virtual bool allowsMonitoring() const = 0;
    // The verified registration credential, whose "key" is the base64 upload key.
    virtual Result<QJsonObject> credentials() const = 0;
    // {} when the printer may change to that connection identity (empty: be removed).
    virtual Result<QJsonObject> checkPrinterChange(const QString& printerId,
                                                   const QString& identity) const = 0;
    virtual void setReauthenticationRequired(bool required) = 0;
    virtual void setPrinterSupport(SupportPart* support) = 0;
};

// Scheduled check-in and upload.
class SyncPart : public QObject {
    Q_OBJECT

public:
    using SettingsHandler = std::function<Result<QJsonObject>(const QJsonObject& remote)>;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reschedule() = 0;
    virtual void setSettingsHandler(SettingsHandler handler) = 0;

signals:
    void accessChanged();
    void stateChanged();
};

// The polling scheduler.
class MonitorPart : public QObject {
    Q_OBJECT

public:
    using ForwardingProvider = std::function<QJsonObject(const QString& printerId)>;
    using ProfileResolver = std::function<Result<QJsonObject>(const QJsonObject& config)>;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh(const QString& printerId) = 0;
    virtual void repoll(const QString& printerId) = 0;
    virtual void setInterval(int milliseconds) = 0;
    virtual void setPressure(bool pressure) = 0;
    virtual void setProfileResolver(ProfileResolver resolver) = 0;
    virtual void setForwardingProvider(ForwardingProvider provider) = 0;
    virtual QJsonObject stats() const = 0;

signals:
    void printerChanged(const QString& printerId);
    void snapshotRecorded(const QJsonObject& snapshot);
    void storageError(const QString& code);
    void alertsRaised(const QString& title, const QString& message);
};

// Network discovery of one private subnet.
class DiscoveryPart {
public:
    using StoredAccessLookup = std::function<Result<QJsonArray>(const QString& host)>;
    using ProfileMatcher = std::function<Result<QJsonObject>(const QJsonObject& query)>;

    virtual ~DiscoveryPart() = default;
    virtual void setStoredAccessLookup(StoredAccessLookup lookup) = 0;
    virtual void setProfileMatcher(ProfileMatcher matcher) = 0;
    virtual Result<QJsonObject> start(const QString& subnet, const QString& community) = 0;
    virtual QJsonObject state() const = 0;
    virtual void cancel() = 0;
};

// Detection of one printer by address, kept ready to be added.
class SetupPart {
public:
    using Completion = std::function<void(Result<QJsonObject>)>;

    virtual ~SetupPart() = default;
    virtual void detect(const QJsonObject& request, Completion completion) = 0;
    virtual void cancel(const QString& requestId) = 0;
    virtual void cancelAll() = 0;
    virtual Result<QJsonObject> takeDetection(const QString& detectionId, const QString& host,
                                              qint64 generation) = 0;
};

// Sustained low memory.
class PressurePart : public QObject {
    Q_OBJECT

signals:
    void sustainedChanged(bool sustained);
};

// What every part may be built on.
struct PartContext {
    Repository& repository;
    CloudStore& cloud;
    CredentialStore& credentials;
    PollingAdapter& adapter;
    Clock clock;
    QString supportDirectory;
};

class PartFactory {
public:
    using BindingsResolver = std::function<Result<QJsonObject>(const QJsonArray& bindings)>;
    using PrinterPredicate = std::function<bool(const QString& printerId)>;

    virtual ~PartFactory() = default;
    virtual std::unique_ptr<SupportPart> printerSupport(const PartContext& context) = 0;
    virtual std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                           BindingsResolver resolver) = 0;
    virtual std::unique_ptr<SetupPart> automaticSetup(const PartContext& context,
                                                      SupportPart& support) = 0;
    virtual std::unique_ptr<MonitorPart> monitor(const PartContext& context,
                                                 PrinterPredicate eligibility) = 0;
    virtual std::unique_ptr<SyncPart> sync(const PartContext& context,
                                           RegistrationPart& registration) = 0;
    virtual std::unique_ptr<DiscoveryPart> discovery(const PartContext& context) = 0;
    virtual std::unique_ptr<PressurePart> memoryPressure(const PartContext& context) = 0;
};

// The collector's own parts: the monitoring objects, and a cloud side that has never been joined.
std::unique_ptr<PartFactory> makeStandardParts();

}  // namespace orv
