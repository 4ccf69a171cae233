// orv-helper-probe: runs one file-tree step of the update helper's library, so tests can drive it
// as a separate program on real trees. Prints one compact line {"result":...} and exits 0, or
// {"error":{"code","message"}} and exits 1.
//   flush PATH file|directory
//   rename FROM TO
//   stage SOURCE DESTINATION profile|application
//   remove PATH
//   hash PATH SIZE                 (SIZE -1: no size check)   result: the hex digest
//   seal ROOT profile|application  result: the hex seal
//   hold-executable PATH           prints its line, then holds the file until standard input
//                                  closes
//   archive verify ARCHIVE DIRECTORY     < the expected build {version, sourceCommit, target}
//   archive extract ARCHIVE DESTINATION  < the expected build
//   settle DIRECTORY               repairs a hand-over link left on the directory's collector.lock
//   installer [--now MS] [--hold] [--crash-after PHASE] [--free-space BYTES] [--no-guard]
//             INSTALLATION_JSON STEP...
//       one installer over this platform's steps: load, then each step in order. Steps: verify,
//       context, checkpoint=PHASE, phase=NAME (the working phase the next checkpoint stores),
//       installed, staged, publisher, the platform steps quiesce, stage-backups, swap, restore,
//       health, the cloud-follow steps admit (through the real guard), refuse (result: the final
//       operation) and confirm, and reconcile, rollback (after a failed apply) and recover, whose
//       results are the operation. Prints {"result":{"steps":[...],"phases":[...]}} or
//       {"error":{...},"step":NAME,"phases":[...]} ("load" for the load), with every durable
//       phase the hook heard. --hold keeps the installer and its locks until standard input
//       closes; --crash-after kills the probe once that phase is durable. The one step apply=ID
//       is the whole apply, which loads by itself (its result: the final operation);
//       --free-space is what every volume has free; --no-guard gives the installer no guard;
//       --link-after PHASE LINK makes LINK a symbolic link to "/" once that phase is durable.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include "update-helper/cloud_follow_guard.h"
#include "update-helper/file_tree.h"
#include "update-helper/installer.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform/collector_lock.h"
#include "update-helper/platform/exclusive_executable.h"
#include "update-helper/platform_installer.h"
#include "update-helper/update_archive.h"

namespace {

using namespace orv;
using namespace orv::updates;

int answer(const Result<QJsonValue>& result) {
    const QJsonObject line = result.ok() ? QJsonObject{{"result", result.value()}}
                                         : QJsonObject{{"error", result.error().toJson()}};
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    std::fflush(stdout);
    return result.ok() ? 0 : 1;
}

Error usage() { return {"invalid-request", "Invalid probe arguments"}; }

QByteArray readInput() {
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) return {};
    return input.readAll();
}

// 1 for the first word, 0 for the second, -1 for anything else.
int choice(const QString& text, const char* yes, const char* no) {
    if (text == QLatin1String(yes)) return 1;
    if (text == QLatin1String(no)) return 0;
    return -1;
}

Result<QJsonValue> fromObject(const Result<QJsonObject>& result) {
    if (!result.ok()) return result.error();
    return QJsonValue(result.value());
}

Result<QJsonValue> run(const QStringList& arguments) {
    const QString command = arguments.value(0);
    const qsizetype count = arguments.size();
    if (command == "flush" && count == 3) {
        const int directory = choice(arguments[2], "directory", "file");
        if (directory < 0) return usage();
        return fromObject(flushToDisk(arguments[1], directory == 1));
    }
    if (command == "rename" && count == 3) {
        return fromObject(renameAtomically(arguments[1], arguments[2]));
    }
    if (command == "stage" && count == 4) {
        const int profile = choice(arguments[3], "profile", "application");
        if (profile < 0) return usage();
        stageCopy(arguments[1], arguments[2], profile == 1);
        return QJsonValue(QJsonObject{});
    }
    if (command == "settle" && count == 2) return fromObject(settleCollectorLock(arguments[1]));
    if (command == "remove" && count == 2) {
        removeTree(arguments[1]);
        return QJsonValue(QJsonObject{});
    }
    if (command == "hash" && count == 3) {
        bool ok = false;
        const qint64 size = arguments[2].toLongLong(&ok);
        if (!ok) return usage();
        return QJsonValue(hashFile(arguments[1], size));
    }
    if (command == "seal" && count == 3) {
        const int profile = choice(arguments[2], "profile", "application");
        if (profile < 0) return usage();
        return QJsonValue(sealTree(arguments[1], profile == 1));
    }
    if (command == "archive" && count == 4 &&
        (arguments[1] == "verify" || arguments[1] == "extract")) {
        const QJsonDocument build = QJsonDocument::fromJson(readInput());
        if (!build.isObject()) return usage();
        return fromObject(arguments[1] == "verify"
                              ? verifyUpdateArchive(arguments[2], arguments[3], build.object())
                              : extractUpdateArchive(arguments[2], arguments[3], build.object()));
    }
    return usage();
}

int holdExecutable(const QString& path) {
    auto held = ExclusiveExecutable::open(path);
    const int code = answer(held.ok() ? Result<QJsonValue>(QJsonValue(QJsonObject{}))
                                      : Result<QJsonValue>(held.error()));
    if (held.ok()) readInput();
    return code;
}

void printLine(const QJsonObject& line) {
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    std::fflush(stdout);
}

QJsonObject contextPaths(const InstallationContext& context) {
    return {{"candidate", context.candidate},           {"appBackup", context.appBackup},
            {"profileBackup", context.profileBackup},   {"appRestore", context.appRestore},
            {"profileRestore", context.profileRestore}, {"appFailed", context.appFailed},
            {"profileFailed", context.profileFailed}};
}

// One step of the installer command; nullopt for a step the probe does not know.
std::optional<Result<QJsonObject>> installerStep(Installer& whole, PlatformInstaller& platform,
                                                 const QString& step, QJsonArray& results) {
    Installer::Impl& installer = whole.impl();
    const auto done = [&results](Result<QJsonObject> result) {
        if (result.ok()) results.append(result.value());
        return result;
    };
    const auto ran = [&](auto&& body) {
        try {
            body();
            return done(QJsonObject{});
        } catch (const Error& error) {
            return done(error);
        }
    };
    if (step == "verify") return ran([&] { installer.verifyRelease(); });
    if (step == "installed") return ran([&] { installer.recordInstalled(); });
    if (step == "admit") return ran([&] { installer.admitCloudFollow(); });
    if (step == "confirm") return ran([&] { installer.confirmRefusal(); });
    if (step.startsWith("checkpoint=")) {
        return ran([&] { installer.recordHelperPhase(step.mid(11)); });
    }
    if (step.startsWith("phase=")) {
        return ran([&] { installer.operation.insert("phase", step.mid(6)); });
    }
    try {
        if (step == "context") return done(contextPaths(installer.context()));
        if (step == "staged") return done(installer.context().verifyStaged());
        if (step == "publisher") return done(platform.verifyPublisher(installer.context()));
        if (step == "quiesce") return done(platform.quiesce(installer.context()));
        if (step == "stage-backups") return done(platform.stageBackups(installer.context()));
        if (step == "swap") return done(platform.swap(installer.context()));
        if (step == "restore") return done(platform.restoreSnapshot(installer.context()));
        if (step == "health") return done(platform.restrictedHealth(installer.context()));
        if (step == "refuse") return done(installer.recordRefusal());
        if (step == "recover") return done(installer.recover());
        if (step == "reconcile") return done(whole.reconcile());
        if (step == "rollback") return done(whole.rollbackFailedApply());
    } catch (const Error& error) {
        return done(error);
    }
    return std::nullopt;
}

int runInstaller(QStringList arguments) {
    std::optional<qint64> now;
    bool hold = false;
    QString crashAfter;
    std::optional<qint64> freeSpace;
    bool noGuard = false;
    QString linkAfter;
    QString plantedLink;
    while (!arguments.isEmpty() && arguments.front().startsWith("--")) {
        const QString option = arguments.takeFirst();
        if (option == "--hold") {
            hold = true;
        } else if (option == "--now" && !arguments.isEmpty()) {
            bool ok = false;
            now = arguments.takeFirst().toLongLong(&ok);
            if (!ok) return answer(usage());
        } else if (option == "--no-guard") {
            noGuard = true;
        } else if (option == "--free-space" && !arguments.isEmpty()) {
            bool ok = false;
            freeSpace = arguments.takeFirst().toLongLong(&ok);
            if (!ok) return answer(usage());
        } else if (option == "--link-after" && arguments.size() >= 2) {
            linkAfter = arguments.takeFirst();
            plantedLink = arguments.takeFirst();
        } else if (option == "--crash-after" && !arguments.isEmpty()) {
            crashAfter = arguments.takeFirst();
        } else {
            return answer(usage());
        }
    }
    if (arguments.isEmpty()) return answer(usage());
    const QString recordPath = arguments.takeFirst();

    QJsonArray phases;
    QJsonArray results;
    const auto failed = [&](const Error& error, const QString& step) {
        printLine({{"error", error.toJson()}, {"step", step}, {"phases", phases}});
        return 1;
    };
    Result<InstallerConfig> config = loadInstallerConfig(recordPath);
    if (!config.ok()) return failed(config.error(), "load");
    PlatformInstaller platform;
    const auto hook = [&phases, crashAfter, linkAfter, plantedLink](const QString& phase) {
        phases.append(phase);
        if (phase == linkAfter && ::symlink("/", QFile::encodeName(plantedLink).constData()) != 0) {
            ::kill(::getpid(), SIGKILL);
        }
        if (phase == crashAfter) ::kill(::getpid(), SIGKILL);
    };
    Installer::Clock clock;
    if (now) clock = [value = *now] { return value; };
    Installer::Guard guard = makeCloudFollowGuard(config.value());
    Installer installer = Installer::create(std::move(config.value()), platform, hook, clock,
                                            noGuard ? Installer::Guard{} : std::move(guard));
    if (freeSpace)
        installer.impl().freeSpace = [bytes = *freeSpace](const QString&) { return bytes; };
    if (arguments.size() == 1 && arguments[0].startsWith("apply=")) {
        const Result<QJsonObject> applied = installer.apply(arguments[0].mid(6));
        if (!applied.ok()) return failed(applied.error(), arguments[0]);
        results.append(applied.value());
        printLine({{"result", QJsonObject{{"steps", results}, {"phases", phases}}}});
        return 0;
    }
    try {
        installer.impl().load();
    } catch (const Error& error) {
        return failed(error, "load");
    }
    for (const QString& step : arguments) {
        const auto result = installerStep(installer, platform, step, results);
        if (!result) return answer(usage());
        if (!result->ok()) return failed(result->error(), step);
    }
    printLine({{"result", QJsonObject{{"steps", results}, {"phases", phases}}}});
    if (hold) readInput();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(077);
    // The cloud-follow guard waits for its requests in local event loops.
    QCoreApplication application(argc, argv);
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    if (arguments.size() == 2 && arguments[0] == "hold-executable") {
        return holdExecutable(arguments[1]);
    }
    if (!arguments.isEmpty() && arguments[0] == "installer") {
        QCoreApplication application(argc, argv);  // the health run starts a child process
        arguments.removeFirst();
        return runInstaller(arguments);
    }
    try {
        return answer(run(arguments));
    } catch (const Error& error) {
        return answer(error);
    }
}
