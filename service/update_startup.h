#pragma once

#include <memory>

#include <QString>

namespace orv {

class CloudStore;
class CollectorService;
class CredentialStore;
class IpcServer;
class Lifecycle;
class SyncPart;
struct InstalledState;

namespace updates {
class Client;
struct BootstrapPlatform;
}  // namespace updates

// The start-up storage health check of an installed collector: true only when the data directory
// proves healthy for the installed build. Never ends start-up.
bool checkStartupHealth(const InstalledState& installed, const QString& dataDirectory,
                        CredentialStore& credentials);

struct UpdateSideParts {
    CollectorService& service;
    // The service's cloud sync, where the update hooks go.
    SyncPart& sync;
    Lifecycle& lifecycle;
    IpcServer& ipc;
    CredentialStore& credentials;
    CloudStore& cloud;
    QString dataDirectory;
    const InstalledState& installed;
    // What checkStartupHealth answered.
    bool startupHealthy = false;
    // Null means the system's.
    updates::BootstrapPlatform* platform = nullptr;
};

// The update side of the collector: the update client of an installed collector with its automatic
// checks, hand-over and coalesced updates.changed events, the placeholders that answer
// "bootstrap-required" without an installation record, the update hooks of the cloud sync and the
// updates.* methods. Built after the lifecycle, destroyed before it. Main thread only.
class UpdateSide {
public:
    explicit UpdateSide(const UpdateSideParts& parts);
    ~UpdateSide();
    UpdateSide(const UpdateSide&) = delete;
    UpdateSide& operator=(const UpdateSide&) = delete;

    // Absent without an installation record.
    updates::Client* client() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
