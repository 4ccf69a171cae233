#include "launcher/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/posix_acl.h"

namespace orv {

bool isTrustedObject(const std::string& path, bool requireOwner) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    const uid_t self = ::geteuid();
    if (status.st_uid != self && (requireOwner || status.st_uid != 0)) return false;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // The default list only shapes new entries: what it would grant is not granted here.
    return !aclGrantsOthersAt(path.c_str(), "system.posix_acl_access", kAclWritePermission);
}

}  // namespace orv
