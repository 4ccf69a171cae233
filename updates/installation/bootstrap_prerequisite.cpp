/*
 * Decides whether the installed helper may be used by holding its directory against a recorded
 * file list. checkBootstrapPrerequisite reads helper-runtime.json, derives the expected build from
 * the installed one and calls verifyHelperRuntime, which checks the list itself, then walks the
 * disk against it, and runs programs only after that. Failures travel as thrown errors from
 * require and take. checkBootstrapPrerequisite turns them into one returned error, while a direct
 * caller of verifyHelperRuntime has to catch Error itself.
 */
#include "updates/installation/bootstrap_prerequisite.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include "core/json_keys.h"
#include "updates/installation/local_ownership.h"
#include "updates/installation/owned_file_hash.h"
#include "updates/installation/startup_checks.h"
#include "updates/platform/program_names.h"

namespace orv::updates {
namespace {

constexpr qsizetype kMaxFiles = 2048;
constexpr qsizetype kMaxPathLength = 1024;

[[noreturn]] void prerequisiteFailed() {
    throwError("bootstrap-required", "One-time updater bootstrap prerequisite failed");
}

void require(bool condition) {
    if (!condition) prerequisiteFailed();
}

// Turns a failed Result into a throw of its Error, so the code after a call can count on having
// the value.
template <typename T>
T take(Result<T> result) {
    if (!result.ok()) throw result.error();
    return std::move(result).value();
}

bool isListablePath(const QString& path) {
    if (path.isEmpty() || path.size() > kMaxPathLength || path.contains(u'\\') ||
        path.contains(u':') || path.contains(QChar(0))) {
        return false;
    }
    // A leading, trailing or doubled slash leaves an empty segment, so "/a", "a/" and "a//b" are
    // all refused, as is a path that climbs with "..".
    for (const QString& segment : path.split(u'/')) {
        if (segment.isEmpty() || segment == "." || segment == "..") return false;
    }
    // The walk skips these names in one mode or the other, so a listed one would go uncounted
    // there and fail the final count.
    return path != "installation.json" && path != "helper-runtime.json" &&
           path != "UPDATER-SETUP.txt";
}

bool isSha256(const QJsonValue& value) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[0-9a-f]{64}"));
    return value.isString() && pattern.match(value.toString()).hasMatch();
}

// Narrows expected to the three members a runtime record's build holds. That comparison is exact,
// so a further member in the record fails it.
QJsonObject buildOf(const QJsonObject& expected) {
    return {{"version", expected.value("version")},
            {"sourceCommit", expected.value("sourceCommit")},
            {"sequence", expected.value("sequence")}};
}

QString program(const QString& directory, const char* name) {
    // Programs carry no suffix on this platform.
    return directory + "/" + QString::fromLatin1(name);
}

}  // namespace

void verifyHelperRuntime(const QJsonObject& runtime, const QString& directory,
                         const InstallerConfig& config, BootstrapPlatform& platform,
                         const QJsonObject& expected, bool helperDirectoryMode) {
    require(hasOnlyKeys(runtime, {"build", "files"}) && runtime.size() == 2 &&
            runtime.value("build").isObject() && runtime.value("files").isArray());
    require(runtime.value("build").toObject() == buildOf(expected));
    const QJsonArray files = runtime.value("files").toArray();
    require(!files.isEmpty() && files.size() <= kMaxFiles);

    QSet<QString> folded;
    QSet<QString> directories;
    QHash<QString, QJsonObject> listed;
    qint64 total = 0;
    for (const QJsonValue& value : files) {
        require(value.isObject());
        const QJsonObject entry = value.toObject();
        require(entry.size() == 5 &&
                hasOnlyKeys(entry, {"executable", "path", "sha256", "size", "type"}));
        require(entry.value("path").isString());
        const QString path = entry.value("path").toString();
        require(isListablePath(path));
        // Paths that differ only in case, such as "Lib/a" and "lib/a", count as duplicates because
        // some file systems treat them as one file. listed keeps the exact spelling for the lookup
        // during the walk.
        const QString key = path.toCaseFolded();
        require(!folded.contains(key));
        require(entry.value("type") == QJsonValue("file") && entry.value("executable").isBool() &&
                isSha256(entry.value("sha256")));
        const QJsonValue size = entry.value("size");
        require(size.isDouble());
        const double bytes = size.toDouble();
        // The range is tested before the cast, since converting a double that qint64 cannot hold
        // is undefined. Casting back and comparing refuses fractions: 10.5 becomes 10 and no
        // longer matches.
        require(bytes >= 0 && bytes <= double(kMaxHelperRuntimeBytes) &&
                bytes == double(qint64(bytes)));
        total += qint64(bytes);
        // The limit holds for the sum as well as for each file.
        require(total <= kMaxHelperRuntimeBytes);
        folded.insert(key);
        listed.insert(path, entry);
        const QStringList segments = path.split(u'/');
        // Collects the parent directories of each file: "lib/x/a" adds "lib" and "lib/x". The walk
        // refuses a directory that is not among them, even an empty one.
        for (qsizetype count = 1; count < segments.size(); ++count)
            directories.insert(segments.mid(0, count).join(u'/'));
    }
    for (const char* name :
         {kUpdateHelperProgram, kUpdateBootstrapProgram, kSettingsLauncherProgram}) {
        const auto found = listed.constFind(QString::fromLatin1(name));
        // Being listed also means being present in the end, because the walk has to find each
        // listed file.
        require(found != listed.constEnd() && found->value("executable") == QJsonValue(true));
    }

    // The root needs its own check, as the walk reports only what lies below it.
    take(verifyLocalOwnership(directory, true, false));
    // These files may lie beside the runtime without being listed, but need not exist. The walk
    // still checks their ownership before it skips their content, and only directly in the root,
    // since the whole relative path is compared.
    const QStringList passedOver = helperDirectoryMode
                                       ? QStringList{"installation.json", "helper-runtime.json"}
                                       : QStringList{"UPDATER-SETUP.txt"};
    const QDir root(directory);
    qsizetype found = 0;
    // Hidden and System make the walk meet hidden files and broken links too, so an unlisted one
    // is refused instead of overlooked.
    QDirIterator walk(directory,
                      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        // A link to a directory is handled as a file, so it has to be listed and pass the file
        // checks.
        const bool isDirectory = info.isDir() && !info.isSymLink();
        take(verifyLocalOwnership(path, isDirectory, false));
        const QString relative = root.relativeFilePath(path);
        if (isDirectory) {
            require(directories.contains(relative));
            continue;
        }
        if (passedOver.contains(relative)) continue;
        const auto entry = listed.constFind(relative);
        require(entry != listed.constEnd());
        // Size and permission come before the hash, so a plain mismatch ends the check without
        // reading the content.
        require(info.size() == entry->value("size").toInteger(-1));
        require(info.permission(QFile::ExeOwner) == entry->value("executable").toBool());
        require(hashOwnedFile(path, kMaxHelperRuntimeBytes) == entry->value("sha256").toString());
        // qt.conf is a Qt configuration text, not a program, so it skips the publisher check; its
        // hash has been compared all the same.
        if (relative != "qt.conf") take(platform.verifyPublisher(path, config));
        ++found;
    }
    // The walk shows that the files on disk are listed, and equal counts show the reverse: with 12
    // listed and 11 found, one is missing.
    require(found == listed.size());

    // Programs are started only here, after their content and publisher have been checked. Each
    // must report the whole of expected, not just the three members of buildOf.
    for (const char* name : {kUpdateHelperProgram, kUpdateBootstrapProgram}) {
        require(take(platform.programBuild(program(directory, name))) == expected);
    }
}

Result<QJsonObject> checkBootstrapPrerequisite(const InstallerConfig& config,
                                               BootstrapPlatform& platform) {
    try {
        // Refuses another agent version before any file is read.
        require(config.installed.value("agentVersion") == QJsonValue(kHelperProtocol));
        const QJsonObject file =
            take(readOwnedJsonFile(config.helperDirectory + "/helper-runtime.json"));
        require(file.size() == 3 && hasOnlyKeys(file, {"helperProtocol", "runtime", "schema"}) &&
                file.value("schema") == QJsonValue(1) &&
                file.value("helperProtocol") == QJsonValue(kHelperProtocol));
        QJsonObject expected = config.installed;
        // The programs' build answers are compared with expected in full, so a member they do not
        // report would make that comparison fail.
        expected.remove("digest");
        expected.remove("agentVersion");
        verifyHelperRuntime(file.value("runtime").toObject(), config.helperDirectory, config,
                            platform, expected, true);
        // Asked last, once the files on disk match the record. The running helper must then
        // confirm both the recorded protocol and the expected build.
        const QJsonObject answer =
            take(platform.helperRuntimeInfo(program(config.helperDirectory, kUpdateHelperProgram)));
        require(answer.value("helperProtocol") == file.value("helperProtocol") &&
                answer.value("build").toObject() == expected);
        return QJsonObject{{"helperProtocol", answer.value("helperProtocol")},
                           {"build", answer.value("build")}};
    } catch (const Error&) {
        // Whichever check failed, its own code, such as "bootstrap-required", is dropped here and
        // the caller sees this one.
        return Error{"upgrade-required", "Verified guarded helper required"};
    }
}

}  // namespace orv::updates
