#pragma once

// The installation's program file names on this platform (no suffix).
namespace orv::updates {

inline constexpr char kCollectorProgram[] = "orv-collector";
inline constexpr char kUpdateHelperProgram[] = "orv-update-helper";
inline constexpr char kUpdateBootstrapProgram[] = "orv-update-bootstrap";
inline constexpr char kSettingsLauncherProgram[] = "orv-settings";

}  // namespace orv::updates
