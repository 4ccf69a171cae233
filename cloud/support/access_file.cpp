/*
 * Loads and saves access.json in the support directory. Loading turns an unusable file into an
 * empty object, while saving throws a storage error, so a caller cannot mistake a failed save for
 * a stored one.
 */
#include <QDir>
#include <QJsonDocument>

#include "cloud/support/printer_support_impl.h"
#include "core/platform/private_file_io.h"

namespace orv {

namespace {

// One limit serves both directions, so text that passes the save check also fits the read.
constexpr qint64 kMaxAccessFileBytes = 1'048'576;

QString accessPath(const QString& directory) {
    return QDir(directory).filePath(QStringLiteral("access.json"));
}

[[noreturn]] void notStored() {
    throwError(QStringLiteral("storage"), QStringLiteral("Could not store printer access"));
}

}  // namespace

QJsonObject PrinterSupport::Impl::loadAccess() const {
    const QString path = accessPath(supportDirectory);
    // A link is never followed: whatever it points at is not ours to trust.
    if (isSymbolicLink(path)) return {};
    const std::optional<QByteArray> bytes = readRegularFile(path, kMaxAccessFileBytes);
    if (!bytes) return {};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    // Broken JSON or a top-level array counts as no stored access.
    return document.isObject() ? document.object() : QJsonObject();
}

void PrinterSupport::Impl::saveAccess(const QJsonObject& access) const {
    const QString path = accessPath(supportDirectory);
    // A linked directory would redirect the write just as a linked file would.
    if (isSymbolicLink(supportDirectory) || isSymbolicLink(path)) notStored();
    if (!makeOwnerOnlyDirectory(supportDirectory)) notStored();
    const QByteArray text = QJsonDocument(access).toJson(QJsonDocument::Compact);
    if (text.size() > kMaxAccessFileBytes) {
        throwError(QStringLiteral("storage"), QStringLiteral("Printer access cache is full"));
    }
    if (!savePrivateFile(path, text)) notStored();
}

}  // namespace orv
