#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/result.h"

namespace orv {

class CloudTransport;
class CollectorService;
class CredentialStore;

namespace updates {
class Client;
}

// Joins cloud-directed updates to the collector: follows the update targets the service's cloud
// sync relays, re-asks the cloud before a cloud-directed operation is handed to
// the update helper, and nudges the client to hand over a ready operation shortly after each of
// its status changes. Main thread only.
class CloudUpdateSession : public QObject {
    Q_OBJECT

public:
    // The service, the client, the store and the transport must outlive the session; the
    // transport is the session's own, not the cloud sync's. Both clocks are milliseconds: the
    // wall clock since the Unix epoch, the monotonic one since the collector started.
    CloudUpdateSession(CollectorService& service, updates::Client& client, QString dataDirectory,
                       CredentialStore& credentials, CloudTransport& transport,
                       MillisecondClock wallClock, MillisecondClock monotonicClock,
                       QObject* parent = nullptr);
    // Hands the sync's target hooks back empty; a re-authorisation still waiting is answered
    // "stopped".
    ~CloudUpdateSession() override;

    // The cloud-follow authoriser of the client's hand-over: {} once the cloud confirmed a
    // target, else the contact's error, which also ends following the present target.
    void authorize(const QJsonObject& operation, std::function<void(Result<QJsonObject>)> done);

    // The cloud-follow status of the followed target.
    QJsonObject status() const;

signals:
    void statusChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
