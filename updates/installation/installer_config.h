#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/metadata/trust.h"

namespace orv::updates {

// installation.json as read: where the installation's parts live, how its programs are named,
// the pinned publisher, the channel, the first trust root and the installed build.
struct InstallerConfig {
    QString appDirectory;
    QString profileDirectory;
    QString helperDirectory;
    QString stateDirectory;
    QString launcherRelative;
    QString coreRelative;
    QString publisherIdentity;
    QString channel;
    Trust trust;
    QJsonObject installed;
    bool developmentPreview = false;
    // Fixed limits, never read from the file: how long the update helper waits for the
    // collector's processes to end, and how long a restricted health run may take.
    int quiesceTimeoutMs = 15000;
    int healthTimeoutMs = 30000;
};

inline constexpr qint64 kMaxInstallationRecordBytes = 65536;

// Reads and checks installation.json; changes nothing on disk.
Result<InstallerConfig> loadInstallerConfig(const QString& path);

// Throws the Error of the first rule the config breaks; allowMissing lets the application and
// profile directories be missing.
void validateInstallerConfig(const InstallerConfig& config, bool allowMissing);

// The canonical path of an absolute path's existing parent, "/" and its last name; throws
// "bootstrap-required" / "Local update operation failed" otherwise.
QString resolveInstallationPath(const QString& path);

// Not empty, under 1024 characters, no "\", ":" or NUL, not starting with "/", and no empty, "."
// or ".." part.
bool isSafeRelativePath(const QString& text);

}  // namespace orv::updates
