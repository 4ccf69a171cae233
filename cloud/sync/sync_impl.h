#pragma once

#include <cstdint>
#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include "cloud/sync/sync.h"
#include "core/utc_time.h"

namespace orv {

struct Sync::Impl {
    using Step = std::function<void()>;
    using UpdateTargetHandler =
        std::function<void(const QJsonObject& target, const QJsonObject& binding)>;

    Impl(Sync* owner, CloudStore& cloud, Repository& repository, RegistrationPart& registration,
         CloudTransport& transport, Clock clock, std::function<double()> random);

    // The adapter of a manager handed to the sync; destroyed after everything that uses it.
    std::unique_ptr<RegistrationPart> ownedRegistration;
    Sync* owner;
    CloudStore& cloud;
    Repository& repository;
    RegistrationPart& registration;
    CloudTransport& transport;
    Clock clock;
    std::function<double()> random;
    QTimer syncTimer;
    bool running = false;
    bool started = false;
    bool configurationCheck = false;
    QDateTime nextConfigurationCheck;
    std::int32_t configurationFailures = 0;
    std::uint64_t contactEpoch = 0;
    Completion pendingCompletion;
    PrinterSupportHandler printerSupportHandler;
    SettingsHandler settingsHandler;
    UpdateTargetHandler updateTargetHandler;
    std::function<void()> updateTargetResetHandler;
    std::function<QJsonObject()> updateStatusProvider;
    std::function<QString()> installedChannelProvider;
    CloudTransport* updateStatusTransport = nullptr;
    QTimer updateStatusRetryTimer;
    bool updateStatusInFlight = false;
    std::uint64_t updateStatusGeneration = 0;
    std::int32_t updateStatusAttempts = 0;
    std::int64_t lastUpdateStatusTime = 0;
    QByteArray lastUpdateStatusSignature;
    QJsonObject lastUpdateStatusBinding;
    QJsonObject contactBinding;
    QJsonObject pendingUpdateTarget;
    QJsonObject pendingTargetBinding;
    std::uint64_t targetGeneration = 0;
    std::uint64_t pendingTargetGeneration = 0;
    std::uint64_t authorityGeneration = 0;
    bool targetResetPending = false;
    std::int64_t latestClockReading = -1;
    bool clockWentBack = false;
    QString lastError;
    std::int64_t forwardingPending = 0;
    std::int64_t uploadPending = 0;
    std::int64_t uploadedBatches = 0;
    // The outbox and the forwarding journal together.
    std::int64_t storageBudget = 268'435'456;

    // The contact cycle.
    void begin(Completion done, bool configurationCheck);
    void checkIn();
    void request(const QString& path, const QJsonObject& body,
                 std::function<void(QJsonObject)> onSuccess, const QByteArray& bytes, int attempt);
    // The same with the cloud state the calling step has just read: a step reads it once.
    void request(const QJsonObject& stored, const QString& path, const QJsonObject& body,
                 std::function<void(QJsonObject)> onSuccess, const QByteArray& bytes, int attempt);
    void post(Step step);
    void runStep(const Step& step);
    void finish(Result<QJsonObject> result);
    // The registration the contact works for, as stored now; thrown errors.
    QJsonObject binding() const;
    // The same, of a cloud state just read.
    QJsonObject binding(const QJsonObject& stored) const;
    // Ends the contact when the registration in that cloud state changed since the reply's
    // request was sent; false when it did.
    bool registrationUnchanged(const QJsonObject& stored, const QJsonObject& sentBinding,
                               std::uint64_t sentAuthority);

    // The check-in answer and the upload phase.
    void applyStatus(const QString& status, bool uploadsEnabled, bool inWindow);
    void beginUpload();
    void drain();
    void upload();
    void confirmReceipt(const QString& batchId, const QJsonObject& answer);
    void completeUpload();

    // The update-target relay.
    void withdrawUpdateTarget();
    void deliverUpdateTarget();
    // True while the wall clock reads earlier than its latest reading.
    bool checkClock();

    // The reply to an update-status report sent under that binding, signature and generations.
    void onUpdateStatusReply(const Result<QJsonObject>& result, const QJsonObject& sentBinding,
                             const QByteArray& signature, std::uint64_t generation,
                             std::uint64_t sentAuthority);

    // Planning.
    void upgradeScheduler();

    QDateTime now() const { return clock().toUTC(); }
    QJsonObject state() const;
    void save(const QJsonObject& state);
};

}  // namespace orv
