#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

#include "cloud/client/cloud_client.h"
#include "core/credential_store.h"
#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/secret_backend.h"
#include "core/tests/ipc_test_support.h"
#include "monitoring/snmp/snmp_client.h"
#include "monitoring/tests/recording_adapter.h"
#include "service/collector_service.h"
#include "service/seams/cloud_parts.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/session_only_backend.h"
#include "tests/support/wait.h"

namespace orv::test {

// What is done to the cloud parts and what the service's real monitoring objects do, in one log
// in the order it happened, so that the test can play the cloud side and watch the rest.
struct PartLog {
    QStringList entries;
    // Before each entry, and before each take, so that what the real objects did in between is
    // logged first.
    std::vector<std::function<void()>> observers;

    void add(const QString& entry) {
        observe();
        entries.append(entry);
    }
    void observe() {
        for (const auto& observer : observers) observer();
    }
    // The entries since the last take.
    QStringList take() {
        observe();
        return std::exchange(entries, {});
    }
};

class RecordingRegistration final : public RegistrationPart {
public:
    RecordingRegistration(PartLog& log, CloudParts::BindingsResolver resolver);
    ~RecordingRegistration() override;

    Result<QJsonObject> initialize() override;
    bool isBusy() const override;
    bool tryAcquire() override;
    void release() override;
    bool isAuthenticated() const override { return authenticated; }
    bool allowsMonitoring() const override { return monitoringAllowed; }
    Result<QJsonObject> credentials() const override;
    Result<QJsonObject> checkPrinterChange(const QString& printerId,
                                           const QString& identity) const override;
    void setReauthenticationRequired(bool required) override;
    void setPrinterSupport(SupportPart* support) override;
    QJsonObject forwardingRoute(const QString& printerId) const override;
    QJsonObject state() const override { return {}; }
    // The setup operations are not what these tests record.
    void login(const QJsonObject&, Completion done) override { done(notHere()); }
    void refreshCustomers(const QJsonObject&, Completion done) override { done(notHere()); }
    void lookup(const QJsonObject&, Completion done) override { done(notHere()); }
    void printers(const QJsonObject&, Completion done) override { done(notHere()); }
    void preparePrinterSupport(const QJsonObject&, Completion done) override { done(notHere()); }
    void logout(const QJsonObject&, Completion done) override { done(notHere()); }
    Result<QJsonObject> configure(bool, const QJsonObject&) override { return notHere(); }
    void enroll(const QJsonObject&, Completion done) override { done(notHere()); }
    void recover(const QJsonObject&, Completion done) override { done(notHere()); }
    void resume(const QJsonObject&, Completion done) override { done(notHere()); }
    void cancelPending(const QJsonObject&, Completion done) override { done(notHere()); }
    void syncPrinterSupport() override { log.add("registration sync support"); }
    static Error notHere() { return {"method-not-allowed", "Method not allowed"}; }

    PartLog& log;
    CloudParts::BindingsResolver resolver;
    bool busy = false;
    // isBusy throws something other than an orv::Error.
    bool busyThrows = false;
    bool authenticated = false;
    bool monitoringAllowed = false;
    Result<QJsonObject> credential =
        Error{"credentials-unavailable", "Cloud credentials unavailable"};
    Result<QJsonObject> change = QJsonObject();
    QJsonObject route;
    // Thrown by forwardingRoute when set.
    std::optional<Error> routeError;
    mutable int busyChecks = 0;
    mutable QList<QPair<QString, QString>> changeChecks;
};

class RecordingSync final : public SyncPart {
    Q_OBJECT

public:
    explicit RecordingSync(PartLog& log);
    ~RecordingSync() override;
    void start() override;
    void stop() override;
    void reschedule() override;
    void setSettingsHandler(SettingsHandler handler) override;
    void setPrinterSupportHandler(PrinterSupportHandler handler) override {
        printerSupportHandler = std::move(handler);
    }
    void syncNow(Completion done) override;
    void reportUpdateStatus(bool force) override;
    bool isSyncing() const override { return false; }
    QString lastError() const override { return {}; }
    void setUpdateTargetHandler(UpdateTargetHandler handler) override {
        updateTargetHandler = std::move(handler);
    }
    void setUpdateTargetResetHandler(std::function<void()> handler) override {
        updateTargetResetHandler = std::move(handler);
    }
    void setUpdateStatusSource(std::function<QJsonObject()> provider,
                               std::function<QString()> installedChannel,
                               CloudTransport* transport) override {
        updateStatusProvider = std::move(provider);
        installedChannelProvider = std::move(installedChannel);
        updateStatusTransport = transport;
    }

    PartLog& log;
    UpdateTargetHandler updateTargetHandler;
    std::function<void()> updateTargetResetHandler;
    std::function<QJsonObject()> updateStatusProvider;
    std::function<QString()> installedChannelProvider;
    CloudTransport* updateStatusTransport = nullptr;
    SettingsHandler settingsHandler;
    PrinterSupportHandler printerSupportHandler;
    // What syncNow answers before it returns; empty: kept in pendingSync for the test.
    std::optional<Result<QJsonObject>> syncAnswer =
        Result<QJsonObject>(QJsonObject{{"skipped", true}});
    Completion pendingSync;
};

class RecordingSupport final : public SupportPart {
public:
    explicit RecordingSupport(PartLog& log);
    ~RecordingSupport() override;
    QJsonObject catalog() const override;
    std::int64_t generation() const override { return 0; }
    void provision(const QJsonObject& request, Completion completion) override;
    Result<QJsonArray> credentialsFor(const QString& address) const override;
    void cancel(const QString& operationId) override;
    void reset() override;
    void setGrant(const SupportGrant& grant) override;
    void prepare(const SupportGrant& grant, Completion done) override;
    void refresh(Completion done) override;
    Result<QJsonObject> identity() override { return identityAnswer; }

    PartLog& log;
    Result<QJsonObject> refreshed = QJsonObject{{"refreshed", true}};
    Result<QJsonObject> identityAnswer = QJsonObject{{"publicKey", "support-key"}};
};

// Builds recording cloud parts and keeps a pointer to each for the test.
class RecordingCloud final : public CloudParts {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext& context) override;
    std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                   BindingsResolver resolver) override;
    std::unique_ptr<SyncPart> sync(const PartContext& context,
                                   RegistrationPart& registration) override;

    PartLog log;
    RecordingSupport* support = nullptr;
    RecordingRegistration* registrationPart = nullptr;
    RecordingSync* syncPart = nullptr;
};

// The service's own monitoring object of that type.
template <typename Part>
Part& partOf(CollectorService& service) {
    Part* part = service.findChild<Part*>(QString(), Qt::FindDirectChildrenOnly);
    if (!part) throw std::logic_error("the service has no such part");
    return *part;
}

// A private data directory served by a real IPC server, with a real printers database, cloud
// database and credential store in it, and a clock the test sets.
class ServiceFixture {
public:
    ServiceFixture();
    ~ServiceFixture();

    ServiceOptions options(std::shared_ptr<CloudParts> cloudParts = {}) const;
    // Over the SNMP client, or over the recording adapter for a test that plays the printers.
    std::unique_ptr<CollectorService> makeService(std::shared_ptr<CloudParts> cloudParts = {},
                                                  PollingAdapter* through = nullptr,
                                                  QObject* parent = nullptr);
    // Logs into the cloud's log, in order, when the service's monitoring objects under root are
    // built and destroyed, when the monitor opens a round and when a request is cancelled:
    // "<part> built", "<part> destroyed", "monitor round", "<part> cancel <id>". Printers' polls
    // are the monitor's, "discovery_" requests discovery's, the rest the setup's.
    void watchParts(RecordingCloud& cloud, QObject& root);
    QString path(const QString& relative) const;
    // The sqlite3 shell on a database of the data directory.
    QString shell(const QString& database, const QString& sql) const;
    // A v2c printer with community "public" stored as the settings window would leave it.
    void addPrinter(const QString& id, const QString& host, int port,
                    const QString& community = "public");

    // An authenticated client of the service's IPC server; its events are recorded below.
    IpcClient& client();
    // One request through the client, waited for.
    Result<QJsonObject> call(const QString& method, const QJsonObject& params = {});
    // The params of the events of that name received so far.
    QList<QJsonObject> events(const QString& name) const;

    IpcScratch scratch;
    test::ManualClock clock{QDateTime::fromString("2025-03-01T12:00:00.000Z", Qt::ISODateWithMs)};
    std::unique_ptr<IpcServer> ipc;
    std::unique_ptr<Repository> repository;
    std::unique_ptr<CloudStore> cloud;
    std::unique_ptr<CredentialStore> credentials;
    std::unique_ptr<SnmpClient> adapter;
    RecordingAdapter recorder;
    // Reaches no server: the tests here leave the cloud alone.
    std::unique_ptr<CloudClient> transport = std::make_unique<CloudClient>(false);

private:
    SecureBytes key_;
    std::unique_ptr<IpcClient> client_;
    QList<QPair<QString, QJsonObject>> events_;
};

}  // namespace orv::test
