#pragma once

#include <chrono>

#include <QString>

#include "core/secure_bytes.h"
#include "storage/migration_session.h"

class QCoreApplication;

namespace orv {

// The legacy import mode: reads the channel key from standard input, prepares the import, listens
// on D/upgrade/channel, prints the readiness line and serves one migration session. Answers the
// exit status of the event loop; throws orv::Error before the loop starts.
int runMigrationMode(QCoreApplication& app, const QString& legacyDirectory,
                     const QString& dataDirectory, MigrationTimings timings = {});

// The 32-byte key from its 45-byte line on standard input, which must be a pipe; throws
// "migration-bootstrap".
SecureBytes readMigrationBootstrapKey();
// The same from any descriptor within the given time (5000 ms for standard input).
SecureBytes readMigrationBootstrapKey(int descriptor, std::chrono::milliseconds limit);

}  // namespace orv
