/*
 * Establishes step by step that an existing installation, its profile and a release artifact
 * belong together, then installs the updater runtime or confirms one that is already there.
 * runUpdaterBootstrap hands its arguments to bootstrap, which checks the configuration's form
 * first, then the directories, the profile under its lock, and finally the installed build.
 * Helpers report failure by throwing Error, which the public entry turns into a Result. An
 * existing helper directory is compared with the input and not reinstalled, so a repeated run can
 * succeed.
 */
#include "update-bootstrap/updater_bootstrap.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/platform/data_directory_lock.h"
#include "core/platform/ownership.h"
#include "core/sqlite.h"
#include "update-bootstrap/runtime_installation.h"
#include "update-helper/file_tree.h"
#include "update-helper/update_archive.h"
#include "updates/installation/bootstrap_prerequisite.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/local_ownership.h"
#include "updates/installation/owned_file_hash.h"
#include "updates/installation/startup_checks.h"
#include "updates/platform/program_names.h"
#include "updates/platform/updater_root.h"

namespace orv::updates {
namespace {

constexpr qint64 kMaxArtifactBytes = 1073741824;

[[noreturn]] void bootstrapFailed(const char* code = "bootstrap-required") {
    throwError(code, "One-time updater bootstrap prerequisite failed");
}

void require(bool condition, const char* code = "bootstrap-required") {
    if (!condition) bootstrapFailed(code);
}

template <typename T>
T take(Result<T> result) {
    if (!result.ok()) throw result.error();
    return std::move(result).value();
}

// Comparing with cleanPath rejects a path that is absolute but not in its shortest spelling:
// "/opt/app/" cleans to "/opt/app" and so fails, as does "/opt/x/../app". The text comparison in
// isSameOrInside depends on this form.
bool isCleanAbsolute(const QString& path) {
    return !path.isEmpty() && QDir::isAbsolutePath(path) && QDir::cleanPath(path) == path;
}

QStringList sortedKeys(const QJsonObject& object) {
    QStringList keys = object.keys();
    keys.sort(Qt::CaseSensitive);
    return keys;
}

QJsonObject outcome(const char* status) {
    return {{"status", status}, {"reporting", "lazy-os-protected"}};
}

// The installation object read into the installer's configuration; adds the default channel to
// the object itself, as the record compared later must carry it.
InstallerConfig configurationOf(QJsonObject& installation, const QString& helperDirectory) {
    InstallerConfig config;
    config.appDirectory = installation.value("appDirectory").toString();
    config.profileDirectory = installation.value("profileDirectory").toString();
    config.helperDirectory = helperDirectory;
    // The state directory is derived and not read: a helper directory "/data/updater" gives
    // "/data/update-state". An input that names another one fails when bootstrap compares the
    // object with installationJson.
    config.stateDirectory = QFileInfo(helperDirectory).path() + "/update-state";
    config.launcherRelative = installation.value("launcherRelative").toString();
    config.coreRelative = installation.value("coreRelative").toString();
    config.publisherIdentity = installation.value("publisherIdentity").toString();
    // The false here does not make the key optional, because installationJson writes it and the
    // comparison in bootstrap would find it missing; channel is the one key that may be left out.
    config.developmentPreview = installation.value("developmentPreview").toBool(false);
    if (!installation.contains("channel")) installation.insert("channel", "stable");
    config.channel = installation.value("channel").toString();
    require(config.channel == "stable" || config.channel == "preview");
    config.installed = installation.value("installed").toObject();
    config.trust = take(readTrust(installation.value("trust").toObject()));
    return config;
}

void requireSeparateDirectories(const InstallerConfig& config) {
    const QString directories[] = {config.appDirectory, config.profileDirectory,
                                   config.helperDirectory, config.stateDirectory};
    QSet<QString> folded;
    for (int i = 0; i < 4; ++i) {
        require(isCleanAbsolute(directories[i]));
        folded.insert(directories[i].toCaseFolded());
        // Both orders of a pair are tested, as isSameOrInside looks one way: with "/opt/App" and
        // "/opt/app/data" the second lies inside the first, not the reverse.
        for (int j = 0; j < 4; ++j) {
            if (i != j) require(!isSameOrInside(directories[i], directories[j]));
        }
    }
    require(folded.size() == 4);
}

// The profile's installation identity only has to be present.
void requireInstallationIdentity(const QString& profileDirectory) {
    const ConnectionOwner connection = openDatabase(profileDirectory + "/cloud.sqlite", true);
    StatementOwner statement = prepareStatement(
        connection.get(), "SELECT value FROM cloud_metadata WHERE key='installationId'");
    require(stepStatement(statement));
    const QByteArray value = columnBytes(statement, 0);
    if (value.size() > kStoredValueLimit) throwError("size-limit", "Stored record exceeds limit");
    require(!QString::fromUtf8(value).isEmpty());
}

QJsonObject bootstrap(const QJsonObject& configuration, const QString& artifactPath,
                      const QString& sourceDirectory, const QString& helperDirectory,
                      BootstrapPlatform& platform) {
    BootstrapConfig input = BootstrapConfig::read(configuration);
    require(isCleanAbsolute(helperDirectory));
    QJsonObject& installation = input.installation;
    require(installation.value("schema") == QJsonValue(1) &&
            installation.value("helperDirectory") == QJsonValue(helperDirectory));
    const InstallerConfig config = configurationOf(installation, helperDirectory);
    // Rebuilding the object from the parsed configuration and comparing it with the input finds
    // what the parsing let through: an unknown key, a missing one, or a value of the wrong type,
    // such as a numeric launcherRelative that was read as an empty string.
    require(installationJson(config) == installation && !config.publisherIdentity.isEmpty());
    require(config.coreRelative == QLatin1String(kCollectorProgram) &&
            config.launcherRelative == QLatin1String(kSettingsLauncherProgram));
    requireSeparateDirectories(config);

    for (const char* name : {"printers.sqlite", "cloud.sqlite"}) {
        require(pathPresent(config.profileDirectory + "/" + name),
                "profile-initialization-required");
    }
    take(verifyLocalOwnership(config.appDirectory, true, false));
    take(verifyLocalOwnership(config.profileDirectory, true, false));
    // Held to the end, so that no collector starts on the profile meanwhile.
    DataDirectoryLock profileLock;
    take(profileLock.acquire(config.profileDirectory, false));
    require(take(readStorageVersion(config.profileDirectory)) == 2);
    requireInstallationIdentity(config.profileDirectory);

    const QJsonObject own = buildIdentity();
    static const QRegularExpression commit(QRegularExpression::anchoredPattern("[0-9a-f]{40}"));
    require(commit.match(own.value("sourceCommit").toString()).hasMatch());
    const QJsonObject& installed = config.installed;
    // The installed record must have the keys of this program's own build identity plus these two,
    // no more and no fewer. The appended keys make the sort necessary, as sortedKeys returns the
    // other side in order.
    QStringList expectedKeys = own.keys() + QStringList{"digest", "agentVersion"};
    expectedKeys.sort(Qt::CaseSensitive);
    require(sortedKeys(installed) == expectedKeys);
    const QJsonValue agentVersion = installed.value("agentVersion");
    require(agentVersion == QJsonValue("1.0.0") || agentVersion == QJsonValue(kHelperProtocol));
    take(resolveInstalledBuild(installed, {}, {}, 2));
    // The digest ties the artifact to the installed record first, so the archive is checked
    // against the app directory only after it is known to be the recorded one.
    require(hashOwnedFile(artifactPath, kMaxArtifactBytes) == installed.value("digest").toString());
    take(verifyUpdateArchive(artifactPath, config.appDirectory, installed));
    const QString collector = config.appDirectory + "/" + config.coreRelative;
    // Publisher and ownership are settled before the collector's build is asked for; the answer
    // then has to equal this program's own identity.
    take(platform.verifyPublisher(collector, config));
    take(verifyLocalOwnership(collector, false, false));
    require(take(platform.programBuild(collector)) == own);

    if (pathPresent(helperDirectory)) {
        const InstallerConfig existing =
            take(loadInstallerConfig(helperDirectory + "/installation.json"));
        require(installationJson(existing) == installation, "bootstrap-conflict");
        verifyHelperRuntime(input.runtime, helperDirectory, config, platform, own, true);
        if (agentVersion == QJsonValue(kHelperProtocol)) {
            take(checkBootstrapPrerequisite(config, platform));
        }
        return outcome("already-configured");
    }
    installUpdaterRuntime(config, input, sourceDirectory, platform, own);
    return outcome("configured");
}

}  // namespace

// The key list is compared whole, so an extra key fails just as a missing one does, and the
// literal has to stay in sorted order.
BootstrapConfig BootstrapConfig::read(const QJsonObject& object) {
    require(sortedKeys(object) == QStringList{"installation", "runtime", "schema"} &&
            object.value("schema") == QJsonValue(1) && object.value("installation").isObject() &&
            object.value("runtime").isObject());
    return {object.value("installation").toObject(), object.value("runtime").toObject()};
}

QString defaultUpdaterDirectory() {
    const QString root = QString::fromStdString(updaterRoot());
    // Without the test an empty root would yield "/ORVHarborlamp/updater", which is an absolute
    // path and would look usable.
    return root.isEmpty() ? QString() : root + "/ORVHarborlamp/updater";
}

// bootstrap compares this object with its input and with the record on disk, so a key added or
// renamed here makes configurations without that change fail.
QJsonObject installationJson(const InstallerConfig& config) {
    return {{"schema", 1},
            {"appDirectory", config.appDirectory},
            {"profileDirectory", config.profileDirectory},
            {"helperDirectory", config.helperDirectory},
            {"stateDirectory", config.stateDirectory},
            {"launcherRelative", config.launcherRelative},
            {"coreRelative", config.coreRelative},
            {"publisherIdentity", config.publisherIdentity},
            {"trust", trustToJson(config.trust)},
            {"installed", config.installed},
            {"developmentPreview", config.developmentPreview},
            {"channel", config.channel}};
}

bool isSameOrInside(const QString& path, const QString& other) {
    const QString folded = path.toCaseFolded();
    const QString outer = other.toCaseFolded();
    // The added slash keeps siblings apart: "/opt/app2" starts with "/opt/app" but not with
    // "/opt/app/".
    return folded == outer || folded.startsWith(outer + "/");
}

// Climbs to the nearest ancestor that exists, then creates downwards. With "/a" present, "/a/b/c"
// checks "/a", creates and checks "/a/b", then does the same for "/a/b/c"; the existing ancestor
// has to pass the ownership check too.
void createPrivateDirectoryChain(const QString& path) {
    if (!pathPresent(path)) {
        const QString parent = QFileInfo(path).absolutePath();
        // The root is its own parent, so the recursion has to stop here if even that is absent.
        if (parent == path) bootstrapFailed();
        createPrivateDirectoryChain(parent);
        take(ensurePrivateDirectory(path, true));
    }
    take(verifyLocalOwnership(path, true, false));
}

Result<QJsonObject> runUpdaterBootstrap(const QJsonObject& configuration,
                                        const QString& artifactPath, const QString& sourceDirectory,
                                        const QString& helperDirectory,
                                        BootstrapPlatform& platform) {
    try {
        return bootstrap(configuration, artifactPath, sourceDirectory, helperDirectory, platform);
    } catch (const Error& error) {
        return error;
    }
}

}  // namespace orv::updates
