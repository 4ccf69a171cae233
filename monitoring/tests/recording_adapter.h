#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include "monitoring/polling_adapter.h"

namespace orv::test {

// The adapter contract as the monitor sees it, with every call recorded. Requests stay open until
// the test answers them, or are answered on the next event-loop turn by autoAnswer.
class RecordingAdapter final : public PollingAdapter {
public:
    using Completion = std::function<void(Result<QJsonObject>)>;
    struct Call {
        QJsonObject config;
        QJsonObject credentials;
    };

    void request(const QJsonObject& config, const QJsonObject& credentials,
                 Completion completion) override {
        const QString id = config.value("id").toString();
        requests.append(id);
        calls.append({config, credentials});
        lastConfig = config;
        lastCredentials = credentials;
        if (onRequest) onRequest(id);
        if (busyReplies > 0) {
            --busyReplies;
            completion(Error{"busy", "Printer request already active or capacity reached"});
            return;
        }
        open[id] = std::move(completion);
        maxOpen = std::max(maxOpen, qsizetype(open.size()));
        if (autoAnswer) {
            QTimer::singleShot(0, &context_, [this, id, config] {
                if (autoAnswer) answer(id, autoAnswer(config));
            });
        }
    }
    void cancel(const QString& id) override {
        cancels.append(id);
        if (onCancel) onCancel(id);
    }
    void setCapacity(int n) override { capacities.append(n); }

    // Completes the open request of the id; false when none is open.
    bool answer(const QString& id, Result<QJsonObject> result) {
        const auto entry = open.find(id);
        if (entry == open.end()) return false;
        Completion completion = std::move(entry->second);
        open.erase(entry);
        completion(std::move(result));
        return true;
    }
    // Takes the completion of an open request out without calling it, to replay it later.
    Completion take(const QString& id) {
        Completion completion = std::move(open.at(id));
        open.erase(id);
        return completion;
    }

    std::function<Result<QJsonObject>(const QJsonObject& config)> autoAnswer;
    std::function<void(const QString& id)> onRequest;
    std::function<void(const QString& id)> onCancel;
    int busyReplies = 0;
    std::map<QString, Completion> open;
    QStringList requests;
    QStringList cancels;
    QList<int> capacities;
    qsizetype maxOpen = 0;
    QJsonObject lastConfig;
    QJsonObject lastCredentials;
    QList<Call> calls;

private:
    QObject context_;  // answers still queued are dropped with the adapter
};

}  // namespace orv::test
