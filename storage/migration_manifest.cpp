/*
 * Loads and saves the JSON checkpoint of an import, tied to one data directory. Loading runs the
 * private-file check, a size-capped read, the parse and then the field checks, and each stage must
 * pass before the next. Saving makes the same private-file check but does not look at the fields.
 */
#include "storage/migration_manifest.h"

#include <QFile>
#include <QJsonDocument>
#include <QUuid>

#include "core/headers/error.h"
#include "core/platform/atomic_file.h"
#include "core/stored_object.h"
#include "storage/migration_files.h"

namespace orv {
namespace {

constexpr qint64 kManifestLimit = 1048576;

// The version must be the JSON number 1, so the string "1" fails. The directory is compared as
// exact text, so another spelling of the same path is refused. A phase that is not a string reads
// as empty text, which is not in the phase list.
bool isValidManifest(const QJsonObject& manifest, const QString& dataDirectory) {
    const QJsonValue version = manifest.value("version");
    const QJsonValue id = manifest.value("id");
    return version.isDouble() && version.toDouble() == 1 && id.isString() &&
           !QUuid::fromString(id.toString()).isNull() &&
           manifest.value("nativeDir") == QJsonValue(dataDirectory) &&
           manifest.value("legacyDir").isString() &&
           migrationPhases().contains(manifest.value("phase").toString());
}

}  // namespace

const QStringList& migrationPhases() {
    static const QStringList phases = {"preparing", "importing",    "activating",
                                       "active",    "rolling-back", "rolled-back"};
    return phases;
}

QJsonObject loadMigrationManifest(const QString& dataDirectory) {
    const QString path = dataDirectory + "/upgrade.json";
    requirePrivateFile(path);
    QFile file(path);
    // A file of exactly the limit passes; one byte more is refused before anything is read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kManifestLimit) {
        throwError("migration-manifest", "Cannot read migration manifest");
    }
    // Read one byte past the cap, so a file that grew after the size check is refused too.
    const QByteArray bytes = file.read(kManifestLimit + 1);
    if (bytes.size() > kManifestLimit) {
        throwError("migration-manifest", "Cannot read migration manifest");
    }
    const QJsonObject manifest = parseStoredObject(bytes);
    if (!isValidManifest(manifest, dataDirectory)) {
        throwError("migration-manifest", "Invalid migration manifest");
    }
    return manifest;
}

void saveMigrationManifest(const QString& path, const QJsonObject& manifest) {
    requirePrivateFile(path);
    const QByteArray bytes = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    if (!writeFileAtomically(path, bytes, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throwError("disk-full", "Cannot save migration checkpoint");
    }
}

}  // namespace orv
