#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// The one door to printers: one configuration and its SNMP credentials per request, and later
// exactly one result on the caller's thread ("busy" is answered at once, inside request).
class PollingAdapter {
public:
    virtual ~PollingAdapter() = default;
    virtual void request(const QJsonObject& config, const QJsonObject& credentials,
                         std::function<void(Result<QJsonObject>)> completion) = 0;
    virtual void cancel(const QString& id) = 0;
    virtual void setCapacity(int n) = 0;
};

}  // namespace orv
