#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace orv {

// The phases of an import, in the order they are passed through.
const QStringList& migrationPhases();

// Reads and checks D/upgrade.json, whose "nativeDir" must be dataDirectory; throws orv::Error.
QJsonObject loadMigrationManifest(const QString& dataDirectory);

// Replaces the manifest file atomically; a failed save leaves the previous one. Throws orv::Error.
void saveMigrationManifest(const QString& path, const QJsonObject& manifest);

}  // namespace orv
