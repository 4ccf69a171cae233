#pragma once

#include <QString>

namespace orv::updates {

// The SHA-256 of a locally owned file of at most `limit` bytes, as 64 lower-case hexadecimal
// digits, read in pieces of 64 KiB. Throws the ownership error, or "bootstrap-required" /
// "One-time updater bootstrap prerequisite failed" when the file cannot be read whole.
QString hashOwnedFile(const QString& path, qint64 limit);

}  // namespace orv::updates
