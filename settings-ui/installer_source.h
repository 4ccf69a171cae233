#pragma once

// Where the installer download box finds the latest installer, fixed when the build is
// configured (ORV_INSTALLER_HOST); defined only by the source the build generates.
namespace orv::installer_source {

// The installer download server's host name.
extern const char host[];
// How this platform's installer file name ends, after "Harborlamp-Setup-" and the version.
extern const char suffix[];

}  // namespace orv::installer_source
