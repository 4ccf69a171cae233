#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/error.h"
#include "core/headers/result.h"
#include "seams/sync_part.h"

namespace orv {

class CloudStore;
class CloudTransport;
class RegistrationManager;
class RegistrationPart;
class Repository;

// Keeps an enrolled collector in contact with the cloud: a single-shot timer plans scheduled
// contacts inside the upload window (or after a failure's back-off) and configuration checks about
// once a minute. A contact is a chain of requests on the main thread, each step posted through the
// event loop, and holds the registration's busy lock from its check-in until it ends. Each contact
// ends exactly once and calls its completion exactly once.
class Sync : public SyncPart {
    Q_OBJECT

public:
    // An empty random source stands for 53 random bits of the process-wide generator.
    Sync(CloudStore& cloud, Repository& repository, RegistrationManager& registration,
         CloudTransport& transport, Clock clock, std::function<double()> random,
         QObject* parent = nullptr);
    // The same over the registration interface, which outlives the sync.
    Sync(CloudStore& cloud, Repository& repository, RegistrationPart& registration,
         CloudTransport& transport, Clock clock, std::function<double()> random,
         QObject* parent = nullptr);
    // A running contact ends "cancelled"; no update hook runs.
    ~Sync() override;

    // Store failures are thrown.
    void start() override;
    void stop() override;
    // done is called before this returns when no contact starts, else when the contact ends.
    void syncNow(Completion done) override;
    bool isSyncing() const override;
    QString lastError() const override;

    // One planning step: a due scheduled contact, a due configuration check, or nothing.
    void planNextSync(Completion done);
    // Re-arms the timer: at the next due time, 1 s at the soonest and 60 s at the latest.
    void reschedule() override;
    // Ends the running contact as a failure, with back-off.
    void recordFailure(const Error& error);

    // Sends the update status when a report is due; afterContact only from a successful
    // contact's end.
    void reportUpdateStatus(bool afterContact) override;

    void setSettingsHandler(SettingsHandler handler) override;
    void setPrinterSupportHandler(PrinterSupportHandler handler) override;
    // Receives an accepted update target with the registration it came under, after the contact.
    void setUpdateTargetHandler(UpdateTargetHandler handler) override;
    // Told that the earlier update target no longer holds.
    void setUpdateTargetResetHandler(std::function<void()> handler) override;
    // Where update-status reports come from and go through (null: the contact transport); new
    // providers always send their first report.
    void setUpdateStatusSource(std::function<QJsonObject()> provider,
                               std::function<QString()> installedChannel,
                               CloudTransport* transport) override;
    // What the outbox and the forwarding journal may hold together.
    void setStorageBudget(std::int64_t bytes);

private:
    // Over the manager's adapter, which the sync then owns.
    Sync(CloudStore& cloud, Repository& repository, std::unique_ptr<RegistrationPart> registration,
         CloudTransport& transport, Clock clock, std::function<double()> random, QObject* parent);

    // Success step of the check-in.
    void applyCheckIn(const QJsonObject& answer);

    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv
