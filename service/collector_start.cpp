/*
 * Runs one collector process from claiming its data directory to the exit code. The IPC server
 * comes first, and its answer supplies the path that the stores, credentials, desktop shell and
 * update side are built on. Failures before the event loop leave as thrown errors, except that a
 * directory already served turns into a request to the running collector when --open was given.
 * The long-lived objects are locals, so declaration order is lifetime order: each stands after the
 * ones it refers to.
 */
#include "service/collector_start.h"

#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QTimer>

#include "cloud/client/cloud_client.h"
#include "core/clock.h"
#include "core/crash_reporting.h"
#include "core/credential_store.h"
#include "core/ipc_key.h"
#include "core/ipc_server.h"
#include "core/platform/ownership.h"
#include "core/platform/protected_file_backend.h"
#include "monitoring/snmp/snmp_client.h"
#include "reports/report_workspace.h"
#include "service/collector_service.h"
#include "service/installation_checks.h"
#include "service/lifecycle.h"
#include "service/platform/desktop_shell.h"
#include "service/request_mode.h"
#include "service/run_modes.h"
#include "service/update_startup.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"
#include "storage/upgrade.h"

namespace orv {
namespace {

// SQLite in write-ahead mode keeps recent commits in the -wal file and their index in -shm, so
// these companions are checked along with the databases.
constexpr const char* kPrivateStoreFiles[] = {"printers.sqlite",     "printers.sqlite-wal",
                                              "printers.sqlite-shm", "cloud.sqlite",
                                              "cloud.sqlite-wal",    "cloud.sqlite-shm"};

// Another collector owns the directory: ask it to show its settings window.
int forwardOpen(QCoreApplication& app, const QString& dataDirectory) {
    const QString directory =
        unwrap(ensurePrivateDirectory(dataDirectory, false)).value("directory").toString();
    SecureBytes key = unwrap(loadIpcKey(directory, false));
    return localRequest(app, directory, "runtime.showSettings", {}, std::move(key));
}

void printReadyLine() {
    // Literal text: the JSON writer would sort the keys.
    std::fputs("{\"ready\":true,\"native\":true}\n", stdout);
    // Standard output is usually block-buffered when it goes to a pipe; without the flush a
    // waiting parent process could miss the line while the loop runs.
    std::fflush(stdout);
}

}  // namespace

int runServiceMode(QCoreApplication& app, const CollectorOptions& options,
                   const QString& dataDirectory, const InstalledState& installed,
                   bool& crashReportingStarted) {
    makeDefaultDataHome(options.dataDirectory);
    IpcServer ipc;
    // Listening precedes the stores, so a second process on the same directory stops here before
    // it builds either of them.
    const Result<QJsonObject> listening = ipc.listenWithKeyProvider(
        dataDirectory, [](const QString& directory) { return loadIpcKey(directory, true); });
    if (!listening.ok()) {
        // Without --open, a second start throws already-running like any other listening failure.
        if (listening.error().code == "already-running" && options.open) {
            return forwardOpen(app, dataDirectory);
        }
        throw listening.error();
    }
    const QString directory = listening.value().value("directory").toString();

    initializeCrashReporting(crashReportingStarted, directory, "collector");
    // Reports of a collector that was killed leave their private workspaces behind.
    removeLeftoverReportWorkspaces();
    for (const char* file : kPrivateStoreFiles) {
        unwrap(verifyPrivateFile(directory + "/" + QLatin1String(file)));
    }
    unwrap(Upgrade::checkStartup(directory));

    Repository printers(directory + "/printers.sqlite");
    CloudStore cloud(directory + "/cloud.sqlite");
    const QString credentialRoot = directory + "/credentials";
    CredentialStore credentials(credentialRoot, makeProtectedFileBackend(credentialRoot));
    SnmpClient snmp;
    // No loopback exception: the service speaks HTTPS only.
    CloudClient cloudClient(false);

    CollectorService service(printers, cloud, credentials, snmp, cloudClient, ipc, currentUtc);
    unwrap(service.initialize());
    // With no installation record the health check is skipped and this stays false.
    const bool startupHealthy =
        installed.config && checkStartupHealth(installed, directory, credentials);

    // Declared after the service and so destroyed before it; the service holds it through a
    // QPointer, which then becomes null.
    Lifecycle lifecycle(ipc, createDesktopShell(directory, !options.headless), directory);
    service.attachLifecycle(&lifecycle);
    UpdateSide updates({service, service.cloudSync(), lifecycle, ipc, credentials, cloud, directory,
                        installed, startupHealthy, nullptr});
    QObject::connect(&lifecycle, &Lifecycle::quitRequested, &app, &QCoreApplication::quit);
    lifecycle.start(unwrap(printers.settings()));
    // aboutToQuit fires as the loop ends, so the parts stop while the objects they use still
    // exist.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &service, &CollectorService::stop);
    service.start();
    // The zero timer fires once the event loop runs, so the window opens after start-up has
    // finished.
    if (options.open) QTimer::singleShot(0, &lifecycle, &Lifecycle::showSettings);

    printReadyLine();
    const int code = lifecycle.exec();
    // It already ran on the way out of the loop; a second stop is harmless.
    service.stop();
    return code;
}

}  // namespace orv
