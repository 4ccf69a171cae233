#pragma once

#include <chrono>
#include <memory>

#include <QObject>

#include "monitoring/polling_adapter.h"

namespace orv {

// The polling adapter over SNMP: one worker thread runs every Net-SNMP call, the decoding and the
// vendor page requests of all callers; results come back on the thread that created the client.
class SnmpClient : public QObject, public PollingAdapter {
    Q_OBJECT

public:
    explicit SnmpClient(QObject* parent = nullptr);
    // `deadline` bounds each request as a whole (20 s in the product); tests shorten it.
    explicit SnmpClient(std::chrono::milliseconds deadline, QObject* parent = nullptr);
    ~SnmpClient() override;

    SnmpClient(const SnmpClient&) = delete;
    SnmpClient& operator=(const SnmpClient&) = delete;

    void request(const QJsonObject& config, const QJsonObject& credentials,
                 std::function<void(Result<QJsonObject>)> completion) override;
    void cancel(const QString& id) override;
    void setCapacity(int n) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
