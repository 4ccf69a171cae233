#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// "ORVHarborlampNative-" and the first 16 hex digits of the SHA-256 of the directory's UTF-8 text:
// one login registration per data directory, exactly as written (case and separators count).
QString loginRegistrationName(const QString& dataDirectory);

// One Exec argument by the Desktop Entry rules: always quoted, '"', '`', '$' and '\' escaped inside
// the quotes, '%' doubled (no field code), then the value's own backslash escaping.
QString quoteDesktopExecArgument(const QString& argument);

// $XDG_CONFIG_HOME/autostart when that is absolute, else $HOME/.config/autostart; empty when
// neither is known.
QString autostartDirectory();

// Writes (whole, through a renamed temporary file) or removes <directory>/<name>.desktop, an
// entry that starts executable with "--data-dir" and the data directory. Answers {} or "startup".
// A path holding control characters is refused for both, before anything changes.
Result<QJsonObject> updateAutostartEntry(const QString& directory, const QString& executable,
                                         const QString& dataDirectory, bool enable);

}  // namespace orv
