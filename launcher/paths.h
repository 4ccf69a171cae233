#pragma once

#include <string>

namespace orv {

// The launcher's own program path, from /proc/self/exe; empty when it cannot be read.
std::string executablePath();

// The directory part of an absolute path without trailing separators; "/" for the root and for
// an entry just below it, empty for a relative path of one component.
std::string parentPath(const std::string& path);

// Whether the directory holds an entry of that name, of any type, without following a link.
bool holdsEntry(const std::string& directory, const char* name);

}  // namespace orv
