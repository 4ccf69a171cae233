#include "service/collector_start.h"

#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>

#include "core/crash_reporting.h"
#include "core/credential_store.h"
#include "core/ipc_key.h"
#include "core/ipc_server.h"
#include "core/platform/ownership.h"
#include "core/platform/protected_file_backend.h"
#include "monitoring/snmp_client.h"
#include "service/collector_service.h"
#include "service/platform/desktop_shell.h"
#include "service/request_mode.h"
#include "service/run_modes.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"
#include "storage/upgrade.h"

namespace orv {
namespace {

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

// The collector's tie to the desktop for the service run: owns the shell, ends the event loop on
// the shell's quit and runs the loop.
class SessionRuntime {
public:
    explicit SessionRuntime(std::unique_ptr<DesktopShell> shell) : shell_(std::move(shell)) {}

    void start(QCoreApplication& app, const QJsonObject& /*settings*/) {
        QObject::connect(shell_.get(), &DesktopShell::quitRequested, &app, &QCoreApplication::quit);
        shell_->start();
    }
    int exec() { return shell_->exec(); }

private:
    std::unique_ptr<DesktopShell> shell_;
};

void printReadyLine() {
    // Literal text: the JSON writer would sort the keys.
    std::fputs("{\"ready\":true,\"native\":true}\n", stdout);
    std::fflush(stdout);
}

}  // namespace

int runServiceMode(QCoreApplication& app, const CollectorOptions& options,
                   const QString& dataDirectory, bool& crashReportingStarted) {
    IpcServer ipc;
    const Result<QJsonObject> listening = ipc.listenWithKeyProvider(
        dataDirectory, [](const QString& directory) { return loadIpcKey(directory, true); });
    if (!listening.ok()) {
        if (listening.error().code == "already-running" && options.open) {
            return forwardOpen(app, dataDirectory);
        }
        throw listening.error();
    }
    const QString directory = listening.value().value("directory").toString();

    initializeCrashReporting(crashReportingStarted, directory, "collector");
    for (const char* file : kPrivateStoreFiles) {
        unwrap(verifyPrivateFile(directory + "/" + QLatin1String(file)));
    }
    unwrap(Upgrade::checkStartup(directory));

    Repository printers(directory + "/printers.sqlite");
    CloudStore cloud(directory + "/cloud.sqlite");
    const QString credentialRoot = directory + "/credentials";
    CredentialStore credentials(credentialRoot, makeProtectedFileBackend(credentialRoot));
    SnmpClient snmp;

    CollectorService service(printers, cloud, credentials, snmp, ipc,
                             [] { return QDateTime::currentDateTimeUtc(); });
    unwrap(service.initialize());

    SessionRuntime runtime(createDesktopShell(directory, !options.headless));
    const QJsonObject settings = unwrap(printers.settings());
    runtime.start(app, settings);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &service, &CollectorService::stop);
    service.start();

    printReadyLine();
    const int code = runtime.exec();
    // It already ran on the way out of the loop; a second stop is harmless.
    service.stop();
    return code;
}

}  // namespace orv
