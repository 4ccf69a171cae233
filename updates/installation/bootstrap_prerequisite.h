#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/installation/bootstrap_platform.h"
#include "updates/installation/installer_config.h"

namespace orv::updates {

inline constexpr char kHelperProtocol[] = "1.1.0";
inline constexpr qint64 kMaxHelperRuntimeBytes = 536870912;

// {"helperProtocol", "build"} of the update helper once the installation declares the current
// agent protocol, helper-runtime.json describes exactly the signed files of the helper directory
// and its programs report the installed build; otherwise "upgrade-required" / "Verified guarded
// helper required". Blocks while it hashes the files and runs the programs.
Result<QJsonObject> checkBootstrapPrerequisite(const InstallerConfig& config,
                                               BootstrapPlatform& platform);

// Checks a helper-runtime.json "runtime" description against the directory: every file on disk
// listed with its size, permission, digest and publisher, nothing else there, and the helper's
// and bootstrap's builds equal to `expected`. An installed helper directory may also hold
// installation.json and helper-runtime.json, a source directory UPDATER-SETUP.txt. Throws
// "bootstrap-required" / "One-time updater bootstrap prerequisite failed", or the error of the
// ownership, publisher or program check that failed.
void verifyHelperRuntime(const QJsonObject& runtime, const QString& directory,
                         const InstallerConfig& config, BootstrapPlatform& platform,
                         const QJsonObject& expected, bool helperDirectoryMode);

}  // namespace orv::updates
