/*
 * Turns an installation record on disk into a checked InstallerConfig, or an error. The path is
 * resolved and its file and directory pass the ownership check before a byte is parsed; then the
 * fields are copied, with the directories resolved on the way, and the finished config is
 * validated as a whole. Inner steps throw Error, and loadInstallerConfig is the point where a
 * throw becomes a Result. Nothing is cached, so each load repeats the checks.
 */
#include "updates/installation/installer_config.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include "updates/installation/local_ownership.h"

namespace orv::updates {

namespace {

Error operationFailed() { return {"bootstrap-required", "Local update operation failed"}; }

// Case folding refuses more here than the file system would tell apart; that is kept.
bool overlaps(const QString& a, const QString& b) {
    // The added slash makes this compare whole path parts: "/opt/App" and "/opt/app/data" overlap,
    // while "/opt/app" and "/opt/app2" do not.
    const QString left = a.toCaseFolded();
    const QString right = b.toCaseFolded();
    return left == right || left.startsWith(right + "/") || right.startsWith(left + "/");
}

InstallerConfig readConfig(const QString& path) {
    const QString file = resolveInstallationPath(path);
    const QString directory = QFileInfo(file).path();
    requireLocalOwnership(file, false, false);
    requireLocalOwnership(directory, true, false);
    const std::optional<QByteArray> bytes = readCheckedFile(file, kMaxInstallationRecordBytes);
    if (!bytes) throw operationFailed();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) throw operationFailed();
    const QJsonObject record = document.object();
    const QJsonValue schema = record.value("schema");
    if (!schema.isDouble() || schema.toDouble() != 1.0) throw operationFailed();

    InstallerConfig config;
    config.appDirectory = resolveInstallationPath(record.value("appDirectory").toString());
    config.profileDirectory = resolveInstallationPath(record.value("profileDirectory").toString());
    config.helperDirectory = resolveInstallationPath(record.value("helperDirectory").toString());
    config.stateDirectory = resolveInstallationPath(record.value("stateDirectory").toString());
    config.launcherRelative = record.value("launcherRelative").toString();
    config.coreRelative = record.value("coreRelative").toString();
    config.publisherIdentity = record.value("publisherIdentity").toString();
    config.installed = record.value("installed").toObject();
    auto trust = readTrust(record.value("trust").toObject());
    if (!trust.ok()) throw operationFailed();
    config.trust = trust.value();
    config.developmentPreview = record.value("developmentPreview").toBool(false);
    const QJsonValue channel = record.value("channel");
    // A missing or non-text channel becomes "stable"; any other text is kept here and refused by
    // validateInstallerConfig.
    config.channel = channel.isString() ? channel.toString() : QStringLiteral("stable");
    // The record must lie in the helper directory it names. Both sides come from resolved paths,
    // so comparing text is enough.
    if (config.helperDirectory != directory) throw operationFailed();
    validateInstallerConfig(config, true);
    return config;
}

}  // namespace

QString resolveInstallationPath(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) throw operationFailed();
    const QFileInfo info(path);
    const QString name = info.fileName();
    // Only the parent is canonicalized. The last name stays as given, so a symbolic link there is
    // still visible to the ownership check instead of being followed here. canonicalPath is empty
    // for a parent that does not exist.
    const QString parent = QDir(info.path()).canonicalPath();
    if (name.isEmpty() || parent.isEmpty()) throw operationFailed();
    // Without the special case a file directly under the root would become "//name" and no longer
    // compare equal to "/name".
    return parent == "/" ? "/" + name : parent + "/" + name;
}

bool isSafeRelativePath(const QString& text) {
    if (text.isEmpty() || text.size() >= 1024 || text.startsWith(u'/') || text.contains(u'\\') ||
        text.contains(u':') || text.contains(QChar(0))) {
        return false;
    }
    // split keeps empty parts, so "bin//core" and "bin/" are refused just like "../core".
    for (const QString& part : text.split(u'/')) {
        if (part.isEmpty() || part == "." || part == "..") return false;
    }
    return true;
}

void validateInstallerConfig(const InstallerConfig& config, bool allowMissing) {
    if (config.channel != "stable" && config.channel != "preview") throw operationFailed();
    if (!isSafeRelativePath(config.launcherRelative) || !isSafeRelativePath(config.coreRelative)) {
        throw operationFailed();
    }
    requireLocalOwnership(config.helperDirectory, true, false);
    requireLocalOwnership(config.stateDirectory, true, false);
    requireLocalOwnership(config.profileDirectory, true, allowMissing);
    requireLocalOwnership(config.appDirectory, true, allowMissing);
    const QString directories[] = {config.appDirectory, config.profileDirectory,
                                   config.helperDirectory, config.stateDirectory};
    // Starting j after i compares each pair once, six in all, and never a directory with itself.
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            if (overlaps(directories[i], directories[j])) {
                throw Error{"bootstrap-required", "Update paths must not overlap"};
            }
        }
    }
    // The trust is written out and read back, so a config built in memory meets the same rules as
    // one read from a file.
    if (config.publisherIdentity.isEmpty() || !readTrust(trustToJson(config.trust)).ok()) {
        throw operationFailed();
    }
}

Result<InstallerConfig> loadInstallerConfig(const QString& path) {
    try {
        return readConfig(path);
    } catch (const Error& error) {
        return error;
    }
}

}  // namespace orv::updates
