/*
 * Stores one JSON object per server key and kind in an owner-only file. Reading answers every
 * failure with an empty object, so a caller cannot tell a missing file from a rejected or
 * malformed one. Writing runs its steps in order inside a guard, and the first one that fails
 * throws the shared storage error and skips the rest.
 */
#include "monitoring/support_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include "core/guard.h"
#include "core/platform/ownership.h"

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

// Reads at most limit + 1 bytes of an open regular file; empty when it holds more than limit.
QByteArray readLimited(int fd, qint64 limit) {
    // The extra byte reveals an oversized file: with limit 10, a 12-byte file fills all 11 bytes
    // and is rejected below.
    QByteArray bytes(static_cast<qsizetype>(limit + 1), Qt::Uninitialized);
    qsizetype used = 0;
    while (used < bytes.size()) {
        const ssize_t count =
            ::read(fd, bytes.data() + used, static_cast<size_t>(bytes.size() - used));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return {};
        if (count == 0) break;
        used += count;
    }
    if (used > limit) return {};
    bytes.truncate(used);
    return bytes;
}

}  // namespace

QString supportFilePath(const QString& directory, const QString& serverKey, const QString& kind) {
    // The hash gives a fixed 64 hex digits, so no character of the key can alter the path; kind is
    // inserted unchanged.
    const QByteArray digest =
        QCryptographicHash::hash(serverKey.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(directory).filePath(QString::fromLatin1(digest) + QLatin1Char('-') + kind +
                                    QStringLiteral(".json"));
}

QJsonObject readSupportJson(const QString& path, qint64 limit) {
    if (QFileInfo(path).isSymLink() || !verifyPrivateFile(path).ok()) return {};
    // O_NOFOLLOW refuses a link put in place after the check above, and O_NONBLOCK keeps a FIFO
    // from stalling the open before its type is known.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat status {};
    QByteArray bytes;
    // Examines the opened descriptor, not the path; the read is still bounded because the file may
    // grow after this size check.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= limit) {
        bytes = readLimited(fd, limit);
    }
    ::close(fd);
    if (bytes.isEmpty()) return {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    return document.isObject() ? document.object() : QJsonObject();
}

Result<QJsonObject> writeSupportJson(const QString& directory, const QString& path,
                                     const QJsonObject& object) {
    return guardWith(supportStorageError(), [&] {
        requireStored(!QFileInfo(directory).isSymLink() && !QFileInfo(path).isSymLink());
        // cleanPath drops a trailing slash; otherwise "/a/b/" would give "/a/b" as its own parent
        // instead of "/a".
        const QString parent = QFileInfo(QDir::cleanPath(directory)).absolutePath();
        requireStored(QDir().mkpath(parent));
        // The directory is made owner-only when it is new; an existing one must already be.
        requireStored(ensurePrivateDirectory(directory, true).ok());
        requireStored(verifyPrivateFile(path).ok());

        QSaveFile file(path);
        // Without the fallback, open fails when no temporary file can be created, rather than
        // overwriting the target in place.
        file.setDirectWriteFallback(false);
        requireStored(file.open(QIODevice::WriteOnly));
        // Permissions are narrowed before any content is written.
        requireStored(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
        requireStored(file.write(bytes) == bytes.size());
        // Only commit replaces the target; a throw before it discards the temporary file and
        // leaves the old contents intact.
        requireStored(file.commit());
        return object;
    });
}

}  // namespace orv
