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
    // With named entries the mode's group bits are the access list's mask, which the entries
    // below are judged without; the owning group is then judged by its own entry.
    const int owningGroup = aclOwningGroupPermissionsAt(path.c_str());
    const bool groupWrite = owningGroup < 0 ? (status.st_mode & S_IWGRP) != 0
                                            : (owningGroup & kAclWritePermission) != 0;
    if (groupWrite || (status.st_mode & S_IWOTH) != 0) return false;
    // The default list only shapes new entries: what it would grant is not granted here. Root's
    // user and group stand for the system and its administrators, whom the test admits.
    return !aclGrantsOthersAt(path.c_str(), "system.posix_acl_access", kAclWritePermission,
                              AclAdmitted::SelfAndRoot);
}

}  // namespace orv
