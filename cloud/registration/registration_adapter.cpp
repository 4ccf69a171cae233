/*
 * Passes each call of the registration interface straight to a RegistrationManager, adding no
 * checks, locking or state of its own. The manager is either borrowed or owned, and both
 * constructors end up with the same kind of reference, so the forwarding code need not know which.
 * Results, exceptions and completions come from the manager unchanged, and its authorityChanged is
 * repeated as the adapter's own signal.
 */
#include "cloud/registration/registration_adapter.h"

#include "cloud/registration/registration_manager.h"

namespace orv {

struct RegistrationAdapter::Impl {
    // Null when the manager is someone else's.
    std::unique_ptr<RegistrationManager> owned;
    // Used by every call; refers to *owned when the adapter has the manager.
    RegistrationManager& manager;
};

RegistrationAdapter::RegistrationAdapter(RegistrationManager& manager)
    : impl(std::make_unique<Impl>(Impl{nullptr, manager})) {
    // With this as context the connection ends with the adapter, so a borrowed manager can live
    // on.
    connect(&manager, &RegistrationManager::authorityChanged, this,
            &RegistrationPart::authorityChanged);
}

// Must not be null, since it is dereferenced before the move. Moving the pointer afterwards leaves
// the object where it is, so the reference stays good.
RegistrationAdapter::RegistrationAdapter(std::unique_ptr<RegistrationManager> manager)
    : RegistrationAdapter(*manager) {
    impl->owned = std::move(manager);
}

// Defined here, where Impl and RegistrationManager are complete, as unique_ptr needs to destroy
// them. Destroying an owned manager answers an operation still running with "stopped".
RegistrationAdapter::~RegistrationAdapter() = default;

Result<QJsonObject> RegistrationAdapter::initialize() { return impl->manager.initialize(); }
bool RegistrationAdapter::isBusy() const { return impl->manager.isBusy(); }
bool RegistrationAdapter::tryAcquire() { return impl->manager.tryAcquire(); }
void RegistrationAdapter::release() { impl->manager.release(); }
bool RegistrationAdapter::isAuthenticated() const { return impl->manager.isAuthenticated(); }
bool RegistrationAdapter::allowsMonitoring() const { return impl->manager.allowsMonitoring(); }
Result<QJsonObject> RegistrationAdapter::credentials() const { return impl->manager.credentials(); }
Result<QJsonObject> RegistrationAdapter::credentials(const QJsonObject& state) const {
    return impl->manager.credentials(state);
}
Result<QJsonObject> RegistrationAdapter::checkPrinterChange(const QString& printerId,
                                                            const QString& identity) const {
    return impl->manager.checkPrinterChange(printerId, identity);
}
void RegistrationAdapter::setReauthenticationRequired(bool required) {
    impl->manager.setReauthenticationRequired(required);
}
void RegistrationAdapter::setPrinterSupport(SupportPart* support) {
    impl->manager.setPrinterSupport(support);
}
// Throws when the store cannot be read, as do forwardingRoute and syncPrinterSupport;
// allowsMonitoring answers false instead.
QJsonObject RegistrationAdapter::state() const { return impl->manager.state(); }
QJsonObject RegistrationAdapter::forwardingRoute(const QString& printerId) const {
    return impl->manager.forwardingRoute(printerId);
}
// done is taken by value and moved on, so after the call it belongs to the manager.
void RegistrationAdapter::login(const QJsonObject& params, Completion done) {
    impl->manager.login(params, std::move(done));
}
void RegistrationAdapter::refreshCustomers(const QJsonObject& params, Completion done) {
    impl->manager.refreshCustomers(params, std::move(done));
}
void RegistrationAdapter::lookup(const QJsonObject& params, Completion done) {
    impl->manager.lookup(params, std::move(done));
}
void RegistrationAdapter::printers(const QJsonObject& params, Completion done) {
    impl->manager.printers(params, std::move(done));
}
void RegistrationAdapter::preparePrinterSupport(const QJsonObject& params, Completion done) {
    impl->manager.preparePrinterSupport(params, std::move(done));
}
void RegistrationAdapter::logout(const QJsonObject& params, Completion done) {
    impl->manager.logout(params, std::move(done));
}
Result<QJsonObject> RegistrationAdapter::configure(bool enabled, const QJsonObject& schedule) {
    return impl->manager.configure(enabled, schedule);
}
void RegistrationAdapter::enroll(const QJsonObject& params, Completion done) {
    impl->manager.enroll(params, std::move(done));
}
void RegistrationAdapter::recover(const QJsonObject& params, Completion done) {
    impl->manager.recover(params, std::move(done));
}
void RegistrationAdapter::resume(const QJsonObject& params, Completion done) {
    impl->manager.resume(params, std::move(done));
}
void RegistrationAdapter::cancelPending(const QJsonObject& params, Completion done) {
    impl->manager.cancelPending(params, std::move(done));
}
void RegistrationAdapter::syncPrinterSupport() { impl->manager.syncPrinterSupport(); }

}  // namespace orv
