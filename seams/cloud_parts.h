#pragma once

#include <functional>
#include <memory>

#include <QJsonArray>
#include <QJsonObject>

#include "core/headers/result.h"
#include "seams/part_context.h"

namespace orv {

class RegistrationPart;
class SupportPart;
class SyncPart;

// Builds the cloud side of the collector: the collector's own (makeCloudConnection) or a test's.
// The service asks for the parts in the order below, with other parts built in between, and owns
// what it gets. Users of a part include its header.
class CloudParts {
public:
    using BindingsResolver = std::function<Result<QJsonObject>(const QJsonArray& bindings)>;

    virtual ~CloudParts() = default;
    virtual std::unique_ptr<SupportPart> printerSupport(const PartContext& context) = 0;
    virtual std::unique_ptr<RegistrationPart> registration(const PartContext& context,
                                                           BindingsResolver resolver) = 0;
    virtual std::unique_ptr<SyncPart> sync(const PartContext& context,
                                           RegistrationPart& registration) = 0;
};

}  // namespace orv
