/*
 * Works out at startup which build is installed and whether it may start. The installation record
 * is the base, the updater state may override its build fields, and an operation record must both
 * be in a resting state and name the same build. The result must then agree with the identity
 * compiled into the program and with the storage version read from the database. Disagreement ends
 * in the same "recovery-required" error. installedChannel later takes the resolved record and
 * accepts a channel only if its source describes that very build.
 */
#include "updates/installation/startup_checks.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include "core/platform/ownership.h"
#include "core/sqlite.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/local_ownership.h"
#include "updates/installation/state_store.h"
#include "updates/metadata/field_rules.h"
#include "updates/metadata/operation_record.h"
#include "updates/metadata/release_version.h"
#include "updates/platform/updater_root.h"

namespace orv::updates {

namespace {

bool isCommit(const QJsonValue& value) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[0-9a-f]{40}"));
    return value.isString() && pattern.match(value.toString()).hasMatch();
}

bool isDigest(const QJsonValue& value) { return value.isString() && isSha256Hex(value.toString()); }

// A key missing from both objects counts as equal, because two undefined values compare equal.
// Callers that need the value to exist must check it separately, as resolveInstalledBuild does
// with isCommit and isDigest.
bool sameMembers(const QJsonObject& a, const QJsonObject& b, const QStringList& keys) {
    for (const QString& key : keys) {
        if (a.value(key) != b.value(key)) return false;
    }
    return true;
}

const QStringList& buildKeys() {
    static const QStringList keys{"version", "sequence", "digest", "sourceCommit"};
    return keys;
}

// The two sides name the storage version differently: "storageWriteVersion" in a build,
// "storageVersion" in a record.
bool matchesBuildRecord(const QJsonObject& record, const QJsonObject& build) {
    return sameMembers(build, record, buildKeys()) &&
           build.value("storageWriteVersion") == record.value("storageVersion");
}

}  // namespace

Error recoveryRequiredError() {
    return {"recovery-required", "Update recovery is required before startup"};
}

QString installationRecordPath() {
    const QString beside = QCoreApplication::applicationDirPath() + "/installation.json";
    // A record next to the program wins over the one under the updater root; without either place
    // the path is empty.
    if (QFileInfo::exists(beside)) return beside;
    const std::string root = updaterRoot();
    if (root.empty()) return {};
    return QFile::decodeName(QByteArray::fromStdString(root)) +
           "/ORVHarborlamp/updater/installation.json";
}

Result<QJsonObject> readOwnedJsonFile(const QString& path) {
    // The directory is checked before the file, and the file may be missing. That yields an empty
    // object, which callers treat as no record, while a file that exists but cannot be read or
    // parsed is an error.
    auto directory = verifyLocalOwnership(QFileInfo(path).path(), true, false);
    if (!directory.ok()) return directory.error();
    auto file = verifyLocalOwnership(path, false, true);
    if (!file.ok()) return file.error();
    if (!QFileInfo::exists(path)) return QJsonObject{};
    const std::optional<QByteArray> bytes = readCheckedFile(path, kMaxStateFileBytes);
    if (!bytes) return recoveryRequiredError();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return recoveryRequiredError();
    }
    return document.object();
}

Result<int> readStorageVersion(const QString& dataDirectory) {
    auto checked = ensurePrivateDirectory(dataDirectory, false);
    if (!checked.ok()) return checked.error();
    const QString directory = checked.value().value("directory").toString();
    for (const char* name : {"printers.sqlite", "cloud.sqlite"}) {
        const QString database = directory + "/" + name;
        // Each database must exist, but its -wal and -shm files may be absent, as SQLite creates
        // them only when needed. All six paths are checked before SQLite opens one, since it would
        // read these side files along with the database.
        for (const auto& [suffix, allowMissing] :
             {std::pair{"", false}, std::pair{"-wal", true}, std::pair{"-shm", true}}) {
            auto owned = verifyLocalOwnership(database + suffix, false, allowMissing);
            if (!owned.ok()) return owned.error();
        }
    }
    try {
        const ConnectionOwner connection = openDatabase(directory + "/printers.sqlite", true);
        // The version comes from printers.sqlite alone; cloud.sqlite takes part in the ownership
        // check only.
        return static_cast<int>(queryInt64(connection.get(), "PRAGMA user_version"));
    } catch (const Error& error) {
        return error;
    }
}

Result<QJsonObject> checkOperationAtStartup(const QJsonObject& operation) {
    if (operation.isEmpty()) return QJsonObject{};
    // The record's form is checked before its phase is used, so a malformed record blocks startup
    // even if it says "completed".
    if (!validateOperationRecord(operationCore(operation)).ok()) return recoveryRequiredError();
    const QString phase = operation.value("phase").toString();
    if (phase == "completed" || phase == "rolled-back") return QJsonObject{};
    static const QStringList resting{"failed",   "cancelled",   "ready",
                                     "approved", "downloading", "verifying"};
    // A phase outside this list, such as "health-check", means that an update stopped midway.
    if (!resting.contains(phase)) return recoveryRequiredError();
    const QJsonValue applyStarted = operation.value("applyStarted");
    const bool started = applyStarted.isBool() && applyStarted.toBool();
    // A failed update may start again if the helper recorded the old pair as intact and writes
    // were not resumed. Once applying had started, both seals must also be present as digests:
    // applyStarted true with only appSeal is refused, while applyStarted false needs neither. A
    // value of applyStarted that is not a boolean is refused too.
    if (phase == "failed" && operation.value("helperPhase") == QJsonValue("old-pair-intact") &&
        operation.value("writesResumed") != QJsonValue(true) &&
        (applyStarted.isUndefined() || applyStarted.isBool()) &&
        (!started ||
         (isDigest(operation.value("appSeal")) && isDigest(operation.value("profileSeal"))))) {
        return QJsonObject{};
    }
    // Otherwise a resting phase passes only while the helper has left no mark: "ready" without
    // helperPhase is fine, "ready" with one needs recovery.
    if (!started && !operation.contains("helperPhase")) return QJsonObject{};
    return recoveryRequiredError();
}

Result<QJsonObject> resolveInstalledBuild(const QJsonObject& installed, const QJsonObject& state,
                                          const QJsonObject& operation, int storageVersion) {
    auto allowed = checkOperationAtStartup(operation);
    if (!allowed.ok()) return allowed.error();
    QJsonObject record = installed;
    if (state.contains("helperInstalled")) {
        const QJsonValue helper = state.value("helperInstalled");
        // A build installed by the helper has to come with the operation that installed it, so the
        // state without an operation record is refused.
        if (!helper.isObject() || helper.toObject().isEmpty() || operation.isEmpty()) {
            return recoveryRequiredError();
        }
        const QJsonObject build = helper.toObject();
        // Only the build fields are replaced; product, target, architecture and runtimeMajor stay
        // as the installation record has them. A key missing from the helper's build is removed
        // from the record, because inserting an undefined value into a QJsonObject deletes the
        // key.
        for (const QString& key : buildKeys()) record.insert(key, build.value(key));
        record.insert("storageVersion", build.value("storageWriteVersion"));
    }
    if (!operation.isEmpty()) {
        // After "completed" the installed build must be the operation's target; in any other
        // allowed phase it must still be "current". An update from sequence 7 to 8 that was rolled
        // back must therefore find 7 here.
        const QJsonObject reference =
            operation
                .value(operation.value("phase") == QJsonValue("completed") ? "target" : "current")
                .toObject();
        if (!matchesBuildRecord(record, reference)) return recoveryRequiredError();
    }
    const QJsonObject identity = buildIdentity();
    // The digest is checked for its form only, since it is not among the members compared with the
    // program's identity. The storage version must be 2 both in the database and in the record.
    if (!sameMembers(record, identity, {"version", "sourceCommit", "sequence"}) ||
        !isCommit(identity.value("sourceCommit")) || !isDigest(record.value("digest")) ||
        storageVersion != 2 || record.value("storageVersion").toInteger(0) != 2 ||
        !sameMembers(record, identity, {"product", "target", "architecture", "runtimeMajor"})) {
        return recoveryRequiredError();
    }
    // These values are added after the comparisons, so they describe the running program and take
    // no part in the decision.
    record.insert("osVersion", identity.value("osVersion"));
    record.insert("agentVersion", "1.0.0");
    record.insert("ipcVersion", 1);
    return record;
}

QString installedChannel(const QJsonObject& installed, const QString& configuredChannel,
                         const QJsonObject& state, const QJsonObject& record) {
    const auto channelOf = [](const QString& channel) {
        return channel == "stable" || channel == "preview" ? channel : QString();
    };
    // An empty result means that no channel can be vouched for; a record with a malformed version,
    // digest or commit gets that answer at once.
    if (!isValidVersion(record.value("version").toString()) || !isDigest(record.value("digest")) ||
        !isCommit(record.value("sourceCommit"))) {
        return {};
    }
    const QJsonValue helper = state.value("helperInstalled");
    // Without a helper-installed build the configured channel applies, provided that the resolved
    // record still equals the original installation in its build fields and storage version.
    if (!helper.isObject() || helper.toObject().isEmpty()) {
        if (!sameMembers(installed, record, buildKeys() + QStringList{"storageVersion"})) return {};
        return channelOf(configuredChannel);
    }
    const QJsonValue channelRecord = state.value("helperInstalledChannel");
    const QJsonObject both = channelRecord.toObject();
    // The channel is stored together with a copy of the build it belongs to. That copy must equal
    // helperInstalled, so a channel left over from an earlier update is not applied to a newer
    // build.
    if (!channelRecord.isObject() || both.size() != 2 || !both.contains("channel") ||
        both.value("installed") != helper || !matchesBuildRecord(record, helper.toObject())) {
        return {};
    }
    return both.value("channel").isString() ? channelOf(both.value("channel").toString())
                                            : QString();
}

}  // namespace orv::updates
