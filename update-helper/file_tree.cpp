/*
 * Copies, renames, hashes and removes directory trees, with disk syncs between the steps so that
 * one is durable before the next relies on it. A staged copy clears the old partial tree, fills it
 * by a recursive descent that syncs each directory once its entries are written, and only then
 * renames it into place. Sealing walks a tree into a flat list, sorts it and hashes one line per
 * entry, so equal trees give equal seals. Most failures travel as thrown Error values, while
 * flushToDisk and renameAtomically hand theirs back as a Result.
 */
#include "update-helper/file_tree.h"

#include <algorithm>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>

#include "core/headers/platform/unique_fd.h"
#include "core/platform/ownership.h"
#include "update-helper/platform/tree_files.h"
#include "updates/client/running_sha256.h"
#include "updates/installation/local_ownership.h"

namespace orv::updates {
namespace {

constexpr qint64 kPiece = 65536;
// The count is tested after each append, so 100,000 entries pass and the next one throws
// "recovery-required".
constexpr qsizetype kSealLimit = 100000;

Error operationFailed(const QString& code = QStringLiteral("install-failed")) {
    return {code, "Local update operation failed"};
}
Error barrierFailed() {
    return {"install-failed", "Durability barrier failed; elevation is not attempted"};
}
Error renameFailed() {
    return {"install-failed", "Atomic rename failed; elevation is not attempted"};
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and a name without any slash both give
// "/".
QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The two roots of a top-level copy, against which links are resolved and re-pointed.
struct CopyRoots {
    QString source;
    QString destination;
};

// Re-creates a link so that it leads into the copy and not back to the source. With source /a/app
// and destination /a/app.partial, a link resolving to /a/app/lib/y leaves "/lib/y" as the inner
// part, and the new link aims at /a/app.partial/lib/y.
void copyLink(const QString& link, const QString& target, const CopyRoots& roots) {
    const QString resolved = resolvedPath(link);
    // An empty resolved path is refused like one outside the root, so a link that cannot be
    // resolved stops the whole copy.
    if (resolved.isEmpty() || !isWithinRoot(resolved, roots.source)) {
        throw Error{"local-ownership", "Application link escapes installation"};
    }
    const QString inside = resolved.mid(roots.source.size());  // empty, or "/" and the rest
    if (!createLink(relativeLinkText(parentOf(target), roots.destination + inside), target)) {
        throw operationFailed();
    }
}

// Source and destination descend with the recursion, while roots stays that of the first call,
// because links are judged against the whole tree and not the current directory.
void copyInto(const QString& source, const QString& destination, bool isProfile,
              const CopyRoots& roots) {
    requireLocalOwnership(source, true, false);
    requireLocalOwnership(destination, true, true);
    if (pathPresent(destination)) throw operationFailed();
    unwrap(ensurePrivateDirectory(destination, true));
    // The new directory's own name is made durable in its parent before anything is put inside.
    requireFlush(parentOf(destination), true);

    std::optional<QStringList> names = directoryNames(source);
    if (!names) throw operationFailed();
    std::sort(names->begin(), names->end());
    // Only the first call has source equal to the root, so a collector.lock deeper in a profile is
    // copied like any other file. sealTree skips exactly the same one.
    const bool topLevel = source == roots.source;
    for (const QString& name : *names) {
        if (isProfile && topLevel && name == u"collector.lock") continue;
        const QString entry = source + u'/' + name;
        const QString target = destination + u'/' + name;
        switch (examineNode(entry).kind) {
            case NodeKind::Link:
                if (isProfile) throw Error{"local-ownership", "Profile links are not supported"};
                copyLink(entry, target, roots);
                break;
            case NodeKind::Directory:
                copyInto(entry, target, isProfile, roots);
                break;
            // Whatever is neither link nor directory lands here; copyPrivateFile throws unless the
            // opened node passes isOwnedRegularFile.
            default:
                copyPrivateFile(entry, target);
                break;
        }
    }
    // Syncing after the loop makes the names of all the copied entries durable before the caller
    // can rename the tree.
    requireFlush(destination, true);
}

// The kind and owner bits in a seal come from this status, taken during the walk; file content is
// read later, when the line is built.
struct SealEntry {
    QString path;
    NodeStatus node;
};

// Appends a directory before its contents, in whatever order names arrive; sealTree sorts
// afterwards. Links are listed but not entered, so a link cycle cannot trap the recursion.
void collectEntries(const QString& directory, QList<SealEntry>& entries) {
    const std::optional<QStringList> names = directoryNames(directory);
    if (!names) throw operationFailed();
    for (const QString& name : *names) {
        const QString path = directory + u'/' + name;
        const NodeStatus node = examineNode(path);
        entries.append(SealEntry{path, node});
        if (entries.size() > kSealLimit) throw operationFailed("recovery-required");
        if (node.kind == NodeKind::Directory) collectEntries(path, entries);
    }
}

QString sealValue(const SealEntry& entry, const QString& root, bool isProfile) {
    switch (entry.node.kind) {
        case NodeKind::Link: {
            // A profile link gets an empty path on purpose, so it fails the test below whatever it
            // points at.
            const QString resolved = isProfile ? QString() : resolvedPath(entry.path);
            if (resolved.isEmpty() || !isWithinRoot(resolved, root)) {
                throw operationFailed("local-ownership");
            }
            // The target is written relative to the root, so a copy elsewhere seals alike: under
            // root /a/app, a link to /a/app/lib/y becomes "link:lib/y" and one to the root itself
            // "link:.".
            return "link:" +
                   (resolved == root ? QStringLiteral(".") : resolved.mid(root.size() + 1));
        }
        case NodeKind::Directory:
            unwrap(verifyLocalOwnership(entry.path, true, false));
            return QStringLiteral("directory");
        default:
            // The -1 turns off the size check. With the owner bits appended, a permission change
            // alters the seal even when the content is the same.
            return "file:" + hashFile(entry.path, -1) + u':' +
                   QString::number(entry.node.ownerBits);
    }
}

}  // namespace

Result<QJsonObject> flushToDisk(const QString& path, bool isDirectory) {
    if (!syncNode(path, isDirectory)) return barrierFailed();
    return QJsonObject{};
}

void requireFlush(const QString& path, bool isDirectory) {
    if (!syncNode(path, isDirectory)) throw barrierFailed();
}

// The catch turns errors thrown by the ownership checks and syncs into results. A failed sync is
// reported after the move has taken place, so an error does not prove that the directory is still
// at its old path.
Result<QJsonObject> renameAtomically(const QString& from, const QString& to) {
    try {
        requireLocalOwnership(from, true, false);
        requireLocalOwnership(to, true, true);
        if (pathPresent(to)) return localOwnershipUnavailable();
        switch (renameWithoutReplacing(from, to)) {
            case RenameOutcome::Moved:
                break;
            // The target can appear between the check above and the move; both cases give the same
            // answer.
            case RenameOutcome::TargetExists:
                return localOwnershipUnavailable();
            case RenameOutcome::Failed:
                return renameFailed();
        }
        requireFlush(parentOf(from), true);
        if (parentOf(to) != parentOf(from)) requireFlush(parentOf(to), true);
        return QJsonObject{};
    } catch (const Error& error) {
        return error;
    }
}

bool pathPresent(const QString& path) { return examineNode(path).kind != NodeKind::Missing; }

void stageCopy(const QString& source, const QString& destination, bool isProfile) {
    if (pathPresent(destination)) throw operationFailed();
    const QString partial = destination + ".partial";
    // copyInto refuses a destination that exists, so leftovers have to go first.
    removeTree(partial);
    copyTree(source, partial, isProfile);
    unwrap(renameAtomically(partial, destination));
}

void copyTree(const QString& source, const QString& destination, bool isProfile) {
    copyInto(source, destination, isProfile, CopyRoots{source, destination});
}

void copyPrivateFile(const QString& source, const QString& destination) {
    requireLocalOwnership(source, false, false);
    requireLocalOwnership(destination, false, true);
    if (pathPresent(destination)) throw operationFailed();
    const UniqueFd input(openForReading(source));
    if (input.get() < 0) throw operationFailed();
    NodeStatus status;
    // Asked of the open descriptor, so the size and bits belong to the very file that is read,
    // even if the path has changed since the check above.
    if (!isOwnedRegularFile(input.get(), status)) throw localOwnershipUnavailable();
    {
        const UniqueFd output(createNewFile(destination));
        if (output.get() < 0 || !setOwnerBits(output.get(), status.ownerBits)) {
            throw operationFailed();
        }
        QByteArray buffer(kPiece, Qt::Uninitialized);
        // Copies exactly the size seen at opening: 150,000 bytes take full reads of 65,536, 65,536
        // and 18,928. A file that shrinks meanwhile ends in a zero count and throws, growth is
        // ignored, and an empty file skips the loop.
        for (qint64 copied = 0; copied < status.size;) {
            const qint64 count =
                readSome(input.get(), buffer.data(), std::min(kPiece, status.size - copied));
            if (count <= 0) throw operationFailed();
            if (!writeAll(output.get(), buffer.constData(), count)) {
                throw Error{"install-failed", "Snapshot write failed; recovery copies retained"};
            }
            copied += count;
        }
        if (!syncDescriptor(output.get())) throw barrierFailed();
    }
    // The directory holding the new file is not synced here; copyInto does that once after its
    // loop.
    requireFlush(destination, false);
}

// A failure part way leaves the rest of the tree in place, and a later call can carry on from
// there.
void removeTree(const QString& path) {
    if (!pathPresent(path)) return;
    requireLocalOwnership(path, true, false);
    const std::optional<QStringList> names = directoryNames(path);
    if (!names) throw operationFailed();
    for (const QString& name : *names) {
        const QString entry = path + u'/' + name;
        switch (examineNode(entry).kind) {
            // The link itself is removed, without the ownership check that files and directories
            // get.
            case NodeKind::Link:
                if (!removeNode(entry, false)) throw operationFailed();
                break;
            case NodeKind::Directory:
                removeTree(entry);
                break;
            default:
                requireLocalOwnership(entry, false, false);
                if (!removeNode(entry, false)) throw operationFailed();
                break;
        }
    }
    if (!removeNode(path, true)) throw operationFailed();
    requireFlush(parentOf(path), true);
}

QString hashFile(const QString& path, qint64 expectedSize) {
    requireLocalOwnership(path, false, false);
    const UniqueFd input(openForReading(path));
    if (input.get() < 0) throw operationFailed();
    NodeStatus status;
    if (!isOwnedRegularFile(input.get(), status)) throw localOwnershipUnavailable();
    // Compared before any content is read, so a wrong size costs no hashing.
    if (expectedSize >= 0 && expectedSize != status.size) {
        throw operationFailed("verification-failed");
    }
    RunningSha256 digest;
    QByteArray buffer(kPiece, Qt::Uninitialized);
    for (qint64 done = 0; done < status.size;) {
        const qint64 count =
            readSome(input.get(), buffer.data(), std::min(kPiece, status.size - done));
        if (count <= 0) throw operationFailed();
        digest.addData(QByteArrayView(buffer.constData(), count));
        done += count;
    }
    const QByteArray hex = digest.hex();
    if (hex.isEmpty()) throw operationFailed();
    return QString::fromLatin1(hex);
}

// The slash test keeps siblings out: "/a/app2" starts with "/a/app", but the character after the
// prefix is "2".
bool isWithinRoot(const QString& path, const QString& root) {
    return path == root ||
           (path.size() > root.size() && path.startsWith(root) && path.at(root.size()) == u'/');
}

QString sealTree(const QString& root, bool isProfile) {
    requireLocalOwnership(root, true, false);
    QList<SealEntry> entries;
    collectEntries(root, entries);
    // QString's order is that of the UTF-16 code units, letter case included.
    std::sort(entries.begin(), entries.end(),
              [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
    RunningSha256 seal;
    for (const SealEntry& entry : entries) {
        const QString relative = entry.path.mid(root.size() + 1);
        if (isProfile && relative == u"collector.lock") continue;
        // Encoding each pair as a JSON array keeps path and value apart, and a line break in a
        // file name is escaped, so two different trees cannot produce the same lines.
        const QJsonArray line{relative, sealValue(entry, root, isProfile)};
        seal.addData(QJsonDocument(line).toJson(QJsonDocument::Compact));
        seal.addData("\n");
    }
    const QByteArray hex = seal.hex();
    if (hex.isEmpty()) throw operationFailed();
    return QString::fromLatin1(hex);
}

}  // namespace orv::updates
