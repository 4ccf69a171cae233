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
#include "core/secure_bytes.h"
#include "email/service.h"
#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/discovery/discovery.h"
#include "monitoring/memory_pressure.h"
#include "monitoring/monitor.h"
#include "seams/cloud_parts.h"
#include "service/collector_service.h"
#include "service/lifecycle.h"

namespace orv {

class ConfigurationBackup;
class ReportJobs;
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
    void connectSignals();
    void bind();
    // The cloud methods: cloud.state and the setup operations handed to the registration.
    using CloudOperation = void (RegistrationPart::*)(const QJsonObject&,
                                                      std::function<void(Result<QJsonObject>)>);
    void bindCloud();
    QJsonObject cloudState();
    void forwardCloudCall(const QString& name, CloudOperation operation, const QJsonObject& params,
                          IpcServer::Reply reply);
    void finishCloudCall(const QString& name, Result<QJsonObject> result,
                         const IpcServer::Reply& reply);
    // The cloud switch and the contact asked for now.
    void bindCloudSwitch();
    QJsonObject configureCloud(const QJsonObject& params);
    void syncNow(const QJsonObject& params, IpcServer::Reply reply);
    // The registration's forwarding route; {} when it cannot be read, which becomes the storage
    // error.
    QJsonObject forwardingRegistration(const QString& printerId);
    void enroll(const QJsonObject& params, IpcServer::Reply reply);
    void finishEnroll(Result<QJsonObject> result, const IpcServer::Reply& reply);
    void method(const QString& name, AsyncHandler handler);
    void simple(const QString& name, SyncHandler handler);

    // Guards of changing methods, run before any other parameter is read.
    void checkGeneration(const QJsonObject& params) const;
    void checkIdle() const;

    // Local methods.
    QJsonObject listPrinters(const QJsonObject& params);
    QJsonObject getPrinter(const QJsonObject& params);
    QJsonObject printerHistory(const QJsonObject& params) const;
    QJsonObject savePrinter(const QJsonObject& params);
    void detectPrinter(const QJsonObject& params, IpcServer::Reply reply);
    QJsonObject cancelDetection(const QJsonObject& params);
    QJsonObject addDetected(const QJsonObject& params);
    QJsonObject registerPrinter(const QJsonObject& params) const;
    QJsonObject renamePrinter(const QJsonObject& params);
    QJsonObject removePrinter(const QJsonObject& params);
    QJsonObject refreshPrinters(const QJsonObject& params);
    QJsonObject saveSettings(const QJsonObject& params);
    QJsonObject runtimeInfo() const;
    QJsonObject startDiscovery(const QJsonObject& params);

    // Report jobs and the configuration backup with its upload slot.
    void bindReports();
    void clearUpload();
    void checkUpload(const QJsonObject& params) const;
    QJsonObject downloadBackup();
    QJsonObject beginUpload(const QJsonObject& params);
    QJsonObject uploadChunk(const QJsonObject& params);
    QJsonObject previewUpload(const QJsonObject& params);
    QJsonObject restoreBackup(const QJsonObject& params);

    QJsonObject printerSummary(const QJsonObject& latest) const;
    QString credentialMode(const QString& printerId) const;
    QString credentialModeOf(const QString& reference) const;

    void startParts();
    void stopParts();
    Result<QJsonObject> initialize();

    // Signal reactions and timer steps.
    void snapshotStep(const QJsonObject& snapshot);
    void forwardReadings();
    void maintainStorage();
    void maintenanceTick();
    QString now() const;

    // Function objects handed to the parts.
    QJsonObject checkBindings(const QJsonArray& bindings) const;
    QJsonObject applyRemoteSettings(const QJsonObject& remote);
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
    // The backup upload: wiped whenever it is cleared; its age in monotonic time.
    SecureBytes uploadBytes;
    QString uploadId;
    std::int64_t uploadStartedMs = -1;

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
