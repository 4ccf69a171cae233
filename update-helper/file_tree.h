#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

// The installer's file-tree steps. Each leaves a recognisable state when the machine stops at any
// moment: a barrier that reaches the disk before the next step, a rename that happened or did
// not, copies that appear only when complete, and seals that prove a backup is the one we made.
// None of them asks for elevated rights: an access failure is reported, never worked around.
namespace orv::updates {

// Syncs an existing file or directory (never through a link) to the device: {} or "install-failed"
// / "Durability barrier failed; elevation is not attempted".
Result<QJsonObject> flushToDisk(const QString& path, bool isDirectory);
// The same barrier; throws its error.
void requireFlush(const QString& path, bool isDirectory);

// Moves the directory `from` to the absent `to` without ever replacing a target, then syncs both
// parents. "local-ownership" when either path fails its ownership check or the target exists;
// "install-failed" / "Atomic rename failed; elevation is not attempted" when the move fails.
Result<QJsonObject> renameAtomically(const QString& from, const QString& to);

// The path exists, or is a symbolic link (dangling or not).
bool pathPresent(const QString& path);

// Copies the tree into destination + ".partial" (removing what an interrupted copy left there) and
// renames the complete copy into place. A profile has no links and its top-level collector.lock
// is left out; an application tree's links must stay inside it. Throws.
void stageCopy(const QString& source, const QString& destination, bool isProfile);
// The copy itself, into a new private destination. Throws.
void copyTree(const QString& source, const QString& destination, bool isProfile);
// A new private file with the source's content and its owner permission bits only. Throws.
void copyPrivateFile(const QString& source, const QString& destination);
// Removes a tree without following any link in it; nothing when the path is not present. Throws.
void removeTree(const QString& path);

// The lower-case hexadecimal SHA-256 of an owned file; a non-negative expectedSize must be its
// size ("verification-failed"). Throws.
QString hashFile(const QString& path, qint64 expectedSize);

// The path is root, or lies below it (compared exactly: letter case matters on this platform).
bool isWithinRoot(const QString& path, const QString& root);

// The fingerprint of a whole tree (at most 100,000 entries): every entry's relative path with its
// kind, a file's digest and owner permission bits, a link's target. Throws.
QString sealTree(const QString& root, bool isProfile);

}  // namespace orv::updates
