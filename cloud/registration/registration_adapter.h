/*
 * Lets callers reach the registration manager by interface alone. Calls go directly to the manager
 * in the caller's thread, so order and exclusivity follow the manager's rules; the hidden Impl
 * holds the reference and, with one of the two constructors, the ownership.
 */
#pragma once

#include <memory>

#include "seams/registration_part.h"

namespace orv {

// A forward declaration keeps the manager's header out; code that builds a unique_ptr to hand over
// needs the full type.
class RegistrationManager;

// The registration manager behind the registration interface, so that the manager and its tests
// do not depend on what the service consults. Relays the manager's authorityChanged.
class RegistrationAdapter final : public RegistrationPart {
    Q_OBJECT

public:
    // The manager must outlive the adapter.
    explicit RegistrationAdapter(RegistrationManager& manager);
    // Takes ownership; the pointer must not be null, and the manager is destroyed with the
    // adapter.
    explicit RegistrationAdapter(std::unique_ptr<RegistrationManager> manager);
    // Declared so that its definition can sit where Impl is complete.
    ~RegistrationAdapter() override;

    Result<QJsonObject> initialize() override;
    bool isBusy() const override;
    bool tryAcquire() override;
    void release() override;
    bool isAuthenticated() const override;
    bool allowsMonitoring() const override;
    Result<QJsonObject> credentials() const override;
    Result<QJsonObject> credentials(const QJsonObject& state) const override;
    Result<QJsonObject> checkPrinterChange(const QString& printerId,
                                           const QString& identity) const override;
    void setReauthenticationRequired(bool required) override;
    void setPrinterSupport(SupportPart* support) override;
    QJsonObject state() const override;
    QJsonObject forwardingRoute(const QString& printerId) const override;
    void login(const QJsonObject& params, Completion done) override;
    void refreshCustomers(const QJsonObject& params, Completion done) override;
    void lookup(const QJsonObject& params, Completion done) override;
    void printers(const QJsonObject& params, Completion done) override;
    void preparePrinterSupport(const QJsonObject& params, Completion done) override;
    void logout(const QJsonObject& params, Completion done) override;
    Result<QJsonObject> configure(bool enabled, const QJsonObject& schedule) override;
    void enroll(const QJsonObject& params, Completion done) override;
    void recover(const QJsonObject& params, Completion done) override;
    void resume(const QJsonObject& params, Completion done) override;
    void cancelPending(const QJsonObject& params, Completion done) override;
    void syncPrinterSupport() override;

private:
    struct Impl;
    // Set by both constructors; the forwarding calls use it unchecked.
    std::unique_ptr<Impl> impl;
};

}  // namespace orv
