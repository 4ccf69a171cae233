/*
 * Performs the two steps at which an update passes from the running collector to the separate
 * helper process: confirming that a cloud-chosen operation may go ahead, and shutting the
 * collector down while the helper starts. Both take the operation as JSON and answer through the
 * completion they are given. The launch works in a fixed order, since the receipt records the
 * processes that the lifecycle quiesce returned.
 */
#include "service/update_handoff.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include "core/ipc_server.h"
#include "service/cloud_update_session.h"
#include "service/collector_service.h"
#include "service/lifecycle.h"
#include "updates/installation/bootstrap_prerequisite.h"
#include "updates/installation/local_ownership.h"

namespace orv {

namespace {

constexpr int kCloseDelayMs = 150;

}  // namespace

void launchUpdateHelper(const HelperLaunch& launch, const QJsonObject& operation,
                        updates::ClientCompletion done) {
    const Result<QJsonObject> quiesced = launch.lifecycle.quiesce();
    if (!quiesced.ok()) return done(quiesced.error());
    // Nothing below restarts the service, so from here every path ends the event loop.
    launch.service.stop();
    const QString id = operation.value("id").toString();
    const Result<QJsonObject> receipt =
        launch.client.quiesce(id, quiesced.value().value("processes").toArray());
    if (!receipt.ok()) {
        done(receipt.error());
        QCoreApplication::quit();
        return;
    }
    launch.client.stopAutomaticChecks();

    const QString helper = launch.helperDirectory + "/orv-update-helper";
    // The ownership check short-circuits, so a helper that fails it is not executed.
    const bool started = updates::verifyLocalOwnership(helper, false, false).ok() &&
                         QProcess::startDetached(helper, {"--apply", id}, launch.helperDirectory);
    // The last acts of this collector: the helper takes the installation over.
    QTimer::singleShot(kCloseDelayMs, &launch.ipc, [ipc = QPointer<IpcServer>(&launch.ipc)] {
        // The timer outlives the launch argument, so the lambda carries its own guarded pointer
        // instead of the reference.
        if (ipc) ipc->close();
        QCoreApplication::quit();
    });
    if (started) return done(QJsonObject{{"phase", "quiescing"}});
    done(Error{"recovery-required", "Updater could not start; reopen to recover"});
}

void authorizeCloudFollowHandoff(const updates::InstallerConfig& config,
                                 updates::BootstrapPlatform& platform, CloudUpdateSession* session,
                                 const QJsonObject& operation, updates::ClientCompletion done) {
    const Result<QJsonObject> prerequisite = updates::checkBootstrapPrerequisite(config, platform);
    if (!prerequisite.ok()) return done(prerequisite.error());
    if (session) return session->authorize(operation, std::move(done));
    done(Error{"cloud-target-unavailable", "Cloud authority unavailable"});
}

}  // namespace orv
