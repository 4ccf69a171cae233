/*
 * Checks one release record field by field and hands back the same record. The product is read
 * first, because the allowed keys, targets, size limit and architecture name follow from it; the
 * target and channel are then handed on to the compatibility and publisher checks. The first
 * broken rule throws Invalid, which checkReleaseRecord turns into a result.
 */
#include "updates/metadata/release_record.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/build_info.h"
#include "updates/metadata/field_rules.h"
#include "updates/metadata/release_version.h"

namespace orv::updates {

namespace {

// The limits are 1 GiB and 4 GiB. The 1 is widened to qint64 before the shift, since shifting a
// 32-bit int by 32 would be undefined.
constexpr qint64 kMaxCollectorArtifactBytes = qint64{1} << 30;
constexpr qint64 kMaxCloudArtifactBytes = qint64{1} << 32;

// The collector's own Linux build stands beside the other desktop targets; the "linux-" targets
// of the other product are the server's.
QStringList targetsOf(bool cloud) {
    if (cloud) return {"linux-amd64", "linux-arm64"};
    // The last entry depends on the running build, so a target outside the fixed three passes only
    // where build_info::target names it.
    return {"windows-x64", "macos-arm64", "macos-x64", QLatin1String(build_info::target)};
}

void validateCompatibility(const QJsonObject& compatibility, const QString& target, bool cloud) {
    requireExactKeys(compatibility, {"minOsVersion", "runtimeMajor", "architecture",
                                     "storageReadMin", "storageReadMax", "storageWriteVersion"});
    parseVersion(compatibility.value("minOsVersion"));
    readInteger(compatibility.value("runtimeMajor"), 1, 1000);
    const QString architecture =
        readChoice(compatibility.value("architecture"), {"x64", "amd64", "arm64"});
    // The same architecture is spelt "amd64" for cloud and "x64" for the collector. Target
    // "windows-x64" therefore needs "x64", and "amd64" is refused there even though readChoice let
    // it through.
    const QString expected = target.endsWith("arm64") ? "arm64" : (cloud ? "amd64" : "x64");
    if (architecture != expected) throw Invalid{};
    const qint64 readMin = readInteger(compatibility.value("storageReadMin"), 0, kMaxInteger);
    const qint64 readMax = readInteger(compatibility.value("storageReadMax"), 0, kMaxInteger);
    // Equal bounds are allowed and mean a single readable storage version: 3 to 3 passes, 5 to 3
    // fails.
    if (readMax < readMin) throw Invalid{};
    readInteger(compatibility.value("storageWriteVersion"), 0, kMaxInteger);
}

void validatePublisherPolicy(const QJsonObject& policy, const QString& channel) {
    requireExactKeys(policy, {"mode", "identity"});
    const QString mode = readChoice(policy.value("mode"), {"qualified", "development"});
    // Stable takes "qualified" only; preview takes either mode.
    if (channel == "stable" && mode != "qualified") throw Invalid{};
    readText(policy.value("identity"), 256);
}

}  // namespace

// The result refers to the argument itself, so it must not outlive the record passed in.
const ReleaseRecord& validateReleaseRecord(const ReleaseRecord& release) {
    const bool cloud = readChoice(release.value("product"), {"cloud", "collector"}) == "cloud";
    QStringList keys{"id",       "product",         "target",        "channel",        "version",
                     "sequence", "sourceCommit",    "sha256",        "size",           "artifactId",
                     "notes",    "minAgentVersion", "compatibility", "publisherPolicy"};
    // As the keys must match exactly, this makes the member required for cloud and forbidden for
    // the collector.
    if (cloud) keys.append("imageDigest");
    requireExactKeys(release, keys);
    readPlainId(release.value("id"));
    const QString target = readChoice(release.value("target"), targetsOf(cloud));
    const QString channel = readChoice(release.value("channel"), {"stable", "preview"});
    parseVersion(release.value("version"));
    // Releases start at 1 while an installed build may stand at 0, so even the first release can
    // rank above it.
    readInteger(release.value("sequence"), 1, kMaxInteger);
    readSourceCommit(release.value("sourceCommit"));
    readSha256(release.value("sha256"));
    readInteger(release.value("size"), 1,
                cloud ? kMaxCloudArtifactBytes : kMaxCollectorArtifactBytes);
    readPlainId(release.value("artifactId"));
    const QJsonValue notes = release.value("notes");
    // Notes may be empty. The limit counts UTF-16 units, not bytes.
    if (!notes.isString() || notes.toString().size() > 16384) throw Invalid{};
    parseVersion(release.value("minAgentVersion"));
    validateCompatibility(readObject(release.value("compatibility")), target, cloud);
    validatePublisherPolicy(readObject(release.value("publisherPolicy")), channel);
    if (cloud) {
        static const QRegularExpression digest(
            QRegularExpression::anchoredPattern("sha256:[a-f0-9]{64}"));
        // 71 is the length of the full form: 7 characters for "sha256:" and 64 hex digits.
        if (!digest.match(readText(release.value("imageDigest"), 71)).hasMatch()) {
            throw Invalid{};
        }
    }
    return release;
}

Result<ReleaseRecord> checkReleaseRecord(const ReleaseRecord& release) {
    try {
        return validateReleaseRecord(release);
    } catch (const Invalid&) {
        return invalidProtocol();
    }
}

}  // namespace orv::updates
