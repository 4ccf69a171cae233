#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/result.h"

namespace orv {

class CloudUpdateSession;

namespace updates {
class Client;
}

// What the update methods and the status providers share for the whole run.
struct UpdateContext {
    QString dataDirectory;
    // The installed build record; {} without an installation record.
    QJsonObject installedBuild;
    // Both absent without an installation record.
    updates::Client* client = nullptr;
    CloudUpdateSession* session = nullptr;
    // {"errorCode": "upgrade-required"} until the bootstrap prerequisite passed, then its result.
    QJsonObject prerequisite{{"errorCode", "upgrade-required"}};
    // The cloud-follow status kept while there is no cloud update session.
    QJsonObject placeholderStatus;
    // Milliseconds since the epoch.
    MillisecondClock wallClock;
    // Broadcasts updates.changed with the payload.
    std::function<void(const QJsonObject&)> broadcastChanged;
};

using UpdateReply = std::function<void(Result<QJsonObject>)>;

// One of updates.status, updates.check, updates.approve and updates.cancel; replies once.
void handleUpdatesRequest(const QString& method, const QJsonObject& params, UpdateContext& context,
                          UpdateReply reply);

// The cloud-follow status of this installation as the settings window shows it.
QJsonObject cloudFollowStatus(const UpdateContext& context);

// A successful check's status gains "cloudFollow"; an error passes unchanged.
void replyWithCloudFollowStatus(const UpdateContext& context, Result<QJsonObject> result,
                                const UpdateReply& reply);

// Without an installation record: a valid, fresh target becomes the placeholder's desired
// version and updates.changed {} is broadcast; anything else changes nothing.
void announceCloudUpdateTarget(UpdateContext& context, const QJsonObject& target,
                               const QJsonObject& binding);
// The cloud withdrew its target: the placeholder empties and updates.changed {} is broadcast.
void withdrawCloudUpdateTarget(UpdateContext& context);

}  // namespace orv
