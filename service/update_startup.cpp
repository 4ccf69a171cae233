/*
 * Builds, connects and takes down the update side of the collector. With an installer
 * configuration it creates a reporter, a client and a cloud session; without one it installs stubs
 * that track announced targets in the shared context. In both cases the IPC methods are registered
 * against that context. Status changes from the client and session pass through a short timer,
 * which broadcasts them and then lets the client hand over. Teardown first cuts the callbacks,
 * then releases the objects in order of dependence.
 */
#include "service/update_startup.h"

#include <optional>

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include "cloud/client/cloud_client.h"
#include "core/clock.h"
#include "core/credential_store.h"
#include "core/ipc_key.h"
#include "core/ipc_server.h"
#include "service/cloud_follow_status.h"
#include "service/cloud_update_session.h"
#include "service/collector_service.h"
#include "service/installation_checks.h"
#include "service/reporting_binding.h"
#include "service/update_handoff.h"
#include "service/update_methods.h"
#include "service/update_sync_hooks.h"
#include "storage/cloud_store.h"
#include "updates/client/client.h"
#include "updates/client/https_transport.h"
#include "updates/installation/bootstrap_platform.h"
#include "updates/installation/bootstrap_prerequisite.h"
#include "updates/installation/storage_health.h"
#include "updates/reporting/reporter.h"

namespace orv {

namespace {

// Changes at 0, 30 and 90 ms yield one broadcast at about 100 ms.
constexpr int kCoalesceMs = 100;
const char* const kMethods[] = {"updates.status", "updates.check", "updates.approve",
                                "updates.cancel"};

}  // namespace

// Counts as healthy only if the report succeeded and its "healthy" value is the boolean true; a
// missing or non-boolean value fails. The expected write version is taken from the record's own
// storageVersion.
bool checkStartupHealth(const InstalledState& installed, const QString& dataDirectory,
                        CredentialStore& credentials) {
    QJsonObject expected = installed.installedBuild;
    expected.insert("storageWriteVersion", expected.value("storageVersion"));
    const Result<QJsonObject> report =
        updates::verifyStorageHealth({dataDirectory, {}, {}, expected}, credentials,
                                     [&dataDirectory] { return loadIpcKey(dataDirectory, false); });
    return report.ok() && report.value().value("healthy") == QJsonValue(true);
}

struct UpdateSide::Impl {
    explicit Impl(const UpdateSideParts& parts)
        : service(parts.service), ipc(parts.ipc), hooks(parts.sync) {}

    void build(const UpdateSideParts& parts);
    void statusChanged();
    void broadcastStatus();

    CollectorService& service;
    IpcServer& ipc;
    // In creation order; the destructor takes them apart in the order the hooks need.
    updates::HttpsTransport transport;
    // The reporter's own, used for nothing else.
    CloudClient reporterClient{false};
    // The cloud update session's, for its re-authorisations.
    CloudClient followClient{false};
    // No loopback exception: update-status reports go to the cloud over HTTPS only.
    CloudClient statusClient{false};
    // Wall milliseconds for every update decision; monotonic ones for the life of a target.
    TimeSource time = systemTime();
    // Shared so that callbacks kept by the sync or the client can hold weak pointers and find the
    // context gone instead of dangling.
    std::shared_ptr<UpdateContext> context = std::make_shared<UpdateContext>();
    // The updates.* methods answer while this exists; it goes just before the context.
    std::unique_ptr<QObject> methods = std::make_unique<QObject>();
    UpdateSyncHooks hooks;
    QTimer coalesce;
    // Engaged only when an installer configuration was supplied; the client's callbacks
    // dereference it without a test, and they exist only in that case.
    std::optional<updates::InstallerConfig> config;
    updates::BootstrapPlatform systemPlatform;
    // Points at the built-in platform unless the caller supplies one, which must then outlive this
    // object.
    updates::BootstrapPlatform* platform = &systemPlatform;
    std::unique_ptr<updates::Reporter> reporter;
    std::unique_ptr<updates::Client> client;
    std::unique_ptr<CloudUpdateSession> session;
};

void UpdateSide::Impl::build(const UpdateSideParts& parts) {
    if (parts.platform) platform = parts.platform;
    context->dataDirectory = parts.dataDirectory;
    context->installedBuild = parts.installed.installedBuild;
    context->wallClock = time.wallMilliseconds();
    context->broadcastChanged = [ipc = QPointer<IpcServer>(&ipc)](const QJsonObject& payload) {
        if (ipc) ipc->broadcast("updates.changed", payload);
    };

    const QString installedChannel = parts.installed.installedChannel;
    // The sync receives a raw pointer to statusClient, so the hooks have to be cleared before this
    // object is destroyed.
    hooks.installStatusProviders(
        [weak = std::weak_ptr<UpdateContext>(context)] {
            const std::shared_ptr<UpdateContext> shared = weak.lock();
            return shared ? updateStatusReport(cloudFollowStatus(*shared)) : QJsonObject();
        },
        [installedChannel] { return installedChannel; }, &statusClient);

    coalesce.setSingleShot(true);
    coalesce.setInterval(kCoalesceMs);

    if (parts.installed.config) {
        config = parts.installed.config;
        const Result<QJsonObject> prerequisite =
            updates::checkBootstrapPrerequisite(*config, *platform);
        // A failed prerequisite does not stop the build: the context keeps "upgrade-required" and
        // the client is still created.
        if (prerequisite.ok()) {
            context->prerequisite = prerequisite.value();
            // Must precede the copies of installedBuild taken below for the client configuration
            // and the health snapshot, or they would lack agentVersion.
            context->installedBuild.insert("agentVersion",
                                           prerequisite.value().value("helperProtocol"));
        }
        const Result<QString> installId = parts.cloud.installationId();
        // The constructor catches this, clears the hooks already installed and rethrows.
        if (!installId.ok()) throw installId.error();
        updates::ReportingConfig reporting;
        reporting.directory = config->stateDirectory + "/reporting";
        reporting.origin = config->trust.origin;
        reporting.installId = installId.value();
        reporting.target = context->installedBuild.value("target").toString();
        // Both stores are captured by reference and read on each call, so they must outlive the
        // reporter.
        reporting.cloudBinding = [&cloud = parts.cloud, &credentials = parts.credentials] {
            return loadReportingCloudBinding(cloud, credentials);
        };
        reporting.clock = time.wallMilliseconds();
        reporter =
            updates::makeUpdateReporter(std::move(reporting), parts.credentials, reporterClient);

        // A snapshot to compare against later: if the context's build record changes after this
        // point, installedHealthy turns false.
        const QJsonObject healthyBuild = context->installedBuild;
        updates::Config clientConfig;
        clientConfig.reporter = reporter.get();
        clientConfig.trust = config->trust;
        clientConfig.stateDirectory = config->stateDirectory;
        clientConfig.channel = config->channel;
        clientConfig.installed = context->installedBuild;
        clientConfig.installedChannel = installedChannel;
        clientConfig.clock = time.wallMilliseconds();
        clientConfig.installedHealthy = [healthy = parts.startupHealthy, healthyBuild,
                                         weak = std::weak_ptr<UpdateContext>(context)] {
            const std::shared_ptr<UpdateContext> shared = weak.lock();
            return healthy && shared && shared->installedBuild == healthyBuild;
        };
        // Reads the session at call time through this, because the session is created after the
        // client that holds this callback.
        clientConfig.authorizeCloudFollow = [this](const QJsonObject& operation,
                                                   updates::ClientCompletion done) {
            authorizeCloudFollowHandoff(*config, *platform, session.get(), operation,
                                        std::move(done));
        };
        Lifecycle& lifecycle = parts.lifecycle;
        const QString helperDirectory = config->helperDirectory;
        // The client is likewise looked up when called, as it does not exist yet. The lifecycle is
        // held by reference and must outlive the client.
        clientConfig.handoff = [this, &lifecycle, helperDirectory](const QJsonObject& operation,
                                                                   const QString&,
                                                                   updates::ClientCompletion done) {
            launchUpdateHelper({lifecycle, service, *client, ipc, helperDirectory}, operation,
                               std::move(done));
        };
        client = std::make_unique<updates::Client>(std::move(clientConfig), transport);
        context->client = client.get();
        session = std::make_unique<CloudUpdateSession>(
            service, *client, parts.dataDirectory, parts.credentials, followClient,
            time.wallMilliseconds(), time.monotonicClock());
        context->session = session.get();
        // The timer serves as the receiver, which lets the destructor cut these connections by
        // naming it.
        QObject::connect(client.get(), &updates::Client::statusChanged, &coalesce,
                         [this] { statusChanged(); });
        QObject::connect(session.get(), &CloudUpdateSession::statusChanged, &coalesce,
                         [this] { statusChanged(); });
        QObject::connect(&coalesce, &QTimer::timeout, client.get(), [this] { broadcastStatus(); });

        client->startAutomaticChecks();
        // An operation may already be under way when the collector starts. The three phases before
        // "ready" are resumed. A "ready" one needs no more work, so starting the timer is enough:
        // its timeout broadcasts the status and calls handoffWhenReady once the event loop runs.
        // Other phases are left alone.
        const QJsonValue phase = client->status().value("operation").toObject().value("phase");
        if (phase == QJsonValue("approved") || phase == QJsonValue("downloading") ||
            phase == QJsonValue("verifying")) {
            client->resume([](const Result<QJsonObject>&) {});
        } else if (phase == QJsonValue("ready")) {
            coalesce.start();
        }
    } else {
        // Without a configuration there is no session to receive targets, so the hooks update the
        // placeholder status instead.
        const std::weak_ptr<UpdateContext> weak = context;
        hooks.installStubs(
            [weak](const QJsonObject& target, const QJsonObject& binding) {
                if (const std::shared_ptr<UpdateContext> shared = weak.lock()) {
                    announceCloudUpdateTarget(*shared, target, binding);
                }
            },
            [weak] {
                if (const std::shared_ptr<UpdateContext> shared = weak.lock()) {
                    withdrawCloudUpdateTarget(*shared);
                }
            });
    }

    for (const char* method : kMethods) {
        const QString name = QString::fromLatin1(method);
        // The handler keeps a raw context pointer, so the methods object it is bound to must be
        // destroyed before the context.
        ipc.handle(
            name, methods.get(),
            [name, state = context.get()](const QJsonObject& params, IpcServer::Reply reply) {
                handleUpdatesRequest(name, params, *state, std::move(reply));
            });
    }
}

// The service is told of every change at once; only the broadcast is delayed. A running timer is
// not restarted, so a steady stream of changes cannot postpone the broadcast indefinitely.
void UpdateSide::Impl::statusChanged() {
    service.reportUpdateStatus();
    if (!coalesce.isActive()) coalesce.start();
}

// The broadcast comes first, so the status is sent out before a hand-over can begin to stop the
// collector.
void UpdateSide::Impl::broadcastStatus() {
    context->broadcastChanged(client->status());
    client->handoffWhenReady();
}

UpdateSide::UpdateSide(const UpdateSideParts& parts) : impl_(std::make_unique<Impl>(parts)) {
    try {
        impl_->build(parts);
    } catch (...) {
        // No destructor runs for a side that never finished: the sync must not keep providers
        // that point into it.
        impl_->hooks.clear();
        throw;
    }
}

// The order matters. Timer and signals are cut first, then the sync's hooks, so that nothing calls
// into objects being destroyed.
UpdateSide::~UpdateSide() {
    Impl& d = *impl_;
    d.coalesce.stop();
    QObject::disconnect(&d.coalesce, nullptr, nullptr, nullptr);
    // What the session and the client still answer on their way out reaches no status step.
    if (d.session) QObject::disconnect(d.session.get(), nullptr, &d.coalesce, nullptr);
    if (d.client) QObject::disconnect(d.client.get(), nullptr, &d.coalesce, nullptr);
    d.hooks.clear();
    d.context->placeholderStatus = {};
    // Cleared before the objects go, so a request that arrives during their destruction takes the
    // path for no client.
    d.context->session = nullptr;
    d.context->client = nullptr;
    // The session was built on the client, and the client holds a raw pointer to the reporter, so
    // each user goes before what it uses.
    d.session.reset();
    d.client.reset();
    d.reporter.reset();
    // The methods stay registered on the IPC server and answer "stopped" from here on.
    d.methods.reset();
    d.context.reset();
}

// Null when there was no installer configuration.
updates::Client* UpdateSide::client() const { return impl_->client.get(); }

}  // namespace orv
