#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>

#include "core/clock.h"

namespace orv::updates {

class Client;

// The cloud-follow status object: {"mode", "currentVersion", ["desiredVersion",] "phase",
// "reason", "lastContact"}.
using CloudFollowStatus = QJsonObject;

// Follows the update target the cloud publishes for this collector's registration: checks each
// delivered target, refuses replays, keeps an accepted one for at most 120,000 ms of monotonic
// time, and directs the update client to it. Main thread only.
class CloudFollow : public QObject {
    Q_OBJECT

public:
    // The client must outlive the CloudFollow. The binding provider answers the present
    // registration binding ({} when none is eligible); both clocks are milliseconds, the
    // monotonic one never going back. An empty policy means "a registration is bound".
    CloudFollow(Client& client, std::function<QJsonObject()> bindingProvider,
                MillisecondClock wallClock, MillisecondClock monotonicClock,
                QObject* parent = nullptr, std::function<bool()> policy = {});
    ~CloudFollow() override;

    // A target the cloud delivered, with the binding it was delivered under. Refusals are
    // reported through the status' reason and statusChanged.
    void observe(const QJsonObject& target, const QJsonObject& binding);
    // Stops following; also the cloud's withdrawal of the target.
    void expire();
    CloudFollowStatus status() const;

signals:
    void statusChanged();

public:
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::updates
