#pragma once

#include "monitoring/catalog/printer_support_service.h"

namespace orv {

// Printer support as the collector service drives it: the catalogue in force and provisioned
// access.
class SupportPart : public PrinterSupportService {
public:
    // Forgets the grant and the cloud catalogue; the shipped catalogue applies again.
    virtual void reset() = 0;
};

}  // namespace orv
