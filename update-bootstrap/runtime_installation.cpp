/*
 * Puts the updater in place so that it appears under its final name in one rename. The source tree
 * is first verified against its description, then walked entry by entry for ownership, names,
 * count, size and signatures, all before the lock is taken or a directory is made. Under the lock
 * each file is copied into the pending directory, hashed, verified again and flushed, and the
 * records follow. A failed step throws, and the pending directory is not removed here, so an
 * attempt stopped after making it turns the next one into a conflict.
 */
#include "update-bootstrap/runtime_installation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include "core/platform/atomic_file.h"
#include "update-bootstrap/bootstrap_failure.h"
#include "update-helper/file_tree.h"
#include "updates/installation/bootstrap_prerequisite.h"
#include "updates/installation/local_ownership.h"
#include "updates/installation/owned_file_hash.h"
#include "updates/installation/state_store.h"
#include "updates/platform/program_names.h"

namespace orv::updates {
namespace {

// The count is tested before a file is added, so 2048 files pass and the next one is refused.
// Directories and the top-level setup notes do not count.
constexpr qsizetype kMaxRuntimeFiles = 2048;
constexpr char kSetupNotes[] = "UPDATER-SETUP.txt";

const QStringList& programs() {
    static const QStringList names{QString::fromLatin1(kUpdateHelperProgram),
                                   QString::fromLatin1(kUpdateBootstrapProgram),
                                   QString::fromLatin1(kSettingsLauncherProgram)};
    return names;
}

// Shared libraries as this platform names them, the Qt files and the three programs.
bool isRuntimeName(const QString& relative) {
    // The pattern must match the whole name: libQt6Core.so.6.4.2 passes, while libQt6Core.so.6a
    // does not.
    static const QRegularExpression library(
        QRegularExpression::anchoredPattern(R"(lib[^/]*\.so(\.[0-9]+)*)"));
    const QString name = relative.section(u'/', -1);
    // Libraries are judged by their last path component and may lie at any depth. The other names
    // are compared with the whole relative path, so a qt.conf in a subdirectory is refused.
    return relative == "qt.conf" || library.match(name).hasMatch() || name.endsWith(".dylib") ||
           relative == "QtCore" || relative == "QtNetwork" || programs().contains(relative);
}

struct RuntimeTree {
    QStringList directories;  // relative, sorted
    QStringList files;        // relative, in walk order
};

RuntimeTree walkRuntime(const QString& sourceDirectory, const InstallerConfig& config,
                        BootstrapPlatform& platform) {
    RuntimeTree tree;
    const QDir root(sourceDirectory);
    qint64 total = 0;
    QDirIterator walk(sourceDirectory,
                      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString relative = root.relativeFilePath(path);
        // A link to a directory is not treated as a directory, so it reaches the file checks below
        // and is refused there.
        const bool isDirectory = info.isDir() && !info.isSymLink();
        // Skipped before the ownership and name checks, and therefore never copied. The comparison
        // uses the relative path, so notes in lib/ are not skipped and fail the name check.
        if (!isDirectory && relative == kSetupNotes) continue;
        unwrap(verifyLocalOwnership(path, isDirectory, false));
        if (isDirectory) {
            tree.directories.append(relative);
            continue;
        }
        requireBootstrap(info.isFile() && !info.isSymLink() && isRuntimeName(relative));
        requireBootstrap(tree.files.size() < kMaxRuntimeFiles);
        total += info.size();
        requireBootstrap(total <= kMaxHelperRuntimeBytes);
        // qt.conf is the one copied file that needs no publisher signature.
        if (relative != "qt.conf") unwrap(platform.verifyPublisher(path, config));
        tree.files.append(relative);
    }
    for (const QString& program : programs()) requireBootstrap(tree.files.contains(program));
    // A parent path is a prefix of its children's paths and sorts before them, so lib is created
    // before anything inside it.
    tree.directories.sort(Qt::CaseSensitive);
    return tree;
}

void copyRuntimeFile(const QString& source, const QString& copy, const QString& relative,
                     const InstallerConfig& config, BootstrapPlatform& platform) {
    // Taken before the copy and compared after it, so a source that changes in between, or a
    // damaged copy, stops the installation.
    const QString digest = hashOwnedFile(source, kMaxHelperRuntimeBytes);
    try {
        copyPrivateFile(source, copy);
    } catch (const Error&) {
        bootstrapFailed();
    }
    // Group and other bits are dropped and the owner's execute bit is carried over: 0755 becomes
    // 0700 and 0644 becomes 0600.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (QFileInfo(source).permissions() & QFile::ExeOwner) permissions |= QFile::ExeOwner;
    requireBootstrap(QFile::setPermissions(copy, permissions));
    requireBootstrap(hashOwnedFile(copy, kMaxHelperRuntimeBytes) == digest);
    if (relative != "qt.conf") unwrap(platform.verifyPublisher(copy, config));
    requireFlush(copy, false);
}

// Owner-only, written whole through a save file that never falls back to writing in place.
void writeRecord(const QString& path, const QJsonObject& object) {
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    requireBootstrap(writeFileAtomically(path, bytes, QFile::ReadOwner | QFile::WriteOwner));
    requireFlush(path, false);
}

}  // namespace

void installUpdaterRuntime(const InstallerConfig& config, const BootstrapConfig& input,
                           const QString& sourceDirectory, BootstrapPlatform& platform,
                           const QJsonObject& ownBuild) {
    const QString& helperDirectory = config.helperDirectory;
    unwrap(verifyLocalOwnership(sourceDirectory, true, false));
    requireBootstrap(!isSameOrInside(sourceDirectory, helperDirectory) &&
                     !isSameOrInside(helperDirectory, sourceDirectory));
    verifyHelperRuntime(input.runtime, sourceDirectory, config, platform, ownBuild, false);

    QJsonObject helperRuntime;
    // Only an agent version equal to the helper protocol gets the second record. The helper is run
    // for its answer after the runtime it belongs to has been verified, and must report the same
    // build as this program.
    if (config.installed.value("agentVersion") == QJsonValue(kHelperProtocol)) {
        const QJsonObject answer = unwrap(platform.helperRuntimeInfo(
            sourceDirectory + "/" + QString::fromLatin1(kUpdateHelperProgram)));
        requireBootstrap(answer.value("helperProtocol") == QJsonValue(kHelperProtocol) &&
                             answer.value("build") == QJsonValue(ownBuild),
                         "upgrade-required");
        helperRuntime = {
            {"schema", 1}, {"helperProtocol", kHelperProtocol}, {"runtime", input.runtime}};
    }
    const RuntimeTree tree = walkRuntime(sourceDirectory, config, platform);

    createPrivateDirectoryChain(QFileInfo(helperDirectory).path());
    const QString lockDirectory = helperDirectory + ".bootstrap-lock";
    createPrivateDirectoryChain(lockDirectory);
    // A local object that lives until the function returns, so the occupancy check, the copying
    // and the rename all happen while it exists.
    StateStore lock(lockDirectory);
    unwrap(lock.lock());
    const QString pending = helperDirectory + ".bootstrap-pending";
    // Tested under the lock, so another run using the same lock cannot create one of these between
    // the test and the rename.
    for (const QString& occupied : {helperDirectory, config.stateDirectory, pending}) {
        requireBootstrap(!pathPresent(occupied), "bootstrap-conflict");
    }

    createPrivateDirectoryChain(pending);
    for (const QString& directory : tree.directories)
        createPrivateDirectoryChain(pending + "/" + directory);
    for (const QString& file : tree.files) {
        copyRuntimeFile(sourceDirectory + "/" + file, pending + "/" + file, file, config, platform);
    }
    // Runs before the records are written, while the pending directory holds just the copied
    // runtime.
    verifyHelperRuntime(input.runtime, pending, config, platform, ownBuild, false);
    writeRecord(pending + "/installation.json", input.installation);
    if (!helperRuntime.isEmpty()) writeRecord(pending + "/helper-runtime.json", helperRuntime);
    for (const QString& directory : tree.directories) requireFlush(pending + "/" + directory, true);
    requireFlush(pending, true);
    createPrivateDirectoryChain(config.stateDirectory);
    requireFlush(config.stateDirectory, true);

    // Comes after the flushes, so the final name never refers to a tree whose contents were not
    // yet asked onto the disk.
    unwrap(renameAtomically(pending, helperDirectory));
    unwrap(loadInstallerConfig(helperDirectory + "/installation.json"));
}

}  // namespace orv::updates
