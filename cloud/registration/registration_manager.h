#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include "cloud/client/cloud_transport.h"
#include "core/clock.h"
#include "core/headers/result.h"
#include "monitoring/forwarding_route_provider.h"

namespace orv {

class CloudStore;
class CredentialStore;
class SupportPart;

// The collector's relationship with the cloud service: the sign-in session used to choose a
// customer and its printers, and the state the settings window reads. Setup operations run one
// at a time under the registration's busy lock; each answers its done exactly once, with
// "stopped" when the manager goes first.
class RegistrationManager : public QObject, public ForwardingRouteProvider {
    Q_OBJECT

public:
    using Completion = std::function<void(Result<QJsonObject>)>;
    using BindingsResolver = std::function<Result<QJsonObject>(const QJsonArray& bindings)>;

    // An empty random source stands for a uniform value in [0, 1).
    RegistrationManager(CloudStore& cloud, CredentialStore& credentials, CloudTransport& transport,
                        BindingsResolver resolver, Clock clock, std::function<double()> random,
                        bool allowLoopbackHttp, QObject* parent = nullptr);
    ~RegistrationManager() override;

    // The start-up sequence; its value is the cloud.state reply.
    Result<QJsonObject> initialize();
    // The cloud.state reply; storage failures are thrown.
    QJsonObject state() const;
    bool isAuthenticated() const;
    // A setup operation or a sync contact holds the registration.
    bool isBusy() const;
    bool tryAcquire();
    void release();
    void setReauthenticationRequired(bool required);
    // {} when the local printer may change to that connection identity (empty: be removed).
    Result<QJsonObject> checkPrinterChange(const QString& localPrinterId,
                                           const QString& identity) const;
    // The stored registration credential, checked against the cloud state.
    Result<QJsonObject> credentials() const;
    // The same, checked against a cloud state the caller has just read.
    Result<QJsonObject> credentials(const QJsonObject& state) const;
    // Monitoring is managed by an active, trusted registration. Never fails: false instead.
    bool allowsMonitoring() const;
    // The registration accepts this printer's data: unbound printers always, bound ones while
    // the registration is healthy. Never fails: false instead.
    bool allowsPrinter(const QString& localPrinterId) const;
    // The printer's orv::ForwardingRegistration, or {}; a state that cannot be read is thrown.
    QJsonObject forwardingRoute(const QString& localPrinterId) const override;
    // Attaches printer support (not owned; null detaches it).
    void setPrinterSupport(SupportPart* support);
    // Hands the registration's grant to printer support while the registration is trusted,
    // withdraws it otherwise; nothing without printer support. Storage failures are thrown.
    void syncPrinterSupport();

    void login(const QJsonObject& params, Completion done);
    void refreshCustomers(const QJsonObject& params, Completion done);
    void lookup(const QJsonObject& params, Completion done);
    void printers(const QJsonObject& params, Completion done);
    void preparePrinterSupport(const QJsonObject& params, Completion done);
    // Forgets the sign-in session at once and switches uploads off; the server is told now or,
    // when it cannot be reached, by later attempts.
    void logout(const QJsonObject& params, Completion done);
    // The cloud switch and upload schedule; the cloud.state reply.
    Result<QJsonObject> configure(bool enabled, const QJsonObject& schedule);
    // Enrolment and recovery: each request is saved as the pending setup before it is sent, so
    // that it can be sent again under its request id after a lost reply or a restart.
    void enroll(const QJsonObject& params, Completion done);
    void recover(const QJsonObject& params, Completion done);
    void resume(const QJsonObject& params, Completion done);
    void cancelPending(const QJsonObject& params, Completion done);
    // Turns a successful enrolment or recovery reply to the pending setup into the registration:
    // the credential into the credential store, the rest into the cloud state, in one commit
    // with the pending setup's removal. Runs inside a setup operation.
    void applyRegistration(const QJsonObject& pending, const QJsonObject& reply, Completion done);

signals:
    // A setup operation that changed the registration finished.
    void authorityChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv
