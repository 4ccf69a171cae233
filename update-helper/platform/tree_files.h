#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace orv::updates {

// The small set of file-system calls the update helper's tree steps are made of. None of them
// follows a symbolic link unless it says so, and every descriptor is close-on-exec.

enum class NodeKind { Missing, File, Directory, Link, Other };

struct NodeStatus {
    NodeKind kind = NodeKind::Missing;
    // The owner's permissions as 16384 (read), 8192 (write) and 4096 (execute).
    int ownerBits = 0;
    qint64 size = 0;
};

// The node at path itself, a link never followed. A path that cannot be examined for another
// reason than its absence reads as Other, so that nothing treats it as free.
NodeStatus examineNode(const QString& path);

// The names in a directory, hidden ones included, without "." and ".."; empty when the directory
// cannot be read.
std::optional<QStringList> directoryNames(const QString& path);

// The absolute path a link (or chain of links) finally names; empty when it does not resolve.
QString resolvedPath(const QString& path);

// The relative link text that leads from the directory `from` to `to` (both clean and absolute).
QString relativeLinkText(const QString& from, const QString& to);

// Opens the file or directory read-only, syncs it to the device and closes it.
bool syncNode(const QString& path, bool isDirectory);

enum class RenameOutcome { Moved, TargetExists, Failed };

// Renames in one step that never replaces a target.
RenameOutcome renameWithoutReplacing(const QString& from, const QString& to);

bool createLink(const QString& text, const QString& at);
bool removeNode(const QString& path, bool isDirectory);

// A regular file opened read-only without following a link; -1 when that fails.
int openForReading(const QString& path);
// The open descriptor is a regular file with one name, owned by the effective user and not
// writable by others; its size and owner bits are filled in.
bool isOwnedRegularFile(int fd, NodeStatus& status);
// A new file, never an existing one or a link, created owner read and write only; -1 on failure.
int createNewFile(const QString& path);
bool setOwnerBits(int fd, int ownerBits);
// At most `capacity` bytes; 0 at the end, -1 on failure.
qint64 readSome(int fd, char* buffer, qint64 capacity);
bool writeAll(int fd, const char* bytes, qint64 size);
bool seekTo(int fd, qint64 offset);
bool syncDescriptor(int fd);

}  // namespace orv::updates
