// orv-update-helper: applies the update the collector handed over, reconciles an interrupted one
// and opens the collector's settings; tells the bootstrap which build and protocol it is.
// Standard output carries only the runtime line, standard error only an error's code.
#include <cstdio>
#include <optional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include "core/platform/process_start.h"
#include "update-helper/cloud_follow_guard.h"
#include "update-helper/installer.h"
#include "update-helper/platform_installer.h"
#include "updates/installation/bootstrap_prerequisite.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/local_ownership.h"
#include "updates/installation/startup_checks.h"
#include "updates/installation/state_store.h"
#include "updates/metadata/field_rules.h"

namespace {

using namespace orv;
using namespace orv::updates;

constexpr int kSucceeded = 0;
constexpr int kFailed = 2;
constexpr int kUsage = 64;

constexpr int kRequestStartMs = 3000;
constexpr int kRequestFinishMs = 3500;
constexpr int kKillWaitMs = 3000;
constexpr unsigned long kBusyRetryMs = 50;

enum class Mode { RuntimeInfo, Launch, Recover, Apply };

struct Command {
    Mode mode;
    QString operationId;
};

std::optional<Command> parseCommand(const QStringList& arguments) {
    if (arguments.size() == 2) {
        const QString& option = arguments[1];
        if (option == "--runtime-info") return Command{Mode::RuntimeInfo, {}};
        if (option == "--launch") return Command{Mode::Launch, {}};
        if (option == "--recover") return Command{Mode::Recover, {}};
    }
    if (arguments.size() == 3 && arguments[1] == "--apply" && isPlainId(arguments[2])) {
        return Command{Mode::Apply, arguments[2]};
    }
    return std::nullopt;
}

void writeLine(std::FILE* stream, const QByteArray& line) {
    std::fputs(line.constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int failWith(const Error& error) {
    writeLine(stderr, error.code.toUtf8());
    return kFailed;
}

int printRuntimeInfo() {
    const QJsonObject build = buildIdentity();
    const QJsonObject info{{"appVersion", build.value("version")},
                           {"build", build},
                           {"helperProtocol", kHelperProtocol}};
    writeLine(stdout, QJsonDocument(info).toJson(QJsonDocument::Compact));
    return kSucceeded;
}

QString collectorPath(const InstallerConfig& config) {
    return config.appDirectory + "/" + config.coreRelative;
}

bool isBusy(const Result<QJsonObject>& outcome) {
    return !outcome.ok() && outcome.error().code == "update-busy";
}

Installer makeInstaller(const InstallerConfig& config, PlatformInstaller& platform) {
    return Installer::create(config, platform, {}, {}, makeCloudFollowGuard(config));
}

// A running collector brings its settings window forward; false when none answered in time.
bool collectorShowedSettings(const InstallerConfig& config) {
    const QString collector = collectorPath(config);
    if (!QFileInfo::exists(collector) || !verifyLocalOwnership(collector, false, false).ok()) {
        return false;
    }
    QProcess process;
    process.start(collector,
                  {"--request", "runtime.showSettings", "--data-dir", config.profileDirectory},
                  QIODevice::ReadWrite);
    if (process.waitForStarted(kRequestStartMs)) {
        process.write("{}");
        process.closeWriteChannel();
        if (process.waitForFinished(kRequestFinishMs) &&
            process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
            return true;
        }
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillWaitMs);
    }
    return false;
}

// The apply, or the reconciliation, retried while the installation is busy (apply only). The
// platform's hand-over locks are held across the retries and let go at the end.
Result<QJsonObject> runInstallerLoop(const Command& command, const InstallerConfig& config) {
    Result<QJsonObject> outcome = QJsonObject{};
    PlatformInstaller platform;
    QElapsedTimer since;
    since.start();
    for (;;) {
        bool retry = false;
        {
            Installer installer = makeInstaller(config, platform);
            outcome = command.mode == Mode::Apply ? installer.apply(command.operationId)
                                                  : installer.reconcile();
            retry = command.mode == Mode::Apply && isBusy(outcome);
            if (retry) QThread::msleep(kBusyRetryMs);
        }
        if (!retry || since.elapsed() >= config.quiesceTimeoutMs) break;
    }
    platform.releaseHandoverLocks();
    return outcome;
}

Result<QJsonObject> rollBack(const InstallerConfig& config) {
    PlatformInstaller platform;
    Result<QJsonObject> outcome = makeInstaller(config, platform).rollbackFailedApply();
    platform.releaseHandoverLocks();
    return outcome;
}

// Whether a failed apply has still left the installation in an end the collector starts from.
bool settledForCollector(const InstallerConfig& config) {
    StateStore store(config.stateDirectory);
    if (!store.lock().ok()) return false;
    const Result<QJsonObject> read = store.readOperation();
    if (!read.ok() || read.value().isEmpty()) return false;
    const QJsonObject& operation = read.value();
    const QString phase = operation.value("phase").toString();
    const bool end = phase == "completed" || phase == "rolled-back" ||
                     (phase == "failed" && operation.value("helperPhase") == "old-pair-intact" &&
                      operation.value("writesResumed") != QJsonValue(true));
    return end && checkOperationAtStartup(operation).ok();
}

bool startCollector(const InstallerConfig& config) {
    const QString collector = collectorPath(config);
    if (!verifyLocalOwnership(collector, false, false).ok()) return false;
    // It runs on after the helper: what it prints must not pass for the helper's own output.
    QProcess process;
    process.setProgram(collector);
    process.setArguments({"--open", "--data-dir", config.profileDirectory});
    process.setWorkingDirectory(config.appDirectory);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

int run(const Command& command) {
    if (command.mode == Mode::RuntimeInfo) return printRuntimeInfo();

    Result<InstallerConfig> loaded =
        loadInstallerConfig(QCoreApplication::applicationDirPath() + "/installation.json");
    if (!loaded.ok()) return failWith(loaded.error());
    const InstallerConfig& config = loaded.value();

    if (command.mode != Mode::Apply && collectorShowedSettings(config)) return kSucceeded;

    Result<QJsonObject> outcome = runInstallerLoop(command, config);
    if (command.mode == Mode::Apply && !outcome.ok() && !isBusy(outcome)) {
        Result<QJsonObject> rolledBack = rollBack(config);
        if (rolledBack.ok()) {
            outcome = std::move(rolledBack);
        } else {
            // The collector quit for this update: unless the rollback left an end it refuses,
            // it runs again, and the exit code still tells of the failure. It is started first:
            // the standard error inherited from the collector may have nobody reading it any
            // more, and a write there can end the helper.
            if (settledForCollector(config)) startCollector(config);
            return failWith(outcome.error());
        }
    }
    if (!outcome.ok()) return failWith(outcome.error());
    if (command.mode == Mode::Recover) return kSucceeded;
    return startCollector(config) ? kSucceeded : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    orv::prepareProcess();
    QCoreApplication app(argc, argv);
    // Standard error carries an error's code and nothing else.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const std::optional<Command> command = parseCommand(QCoreApplication::arguments());
    if (!command) return kUsage;
    return run(*command);
}
