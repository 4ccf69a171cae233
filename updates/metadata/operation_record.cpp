/*
 * Checks the core of an operation record, the nine members each writer shares, and cuts that core
 * out of a fuller record. The field readers throw Invalid at the first bad member, and
 * validateOperationRecord turns that into a result. One key list serves both the check and the
 * projection, so a complete record passes the key check once operationCore has cut it.
 */
#include "updates/metadata/operation_record.h"

#include <QStringList>

#include "updates/metadata/field_rules.h"
#include "updates/metadata/release_version.h"

namespace orv::updates {

namespace {

const QStringList& coreKeys() {
    static const QStringList keys{"id",    "releaseId", "digest",          "current",      "target",
                                  "actor", "phase",     "backupReference", "writesResumed"};
    return keys;
}

void validateBuildRecord(const QJsonValue& value) {
    const QJsonObject build = readObject(value);
    requireExactKeys(build,
                     {"version", "sequence", "digest", "sourceCommit", "storageWriteVersion"});
    parseVersion(build.value("version"));
    readInteger(build.value("sequence"), 0, kMaxInteger);
    readInteger(build.value("storageWriteVersion"), 0, kMaxInteger);
    readSha256(build.value("digest"));
    readSourceCommit(build.value("sourceCommit"));
}

void validateCore(const QJsonObject& record) {
    requireExactKeys(record, coreKeys());
    readPlainId(record.value("id"));
    readPlainId(record.value("releaseId"));
    readSha256(record.value("digest"));
    validateBuildRecord(record.value("current"));
    validateBuildRecord(record.value("target"));
    readText(record.value("actor"), 256);
    if (!isOperationPhase(readText(record.value("phase"), 256))) throw Invalid{};
    if (!record.value("writesResumed").isBool()) throw Invalid{};
    // Null stands for no backup, anything else must be a plain id. A missing key would read as
    // Undefined, not null, but the key check has refused it by now.
    if (!record.value("backupReference").isNull()) readPlainId(record.value("backupReference"));
}

}  // namespace

bool isOperationPhase(const QString& phase) {
    for (const char* known : kOperationPhases) {
        if (phase == QLatin1String(known)) return true;
    }
    return false;
}

Result<QJsonObject> validateOperationRecord(const QJsonObject& record) {
    try {
        validateCore(record);
        return record;
    } catch (const Invalid&) {
        return invalidProtocol();
    }
}

QJsonObject operationCore(const QJsonObject& record) {
    QJsonObject core;
    for (const QString& key : coreKeys()) {
        // A member the record lacks stays absent instead of turning into null, so
        // validateOperationRecord still refuses an incomplete core.
        if (record.contains(key)) core.insert(key, record.value(key));
    }
    return core;
}

}  // namespace orv::updates
