#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/error.h"
#include "core/headers/result.h"

namespace orv::updates {

// "local-ownership" / "Local installation ownership unavailable", the one error of these checks.
Error localOwnershipUnavailable();

// {} when the absolute, clean path is one that no other local user could have planted, replaced
// or opened up: no symbolic link on it or any ancestor, the target owned by us and writable by
// nobody else (a file with one name), every ancestor a directory owned by us or root and, unless
// sticky, writable by nobody else. A missing target passes only with allowMissing, in an existing
// directory.
Result<QJsonObject> verifyLocalOwnership(const QString& path, bool expectDirectory,
                                         bool allowMissing);

// The same check; throws the error.
void requireLocalOwnership(const QString& path, bool expectDirectory, bool allowMissing);

// The content of a file that has just passed verifyLocalOwnership, read from one descriptor that
// was opened without following a link and checked again; empty when that fails or the file holds
// more than maxBytes.
std::optional<QByteArray> readCheckedFile(const QString& path, qint64 maxBytes);

}  // namespace orv::updates
