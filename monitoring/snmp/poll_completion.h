#pragma once

#include <functional>

#include "monitoring/snmp/printer_request.h"

class QNetworkAccessManager;

namespace orv {

// The worker's network access manager, created on first use.
using NetworkSource = std::function<QNetworkAccessManager&()>;

// Runs when every stream of a poll has finished: decodes the readings, matches the printer again
// and ends the request, adds streams for a further SNMP pass, or starts a vendor web stage.
void completePoll(PrinterRequest& request, const NetworkSource& network);

// Reads what the vendor page has delivered so far, within the size and time limits.
void readVendorPage(PrinterRequest& request);

}  // namespace orv
