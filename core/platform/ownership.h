#pragma once

#include <sys/types.h>

#include <optional>

#include <QJsonObject>
#include <QString>

#include "core/headers/error.h"
#include "core/headers/result.h"

namespace orv {

// The one error of every failed ownership or peer check.
const Error& localOwnershipError();

// An absolute directory below a chain of real directories (no symbolic link at the target or on the
// canonical parent chain; ancestors owned by us or root and not writable by others unless sticky),
// owned by the effective user and open to nobody else. With create, a missing last level is made
// private. An existing directory is never repaired. Answers {"directory": the normalised path}.
Result<QJsonObject> ensurePrivateDirectory(const QString& path, bool create);

// A regular file with one name, owned by the effective user and open to nobody else; a missing file
// passes (a dangling symbolic link does not). Answers {}.
Result<QJsonObject> verifyPrivateFile(const QString& path);

// The other end of a connected local socket runs as our effective user in our login session.
// Answers {"pid", "session"}. The same check holds on either end, so serverSide only documents it.
Result<QJsonObject> verifyPipePeer(qintptr descriptor, bool serverSide);

// True when the directory or regular file at path (never followed) is owned by the effective user,
// has no group or other permission bits and no access-list entry for another principal. With apply,
// it is first made owner-only: mode 0700 or 0600 and no extended access list.
bool ensureOwnerOnlyAccess(const QString& path, bool apply);

// True when the path cannot be examined or is a symbolic link.
bool isReparsePointOrMissing(const QString& path);

// New files are owned by the effective user on this platform: nothing to change.
bool useUserAsDefaultOwner();

// The effective uid of a process (0 means this process); empty when it cannot be read.
std::optional<uid_t> currentUserSid(pid_t process);

}  // namespace orv
