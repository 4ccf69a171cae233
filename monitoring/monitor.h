#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

class CredentialStore;
class PollingAdapter;
class Repository;

// The polling scheduler: rounds over every stored printer in pages of 50, at most two polls in
// flight (one under memory pressure), each result stored as a snapshot with its alert state.
// Main thread only.
class Monitor : public QObject {
    Q_OBJECT

public:
    using PrinterPredicate = std::function<bool(const QString& printerId)>;
    using ForwardingProvider = std::function<QJsonObject(const QString& printerId)>;
    using ProfileResolver = std::function<Result<QJsonObject>(const QJsonObject& config)>;

    Monitor(Repository& repository, const CredentialStore& credentials, PollingAdapter& adapter,
            PrinterPredicate canMonitor, QObject* parent = nullptr);
    ~Monitor() override;

    void start();
    // Cancels the polls in flight; their late results record nothing.
    void stop();
    // One printer, or every printer when the id is empty.
    void refresh(const QString& printerId);
    // Like refresh, but a poll already running for the printer is cancelled and started again.
    void repoll(const QString& printerId);
    void setInterval(int milliseconds);
    int interval() const;
    void setPressure(bool pressure);
    void setForwardingProvider(ForwardingProvider provider);
    void setProfileResolver(ProfileResolver resolver);
    // {"active", "queued", "rounds", "delayedRounds", "pressure"}
    QJsonObject stats() const;

    // One tick of the round timer; the timer calls it, tests may call it to stand in for a long
    // interval.
    void roundTick();

signals:
    void snapshotRecorded(const QJsonObject& snapshot);
    void alertsRaised(const QString& title, const QString& message);
    void printerChanged(const QString& printerId);
    void storageError(const QString& code);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
