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
#include "storage/cloud_store.h"
#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/session_only_backend.h"
#include "tests/support/wait.h"

namespace orv::test {

class RecordingCloud;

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
