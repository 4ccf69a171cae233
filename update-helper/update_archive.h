#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

// The release artifact: a strict POSIX ustar archive whose first member, update-manifest.json,
// names the build and lists every regular file with its size and SHA-256. Both operations first
// check every header, the end of the archive, the manifest against the expected build and the
// directory structure, and only then touch the destination.
namespace orv::updates {

// One member, in archive order.
struct ArchiveEntry {
    QString name;  // a directory's one trailing "/" removed
    QString type;  // "0" (regular file) or "5" (directory)
    qint64 size = 0;
    qint64 dataOffset = 0;  // just after the member's header
    quint32 mode = 0;       // the nine permission bits
};

// Unpacks the archive into a new private directory. The expected build's version, sourceCommit
// and target must equal the manifest's. A failure leaves what was made so far for the caller to
// set aside.
Result<QJsonObject> extractUpdateArchive(const QString& archivePath,
                                         const QString& destinationDirectory,
                                         const QJsonObject& expectedBuild);

// Changes nothing: the existing directory must hold exactly what the archive holds.
Result<QJsonObject> verifyUpdateArchive(const QString& archivePath, const QString& directory,
                                        const QJsonObject& expectedBuild);

// One new owner-only directory of an extraction, after which its parent is flushed. Throws.
void createNewPrivateDirectory(const QString& path);

}  // namespace orv::updates
