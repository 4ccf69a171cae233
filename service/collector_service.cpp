/*
 * Assembles the collector service and runs its life cycle. Impl's constructor builds the parts in
 * dependency order, joins them through callbacks, builds the request method groups and connects
 * the signals; initialize, start and stop then act on the finished set. Readings recorded by the
 * monitor pass to the storage upkeep, which is given a step to start the work timer, and that
 * timer's timeout forwards readings. Failures in several parts meet in storageError. Destruction
 * marks the service first, then stops the parts and releases them.
 */
#include "service/collector_service.h"

#include <QFileInfo>

#include "core/headers/guard.h"
#include "core/settings_validator.h"
#include "monitoring/monitoring_services.h"
#include "reports/configuration_backup.h"
#include "reports/report_jobs.h"
#include "seams/registration_part.h"
#include "seams/support_part.h"
#include "seams/sync_part.h"
#include "service/cloud_connection.h"
#include "service/collector_service_impl.h"
#include "service/discovery_methods.h"
#include "service/printer_credential_cleanup.h"
#include "service/printer_methods.h"
#include "service/report_methods.h"
#include "service/settings_methods.h"
#include "service/storage_upkeep.h"
#include "storage/repository.h"

namespace orv {
namespace {

// Parts given in the options win, which lets a caller replace the whole cloud side; otherwise the
// default connection is made.
std::shared_ptr<CloudParts> cloudPartsOf(const ServiceOptions& options) {
    if (options.cloudParts) return options.cloudParts;
    return makeCloudConnection();
}

// Sets the time source and leaves the other options at their defaults.
ServiceOptions withClock(Clock clock) {
    ServiceOptions options;
    options.time = systemTime(std::move(clock));
    return options;
}

}  // namespace

// The initialisers build on one another: clock comes from time, and supportDirectory from the
// repository's path. Members are initialised in the order the class declares them, so time has to
// be declared before clock. The support directory lies beside the database: "/data/a.db" gives
// "/data/printer-support".
CollectorService::Impl::Impl(CollectorService& owner, Repository& repository, CloudStore& cloud,
                             CredentialStore& credentials, PollingAdapter& adapter,
                             CloudTransport& transport, IpcServer& ipc, ServiceOptions options)
    : owner(owner),
      repository(repository),
      cloud(cloud),
      credentials(credentials),
      ipc(ipc),
      time(options.time),
      clock(time.wallClock()),
      options(options),
      supportDirectory(QFileInfo(repository.path()).absolutePath() + "/printer-support"),
      cloudParts(cloudPartsOf(options)) {
    // One context serves all three cloud parts, so they work on the same stores, transport and
    // clock.
    const PartContext context{repository,       cloud,          credentials,
                              adapter,          transport,      clock,
                              supportDirectory, options.random, options.storageBudget};
    support = cloudParts->printerSupport(context);
    // The resolver runs inside guardStorage, so a throw from checkBindings comes back to the
    // registration as a failed Result.
    registration = cloudParts->registration(context, [this](const QJsonArray& bindings) {
        return guardStorage([&] { return checkBindings(bindings); });
    });
    // Needs the support part, so it cannot be built earlier.
    setup = std::make_unique<AutomaticPrinterSetup>(adapter, repository, credentials, *support,
                                                    clock, &owner);
    monitor = std::make_unique<Monitor>(
        repository, credentials, adapter, [this](const QString& id) { return allowsPrinter(id); },
        &owner);
    // Takes the registration built above by reference; keep this order.
    sync = cloudParts->sync(context, *registration);
    discovery = std::make_unique<Discovery>(adapter, &owner);
    pressure = std::make_unique<MemoryPressure>(&owner);
    reports = std::make_unique<ReportJobs>(repository.path(), nullptr, time);
    backup = std::make_unique<ConfigurationBackup>(repository, [this](const QJsonObject& printer) {
        return registration->checkPrinterChange(printer.value("id").toString(),
                                                connectionIdentity(printer));
    });
    // A printers database the e-mail store cannot open ends start-up here.
    email = std::make_unique<email::Service>(
        repository, credentials, ipc,
        [this](const QString& printerId) {
            return printerId.isEmpty() ? accessState().value("canMonitor").toBool()
                                       : allowsPrinter(printerId);
        },
        clock);

    // Joins two parts that were built separately; the registration gets a plain pointer, and
    // ownership of the support part stays here.
    registration->setPrinterSupport(support.get());
    const MonitoringServices services =
        makeMonitoringServices(repository, credentials, *support, *registration);
    installFunctions(services);
    // Single shot: one start gives one forwarding pass, and another pass needs a new start. The
    // maintenance timer repeats, and neither runs before startParts.
    workTimer.setSingleShot(true);
    maintenanceTimer.setInterval(options.maintenanceIntervalMs);
    // forwardingRegistration catches what it meets and answers an empty route, so a registration
    // error does not stop the recording of a reading.
    monitor->setForwardingProvider(
        [this](const QString& printerId) { return forwardingRegistration(printerId); });
    // The method groups dereference the parts, so they come after all of them, and bind comes
    // last, when everything it could reach exists.
    buildMethods();
    connectSignals();
    bind();
}

// Defaulted here, where the included headers complete the part types that the unique_ptr members
// delete.
CollectorService::Impl::~Impl() = default;

void CollectorService::Impl::installFunctions(const MonitoringServices& services) {
    monitor->setProfileResolver(services.profileResolver);
    discovery->setProfileMatcher(services.profileMatcher);
    discovery->setStoredAccessLookup(services.storedAccessLookup);
    // A throw while remote settings are applied becomes a failed Result for the sync.
    sync->setSettingsHandler([this](const QJsonObject& remote) {
        return guardStorage([&] { return applyRemoteSettings(remote); });
    });
    sync->setPrinterSupportHandler(
        [this](SyncPart::Completion done) { refreshPrinterSupport(std::move(done)); });
}

void CollectorService::Impl::refreshPrinterSupport(std::function<void(Result<QJsonObject>)> done) {
    // The grant first, so that the refresh runs under the registration as it is now.
    const Result<QJsonObject> handed = guardStorage([&] {
        registration->syncPrinterSupport();
        return QJsonObject();
    });
    // When the grant cannot be handed over, done gets that error and no refresh starts.
    if (!handed.ok()) return done(handed.error());
    support->refresh(std::move(done));
}

// The guards capture this Impl, so whatever holds them must not outlive it.
MethodGuards CollectorService::Impl::guards() const {
    return {[this](const QJsonObject& params) { checkGeneration(params); },
            [this] { checkIdle(); }};
}

void CollectorService::Impl::buildMethods() {
    printers = std::make_unique<PrinterMethods>(
        repository, credentials, *setup, *monitor, *registration, *email, ipc, guards(),
        PrinterMethods::Steps{
            [this](const QJsonObject& params) { return savePrinter(params); },
            [this](const QJsonObject& latest) { return printerSummary(latest); },
            [this](const QString& printerId) { return allowsPrinter(printerId); }});
    settings = std::make_unique<SettingsMethods>(repository, cloud, *monitor, ipc, lifecycle,
                                                 storageError, guards());
    discoveryMethods = std::make_unique<DiscoveryMethods>(*discovery, guards());
    reportMethods = std::make_unique<ReportMethods>(repository, *reports, *backup, *monitor, ipc,
                                                    time, guards());
    // The second step leaves a pending work timer alone, because starting an active QTimer begins
    // its wait again. The third gives the upkeep the service's own time.
    upkeep = std::make_unique<StorageUpkeep>(repository, *email, storageError,
                                             StorageUpkeep::Steps{[this] { maintainStorage(); },
                                                                  [this] {
                                                                      if (!workTimer.isActive())
                                                                          workTimer.start(0);
                                                                  },
                                                                  [this] { return now(); }});
}

void CollectorService::Impl::connectSignals() {
    // The service is the context of the connections below, so Qt drops them when it is destroyed.
    CollectorService* context = &owner;
    QObject::connect(pressure.get(), &MemoryPressure::sustainedChanged, context,
                     [this](bool sustained) { monitor->setPressure(sustained); });
    QObject::connect(monitor.get(), &Monitor::printerChanged, context, [this](const QString& id) {
        ipc.broadcast("printer.changed", {{"id", id}});
    });
    // recording() is asked when the signal arrives, so the upkeep gets the snapshot with the
    // monitor's state of that moment.
    QObject::connect(monitor.get(), &Monitor::snapshotRecorded, context,
                     [this](const QJsonObject& snapshot) {
                         upkeep->snapshotRecorded(snapshot, monitor->recording());
                     });
    QObject::connect(monitor.get(), &Monitor::storageError, context, [this](const QString& code) {
        storageError = code;
        // The code stays local; clients only learn that a reading was lost.
        ipc.broadcast("storage.changed", {{"error", "A reading could not be saved"}});
    });
    QObject::connect(&workTimer, &QTimer::timeout, context, [this] { forwardReadings(); });
    QObject::connect(&maintenanceTimer, &QTimer::timeout, context,
                     [this] { upkeep->maintenanceTick(); });
    // An access change found by the sync takes the same way as a successful enrolment: e-mail,
    // broadcast, then repolls.
    QObject::connect(sync.get(), &SyncPart::accessChanged, context, [this] { accessChanged(); });
    QObject::connect(sync.get(), &SyncPart::stateChanged, context,
                     [this] { ipc.broadcast("cloud.changed", {}); });
    QObject::connect(reports.get(), &ReportJobs::changed, context,
                     [this](const Json& state) { ipc.broadcast("reports.changed", state); });
}

// The steps run in order, and the first one that throws ends the rest; guardStorage turns the
// throw into the returned error. Credentials are cleaned up first, then the registration is
// initialised, and storage upkeep comes last.
Result<QJsonObject> CollectorService::Impl::initializeBody() {
    return guardStorage([&] {
        // Before any request is served, so that no save is in flight.
        removeUnnamedPrinterCredentials(credentials, repository);
        unwrap(registration->initialize());
        const QJsonObject settings = unwrap(normalizeSettings(unwrap(repository.settings())));
        // Stored in seconds, set in milliseconds: 60 becomes 60000.
        monitor->setInterval(settings.value("intervalSeconds").toInt() * 1000);
        maintainStorage();
        return QJsonObject{{"initialized", true}};
    });
}

void CollectorService::Impl::startParts() {
    // A second start without a stop between changes nothing.
    if (started) return;
    // Set before the parts start, since the cloud completions start the work timer only while this
    // flag is set.
    started = true;
    email->start();
    monitor->start();
    sync->start();
    // A zero delay puts the first forwarding pass into the event loop, after this method has
    // returned.
    workTimer.start(0);
    maintenanceTimer.start();
}

// Not guarded by the flag: the destructor calls it even after an explicit stop or without a start,
// so every call in here must bear repetition.
void CollectorService::Impl::stopParts() {
    // Cleared first, so that a cloud call completing while the parts stop does not start the work
    // timer again. It also allows a later start.
    started = false;
    email->stop();
    maintenanceTimer.stop();
    workTimer.stop();
    discovery->cancel();
    setup->cancelAll();
    support->reset();
    monitor->stop();
    sync->stop();
    reports->stop();
    reportMethods->clearUpload();
}

CollectorService::CollectorService(Repository& repository, CloudStore& cloud,
                                   CredentialStore& credentials, PollingAdapter& adapter,
                                   CloudTransport& transport, IpcServer& ipc, Clock clock,
                                   QObject* parent)
    : CollectorService(repository, cloud, credentials, adapter, transport, ipc,
                       withClock(std::move(clock)), parent) {}

// The QObject base is complete before Impl is built, so Impl can pass the service on to its parts
// while the constructor is still running.
CollectorService::CollectorService(Repository& repository, CloudStore& cloud,
                                   CredentialStore& credentials, PollingAdapter& adapter,
                                   CloudTransport& transport, IpcServer& ipc,
                                   ServiceOptions options, QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(*this, repository, cloud, credentials, adapter, transport, ipc,
                                   std::move(options))) {}

CollectorService::~CollectorService() {
    // Set before the parts stop, so a cloud call that completes during the stop is answered
    // "stopped" instead of reaching parts that are going.
    impl_->destroying = true;
    impl_->stopParts();
    // Reset by hand so that impl_ is already null while the parts are deleted; callbacks that
    // still find the service test for this.
    impl_.reset();
}

Result<QJsonObject> CollectorService::initialize() { return impl_->initializeBody(); }

void CollectorService::start() { impl_->startParts(); }

void CollectorService::stop() { impl_->stopParts(); }

}  // namespace orv
