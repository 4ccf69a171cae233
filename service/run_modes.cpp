/*
 * Parses the collector's arguments and carries out its special modes. Settings mode works on the
 * raw argc and argv, while health and migration modes take the parsed CollectorOptions plus the
 * data directory as a separate argument. Those two check their combination of arguments before
 * doing any work and report a refusal by throwing; settings mode answers with an exit code
 * instead.
 */
#include "service/run_modes.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QStandardPaths>

#include "core/headers/error.h"
#include "core/platform/home_directories.h"
#include "core/secure_bytes.h"
#include "service/platform/executable_path.h"
#include "service/platform/settings_library.h"
#include "storage/migration_mode.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/restricted_health.h"
#include "updates/installation/startup_checks.h"

namespace orv {
namespace {

// Standard input read to its end within the bound, or empty.
bool readBoundedInput(QByteArray& data, qsizetype bound) {
    // One byte more than the bound is asked for, so that input of exactly the bound can be told
    // from longer input. With a bound of 4, four bytes and then end of input give used = 4 and
    // true; a fifth byte gives used = 5, ends the loop and returns false.
    data.resize(bound + 1);
    qsizetype used = 0;
    while (used <= bound) {
        // The requested size is at least 1 while the loop runs, so a count of 0 can only mean end
        // of input. A pipe may deliver the data in pieces, hence the running offset.
        const ssize_t count =
            ::read(STDIN_FILENO, data.data() + used, std::size_t(bound + 1 - used));
        if (count == 0) break;
        if (count < 0) {
            // A signal interrupted the read before any data arrived; this is no failure and the
            // same read is repeated.
            if (errno == EINTR) continue;
            return false;
        }
        used += count;
    }
    data.truncate(used);
    return used <= bound;
}

}  // namespace

CollectorOptions parseCollectorOptions(QCoreApplication& app) {
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption updateHealth("update-health", "Restricted updater health check");
    const QCommandLineOption operationId("operation-id", "Helper operation", "id");
    const QCommandLineOption healthNonce("health-nonce", "Helper challenge", "nonce");
    const QCommandLineOption migration("migration",
                                       "Run the explicitly armed legacy migration helper");
    const QCommandLineOption legacyDir("legacy-dir", "Legacy profile for the migration helper",
                                       "directory");
    const QCommandLineOption open("open", "Open Harborlamp settings");
    const QCommandLineOption headless("headless", "Run without a tray icon");
    const QCommandLineOption dataDir(
        "data-dir", "Native data directory (separate from the legacy app)", "directory");
    const QCommandLineOption request(
        "request", "Send a local request with JSON parameters on stdin", "method");
    parser.addOptions(
        {updateHealth, operationId, healthNonce, migration, legacyDir, open, headless});
    parser.addVersionOption();
    parser.addOptions({dataDir, request});
    // Has to follow the last addOptions call, because an option not yet registered would be
    // rejected as unknown.
    parser.process(app);

    CollectorOptions options;
    options.updateHealth = parser.isSet(updateHealth);
    // An absent option and one given with an empty value both yield an empty string from value(),
    // so the has... flags record presence separately. The mode checks below depend on that
    // difference.
    options.hasOperationId = parser.isSet(operationId);
    options.operationId = parser.value(operationId);
    options.hasHealthNonce = parser.isSet(healthNonce);
    options.healthNonce = parser.value(healthNonce);
    options.migration = parser.isSet(migration);
    options.hasLegacyDirectory = parser.isSet(legacyDir);
    options.legacyDirectory = parser.value(legacyDir);
    options.open = parser.isSet(open);
    options.headless = parser.isSet(headless);
    options.hasDataDirectory = parser.isSet(dataDir);
    options.dataDirectory = parser.value(dataDir);
    options.hasRequest = parser.isSet(request);
    options.request = parser.value(request);
    return options;
}

void makeDefaultDataHome(const QString& option) {
    // Either override, the option or the environment variable, means the default location is not
    // in use, so nothing is created there.
    if (!option.isEmpty() || !qEnvironmentVariable("ORV_DATA_DIR").isEmpty()) return;
    (void)makeHomeLevels(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

int runSettingsMode(int argc, char** argv) {
    const QString program = executablePath();
    // The library is located from the program's own path; without that path there is nothing to
    // load from.
    if (program.isEmpty()) return 2;
    const SettingsMain settingsMain = loadSettingsLibrary(program);
    if (settingsMain == nullptr) {
        std::cerr << "Native settings module could not load\n";
        std::cerr.flush();
        return 2;
    }
    // The program name stays first; the rest, with the closing null entry, move down by one.
    for (int index = 1; index < argc; ++index) argv[index] = argv[index + 1];
    return settingsMain(argc - 1, argv);
}

// Goes from the cheapest check to the real work: arguments, bounded permission, its match with the
// operation id and nonce, installation record, then the check itself. Each stage throws on
// failure, so the report is printed only after all of them have passed.
int runHealthMode(const CollectorOptions& options, const QString& dataDirectory) {
    if (!options.hasDataDirectory || options.dataDirectory.isEmpty() || options.migration ||
        options.hasRequest || options.open) {
        throwError("health-failed", "Invalid health arguments");
    }
    QByteArray permission;
    const bool bounded = readBoundedInput(permission, updates::kMaxHealthPermissionBytes);
    // Set up before the first throw that follows the read, so the permission bytes are wiped on
    // every way out of this function, including input over the bound.
    const auto wipe = qScopeGuard([&] { wipeByteArray(permission); });
    if (!bounded) throwError("health-failed", "Health permission must end within its bound");
    const auto permitted =
        updates::checkHealthPermission(permission, options.operationId, options.healthNonce);
    if (!permitted.ok()) throw permitted.error();
    auto config = updates::loadInstallerConfig(updates::installationRecordPath());
    if (!config.ok()) throw config.error();
    // Both comparisons are exact text matches, so another spelling of the same directory counts as
    // a mismatch. The record must name this data directory and this very executable.
    if (config.value().profileDirectory != dataDirectory ||
        executablePath() != config.value().appDirectory + "/" + config.value().coreRelative) {
        throwError("health-failed", "Health installation mismatch");
    }
    const auto report = updates::runRestrictedHealth(config.value(), options.operationId,
                                                     options.healthNonce, permission);
    if (!report.ok()) throw report.error();
    std::cout << QJsonDocument(report.value()).toJson(QJsonDocument::Compact).toStdString()
              << std::flush;
    return 0;
}

void refuseRestrictedArguments(const CollectorOptions& options) {
    // Tests presence, not content, so an option given with an empty value is refused too.
    if (options.hasOperationId || options.hasHealthNonce) {
        throwError("health-failed", "Restricted arguments require health mode");
    }
}

int runMigration(QCoreApplication& app, const CollectorOptions& options,
                 const QString& dataDirectory) {
    // The native directory must have been given explicitly, even though the path used afterwards
    // is the dataDirectory argument.
    if (!options.hasDataDirectory || options.dataDirectory.isEmpty() ||
        !options.hasLegacyDirectory || options.legacyDirectory.isEmpty() || options.hasRequest ||
        options.open) {
        throwError("migration-arguments",
                   "Migration requires explicit legacy and native directories");
    }
    return runMigrationMode(app, options.legacyDirectory, dataDirectory);
}

}  // namespace orv
