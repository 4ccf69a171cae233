#include "service/tests/service_fixture.h"

#include <stdexcept>

#include <QJsonDocument>
#include <QPointer>
#include <QSet>

#include "core/platform/protected_file_backend.h"
#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/discovery/discovery.h"
#include "monitoring/memory_pressure.h"
#include "monitoring/monitor.h"

namespace orv::test {

RecordingRegistration::RecordingRegistration(PartLog& log, CloudParts::BindingsResolver resolver)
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
    if (busyThrows) throw std::runtime_error("registration failed");
    return busy;
}
bool RecordingRegistration::tryAcquire() {
    log.add("registration acquire");
    if (busy) return false;
    busy = true;
    return true;
}
void RecordingRegistration::release() {
    log.add("registration release");
    busy = false;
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
QJsonObject RecordingRegistration::forwardingRoute(const QString&) const {
    if (routeError) throw *routeError;
    return route;
}

RecordingSync::RecordingSync(PartLog& log) : log(log) { log.add("sync built"); }
RecordingSync::~RecordingSync() { log.add("sync destroyed"); }
void RecordingSync::start() { log.add("sync start"); }
void RecordingSync::stop() { log.add("sync stop"); }
void RecordingSync::reschedule() { log.add("sync reschedule"); }
void RecordingSync::syncNow(Completion done) {
    log.add("sync now");
    if (syncAnswer) return done(*syncAnswer);
    pendingSync = std::move(done);
}
void RecordingSync::reportUpdateStatus(bool force) {
    log.add(force ? "sync report update status forced" : "sync report update status");
}
void RecordingSync::setSettingsHandler(SettingsHandler handler) {
    log.add("sync settings handler");
    settingsHandler = std::move(handler);
}

RecordingSupport::RecordingSupport(PartLog& log) : log(log) { log.add("support built"); }
RecordingSupport::~RecordingSupport() { log.add("support destroyed"); }
QJsonObject RecordingSupport::catalog() const { return {}; }
void RecordingSupport::provision(const QJsonObject&, Completion completion) {
    completion(QJsonObject{{"cached", true}});
}
Result<QJsonArray> RecordingSupport::credentialsFor(const QString&) const { return QJsonArray(); }
void RecordingSupport::cancel(const QString&) {}
void RecordingSupport::reset() { log.add("support reset"); }
void RecordingSupport::refresh(Completion done) {
    log.add("support refresh");
    done(refreshed);
}
void RecordingSupport::setGrant(const SupportGrant& grant) {
    log.add("support grant " + grant.origin);
}
void RecordingSupport::prepare(const SupportGrant& grant, Completion done) {
    log.add("support prepare " + grant.origin);
    done(QJsonObject{{"updated", false}});
}

std::unique_ptr<SupportPart> RecordingCloud::printerSupport(const PartContext&) {
    auto part = std::make_unique<RecordingSupport>(log);
    support = part.get();
    return part;
}
std::unique_ptr<RegistrationPart> RecordingCloud::registration(const PartContext&,
                                                               BindingsResolver resolver) {
    auto part = std::make_unique<RecordingRegistration>(log, std::move(resolver));
    registrationPart = part.get();
    return part;
}
std::unique_ptr<SyncPart> RecordingCloud::sync(const PartContext&, RegistrationPart&) {
    auto part = std::make_unique<RecordingSync>(log);
    syncPart = part.get();
    return part;
}

namespace {

QString partName(QObject* object) {
    if (qobject_cast<AutomaticPrinterSetup*>(object)) return "setup";
    if (qobject_cast<Monitor*>(object)) return "monitor";
    if (qobject_cast<Discovery*>(object)) return "discovery";
    if (qobject_cast<MemoryPressure*>(object)) return "pressure";
    return {};
}

}  // namespace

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

ServiceOptions ServiceFixture::options(std::shared_ptr<CloudParts> cloudParts) const {
    ServiceOptions options;
    options.time = clock.source();
    options.cloudParts = std::move(cloudParts);
    return options;
}

std::unique_ptr<CollectorService> ServiceFixture::makeService(
    std::shared_ptr<CloudParts> cloudParts, PollingAdapter* through, QObject* parent) {
    return std::make_unique<CollectorService>(*repository, *cloud, *credentials,
                                              through ? *through : *adapter, *transport, *ipc,
                                              options(std::move(cloudParts)), parent);
}

void ServiceFixture::watchParts(RecordingCloud& cloudParts, QObject& root) {
    PartLog& log = cloudParts.log;
    auto seen = std::make_shared<QSet<QObject*>>();
    auto monitor = std::make_shared<QPointer<Monitor>>();
    auto rounds = std::make_shared<int>(0);
    log.observers.push_back([&log, &root, seen, monitor, rounds] {
        for (QObject* object : root.findChildren<QObject*>()) {
            const QString name = partName(object);
            if (name.isEmpty() || seen->contains(object)) continue;
            seen->insert(object);
            log.entries.append(name + " built");
            QObject::connect(object, &QObject::destroyed, [&log, seen, object, name] {
                seen->remove(object);
                log.entries.append(name + " destroyed");
            });
            if (auto* found = qobject_cast<Monitor*>(object)) *monitor = found;
        }
        if (*monitor) {
            const int now = (*monitor)->stats().value("rounds").toInt();
            for (; *rounds < now; ++*rounds) log.entries.append("monitor round");
        }
    });
    recorder.onCancel = [&log](const QString& id) {
        const QString part = id.startsWith("discovery_") ? "discovery"
                             : id.startsWith("detect_")  ? "setup"
                                                         : "monitor";
        log.add(part + " cancel " + id);
    };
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
