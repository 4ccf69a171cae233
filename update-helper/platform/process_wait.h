#pragma once

#include <QJsonObject>

#include "core/headers/result.h"
#include "updates/installation/process_identity.h"

namespace orv::updates {

// Waits up to timeoutMs for the process that the identity names to end: {} once it has (or when
// it had already gone, its pid free or held by a process of another start, of any user),
// "update-busy" while it still runs, "local-ownership" when that start runs another program now
// or the start of what holds the pid cannot be read.
Result<QJsonObject> waitForProcessExit(const ProcessIdentity& identity, int timeoutMs);

}  // namespace orv::updates
