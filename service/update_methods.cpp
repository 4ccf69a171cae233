/*
 * Answers the updates.* requests and composes the cloud-follow status that goes with them. A
 * request is validated first, then served by the update client, or by a fixed reply when the
 * context has none. The shared context decides where the cloud-follow part comes from: the session
 * if there is one, otherwise a placeholder that announced and withdrawn targets rewrite.
 */
#include "service/update_methods.h"

#include <QJsonArray>
#include <QRegularExpression>

#include "service/cloud_follow_status.h"
#include "service/cloud_update_session.h"
#include "updates/client/client.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/installation/bootstrap_prerequisite.h"
#include "updates/installation/build_identity.h"

namespace orv {

namespace {

Error invalidRequest() { return {"invalid-input", "Invalid update request"}; }

Error bootstrapRequired() {
    return {"bootstrap-required", "Install the updater bootstrap to enable updates"};
}

bool isPlainIdentifier(const QJsonValue& value) {
    static const QRegularExpression pattern("^[A-Za-z0-9_-]{1,128}$");
    return value.isString() && pattern.match(value.toString()).hasMatch();
}

// Lowercase hex alone passes; a digest written with A to F is refused.
bool isDigest(const QJsonValue& value) {
    static const QRegularExpression pattern("^[0-9a-f]{64}$");
    return value.isString() && pattern.match(value.toString()).hasMatch();
}

// The exact size check rejects unknown extra keys, and a missing key yields an undefined value
// that fails the string test. An approve with three valid fields plus a fourth is therefore
// invalid, as is any method not named here.
bool validParams(const QString& method, const QJsonObject& params) {
    if (method == "updates.status" || method == "updates.check") return params.isEmpty();
    if (method == "updates.approve") {
        return params.size() == 3 && isPlainIdentifier(params.value("releaseId")) &&
               isDigest(params.value("sha256")) && isPlainIdentifier(params.value("requestId"));
    }
    if (method == "updates.cancel") {
        return params.size() == 1 && isPlainIdentifier(params.value("operationId"));
    }
    return false;
}

QJsonObject shownBuild(const UpdateContext& context) {
    return context.installedBuild.isEmpty() ? updates::buildIdentity() : context.installedBuild;
}

}  // namespace

QJsonObject cloudFollowStatus(const UpdateContext& context) {
    // The default prerequisite has no helperProtocol, so the comparison is false until a passed
    // check has replaced it.
    const bool helperReady =
        context.prerequisite.value("helperProtocol") == QJsonValue(updates::kHelperProtocol);
    const QJsonObject status =
        context.session ? context.session->status() : context.placeholderStatus;
    return composeCloudFollowStatus(status, shownBuild(context),
                                    updates::hasCloudRegistration(context.dataDirectory), true,
                                    helperReady);
}

void replyWithCloudFollowStatus(const UpdateContext& context, Result<QJsonObject> result,
                                const UpdateReply& reply) {
    if (!result.ok()) return reply(std::move(result));
    QJsonObject status = std::move(result).value();
    // The cloud-follow part is computed when the check finishes, so it reflects the context at
    // that moment and not at the time of the request.
    status.insert("cloudFollow", cloudFollowStatus(context));
    reply(std::move(status));
}

void handleUpdatesRequest(const QString& method, const QJsonObject& params, UpdateContext& context,
                          UpdateReply reply) {
    // Validation precedes the client test, so a malformed approve gets "invalid-input" even when
    // no client exists.
    if (!validParams(method, params)) return reply(invalidRequest());
    updates::Client* client = context.client;
    if (!client) {
        if (method != "updates.status") return reply(bootstrapRequired());
        return reply(QJsonObject{{"installed", updates::buildIdentity()},
                                 {"available", QJsonArray()},
                                 {"operation", QJsonObject()},
                                 {"errorCode", "bootstrap-required"},
                                 {"reporting", "unavailable"},
                                 {"cloudFollow", cloudFollowStatus(context)}});
    }
    if (method == "updates.status") {
        QJsonObject status = client->status();
        status.insert("cloudFollow", cloudFollowStatus(context));
        return reply(std::move(status));
    }
    if (method == "updates.check") {
        // The context outlives the client, which answers every waiting caller when it goes.
        return client->check([&context, reply = std::move(reply)](Result<QJsonObject> result) {
            replyWithCloudFollowStatus(context, std::move(result), reply);
        });
    }
    if (method == "updates.approve") {
        // Approve and cancel give the caller's reply straight to the client, so no cloudFollow is
        // added here.
        return client->approve(params.value("releaseId").toString(),
                               params.value("sha256").toString(),
                               params.value("requestId").toString(), std::move(reply));
    }
    // validParams let through four methods and three have returned above, so this can only be
    // updates.cancel.
    client->cancel(params.value("operationId").toString(), std::move(reply));
}

void announceCloudUpdateTarget(UpdateContext& context, const QJsonObject& target,
                               const QJsonObject& binding) {
    // One clock reading serves both the target check and lastContact, so the two cannot disagree.
    const qint64 now = context.wallClock();
    const Result<updates::CloudFollowTarget> checked =
        updates::parseCloudFollowTarget(target, binding, now);
    if (!checked.ok()) return;
    // Composed from an empty status, not from the previous placeholder, so nothing of an earlier
    // target survives.
    QJsonObject status = composeCloudFollowStatus(
        {}, shownBuild(context), updates::hasCloudRegistration(context.dataDirectory), true, false);
    status.insert("desiredVersion", checked.value().value("version"));
    status.insert("lastContact", now);
    context.placeholderStatus = std::move(status);
    context.broadcastChanged({});
}

void withdrawCloudUpdateTarget(UpdateContext& context) {
    context.placeholderStatus = {};
    context.broadcastChanged({});
}

}  // namespace orv
