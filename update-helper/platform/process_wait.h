#pragma once

#include <QJsonObject>

#include "core/headers/result.h"
#include "updates/installation/process_identity.h"

namespace orv::updates {

// Waits up to timeoutMs for the process that the identity names to end: {} once it has (or when
// it had already gone), "update-busy" while it still runs, "local-ownership" when the pid now
// names another program or another start.
Result<QJsonObject> waitForProcessExit(const ProcessIdentity& identity, int timeoutMs);

}  // namespace orv::updates
