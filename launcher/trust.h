#pragma once

#include <string>

namespace orv {

// Whether one file-system object, never followed through a link, is safe from other users: owned
// by the effective user (or, without requireOwner, by it or root), with no group or other write
// bit, sticky or not, and no access-list entry that gives another user or a group write, root's
// user and group aside.
bool isTrustedObject(const std::string& path, bool requireOwner);

// Whether the absolute path and every ancestor up to "/" exist, none is a symbolic link, and each
// is a trusted object; the owner is required for the path itself and its parent only.
bool isTrustedPath(const std::string& path);

}  // namespace orv
