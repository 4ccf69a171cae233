#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

#include "core/credential_store.h"
#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/secret_backend.h"
#include "core/tests/ipc_test_support.h"
#include "monitoring/snmp/snmp_client.h"
#include "service/collector_service.h"
#include "service/service_parts.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace orv::test {

// Keeps nothing on disk, so the credential store can only hold secrets for the session.
class SessionOnlyBackend final : public SecretBackend {
public:
    Result<bool> write(const QString& name, const SecureBytes&) override {
        written.append(name);
        return secureStoreUnavailableError();
    }
    Result<SecureBytes> read(const QString&) override { return secureStoreUnavailableError(); }
    Result<bool> remove(const QString&) override { return true; }
    QStringList written;
};

// Parts that write what is done to them into one shared log, and let the test play their side.
struct PartLog {
    QStringList entries;
    void add(const QString& entry) { entries.append(entry); }
    // The entries since the last take.
    QStringList take() { return std::exchange(entries, {}); }
};

class RecordingRegistration final : public RegistrationPart {
public:
    RecordingRegistration(PartLog& log, PartFactory::BindingsResolver resolver);
    ~RecordingRegistration() override;

    Result<QJsonObject> initialize() override;
    bool isBusy() const override;
    bool isAuthenticated() const override { return authenticated; }
    bool allowsMonitoring() const override { return monitoringAllowed; }
    Result<QJsonObject> credentials() const override;
    Result<QJsonObject> checkPrinterChange(const QString& printerId,
                                           const QString& identity) const override;
    void setReauthenticationRequired(bool required) override;
    void setPrinterSupport(SupportPart* support) override;
    QJsonObject forwardingRoute(const QString& printerId) const override;

    PartLog& log;
    PartFactory::BindingsResolver resolver;
    bool busy = false;
    bool authenticated = false;
    bool monitoringAllowed = false;
    Result<QJsonObject> credential =
        Error{"credentials-unavailable", "Cloud credentials unavailable"};
    Result<QJsonObject> change = QJsonObject();
    QJsonObject route;
    mutable int busyChecks = 0;
    mutable QList<QPair<QString, QString>> changeChecks;
};

class RecordingSync final : public SyncPart {
public:
    explicit RecordingSync(PartLog& log);
    ~RecordingSync() override;
    void start() override;
    void stop() override;
    void reschedule() override;
    void setSettingsHandler(SettingsHandler handler) override;

    PartLog& log;
    SettingsHandler settingsHandler;
};

class RecordingMonitor final : public MonitorPart {
public:
    explicit RecordingMonitor(PartLog& log, PartFactory::PrinterPredicate eligibility);
    ~RecordingMonitor() override;
    void start() override;
    void stop() override;
    void refresh(const QString& printerId) override;
    void repoll(const QString& printerId) override;
    void setInterval(int milliseconds) override;
    void setPressure(bool pressure) override;
    void setProfileResolver(ProfileResolver resolver) override;
    void setForwardingProvider(ForwardingProvider provider) override;
    QJsonObject stats() const override;

    PartLog& log;
    PartFactory::PrinterPredicate eligibility;
    ProfileResolver profileResolver;
    ForwardingProvider forwardingProvider;
    int interval = 0;
    // refresh throws something other than an orv::Error.
    bool refreshThrows = false;
    QStringList refreshed;
    QStringList repolled;
};

class RecordingDiscovery final : public DiscoveryPart {
public:
    explicit RecordingDiscovery(PartLog& log);
    ~RecordingDiscovery() override;
    void setStoredAccessLookup(StoredAccessLookup lookup) override;
    void setProfileMatcher(ProfileMatcher matcher) override;
    Result<QJsonObject> start(const QString& subnet, const QString& community) override;
    QJsonObject state() const override;
    void cancel() override;

    PartLog& log;
    StoredAccessLookup lookup;
    ProfileMatcher matcher;
};

class RecordingSetup final : public SetupPart {
public:
    explicit RecordingSetup(PartLog& log);
    ~RecordingSetup() override;
    void detect(const QJsonObject& request, Completion completion) override;
    void cancel(const QString& requestId) override;
    void cancelAll() override;
    Result<QJsonObject> takeDetection(const QString& detectionId, const QString& host,
                                      qint64 generation) override;

    PartLog& log;
};

class RecordingPressure final : public PressurePart {
public:
    explicit RecordingPressure(PartLog& log);
    ~RecordingPressure() override;
    void emitSustained(bool sustained) { emit sustainedChanged(sustained); }

    PartLog& log;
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

    PartLog& log;
};

// Builds recording parts and keeps a pointer to each for the test.
class RecordingParts final : public PartFactory {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext& context) override;
    std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                   BindingsResolver resolver) override;
    std::unique_ptr<SetupPart> automaticSetup(const PartContext& context,
                                              SupportPart& support) override;
    std::unique_ptr<MonitorPart> monitor(const PartContext& context,
                                         PrinterPredicate eligibility) override;
    std::unique_ptr<SyncPart> sync(const PartContext& context,
                                   RegistrationPart& registration) override;
    std::unique_ptr<DiscoveryPart> discovery(const PartContext& context) override;
    std::unique_ptr<PressurePart> memoryPressure(const PartContext& context) override;

    PartLog log;
    RecordingSupport* support = nullptr;
    RecordingRegistration* registrationPart = nullptr;
    RecordingSetup* setup = nullptr;
    RecordingMonitor* monitorPart = nullptr;
    RecordingSync* syncPart = nullptr;
    RecordingDiscovery* discoveryPart = nullptr;
    RecordingPressure* pressure = nullptr;
};

// A private data directory served by a real IPC server, with a real printers database, cloud
// database and credential store in it, and a clock the test sets.
class ServiceFixture {
public:
    ServiceFixture();
    ~ServiceFixture();

    ServiceOptions options(std::shared_ptr<PartFactory> parts = {}) const;
    std::unique_ptr<CollectorService> makeService(std::shared_ptr<PartFactory> parts = {});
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

private:
    SecureBytes key_;
    std::unique_ptr<IpcClient> client_;
    QList<QPair<QString, QJsonObject>> events_;
};

}  // namespace orv::test
