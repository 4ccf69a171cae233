#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "core/ipc_server.h"
#include "email/service.h"
#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/discovery/discovery.h"
#include "monitoring/memory_pressure.h"
#include "monitoring/monitor.h"
#include "seams/cloud_parts.h"
#include "service/collector_service.h"
#include "service/lifecycle.h"
#include "service/method_guards.h"

namespace orv {

class ConfigurationBackup;
class DiscoveryMethods;
class PrinterMethods;
class ReportJobs;
class ReportMethods;
class SettingsMethods;
class StorageUpkeep;
struct MonitoringServices;

struct CollectorService::Impl {
    using AsyncHandler = std::function<void(const QJsonObject& params, IpcServer::Reply reply)>;
    using SyncHandler = std::function<QJsonObject(const QJsonObject& params)>;

    Impl(CollectorService& owner, Repository& repository, CloudStore& cloud,
         CredentialStore& credentials, PollingAdapter& adapter, CloudTransport& transport,
         IpcServer& ipc, ServiceOptions options);
    ~Impl();

    // Construction steps after the parts exist.
    void installFunctions(const MonitoringServices& services);
    void buildMethods();
    void connectSignals();
    // The local method table, in one place.
    void bind();
    void method(const QString& name, AsyncHandler handler);
    void simple(const QString& name, SyncHandler handler);
    // Guards of changing methods, run before any other parameter is read.
    void checkGeneration(const QJsonObject& params) const;
    void checkIdle() const;
    MethodGuards guards() const;

    // The cloud methods: cloud.state and the setup operations handed to the registration.
    using CloudOperation = void (RegistrationPart::*)(const QJsonObject&,
                                                      std::function<void(Result<QJsonObject>)>);
    QJsonObject cloudState();
    void forwardCloudCall(const QString& name, CloudOperation operation, const QJsonObject& params,
                          IpcServer::Reply reply);
    void finishCloudCall(const QString& name, Result<QJsonObject> result,
                         const IpcServer::Reply& reply);
    // The cloud switch and the contact asked for now.
    QJsonObject configureCloud(const QJsonObject& params);
    void syncNow(const QJsonObject& params, IpcServer::Reply reply);
    // The registration's forwarding route; {} when it cannot be read, which becomes the storage
    // error.
    QJsonObject forwardingRegistration(const QString& printerId);
    void enroll(const QJsonObject& params, IpcServer::Reply reply);
    void finishEnroll(Result<QJsonObject> result, const IpcServer::Reply& reply);

    // Every changing printer method ends in savePrinter.
    QJsonObject savePrinter(const QJsonObject& params);
    QJsonObject printerSummary(const QJsonObject& latest) const;

    void startParts();
    void stopParts();
    Result<QJsonObject> initializeBody();

    // Timer steps.
    void forwardReadings();
    void maintainStorage();
    QString now() const;

    // Function objects handed to the parts.
    QJsonObject checkBindings(const QJsonArray& bindings) const;
    QJsonObject applyRemoteSettings(const QJsonObject& remote);
    void refreshPrinterSupport(std::function<void(Result<QJsonObject>)> done);
    static QString connectionIdentity(const QJsonObject& config);

    // Access state and the gates derived from it.
    QJsonObject accessState();
    bool allowsPrinter(const QString& printerId);
    void accessChanged();

    CollectorService& owner;
    Repository& repository;
    CloudStore& cloud;
    CredentialStore& credentials;
    IpcServer& ipc;
    TimeSource time;
    Clock clock;
    ServiceOptions options;
    QString supportDirectory;
    std::shared_ptr<CloudParts> cloudParts;

    // In construction order; destroyed in reverse. The monitoring objects are children of the
    // service as well, so that they can be found, but these pointers own them.
    std::unique_ptr<SupportPart> support;
    std::unique_ptr<RegistrationPart> registration;
    std::unique_ptr<AutomaticPrinterSetup> setup;
    std::unique_ptr<Monitor> monitor;
    std::unique_ptr<SyncPart> sync;
    std::unique_ptr<Discovery> discovery;
    std::unique_ptr<MemoryPressure> pressure;
    std::unique_ptr<ReportJobs> reports;
    std::unique_ptr<ConfigurationBackup> backup;
    std::unique_ptr<email::Service> email;
    // The method families and the storage upkeep, built on the parts above.
    std::unique_ptr<PrinterMethods> printers;
    std::unique_ptr<SettingsMethods> settings;
    std::unique_ptr<DiscoveryMethods> discoveryMethods;
    std::unique_ptr<ReportMethods> reportMethods;
    std::unique_ptr<StorageUpkeep> upkeep;

    QTimer workTimer;
    QTimer maintenanceTimer;
    QString storageError;
    bool started = false;
    // Set while the service is destroyed: late completions touch no part.
    bool destroying = false;
    // Destroyed before the service; the server may still call in afterwards.
    QPointer<Lifecycle> lifecycle;
};

}  // namespace orv
