#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include "monitoring/polling_adapter.h"

namespace orv::test {

// A polling adapter that records every request. An `agent`, when set, answers each accepted request
// from the event loop, as the real client does; without one the test answers with answer().
// `refuse` may answer at once, inside request, as the real client does with "busy".
class RecordingAdapter : public PollingAdapter {
public:
    using Completion = std::function<void(Result<QJsonObject>)>;
    using Agent = std::function<Result<QJsonObject>(const QJsonObject& config,
                                                    const QJsonObject& credentials)>;
    using Refusal = std::function<std::optional<Error>(const QJsonObject& config)>;

    struct Call {
        QJsonObject config;
        QJsonObject credentials;
    };

    void request(const QJsonObject& config, const QJsonObject& credentials,
                 Completion completion) override;
    void cancel(const QString& id) override;
    void setCapacity(int n) override { capacity = n; }

    // Completes an open request; false when no request with that id is open.
    bool answer(const QString& id, Result<QJsonObject> result);
    QStringList openIds() const;

    Agent agent;
    Refusal refuse;
    // Answer "cancelled" from the event loop when cancel names an open request.
    bool answerCancels = true;

    std::vector<Call> calls;
    QStringList cancelled;
    int capacity = 2;
    int mostOpen = 0;
    int depth = 0;
    bool reentered = false;

private:
    void deliverLater(const QString& id, Result<QJsonObject> result);

    std::map<QString, Completion> open_;
    QObject context_;  // answers still queued die with the adapter
};

}  // namespace orv::test
