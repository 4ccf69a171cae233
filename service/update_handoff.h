#pragma once

#include <QJsonObject>
#include <QString>

#include "updates/client/client.h"

namespace orv {

class CloudUpdateSession;
class CollectorService;
class IpcServer;
class Lifecycle;

namespace updates {
struct BootstrapPlatform;
struct InstallerConfig;
}  // namespace updates

// What the hand-over to the update helper stops and starts.
struct HelperLaunch {
    Lifecycle& lifecycle;
    CollectorService& service;
    updates::Client& client;
    IpcServer& ipc;
    QString helperDirectory;
};

// The update client's hand-over executor: quiesces the collector, records the receipt, starts
// orv-update-helper detached with --apply and the operation id, answers {"phase": "quiescing"} or
// "recovery-required", and 150 ms later closes the IPC server (freeing the data directory's lock)
// and ends the event loop. A failed quiesce leaves the collector running; a receipt that cannot
// be recorded ends the loop at once without starting the helper.
void launchUpdateHelper(const HelperLaunch& launch, const QJsonObject& operation,
                        updates::ClientCompletion done);

// The cloud-follow authoriser: the bootstrap prerequisite must still hold, and then the cloud
// update session re-asks the cloud; without a session, "cloud-target-unavailable".
void authorizeCloudFollowHandoff(const updates::InstallerConfig& config,
                                 updates::BootstrapPlatform& platform, CloudUpdateSession* session,
                                 const QJsonObject& operation, updates::ClientCompletion done);

}  // namespace orv
