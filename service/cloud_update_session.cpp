#include "service/cloud_update_session.h"

#include <QPointer>
#include <QTimer>

#include "seams/sync_part.h"
#include "service/collector_service.h"
#include "updates/client/client.h"
#include "updates/cloud-follow/cloud_follow.h"
#include "updates/cloud-follow/cloud_follow_contact.h"
#include "updates/cloud-follow/registration_binding.h"

namespace orv {

namespace {

constexpr int kHandoffDelayMs = 100;

}  // namespace

struct CloudUpdateSession::Impl {
    Impl(CollectorService& service, updates::Client& client, const QString& dataDirectory,
         CredentialStore& credentials, CloudTransport& transport, MillisecondClock wallClock,
         MillisecondClock monotonicClock)
        : service(service),
          client(client),
          contact(dataDirectory, credentials, transport, wallClock),
          follow(
              client, [dataDirectory] { return updates::currentCloudBinding(dataDirectory); },
              std::move(wallClock), std::move(monotonicClock), nullptr,
              [dataDirectory] { return updates::hasCloudRegistration(dataDirectory); }) {}

    CollectorService& service;
    updates::Client& client;
    // Destroyed in reverse: the timer, then the follow (which clears the client's context), then
    // the contact.
    updates::CloudFollowContact contact;
    updates::CloudFollow follow;
    QTimer handoffTimer;
};

CloudUpdateSession::CloudUpdateSession(CollectorService& service, updates::Client& client,
                                       QString dataDirectory, CredentialStore& credentials,
                                       CloudTransport& transport, MillisecondClock wallClock,
                                       MillisecondClock monotonicClock, QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(service, client, dataDirectory, credentials, transport,
                                   std::move(wallClock), std::move(monotonicClock))) {
    Impl& d = *impl_;
    connect(&d.follow, &updates::CloudFollow::statusChanged, this,
            &CloudUpdateSession::statusChanged);

    const QPointer<CloudUpdateSession> self(this);
    SyncPart& sync = service.cloudSync();
    sync.setUpdateTargetHandler([self](const QJsonObject& target, const QJsonObject& binding) {
        if (self && self->impl_) self->impl_->follow.observe(target, binding);
    });
    sync.setUpdateTargetResetHandler([self] {
        if (self && self->impl_) self->impl_->follow.expire();
    });

    d.handoffTimer.setSingleShot(true);
    d.handoffTimer.setInterval(kHandoffDelayMs);
    // A burst of changes starts the timer once; later ones do not move it.
    connect(&client, &updates::Client::statusChanged, &d.handoffTimer, [&d] {
        if (!d.handoffTimer.isActive()) d.handoffTimer.start();
    });
    connect(&d.handoffTimer, &QTimer::timeout, &client,
            [&client = d.client] { client.handoffWhenReady(); });
}

CloudUpdateSession::~CloudUpdateSession() {
    SyncPart& sync = impl_->service.cloudSync();
    sync.setUpdateTargetHandler({});
    sync.setUpdateTargetResetHandler({});
    // From here on a late completion of the contact finds no session to act on.
    const std::unique_ptr<Impl> going = std::move(impl_);
    going->handoffTimer.stop();
}

void CloudUpdateSession::authorize(const QJsonObject& operation,
                                   std::function<void(Result<QJsonObject>)> done) {
    impl_->contact.refresh(operation, [self = QPointer<CloudUpdateSession>(this),
                                       done = std::move(done)](Result<QJsonObject> answer) {
        // The contact answers "stopped" when the session takes it down; that goes on as it is.
        if (!self || !self->impl_) return done(std::move(answer));
        updates::CloudFollow& follow = self->impl_->follow;
        if (!answer.ok()) {
            follow.expire();
            return done(std::move(answer));
        }
        const QJsonObject confirmed = std::move(answer).value();
        follow.observe(confirmed.value("target").toObject(), confirmed.value("binding").toObject());
        // The client's re-check after this answer decides whether the target still fits the
        // operation.
        done(QJsonObject());
    });
}

QJsonObject CloudUpdateSession::status() const { return impl_->follow.status(); }

}  // namespace orv
