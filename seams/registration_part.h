#pragma once

#include <functional>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"
#include "monitoring/forwarding_route_provider.h"

namespace orv {

class SupportPart;

// The cloud registration as the collector service and the cloud sync consult it.
class RegistrationPart : public QObject, public ForwardingRouteProvider {
    Q_OBJECT

public:
    using Completion = std::function<void(Result<QJsonObject>)>;

    // Restores the stored registration at start-up.
    virtual Result<QJsonObject> initialize() = 0;
    // A cloud setup operation or a sync contact holds the registration.
    virtual bool isBusy() const = 0;
    // Takes the busy lock for a sync contact: true when it was free, false (nothing changed)
    // when it is held.
    virtual bool tryAcquire() = 0;
    // Frees the busy lock taken with tryAcquire; no signal, no callback.
    virtual void release() = 0;
    virtual bool isAuthenticated() const = 0;
    virtual bool allowsMonitoring() const = 0;
    // The verified registration credential, whose "key" is the base64 upload key.
    virtual Result<QJsonObject> credentials() const = 0;
    // The same, checked against a cloud state the caller has just read, so that a step reads
    // the state once.
    virtual Result<QJsonObject> credentials(const QJsonObject& state) const = 0;
    // {} when the printer may change to that connection identity (empty: be removed).
    virtual Result<QJsonObject> checkPrinterChange(const QString& printerId,
                                                   const QString& identity) const = 0;
    virtual void setReauthenticationRequired(bool required) = 0;
    virtual void setPrinterSupport(SupportPart* support) = 0;
    // The cloud.state reply; storage failures are thrown.
    virtual QJsonObject state() const = 0;
    // Setup operations of the local cloud methods; each answers done once.
    virtual void login(const QJsonObject& params, Completion done) = 0;
    virtual void refreshCustomers(const QJsonObject& params, Completion done) = 0;
    virtual void lookup(const QJsonObject& params, Completion done) = 0;
    virtual void printers(const QJsonObject& params, Completion done) = 0;
    virtual void preparePrinterSupport(const QJsonObject& params, Completion done) = 0;
    virtual void logout(const QJsonObject& params, Completion done) = 0;
    // Switches uploads on or off under the schedule; the cloud.state reply.
    virtual Result<QJsonObject> configure(bool enabled, const QJsonObject& schedule) = 0;
    virtual void enroll(const QJsonObject& params, Completion done) = 0;
    virtual void recover(const QJsonObject& params, Completion done) = 0;
    virtual void resume(const QJsonObject& params, Completion done) = 0;
    virtual void cancelPending(const QJsonObject& params, Completion done) = 0;
    // Hands the registration's grant to the attached printer support, or withdraws it; storage
    // failures are thrown.
    virtual void syncPrinterSupport() = 0;

signals:
    // A setup operation that changed the registration finished.
    void authorityChanged();
};

}  // namespace orv
