/*
 * Stands in for a printer adapter in tests by recording each request and then either refusing it
 * on the spot or holding its completion open. An open request ends through answer(), called by the
 * test itself or by a reply that deliverLater() has queued. Neither request() nor cancel()
 * completes an open request within its own call.
 */
#include "monitoring/tests/recording_adapter.h"

#include <QTimer>

namespace orv::test {

void RecordingAdapter::request(const QJsonObject& config, const QJsonObject& credentials,
                               Completion completion) {
    // A refusal runs its completion while depth is still raised, so a completion that calls
    // request() again is noticed here.
    if (depth > 0) reentered = true;
    ++depth;
    calls.push_back({config, credentials});
    const QString id = config.value(QStringLiteral("id")).toString();
    std::optional<Error> refusal;
    if (refuse) refusal = refuse(config);
    if (!refusal && open_.count(id) != 0) {
        refusal = Error{QStringLiteral("busy"),
                        QStringLiteral("Printer request already active or capacity reached")};
    }
    if (refusal) {
        completion(*refusal);
    } else {
        open_.emplace(id, std::move(completion));
        mostOpen = std::max(mostOpen, static_cast<int>(open_.size()));
        if (agent) deliverLater(id, agent(config, credentials));
    }
    --depth;
}

void RecordingAdapter::cancel(const QString& id) {
    cancelled.append(id);
    if (answerCancels && open_.count(id) != 0) {
        deliverLater(
            id, Error{QStringLiteral("cancelled"), QStringLiteral("Printer request cancelled")});
    }
}

bool RecordingAdapter::answer(const QString& id, Result<QJsonObject> result) {
    const auto found = open_.find(id);
    if (found == open_.end()) return false;
    // Moved out and erased before the call, so the completion may request the same id again
    // without being refused as busy.
    Completion completion = std::move(found->second);
    open_.erase(found);
    completion(std::move(result));
    return true;
}

QStringList RecordingAdapter::openIds() const {
    QStringList ids;
    for (const auto& entry : open_) ids.append(entry.first);
    return ids;
}

void RecordingAdapter::deliverLater(const QString& id, Result<QJsonObject> result) {
    QTimer::singleShot(0, &context_, [this, id, result = std::move(result)]() mutable {
        answer(id, std::move(result));
    });
}

}  // namespace orv::test
