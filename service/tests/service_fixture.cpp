/*
 * Sets up the surroundings a collector service runs in and talks to it as a client would. The
 * constructor opens the server and the stores in one scratch directory; a service is then built
 * over them and has to be destroyed before they are. The client connects on first use with the
 * server's key, and from then on its events pile up in one list that is read but not cleared.
 */
#include "service/tests/service_fixture.h"

#include <QJsonDocument>

#include "core/platform/protected_file_backend.h"

namespace orv::test {

ServiceFixture::ServiceFixture() : key_(randomKey()) {
    ipc = std::make_unique<IpcServer>();
    const auto listened = ipc->listen(scratch.dataDirectory(), key_);
    // Fatal gtest assertions return from the function and cannot be used in a constructor, so the
    // failure is recorded and setup goes on.
    if (!listened.ok()) ADD_FAILURE() << listened.error().message.toStdString();
    repository = std::make_unique<Repository>(path("printers.sqlite"));
    cloud = std::make_unique<CloudStore>(path("cloud.sqlite"));
    credentials = std::make_unique<CredentialStore>(path("credentials"),
                                                    makeProtectedFileBackend(path("credentials")));
    adapter = std::make_unique<SnmpClient>();
}

ServiceFixture::~ServiceFixture() {
    // Closed before the members go: events_ is destroyed ahead of client_, and the notification
    // handler appends to it.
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
    // The stores are looked up at each call, so a test can replace one, such as credentials,
    // before building the service.
    return std::make_unique<CollectorService>(*repository, *cloud, *credentials,
                                              through ? *through : *adapter, *transport, *ipc,
                                              options(std::move(cloudParts)), parent);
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
    // Written first, so the reference saved with the printer already has its secret; p1 gets
    // printer_p1.
    expectOk(credentials->write(reference,
                                SecureBytes(QJsonDocument(secret).toJson(QJsonDocument::Compact))));
    expectOk(repository->savePrinter(printerConfig(id, host, port), reference));
}

IpcClient& ServiceFixture::client() {
    if (client_) return *client_;
    client_ = std::make_unique<IpcClient>();
    // Connected before connectTo, so that no early event is missed.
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
        // A timeout comes back as an ordinary error, so the caller's own check reports it.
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
