#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/installation/installer_config.h"

namespace orv::updates {

// What the bootstrap prerequisite asks of the system: the publisher check of a program and the
// runtime information that the helper runtime's programs report. Keeps no state; tests replace
// single operations.
struct BootstrapPlatform {
    virtual ~BootstrapPlatform();

    // The publisher check of the installation's pin on that program (or, for a path that is no
    // regular file, on the configured collector below it).
    virtual Result<QJsonObject> verifyPublisher(const QString& path, const InstallerConfig& config);
    // The program's whole `--runtime-info` answer: at most 8,192 bytes within 5 s, exit code 0.
    virtual Result<QJsonObject> helperRuntimeInfo(const QString& program);
    // The "build" member of the program's `--runtime-info` answer ({} when it has none).
    virtual Result<QJsonObject> programBuild(const QString& program);
};

}  // namespace orv::updates
