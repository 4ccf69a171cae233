#pragma once

#include <QJsonObject>

#include "core/headers/result.h"
#include "monitoring/snmp/printer_request.h"

namespace orv {

// Writes the outcome of a vendor counter page into the snapshot the request holds and marks the
// request done: the page's counts, or "failed" counts and the vendor's diagnostic first. Counts
// from configured OIDs are kept either way.
void mergeVendorCounters(PrinterRequest& request, const Result<QJsonObject>& outcome);

}  // namespace orv
