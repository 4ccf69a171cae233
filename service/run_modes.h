#pragma once

#include <QString>

#include "core/build_info.h"
#include "core/data_directory.h"

class QCoreApplication;

namespace orv {

// The collector's identity on its core application and in its version line.
inline constexpr const char* kCollectorApplicationName = kApplicationName;
inline constexpr const char* kCollectorVersion = build_info::version;

// The command line of orv-collector once the parser has accepted it.
struct CollectorOptions {
    bool updateHealth = false;
    bool hasOperationId = false;
    QString operationId;
    bool hasHealthNonce = false;
    QString healthNonce;
    bool migration = false;
    bool hasLegacyDirectory = false;
    QString legacyDirectory;
    bool open = false;
    bool headless = false;
    bool hasDataDirectory = false;
    QString dataDirectory;
    bool hasRequest = false;
    QString request;
};

// Parses the application's arguments with the collector's option table; help, the parser's own
// version text and unknown options end the process as the parser does.
CollectorOptions parseCollectorOptions(QCoreApplication& app);

// Service mode on a fresh account: when the data directory is the default one, the missing levels
// of the generic data location are made inside the home, as the base-directory rules ask.
void makeDefaultDataHome(const QString& option);

// "--settings" first: hands the remaining arguments to the settings library; answers its exit
// code, or 2 when it cannot be loaded (the only thing printed then is one line on standard error).
int runSettingsMode(int argc, char** argv);

// The restricted health check that the update helper runs: the bounded permission on standard
// input, the installation record of this program and data directory, then the health report on
// standard output (compact, no line break). Throws what ends it; writes nothing else.
int runHealthMode(const CollectorOptions& options, const QString& dataDirectory);

// Throws "health-failed" when a health-only argument is given outside health mode.
void refuseRestrictedArguments(const CollectorOptions& options);

// The legacy import with its explicit directories; throws "migration-arguments" without them.
int runMigration(QCoreApplication& app, const CollectorOptions& options,
                 const QString& dataDirectory);

}  // namespace orv
