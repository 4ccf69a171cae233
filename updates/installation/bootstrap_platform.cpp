/*
 * Runs programs with --runtime-info to learn what they are, and hands the publisher check a policy
 * built from the installer's configuration. Both runs block the calling thread and accept a JSON
 * object only after a normal exit with code 0. helperRuntimeInfo polls, so it can cut off long
 * output as it arrives; programBuild waits for the end and checks the size afterwards. Each of the
 * two reports its failures as one fixed error.
 */
#include "updates/installation/bootstrap_platform.h"

#include <optional>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

#include "updates/installation/publisher_policy.h"

namespace orv::updates {
namespace {

constexpr int kStartMs = 5000;
constexpr int kAnswerMs = 5000;
constexpr int kPollMs = 25;
constexpr int kKillWaitMs = 1000;
constexpr int kBuildFinishMs = 10000;
constexpr qsizetype kMaxHelperAnswer = 8192;
constexpr qsizetype kMaxBuildAnswer = 65536;

// Valid JSON that is not an object, such as an array, gives nullopt just as a syntax error does.
std::optional<QJsonObject> jsonObject(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

}  // namespace

BootstrapPlatform::~BootstrapPlatform() = default;

Result<QJsonObject> BootstrapPlatform::verifyPublisher(const QString& path,
                                                       const InstallerConfig& config) {
    // The copy points the check at another program while the caller's configuration stays as it
    // is. For a file b/tool in /a, appDirectory becomes /a/b and coreRelative becomes tool.
    InstallerConfig copy = config;
    const QFileInfo info(path);
    if (info.exists() && info.isFile()) {
        copy.appDirectory = info.absolutePath();
        copy.coreRelative = info.fileName();
    } else {
        copy.appDirectory = path;
    }
    // Channel and mode move together: preview with development, stable with qualified. The pinned
    // identity is the same in both.
    const bool preview = config.developmentPreview;
    const QJsonObject policy{
        {"channel", preview ? "preview" : "stable"},
        {"publisherPolicy", QJsonObject{{"mode", preview ? "development" : "qualified"},
                                        {"identity", config.publisherIdentity}}}};
    return verifyPublisherPolicy(copy.appDirectory, copy, policy);
}

Result<QJsonObject> BootstrapPlatform::helperRuntimeInfo(const QString& program) {
    const Error unavailable{"upgrade-required", "Helper runtime unavailable"};
    QProcess process;
    process.start(program, {"--runtime-info"});
    if (!process.waitForStarted(kStartMs)) return unavailable;
    // The answer's time starts only once the program runs, so a slow start does not use it up.
    QElapsedTimer since;
    since.start();
    QByteArray answer;
    bool stoppedEarly = false;
    while (process.state() == QProcess::Running && since.elapsed() < kAnswerMs) {
        process.waitForReadyRead(kPollMs);
        answer += process.readAllStandardOutput();
        // Standard error is read only to keep the pipe flowing.
        if (answer.size() > kMaxHelperAnswer ||
            process.readAllStandardError().size() > kMaxHelperAnswer) {
            stoppedEarly = true;
            break;
        }
    }
    // Still running here means that the time ran out or the output grew too long. The program is
    // killed so that it does not run on, with a short wait for it to end.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillWaitMs);
        return unavailable;
    }
    // Picks up output that arrived between the last read and the exit, which is why the size is
    // tested again. stoppedEarly is still needed for a program that ended by itself after too much
    // standard error, since answer does not show that.
    answer += process.readAllStandardOutput();
    if (stoppedEarly || answer.size() > kMaxHelperAnswer ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return unavailable;
    }
    const std::optional<QJsonObject> object = jsonObject(answer);
    if (!object) return unavailable;
    return *object;
}

Result<QJsonObject> BootstrapPlatform::programBuild(const QString& program) {
    const Error unavailable{"bootstrap-required", "Installed collector identity unavailable"};
    QProcess process;
    process.start(program, {"--runtime-info"});
    // QProcess buffers output while it waits, so a long answer does not stall the program on a
    // full pipe.
    if (!process.waitForStarted(kStartMs) || !process.waitForFinished(kBuildFinishMs) ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return unavailable;
    }
    const QByteArray answer = process.readAllStandardOutput();
    if (answer.size() > kMaxBuildAnswer) return unavailable;
    const std::optional<QJsonObject> object = jsonObject(answer);
    if (!object) return unavailable;
    return object->value("build").toObject();
}

}  // namespace orv::updates
