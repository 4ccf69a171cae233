#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

class CredentialStore;
class PollingAdapter;
class Repository;

// What one record step read and derived, handed to the consumers of its signals so that none of
// them reads the printer row or the settings again: the merged latest state, the printer row read
// at the start of the step, the collector settings (absent when the read failed or the alert step
// did not get that far) with the low-toner threshold the alert rules used, and that evaluation.
struct RecordedReading {
    QString printerId;
    QJsonObject latest;
    QJsonObject config;
    std::optional<QJsonObject> settings;
    int lowTonerPercent = 20;
    QJsonObject alerts;  // {"keys", "fresh"} as evaluated; empty when not evaluated
};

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

    // The reading whose snapshotRecorded and printerChanged are being emitted; null otherwise.
    const RecordedReading* recording() const;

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
