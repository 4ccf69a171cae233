#pragma once

// Plain C++ without Qt: the settings launcher shares it with core (target orv_posix_acl).

#include <cstdint>

namespace orv {

inline constexpr std::uint16_t kAclAnyPermission = 07;
inline constexpr std::uint16_t kAclWritePermission = 02;

// Whom a named entry may name without counting as another principal: the effective user alone,
// or also root's user and group (uid 0 and gid 0), as the launcher admits the system's own.
enum class AclAdmitted { Self, SelfAndRoot };

// Whether the POSIX access list in the extended attribute (system.posix_acl_access or _default)
// names another user, or any group, with one of the permission bits. Such an entry counts even
// while the mask hides it: the next chmod would bring it back. An unreadable list counts too.
bool aclGrantsOthers(int fd, const char* attribute, std::uint16_t permissions = kAclAnyPermission);

// The same for the object at path itself, never following a symbolic link.
bool aclGrantsOthersAt(const char* path, const char* attribute,
                       std::uint16_t permissions = kAclAnyPermission,
                       AclAdmitted admitted = AclAdmitted::Self);

// Once an access list has named entries, the group bits of the mode are its mask, which grants
// nothing by itself; the owning group's own bits are those of its entry. Answers them for the
// object at path (never followed), or -1 without such a list: then the mode's group bits are the
// owning group's.
int aclOwningGroupPermissionsAt(const char* path);

}  // namespace orv
