#pragma once

#include <functional>
#include <memory>

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/result.h"
#include "updates/metadata/trust.h"

namespace orv::updates {

class Reporter;
class Transport;

// The 13-member status object of the update client.
using UpdateStatus = QJsonObject;

using ClientCompletion = std::function<void(Result<QJsonObject>)>;

// How the update client is built; moved into it.
struct Config {
    Reporter* reporter = nullptr;  // not owned; receives every status once it exists
    Trust trust;                   // the trust root of installation.json
    QString stateDirectory;
    QString channel = "stable";
    QJsonObject installed;     // the installed build record
    QString installedChannel;  // may be empty
    std::function<bool()> installedHealthy;
    // Milliseconds since the epoch; empty means the wall clock.
    MillisecondClock clock;
    // Starts the update helper for a ready operation.
    std::function<void(const QJsonObject& operation, const QString& artifactPath,
                       ClientCompletion done)>
        handoff;
    // Re-authorises a cloud-directed operation before the hand-over.
    std::function<void(const QJsonObject& operation, ClientCompletion done)> authorizeCloudFollow;
    // 32 uniform random bits for the timers' random delays; empty means the system generator.
    std::function<quint32()> random;
    // Bytes available on the volume of a directory, -1 when unknown; empty means the volume's
    // own figure.
    std::function<qint64(const QString& directory)> freeSpace;
};

// The collector's one update client: owns the private update state (through updater.lock) for
// its whole life, checks the signed metadata, approves and cancels releases, and publishes one
// status object. Everything runs on the thread that made it.
class Client : public QObject {
    Q_OBJECT

public:
    // Never fails: a problem leaves the client unavailable with the stored error code set.
    Client(Config config, Transport& transport, QObject* parent = nullptr);
    // Answers every caller still waiting "stopped" / "Collector stopped".
    ~Client() override;

    // A check of the trust transitions and the channel catalogue; answers the status.
    void check(ClientCompletion done);

    UpdateStatus status() const;

    void startAutomaticChecks();
    void stopAutomaticChecks();
    // The check timer as tests see it: the armed interval in milliseconds (-1 when stopped), and
    // what its timeout does.
    int checkTimerInterval() const;
    void checkTick();

    // Both empty removes them. The binding predicate tells whether a cloud-follow context still
    // holds; the cloud-policy predicate whether cloud policy governs this collector's updates.
    void setCloudFollowHooks(std::function<bool(const QJsonObject&, const QJsonObject&)> binding,
                             std::function<bool()> cloudPolicy);

    // A local approval of a catalogue release; answers the nine-key operation core.
    void approve(const QString& releaseId, const QString& sha256, const QString& requestId,
                 ClientCompletion done);
    // Continues an operation left approved, downloading or verifying after a fresh check;
    // answers its core.
    void resume(ClientCompletion done);
    // Ends the operation before the update helper takes it over; answers its cancelled core.
    void cancel(const QString& operationId, ClientCompletion done);

    // The cloud's current choice of release for the registration of `binding`; an invalid or
    // empty target clears it. A change stops or cancels cloud-directed work that no longer fits.
    void setCloudFollowContext(const QJsonObject& target, const QJsonObject& binding);
    // Approves (or continues the download of) the release the context target names, after a
    // fresh check; answers the nine-key operation core.
    void approveCloudFollow(const QJsonObject& target, const QJsonObject& binding,
                            ClientCompletion done);

    // Starts a hand-over of a ready operation when one is due (at most one per minute).
    void handoffWhenReady();
    // Hands the ready operation to the update helper through the Config's executor, after the
    // cloud re-authorised a cloud-directed one; answers the executor's result.
    void handoff(ClientCompletion done);
    // Records the collector's processes, quiesced for the update helper; {} on success.
    Result<QJsonObject> quiesce(const QString& operationId, const QJsonArray& processes);

signals:
    void statusChanged();

private:
    void checkCatalog(ClientCompletion done);
    void handoffAuthorized(ClientCompletion done);
    void approveRelease(const QString& releaseId, const QString& sha256, const QString& requestId,
                        const QString& actor, const QJsonObject& cloudFollowRecord,
                        ClientCompletion done);

public:
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::updates
