/*
 * Declares recording versions of the registration, sync and support parts, the factory that builds
 * them, and the log they share. The service receives the parts through RecordingCloud and calls
 * them as it would the real ones; the calls of interest become log entries, and the answers come
 * from public fields that a test may change at any time. Handlers passed to the sync part are
 * stored, so the test can invoke them as the cloud side would. The parts refer to the log inside
 * the factory, which therefore has to outlive them.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

#include "core/headers/result.h"
#include "seams/cloud_parts.h"
#include "seams/registration_part.h"
#include "seams/support_part.h"
#include "seams/sync_part.h"

namespace orv::test {

// What is done to the cloud parts and what the service's real monitoring objects do, in one log
// in the order it happened, so that the test can play the cloud side and watch the rest.
struct PartLog {
    // Grows until take empties it. Appending here directly skips the observers, which is what an
    // observer itself must do.
    QStringList entries;
    // Before each entry, and before each take, so that what the real objects did in between is
    // logged first.
    std::vector<std::function<void()>> observers;

    void add(const QString& entry) {
        // Has to come before the append: if a round ended before this call, its entry must stand
        // ahead of the call's own.
        observe();
        entries.append(entry);
    }
    void observe() {
        for (const auto& observer : observers) observer();
    }
    // The entries since the last take.
    QStringList take() {
        // Without this, things done since the last entry would turn up only in the next take.
        observe();
        // Leaves the list empty, so consecutive takes never return the same entry twice.
        return std::exchange(entries, {});
    }
};

class RecordingRegistration final : public RegistrationPart {
public:
    RecordingRegistration(PartLog& log, CloudParts::BindingsResolver resolver);
    ~RecordingRegistration() override;

    Result<QJsonObject> initialize() override;
    bool isBusy() const override;
    bool tryAcquire() override;
    void release() override;
    // Reads the field at each call, so a test can change the sign-in state while the service runs.
    bool isAuthenticated() const override { return authenticated; }
    bool allowsMonitoring() const override { return monitoringAllowed; }
    Result<QJsonObject> credentials() const override;
    // The request is ignored; both overloads give the same preset answer.
    Result<QJsonObject> credentials(const QJsonObject&) const override { return credentials(); }
    Result<QJsonObject> checkPrinterChange(const QString& printerId,
                                           const QString& identity) const override;
    void setReauthenticationRequired(bool required) override;
    void setPrinterSupport(SupportPart* support) override;
    QJsonObject forwardingRoute(const QString& printerId) const override;
    QJsonObject state() const override { return {}; }
    // The setup operations are not what these tests record.
    void login(const QJsonObject&, Completion done) override { done(notHere()); }
    void refreshCustomers(const QJsonObject&, Completion done) override { done(notHere()); }
    void lookup(const QJsonObject&, Completion done) override { done(notHere()); }
    void printers(const QJsonObject&, Completion done) override { done(notHere()); }
    void preparePrinterSupport(const QJsonObject&, Completion done) override { done(notHere()); }
    void logout(const QJsonObject&, Completion done) override { done(notHere()); }
    Result<QJsonObject> configure(bool, const QJsonObject&) override { return notHere(); }
    void enroll(const QJsonObject&, Completion done) override { done(notHere()); }
    void recover(const QJsonObject&, Completion done) override { done(notHere()); }
    void resume(const QJsonObject&, Completion done) override { done(notHere()); }
    void cancelPending(const QJsonObject&, Completion done) override { done(notHere()); }
    void syncPrinterSupport() override { log.add("registration sync support"); }
    // The common refusal for the setup operations above. They pass it to the completion before
    // returning, so a caller is not left waiting.
    static Error notHere() { return {"method-not-allowed", "Method not allowed"}; }

    // Held by reference and used even in the destructor, so the log must still exist when the part
    // is destroyed.
    PartLog& log;
    CloudParts::BindingsResolver resolver;
    // Set by the test to play a running operation, and also changed by tryAcquire and release, so
    // a successful acquire makes the next one fail until release.
    bool busy = false;
    // isBusy throws something other than an orv::Error.
    bool busyThrows = false;
    bool authenticated = false;
    bool monitoringAllowed = false;
    // Starts as an error, so a test that needs credentials has to supply them.
    Result<QJsonObject> credential =
        Error{"credentials-unavailable", "Cloud credentials unavailable"};
    // The default is an empty success, which lets printer changes through; an Error put here plays
    // a refusal.
    Result<QJsonObject> change = QJsonObject();
    QJsonObject route;
    // Thrown by forwardingRoute when set.
    std::optional<Error> routeError;
    // Mutable because isBusy is const.
    mutable int busyChecks = 0;
    // One pair of printer id and identity for each check, in call order, kept apart from the log.
    mutable QList<QPair<QString, QString>> changeChecks;
};

class RecordingSync final : public SyncPart {
    Q_OBJECT

public:
    explicit RecordingSync(PartLog& log);
    ~RecordingSync() override;
    void start() override;
    void stop() override;
    void reschedule() override;
    void setSettingsHandler(SettingsHandler handler) override;
    // Stored without a log entry, unlike the settings handler.
    void setPrinterSupportHandler(PrinterSupportHandler handler) override {
        printerSupportHandler = std::move(handler);
    }
    void syncNow(Completion done) override;
    void reportUpdateStatus(bool force) override;
    // Constant, so a sync held back in pendingSync does not show up as running here.
    bool isSyncing() const override { return false; }
    QString lastError() const override { return {}; }
    void setUpdateTargetHandler(UpdateTargetHandler handler) override {
        updateTargetHandler = std::move(handler);
    }
    void setUpdateTargetResetHandler(std::function<void()> handler) override {
        updateTargetResetHandler = std::move(handler);
    }
    void setUpdateStatusSource(std::function<QJsonObject()> provider,
                               std::function<QString()> installedChannel,
                               CloudTransport* transport) override {
        // The providers are only kept, not called, so a test can call them itself and look at what
        // the service would report.
        updateStatusProvider = std::move(provider);
        installedChannelProvider = std::move(installedChannel);
        updateStatusTransport = transport;
    }

    PartLog& log;
    UpdateTargetHandler updateTargetHandler;
    std::function<void()> updateTargetResetHandler;
    std::function<QJsonObject()> updateStatusProvider;
    std::function<QString()> installedChannelProvider;
    // Not owned. It stays null until a source is set, and may be null after that if the service
    // passes none.
    CloudTransport* updateStatusTransport = nullptr;
    SettingsHandler settingsHandler;
    PrinterSupportHandler printerSupportHandler;
    // What syncNow answers before it returns; empty: kept in pendingSync for the test.
    std::optional<Result<QJsonObject>> syncAnswer =
        Result<QJsonObject>(QJsonObject{{"skipped", true}});
    // Filled only when syncAnswer is empty. The test calls it to finish the sync at a moment of
    // its choosing.
    Completion pendingSync;
};

class RecordingSupport final : public SupportPart {
public:
    explicit RecordingSupport(PartLog& log);
    ~RecordingSupport() override;
    QJsonObject catalog() const override;
    std::int64_t generation() const override { return 0; }
    void provision(const QJsonObject& request, Completion completion) override;
    Result<QJsonArray> credentialsFor(const QString& address) const override;
    void cancel(const QString& operationId) override;
    void reset() override;
    void setGrant(const SupportGrant& grant) override;
    void prepare(const SupportGrant& grant, Completion done) override;
    void refresh(Completion done) override;
    // Not logged, so asking for the identity leaves no trace in the entries.
    Result<QJsonObject> identity() override { return identityAnswer; }

    PartLog& log;
    // Passed to the completion by refresh; a test can put an Error here to play a failed refresh.
    Result<QJsonObject> refreshed = QJsonObject{{"refreshed", true}};
    Result<QJsonObject> identityAnswer = QJsonObject{{"publicKey", "support-key"}};
};

// Builds recording cloud parts and keeps a pointer to each for the test.
class RecordingCloud final : public CloudParts {
public:
    std::unique_ptr<SupportPart> printerSupport(const PartContext& context) override;
    std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                   BindingsResolver resolver) override;
    std::unique_ptr<SyncPart> sync(const PartContext& context,
                                   RegistrationPart& registration) override;

    // The parts keep references to this member, so it must neither move nor go away while one of
    // them lives.
    PartLog log;
    // Null until the service asks for the part, and not reset when the part is destroyed; the test
    // must not follow it after that. The same holds for the two pointers below.
    RecordingSupport* support = nullptr;
    RecordingRegistration* registrationPart = nullptr;
    RecordingSync* syncPart = nullptr;
};

}  // namespace orv::test
