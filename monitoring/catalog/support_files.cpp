/*
 * Maps a server key to a file name and moves JSON objects to and from private files. Reading gives
 * an empty object for a file that fails a check, so callers can treat a bad file as an absent one,
 * while writing reports one fixed storage error. Both directions refuse a symbolic link at the
 * path before they touch the file.
 */
#include "monitoring/catalog/support_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>

#include "core/headers/guard.h"
#include "core/platform/ownership.h"
#include "core/platform/private_file_io.h"

namespace orv {

namespace {

const Error& supportStorageError() {
    static const Error error{QStringLiteral("storage"),
                             QStringLiteral("Could not store printer support settings")};
    return error;
}

void requireStored(bool condition) {
    if (!condition) throw supportStorageError();
}

}  // namespace

QString supportFilePath(const QString& directory, const QString& serverKey, const QString& kind) {
    // The digest is 64 hex digits whatever the key's length or characters, so slashes or dots in a
    // key cannot lead out of the directory.
    const QByteArray digest =
        QCryptographicHash::hash(serverKey.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(directory).filePath(QString::fromLatin1(digest) + QLatin1Char('-') + kind +
                                    QStringLiteral(".json"));
}

QJsonObject readSupportJson(const QString& path, qint64 limit) {
    if (isSymbolicLink(path) || !verifyPrivateFile(path).ok()) return {};
    const std::optional<QByteArray> bytes = readRegularFile(path, limit);
    if (!bytes) return {};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    return document.isObject() ? document.object() : QJsonObject();
}

Result<QJsonObject> writeSupportJson(const QString& directory, const QString& path,
                                     const QJsonObject& object) {
    return guardWith(supportStorageError(), [&] {
        // Links are refused before the permissions are changed, since the change could otherwise
        // land on the link's target.
        requireStored(!isSymbolicLink(directory) && !isSymbolicLink(path));
        // Restricted to its owner, the directory must then pass the full ownership checks.
        requireStored(makeOwnerOnlyDirectory(directory));
        requireStored(ensurePrivateDirectory(directory, false).ok());
        requireStored(verifyPrivateFile(path).ok());
        requireStored(savePrivateFile(path, QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return object;
    });
}

}  // namespace orv
