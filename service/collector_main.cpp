// orv-collector: the service, and the program's other run modes.
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cstring>
#include <exception>
#include <iostream>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/version.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include "core/crash_reporting.h"
#include "core/headers/error.h"
#include "core/platform/process_start.h"
#include "service/collector_start.h"
#include "service/installation_checks.h"
#include "service/platform/runtime_system_info.h"
#include "service/request_mode.h"
#include "service/run_modes.h"
#include "updates/installation/build_identity.h"

namespace {

// The versions are asked of the loaded libraries at run time and not taken from header macros, so
// a library replaced without a rebuild shows the version really in use.
QJsonObject runtimeInfo() {
    QJsonObject info = orv::runtimeSystemInfo();
    info.insert(
        "dependencies",
        QJsonObject{{"qt", QString::fromLatin1(qVersion())},
                    {"sqlite", QString::fromLatin1(sqlite3_libversion())},
                    {"openssl", QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION_STRING))},
                    {"net-snmp", QString::fromLatin1(netsnmp_get_version())}});
    info.insert("ipcVersion", 1);
    info.insert("storageVersion", 2);
    info.insert("appVersion", orv::kCollectorVersion);
    info.insert("build", orv::updates::buildIdentity());
    info.insert("crashReporting", orv::crashReportingInfo());
    return info;
}

// Every mode once the options are parsed; throws what ends start-up.
int runMode(QCoreApplication& app, const orv::CollectorOptions& options,
            bool& crashReportingStarted) {
    const QString dataDirectory = orv::resolveDataDirectory(options.dataDirectory);
    // Health mode leaves before the argument restrictions and the installation check, so neither
    // can end it.
    if (options.updateHealth) return orv::runHealthMode(options, dataDirectory);
    orv::refuseRestrictedArguments(options);
    // Kept for the run: the update side works from the checked installation.
    const orv::InstalledState installed = orv::checkInstallation(dataDirectory);
    if (options.migration) return orv::runMigration(app, options, dataDirectory);
    if (options.hasRequest) return orv::runRequestMode(app, dataDirectory, options.request);
    // The default when no other mode was chosen. The flag travels by reference, so main sees its
    // value even when this call ends by throwing.
    return orv::runServiceMode(app, options, dataDirectory, installed, crashReportingStarted);
}

}  // namespace

int main(int argc, char** argv) {
    orv::prepareProcess();
    // Tested before the QCoreApplication below exists, since Qt allows one application object per
    // process and this mode gets the raw arguments. Further arguments may follow "--settings",
    // whereas "--version" and "--runtime-info" count only when they stand alone.
    if (argc >= 2 && std::strcmp(argv[1], "--settings") == 0)
        return orv::runSettingsMode(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "ORV Harborlamp native " << orv::kCollectorVersion << '\n';
        return 0;
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(orv::kCollectorApplicationName);
    QCoreApplication::setApplicationVersion(orv::kCollectorVersion);
    if (argc == 2 && std::strcmp(argv[1], "--runtime-info") == 0) {
        std::cout << QJsonDocument(runtimeInfo()).toJson(QJsonDocument::Compact).toStdString()
                  << '\n';
        return 0;
    }

    // Parsed outside the try block because the error handler needs the options to choose its
    // stream.
    const orv::CollectorOptions options = orv::parseCollectorOptions(app);
    bool crashReportingStarted = false;
    int code = 1;
    try {
        code = runMode(app, options, crashReportingStarted);
    } catch (const orv::Error& error) {
        // In request mode the error is the answer to the request, so it goes to standard output
        // like a reply; in the other modes it goes to standard error.
        code = orv::printReply(error, options.hasRequest ? std::cout : std::cerr);
    } catch (...) {
        // Reported before the reply is printed. The reply has a fixed text, so nothing of the
        // unexpected exception reaches the terminal through it.
        orv::reportUnexpectedFailure(crashReportingStarted);
        code =
            orv::printReply(orv::Error{"startup", "Native collector could not start"}, std::cerr);
    }
    // Reached after success and after both kinds of failure, so the reporting is closed on each of
    // these ways out.
    orv::closeCrashReporting(crashReportingStarted);
    return code;
}
