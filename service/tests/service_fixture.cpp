#include "service/tests/service_fixture.h"

#include <stdexcept>

#include <QJsonDocument>

#include "core/platform/protected_file_backend.h"

namespace orv::test {

RecordingRegistration::RecordingRegistration(PartLog& log, PartFactory::BindingsResolver resolver)
    : log(log), resolver(std::move(resolver)) {
    log.add("registration built");
}
RecordingRegistration::~RecordingRegistration() { log.add("registration destroyed"); }
Result<QJsonObject> RecordingRegistration::initialize() {
    log.add("registration initialize");
    return QJsonObject();
}
bool RecordingRegistration::isBusy() const {
    ++busyChecks;
    return busy;
}
Result<QJsonObject> RecordingRegistration::credentials() const { return credential; }
Result<QJsonObject> RecordingRegistration::checkPrinterChange(const QString& printerId,
                                                              const QString& identity) const {
    changeChecks.append({printerId, identity});
    return change;
}
void RecordingRegistration::setReauthenticationRequired(bool required) {
    log.add(QString("registration reauthentication %1").arg(required));
}
void RecordingRegistration::setPrinterSupport(SupportPart* support) {
    log.add(support ? "registration support attached" : "registration support detached");
}
QJsonObject RecordingRegistration::forwardingRoute(const QString&) const { return route; }

RecordingSync::RecordingSync(PartLog& log) : log(log) { log.add("sync built"); }
RecordingSync::~RecordingSync() { log.add("sync destroyed"); }
void RecordingSync::start() { log.add("sync start"); }
void RecordingSync::stop() { log.add("sync stop"); }
void RecordingSync::reschedule() { log.add("sync reschedule"); }
void RecordingSync::setSettingsHandler(SettingsHandler handler) {
    log.add("sync settings handler");
    settingsHandler = std::move(handler);
}

RecordingMonitor::RecordingMonitor(PartLog& log, PartFactory::PrinterPredicate eligibility)
    : log(log), eligibility(std::move(eligibility)) {
    log.add("monitor built");
}
RecordingMonitor::~RecordingMonitor() { log.add("monitor destroyed"); }
void RecordingMonitor::start() { log.add("monitor start"); }
void RecordingMonitor::stop() { log.add("monitor stop"); }
void RecordingMonitor::refresh(const QString& printerId) {
    if (refreshThrows) throw std::runtime_error("refresh failed");
    refreshed.append(printerId);
}
void RecordingMonitor::repoll(const QString& printerId) { repolled.append(printerId); }
void RecordingMonitor::setInterval(int milliseconds) { interval = milliseconds; }
void RecordingMonitor::setPressure(bool pressure) {
    log.add(QString("monitor pressure %1").arg(pressure));
}
void RecordingMonitor::setProfileResolver(ProfileResolver resolver) {
    log.add("monitor profile resolver");
    profileResolver = std::move(resolver);
}
void RecordingMonitor::setForwardingProvider(ForwardingProvider provider) {
    log.add("monitor forwarding provider");
    forwardingProvider = std::move(provider);
}
QJsonObject RecordingMonitor::stats() const {
    return {{"active", 0}, {"queued", 0}, {"rounds", 0}, {"delayedRounds", 0}, {"pressure", false}};
}

RecordingDiscovery::RecordingDiscovery(PartLog& log) : log(log) { log.add("discovery built"); }
RecordingDiscovery::~RecordingDiscovery() { log.add("discovery destroyed"); }
void RecordingDiscovery::setStoredAccessLookup(StoredAccessLookup l) {
    log.add("discovery access lookup");
    lookup = std::move(l);
}
void RecordingDiscovery::setProfileMatcher(ProfileMatcher m) {
    log.add("discovery profile matcher");
    matcher = std::move(m);
}
Result<QJsonObject> RecordingDiscovery::start(const QString& subnet, const QString& community) {
    log.add("discovery start " + subnet + " " + community);
    return QJsonObject{{"running", true}};
}
QJsonObject RecordingDiscovery::state() const { return {{"running", false}}; }
void RecordingDiscovery::cancel() { log.add("discovery cancel"); }

RecordingSetup::RecordingSetup(PartLog& log) : log(log) { log.add("setup built"); }
RecordingSetup::~RecordingSetup() { log.add("setup destroyed"); }
void RecordingSetup::detect(const QJsonObject&, Completion completion) {
    log.add("setup detect");
    completion(QJsonObject{{"detectionId", "recorded"}});
}
void RecordingSetup::cancel(const QString& requestId) { log.add("setup cancel " + requestId); }
void RecordingSetup::cancelAll() { log.add("setup cancel all"); }
Result<QJsonObject> RecordingSetup::takeDetection(const QString&, const QString&, qint64) {
    return Error{"detection-expired", "Detect this printer again before adding it"};
}

RecordingPressure::RecordingPressure(PartLog& log) : log(log) { log.add("pressure built"); }
RecordingPressure::~RecordingPressure() { log.add("pressure destroyed"); }

RecordingSupport::RecordingSupport(PartLog& log) : log(log) { log.add("support built"); }
RecordingSupport::~RecordingSupport() { log.add("support destroyed"); }
QJsonObject RecordingSupport::catalog() const { return {}; }
void RecordingSupport::provision(const QJsonObject&, Completion completion) {
    completion(QJsonObject{{"cached", true}});
}
Result<QJsonArray> RecordingSupport::credentialsFor(const QString&) const { return QJsonArray(); }
void RecordingSupport::cancel(const QString&) {}
void RecordingSupport::reset() { log.add("support reset"); }

std::unique_ptr<SupportPart> RecordingParts::printerSupport(const PartContext&) {
    auto part = std::make_unique<RecordingSupport>(log);
    support = part.get();
    return part;
}
std::unique_ptr<RegistrationPart> RecordingParts::registration(const PartContext&,
                                                               BindingsResolver resolver) {
    auto part = std::make_unique<RecordingRegistration>(log, std::move(resolver));
    registrationPart = part.get();
    return part;
}
std::unique_ptr<SetupPart> RecordingParts::automaticSetup(const PartContext&, SupportPart&) {
    auto part = std::make_unique<RecordingSetup>(log);
    setup = part.get();
    return part;
}
std::unique_ptr<MonitorPart> RecordingParts::monitor(const PartContext&,
                                                     PrinterPredicate eligibility) {
    auto part = std::make_unique<RecordingMonitor>(log, std::move(eligibility));
    monitorPart = part.get();
    return part;
}
std::unique_ptr<SyncPart> RecordingParts::sync(const PartContext&, RegistrationPart&) {
    auto part = std::make_unique<RecordingSync>(log);
    syncPart = part.get();
    return part;
}
std::unique_ptr<DiscoveryPart> RecordingParts::discovery(const PartContext&) {
    auto part = std::make_unique<RecordingDiscovery>(log);
    discoveryPart = part.get();
    return part;
}
std::unique_ptr<PressurePart> RecordingParts::memoryPressure(const PartContext&) {
    auto part = std::make_unique<RecordingPressure>(log);
    pressure = part.get();
    return part;
}

ServiceFixture::ServiceFixture() : key_(randomKey()) {
    ipc = std::make_unique<IpcServer>();
    const auto listened = ipc->listen(scratch.dataDirectory(), key_);
    if (!listened.ok()) ADD_FAILURE() << listened.error().message.toStdString();
    repository = std::make_unique<Repository>(path("printers.sqlite"));
    cloud = std::make_unique<CloudStore>(path("cloud.sqlite"));
    credentials = std::make_unique<CredentialStore>(path("credentials"),
                                                    makeProtectedFileBackend(path("credentials")));
    adapter = std::make_unique<SnmpClient>();
}

ServiceFixture::~ServiceFixture() {
    if (client_) client_->close();
}

ServiceOptions ServiceFixture::options(std::shared_ptr<PartFactory> parts) const {
    ServiceOptions options;
    options.clock = clock.clock();
    options.parts = std::move(parts);
    return options;
}

std::unique_ptr<CollectorService> ServiceFixture::makeService(std::shared_ptr<PartFactory> parts) {
    return std::make_unique<CollectorService>(*repository, *cloud, *credentials, *adapter, *ipc,
                                              options(std::move(parts)));
}

QString ServiceFixture::path(const QString& relative) const {
    return scratch.dataDirectory() + "/" + relative;
}

QString ServiceFixture::shell(const QString& database, const QString& sql) const {
    return sqliteShell(path(database), sql);
}

void ServiceFixture::addPrinter(const QString& id, const QString& host, int port,
                                const QString& community) {
    const QString reference = "printer_" + id;
    const QJsonObject secret{{"version", "2c"}, {"community", community}};
    expectOk(credentials->write(reference,
                                SecureBytes(QJsonDocument(secret).toJson(QJsonDocument::Compact))));
    expectOk(repository->savePrinter(printerConfig(id, host, port), reference));
}

IpcClient& ServiceFixture::client() {
    if (client_) return *client_;
    client_ = std::make_unique<IpcClient>();
    QObject::connect(client_.get(), &IpcClient::notification,
                     [this](const QString& event, const QJsonObject& params) {
                         events_.append({event, params});
                     });
    bool ready = false;
    QObject::connect(client_.get(), &IpcClient::ready, [&ready] { ready = true; });
    const auto connecting = client_->connectTo(scratch.dataDirectory(), SecureBytes(key_));
    if (!connecting.ok()) ADD_FAILURE() << connecting.error().message.toStdString();
    if (!waitUntil([&] { return ready; })) ADD_FAILURE() << "client never became ready";
    return *client_;
}

Result<QJsonObject> ServiceFixture::call(const QString& method, const QJsonObject& params) {
    std::optional<Result<QJsonObject>> outcome;
    client().call(method, params,
                  [&outcome](Result<QJsonObject> result) { outcome.emplace(std::move(result)); });
    if (!waitUntil([&] { return outcome.has_value(); }, 30000)) {
        return Error{"test-timeout", "No answer"};
    }
    return std::move(*outcome);
}

QList<QJsonObject> ServiceFixture::events(const QString& name) const {
    QList<QJsonObject> found;
    for (const auto& [event, params] : events_)
        if (event == name) found.append(params);
    return found;
}

}  // namespace orv::test
