#pragma once

#include <cstdint>
#include <functional>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// What monitoring, discovery and automatic setup need of printer support: the catalogue in force
// and the printer access that the cloud provisions. Main thread only.
class PrinterSupportService {
public:
    using Completion = std::function<void(Result<QJsonObject>)>;

    virtual ~PrinterSupportService() = default;

    // The catalogue in force (the shipped one until a signed one has been accepted).
    virtual QJsonObject catalog() const = 0;
    // Changes whenever the grant or the catalogue is replaced or support is reset; a value taken
    // earlier that differs marks work begun under an older setup.
    virtual std::int64_t generation() const = 0;
    // Asks for access credentials of {"endpoint", "operationId"}; the completion is called exactly
    // once, possibly before provision returns.
    virtual void provision(const QJsonObject& request, Completion completion) = 0;
    // The provisioned access entries {"port", "credentials"} for the address, at most 4.
    virtual Result<QJsonArray> credentialsFor(const QString& address) const = 0;
    // Abandons the running operation when its id matches; its completion may still arrive.
    virtual void cancel(const QString& operationId) = 0;
};

}  // namespace orv
