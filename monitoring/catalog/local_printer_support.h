#pragma once

#include "monitoring/catalog/printer_support_service.h"

namespace orv {

// Printer support of an agent that has not joined a cloud: the shipped catalogue, nothing to
// provision and no provisioned access.
class LocalPrinterSupport final : public PrinterSupportService {
public:
    LocalPrinterSupport();

    QJsonObject catalog() const override;
    std::int64_t generation() const override;
    // Completes at once with {"cached": true}; contacts nothing.
    void provision(const QJsonObject& request, Completion completion) override;
    // An empty array for any valid printer address.
    Result<QJsonArray> credentialsFor(const QString& address) const override;
    void cancel(const QString& operationId) override;

private:
    QJsonObject catalog_;
};

}  // namespace orv
