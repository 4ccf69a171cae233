#pragma once

// The identity this build was configured with. Defined only by the source the build generates
// (cmake/OrvBuildIdentity.cmake), so configuring another identity recompiles that one source.
namespace orv::build_info {

extern const char version[];
// Empty, or the 40 lower-case hexadecimal digits of the source commit.
extern const char sourceCommit[];
extern const char target[];
extern const char architecture[];
extern const int releaseSequence;

}  // namespace orv::build_info
