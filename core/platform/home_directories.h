#pragma once

#include <QString>

namespace orv {

// Makes the missing levels of an absolute path below the user's home directory, each 0700, as the
// base-directory rules do for a fresh account. Nothing outside the home is made, no symbolic link
// is followed on the way and an existing level is left as it is. True when the whole path is then
// a directory reached that way.
bool makeHomeLevels(const QString& path);

}  // namespace orv
