#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/process_identity.h"

namespace orv::updates {

// What one platform step sees of an operation: a snapshot of the installation record and of
// operation.json, the work paths beside the installation's directories, and the ways back into
// the installer's durable state. Whoever changes the operation builds a fresh context.
struct InstallationContext {
    InstallerConfig config;
    QJsonObject operation;
    // "<directory>.hlu-<id>-<suffix>": beside their directory, so each move is a rename.
    QString candidate;
    QString appBackup;
    QString profileBackup;
    QString appRestore;
    QString profileRestore;
    QString appFailed;
    QString profileFailed;
    // Each returns {} or the error that the installer's step threw.
    std::function<Result<QJsonObject>(const QString& phase)> recordPhase;
    std::function<Result<QJsonObject>()> verifyStaged;
    std::function<Result<QJsonObject>(const ProcessIdentity& identity, const QString& nonce)>
        recordHealthProcess;
};

}  // namespace orv::updates
