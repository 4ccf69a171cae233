#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include "cloud/client/cloud_transport.h"
#include "core/clock.h"
#include "core/result.h"
#include "service/seams/registration_part.h"

namespace orv {

class CloudStore;
class CredentialStore;

// The collector's relationship with the cloud service: the sign-in session used to choose a
// customer and its printers, and the state the settings window reads. Setup operations run one
// at a time under the registration's busy lock; each answers its done exactly once, with
// "stopped" when the manager goes first.
class RegistrationManager : public QObject, public RegistrationPart {
    Q_OBJECT

public:
    using Completion = RegistrationPart::Completion;
    using BindingsResolver = std::function<Result<QJsonObject>(const QJsonArray& bindings)>;

    // An empty random source stands for a uniform value in [0, 1).
    RegistrationManager(CloudStore& cloud, CredentialStore& credentials, CloudTransport& transport,
                        BindingsResolver resolver, Clock clock, std::function<double()> random,
                        bool allowLoopbackHttp, QObject* parent = nullptr);
    ~RegistrationManager() override;

    // The start-up sequence; its value is the cloud.state reply.
    Result<QJsonObject> initialize() override;
    // The cloud.state reply; storage failures are thrown.
    QJsonObject state() const override;
    bool isAuthenticated() const override;
    // A setup operation or a sync contact holds the registration.
    bool isBusy() const override;
    bool tryAcquire() override;
    void release() override;
    void setReauthenticationRequired(bool required) override;
    // {} when the local printer may change to that connection identity (empty: be removed).
    Result<QJsonObject> checkPrinterChange(const QString& localPrinterId,
                                           const QString& identity) const override;
    // The stored registration credential, checked against the cloud state.
    Result<QJsonObject> credentials() const override;
    // Monitoring is managed by an active, trusted registration. Never fails: false instead.
    bool allowsMonitoring() const override;
    // The registration accepts this printer's data: unbound printers always, bound ones while
    // the registration is healthy. Never fails: false instead.
    bool allowsPrinter(const QString& localPrinterId) const;
    // The printer's orv::ForwardingRegistration, or {}; a state that cannot be read is thrown.
    QJsonObject forwardingRoute(const QString& localPrinterId) const override;
    // Attaches printer support (not owned; null detaches it).
    void setPrinterSupport(SupportPart* support) override;
    // Hands the registration's grant to printer support while the registration is trusted,
    // withdraws it otherwise; nothing without printer support. Storage failures are thrown.
    void syncPrinterSupport() override;

    void login(const QJsonObject& params, Completion done) override;
    void refreshCustomers(const QJsonObject& params, Completion done) override;
    void lookup(const QJsonObject& params, Completion done) override;
    void printers(const QJsonObject& params, Completion done) override;
    void preparePrinterSupport(const QJsonObject& params, Completion done) override;
    // Forgets the sign-in session at once and switches uploads off; the server is told now or,
    // when it cannot be reached, by later attempts.
    void logout(const QJsonObject& params, Completion done) override;
    // The cloud switch and upload schedule; the cloud.state reply.
    Result<QJsonObject> configure(bool enabled, const QJsonObject& schedule) override;
    // Enrolment and recovery: each request is saved as the pending setup before it is sent, so
    // that it can be sent again under its request id after a lost reply or a restart.
    void enroll(const QJsonObject& params, Completion done) override;
    void recover(const QJsonObject& params, Completion done) override;
    void resume(const QJsonObject& params, Completion done) override;
    void cancelPending(const QJsonObject& params, Completion done) override;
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
