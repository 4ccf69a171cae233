#pragma once

#include <functional>
#include <memory>

#include <QJsonArray>
#include <QJsonObject>

#include "core/result.h"
#include "seams/part_context.h"
#include "seams/registration_part.h"
#include "seams/support_part.h"
#include "seams/sync_part.h"

namespace orv {

// Builds the cloud side of the collector: one implementation for a collector that has joined a
// cloud, one for a collector that never has. The service asks for the parts in the order below,
// with other parts built in between, and owns what it gets.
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
