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
class CredentialStore;
}  // namespace orv

namespace orv::updates {

// Asks the cloud service, under the stored registration, which update target applies now, and
// checks the answer strictly enough to count as the cloud's present authority for one
// cloud-directed operation.
class CloudFollowContact : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(Result<QJsonObject>)>;
    // The clock reads wall milliseconds; an empty one the system time. The store and the transport
    // must outlive the contact.
    CloudFollowContact(const QString& dataDirectory, CredentialStore& credentials,
                       CloudTransport& transport, MillisecondClock clock = {},
                       QObject* parent = nullptr);
    // Every refresh still waiting is answered "stopped"; late answers are dropped.
    ~CloudFollowContact() override;

    // done receives {"target", "binding"} for the operation record's registration, or an error,
    // once.
    void refresh(const QJsonObject& operation, Completion done);

private:
    struct Pending;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv::updates
