#pragma once

#include <algorithm>
#include <functional>
#include <memory>

#include <QStringList>

#include "monitoring/polling_adapter.h"

namespace orv::test {

// Passes every call to the real adapter and counts the requests it holds open: accepted and not
// yet answered. Refusals answered inside request are counted apart.
class CountingAdapter final : public PollingAdapter {
public:
    explicit CountingAdapter(PollingAdapter& inner) : inner_(inner) {}

    void request(const QJsonObject& config, const QJsonObject& credentials,
                 std::function<void(Result<QJsonObject>)> completion) override {
        requests.append(config.value("id").toString());
        if (onRequest) onRequest(requests.last());
        // 0 while inside the inner request, 1 once answered, 2 while held open.
        auto state = std::make_shared<int>(0);
        inner_.request(config, credentials,
                       [this, state, completion = std::move(completion)](Result<QJsonObject> r) {
                           if (*state == 2) --outstanding;
                           if (*state == 0 && !r.ok() && r.error().code == "busy") ++refused;
                           *state = 1;
                           completion(std::move(r));
                       });
        if (*state == 0) {
            *state = 2;
            maxOutstanding = std::max(maxOutstanding, ++outstanding);
        }
    }
    void cancel(const QString& id) override {
        cancels.append(id);
        inner_.cancel(id);
    }
    void setCapacity(int n) override { inner_.setCapacity(n); }

    std::function<void(const QString& id)> onRequest;
    QStringList requests;
    QStringList cancels;
    int outstanding = 0;
    int maxOutstanding = 0;
    int refused = 0;

private:
    PollingAdapter& inner_;
};

}  // namespace orv::test
