#pragma once

// Plain C++ without Qt: the settings launcher shares it with core (target orv_posix_acl).

#include <cstdint>

namespace orv {

inline constexpr std::uint16_t kAclAnyPermission = 07;
inline constexpr std::uint16_t kAclWritePermission = 02;

// Whether the POSIX access list in the extended attribute (system.posix_acl_access or _default)
// names another user, or any group, with one of the permission bits. Such an entry counts even
// while the mask hides it: the next chmod would bring it back. An unreadable list counts too.
bool aclGrantsOthers(int fd, const char* attribute, std::uint16_t permissions = kAclAnyPermission);

// The same for the object at path itself, never following a symbolic link.
bool aclGrantsOthersAt(const char* path, const char* attribute,
                       std::uint16_t permissions = kAclAnyPermission);

}  // namespace orv
