/*
 * Runs the installed collector once in health mode and judges it by the JSON it prints. The child
 * is started, identified and put on record before it gets its permission on standard input; its
 * output is then gathered until it exits, says too much or runs out of time. The report must
 * repeat this run's operation id and nonce and name the expected build. Failures are thrown inside
 * and come back as an Error result, while ChildGuard ends a child that is still running.
 */
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include "update-helper/platform_installer.h"
#include "updates/installation/local_ownership.h"
#include "updates/installation/process_identity.h"

namespace orv::updates {

namespace {

constexpr int kStartMs = 5000;
constexpr int kPermissionMs = 5000;
constexpr int kPollMs = 25;
constexpr qsizetype kMaxOutputBytes = 8192;
constexpr int kKilledExitMs = 5000;

Error healthFailed() { return {"health-failed", "Local update operation failed"}; }

// The updater directory's place under the root the collector looks for its record in.
constexpr QStringView kUpdaterBelowRoot = u"/ORVHarborlamp/updater";

// Nothing that changes how the child loads its libraries or its Qt platform crosses over. The
// child finds its installation record under LOCALAPPDATA: it is given the root of the record
// this helper loaded, whatever root the helper's caller had.
QProcessEnvironment childEnvironment(const InstallerConfig& config) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // keys() returns a separate list, so removing entries does not disturb the loop.
    for (const QString& name : environment.keys()) {
        if (name.startsWith("DYLD_") || name.startsWith("LD_") || name.startsWith("QT_")) {
            environment.remove(name);
        }
    }
    // For example, "/data/ORVHarborlamp/updater" gives the child "/data", and
    // "/ORVHarborlamp/updater" leaves nothing, which becomes "/". With a helper directory
    // elsewhere the child keeps the inherited value.
    if (config.helperDirectory.endsWith(kUpdaterBelowRoot)) {
        const QString root = config.helperDirectory.chopped(kUpdaterBelowRoot.size());
        environment.insert("LOCALAPPDATA", root.isEmpty() ? QStringLiteral("/") : root);
    }
    return environment;
}

// Ends the child on every way out; a run that ended by itself is left alone.
struct ChildGuard {
    QProcess& child;
    ~ChildGuard() {
        if (child.state() == QProcess::NotRunning) return;
        child.kill();
        child.waitForFinished(kKilledExitMs);
    }
};

}  // namespace

Result<QJsonObject> PlatformInstaller::restrictedHealth(const InstallationContext& context) {
    try {
        const InstallerConfig& config = context.config;
        const QJsonObject& operation = context.operation;
        const QString program = config.appDirectory + "/" + config.coreRelative;
        requireLocalOwnership(program, false, false);

        const QString operationId = operation.value("id").toString();
        // A fresh nonce for each run ties the permission and the report to this child, so a report
        // from an earlier run cannot match.
        const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QProcess child;
        child.setProgram(program);
        child.setArguments({"--update-health", "--operation-id", operationId, "--health-nonce",
                            nonce, "--data-dir", config.profileDirectory});
        child.setWorkingDirectory(config.appDirectory);
        child.setProcessEnvironment(childEnvironment(config));
        child.setProcessChannelMode(QProcess::SeparateChannels);
        // Declared after child, so it is destroyed first, while the process object still exists.
        const ChildGuard guard{child};
        child.start(QIODevice::ReadWrite);
        if (!child.waitForStarted(kStartMs)) throw healthFailed();

        const Result<ProcessIdentity> identity =
            identifyProcess(static_cast<quint64>(child.processId()));
        if (!identity.ok() || identity.value().pid < 1) throw healthFailed();
        // Recorded before the permission is sent: if recording fails, the guard ends a child that
        // was never permitted to go on.
        unwrap(context.recordHealthProcess(identity.value(), nonce));

        const QByteArray permission =
            QJsonDocument(QJsonObject{{"operationId", operationId}, {"nonce", nonce}})
                .toJson(QJsonDocument::Compact);
        // write only queues the bytes. The loop below sends them under one shared limit: after
        // 1200 ms, the next wait may take at most 3800 ms.
        if (child.write(permission) != permission.size()) throw healthFailed();
        QElapsedTimer writing;
        writing.start();
        while (child.bytesToWrite() > 0) {
            const qint64 left = kPermissionMs - writing.elapsed();
            if (left <= 0 || !child.waitForBytesWritten(static_cast<int>(left))) {
                throw healthFailed();
            }
        }
        child.closeWriteChannel();
        unwrap(context.recordPhase("health-permitted"));

        QByteArray output;
        bool overflowed = false;
        QElapsedTimer running;
        running.start();
        while (child.state() != QProcess::NotRunning &&
               running.elapsed() < config.healthTimeoutMs) {
            // Serves as the pause between reads; whether the child has ended is asked in the loop
            // condition.
            child.waitForFinished(kPollMs);
            const QByteArray out = child.readAllStandardOutput();
            const QByteArray err = child.readAllStandardError();
            // Checked before appending: with 8000 bytes held, another 300 would make 8300, over
            // 8192, and ends the loop.
            if (output.size() + out.size() > kMaxOutputBytes || err.size() > kMaxOutputBytes) {
                overflowed = true;
                break;
            }
            output += out;
        }
        // Reached after a timeout or too much output. The child is killed here and not left to the
        // guard, because a child that will not exit must be reported as recovery-required, not as
        // a failed health run.
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            if (!child.waitForFinished(kKilledExitMs)) {
                throw Error{"recovery-required", "Restricted health process did not exit"};
            }
            throw Error{"health-failed", "Restricted health failed or timed out"};
        }
        // Takes what arrived after the last read, which is why the size is tested once more below.
        output += child.readAllStandardOutput();
        if (overflowed || output.size() > kMaxOutputBytes ||
            child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            throw healthFailed();
        }

        const QJsonObject report = QJsonDocument::fromJson(output).object();
        // runRollbackHealth sets rollbackHealth, and then the old build must answer as "current";
        // otherwise the new one must answer as "target".
        const QJsonObject expected =
            operation
                .value(operation.value("rollbackHealth") == QJsonValue(true) ? "current" : "target")
                .toObject();
        // Output that is not a JSON object parses to an empty one, whose "healthy" is undefined,
        // so it fails here without a separate parse check.
        if (report.value("healthy") != QJsonValue(true) ||
            report.value("operationId") != QJsonValue(operationId) ||
            report.value("nonce") != QJsonValue(nonce) ||
            report.value("version") != expected.value("version") ||
            report.value("sourceCommit") != expected.value("sourceCommit")) {
            throw healthFailed();
        }
        return QJsonObject{};
    } catch (const Error& error) {
        return error;
    }
}

}  // namespace orv::updates
