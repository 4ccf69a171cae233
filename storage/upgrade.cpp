/*
 * Prepares or resumes a migration and keeps the session state the other steps build on. Legacy
 * databases are held, digested and backed up, the backups are copied into a working area, and only
 * those copies are converted. A manifest in the data directory records each phase, so a later run
 * can tell where an earlier one stopped and go on from there. Errors are thrown inside the
 * implementation and handed out as a Result at the public prepare, which has to be the first step
 * of a session.
 */
#include "storage/upgrade.h"

#include <QFileInfo>
#include <QUuid>

#include "core/headers/guard.h"
#include "core/sqlite.h"
#include "storage/cloud_store.h"
#include "storage/migration_files.h"
#include "storage/migration_inventory.h"
#include "storage/migration_manifest.h"
#include "storage/printers_schema.h"
#include "storage/upgrade_impl.h"

namespace orv {
namespace {

QString withSeparator(const QString& directory) {
    return directory.endsWith('/') ? directory : directory + '/';
}

// Works on text, so both paths must be in canonical form. The added separator keeps siblings
// apart: "/d/legacy/native" lies inside "/d/legacy", but "/d/legacy2" does not, though it begins
// with the same letters.
bool overlaps(const QString& a, const QString& b) {
    return a == b || a.startsWith(withSeparator(b)) || b.startsWith(withSeparator(a));
}

}  // namespace

// The holds are released in the order they were taken and the lock goes last, so no other engine
// can claim the data directory while this one still holds legacy databases.
Upgrade::Impl::~Impl() {
    manifest = {};
    dataDirectory.clear();
    legacyDirectory.clear();
    while (!holds.empty()) holds.erase(holds.begin());
    lock.reset();
}

QString Upgrade::Impl::phase() const { return manifest.value("phase").toString(); }

QString Upgrade::Impl::manifestPath() const { return dataDirectory + "/upgrade.json"; }

QString Upgrade::Impl::legacyPath(const QString& file) const {
    return legacyDirectory + "/" + file;
}

QString Upgrade::Impl::areaPath(const QString& area, const QString& file) const {
    const QString path = dataDirectory + "/upgrade/" + area + "/" + file;
    // While installing, a file gone from the working area has already been moved, so its final
    // place is returned. This lets verification run on a half-finished install.
    if (area == QLatin1String("working") && phase() == QLatin1String("activating") &&
        !entryExists(path)) {
        return dataDirectory + "/" + file;
    }
    return path;
}

void Upgrade::Impl::commitManifest(const QJsonObject& next) {
    // Saved before the member changes: if saving throws, memory still agrees with the phase on
    // disk and the step can be repeated.
    saveMigrationManifest(manifestPath(), next);
    manifest = next;
}

void Upgrade::Impl::setPhase(const QString& phase, const QJsonObject& fields) {
    QJsonObject next = manifest;
    for (auto it = fields.begin(); it != fields.end(); ++it) next.insert(it.key(), it.value());
    // Inserted after the fields, so a "phase" among them cannot win.
    next.insert("phase", phase);
    commitManifest(next);
}

void Upgrade::Impl::holdLegacyDatabases() {
    for (const QString& file : migrationFiles()) {
        const QString path = legacyPath(file);
        const bool cloud = isCloudDatabaseFile(file);
        if (cloud && !entryExists(path)) continue;
        requirePrivateFile(path);
        // Without its printers database a directory is no legacy installation at all.
        if (!entryExists(path)) {
            throwError("migration-path", "Select an existing legacy data directory");
        }
        // Held before the inventory is read, so what is inspected is already under the hold. The
        // holds stay until the engine is destroyed.
        holds.push_back(LegacyDatabaseHold::take(path));
        inventoryLegacyDatabase(path, cloud);
    }
}

void Upgrade::Impl::checkSourceUnchanged() const {
    const QJsonObject source = manifest.value("source").toObject();
    for (const QString& file : migrationFiles()) {
        const QString path = legacyPath(file);
        const bool present = entryExists(path);
        // Catches both directions: a recorded database that has vanished and one that has appeared
        // since.
        if (present != source.contains(file)) {
            throwError("source-changed", "Legacy database inventory changed");
        }
        if (present &&
            tableDigests(path, isCloudDatabaseFile(file)) != source.value(file).toObject()) {
            throwError("source-changed",
                       "Legacy data changed; preserve this migration and start a fresh copy");
        }
    }
}

void Upgrade::Impl::makeCopies() {
    QJsonObject hashes;
    for (const QString& file : migrationFiles()) {
        const QString backup = areaPath("backup", file);
        if (entryExists(legacyPath(file))) {
            backupMigrationDatabase(legacyPath(file), backup);
        } else if (!entryExists(backup)) {
            // Only the cloud database may be missing: a new one with a new identity stands in.
            CloudStore created(backup);
        }
        hashes.insert(file, QString::fromLatin1(hashMigrationFile(backup)));
        copyMigrationFile(backup, areaPath("working", file));
    }
    QJsonObject next = manifest;
    next.insert("backupHashes", hashes);
    // Saved after the last copy, so recorded hashes mean that every backup and working copy was
    // written.
    commitManifest(next);
}

void Upgrade::Impl::convertWorkingCopies() {
    {
        // Adds every missing table, index and row of the current layout to the legacy one.
        ConnectionOwner connection = openDatabase(areaPath("working", "printers.sqlite"), false);
        applyPrintersSchema(connection.get());
    }
    { CloudStore converted(areaPath("working", "cloud.sqlite")); }
}

QJsonObject Upgrade::Impl::prepare(const QString& legacyDir, const QString& dataDir) {
    // Tests for the lock object and not for success, so an engine whose acquisition failed is
    // refused as well. A path refused below, before the lock exists, may be tried again.
    if (lock) throwError("migration-session", "Migration session is already prepared");
    const QFileInfo legacy(legacyDir);
    if (legacyDir.isEmpty() || legacy.isSymLink() || !legacy.isDir() ||
        legacy.canonicalFilePath().isEmpty()) {
        throwError("migration-path", "Select an existing legacy data directory");
    }
    legacyDirectory = legacy.canonicalFilePath();
    lock = std::make_unique<DataDirectoryLock>();
    dataDirectory = unwrap(lock->acquire(dataDir, false)).value("directory").toString();
    if (overlaps(dataDirectory, legacyDirectory)) {
        throwError("migration-path", "Legacy and native profiles must be separate directories");
    }

    const bool resuming = entryExists(manifestPath());
    if (resuming) {
        manifest = loadMigrationManifest(dataDirectory);
        if (manifest.value("legacyDir") != QJsonValue(legacyDirectory)) {
            throwError("migration-path", "This migration belongs to another legacy profile");
        }
        const QString current = phase();
        if (current == QLatin1String("active") || current == QLatin1String("rolling-back") ||
            current == QLatin1String("rolled-back")) {
            // The install is over in these phases, so the legacy databases are neither held nor
            // compared and may have changed.
            return manifest;
        }
    } else if (entryExists(dataDirectory + "/printers.sqlite") ||
               entryExists(dataDirectory + "/cloud.sqlite")) {
        throwError("migration-target", "Native destination already has data");
    }

    holdLegacyDatabases();

    if (resuming) {
        checkSourceUnchanged();
        verifyBackups();
        if (phase() == QLatin1String("activating")) {
            // Verified again before moving anything, since the files may have been touched between
            // the two runs.
            verifyImports("working");
            installCopies();
            return manifest;
        }
        if (phase() == QLatin1String("importing")) return manifest;
    }

    for (const char* area : {"/upgrade", "/upgrade/backup", "/upgrade/working"}) {
        requirePrivateDirectory(dataDirectory + area);
    }
    if (!resuming) {
        QJsonObject source;
        for (const QString& file : migrationFiles()) {
            if (entryExists(legacyPath(file))) {
                source.insert(file, tableDigests(legacyPath(file), isCloudDatabaseFile(file)));
            }
        }
        manifest = {};
        const QJsonObject fresh{{"version", 1},
                                {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                {"legacyDir", legacyDirectory},
                                {"nativeDir", dataDirectory},
                                {"source", source}};
        // Saved before the first copy, so a crash during copying leaves an id and source digests
        // to resume with.
        setPhase("preparing", fresh);
    }
    makeCopies();
    convertWorkingCopies();
    // Set only after conversion, because a resumed run in this phase trusts the working copies and
    // returns without making them again.
    setPhase("importing");
    return manifest;
}

Upgrade::Upgrade(CredentialStore& credentials) : impl_(std::make_unique<Impl>(credentials)) {}

Upgrade::~Upgrade() = default;

Result<QJsonObject> Upgrade::prepare(const QString& legacyDirectory, const QString& dataDirectory) {
    return guardStorage([&] { return impl_->prepare(legacyDirectory, dataDirectory); });
}

QString Upgrade::areaPath(const QString& area, const QString& file) const {
    return impl_->areaPath(area, file);
}

}  // namespace orv
