/*
 * Picks the first non-empty candidate, so an empty environment variable counts as unset, and
 * resolves a relative path against the current working directory.
 */
#include "core/data_directory.h"

#include <QDir>
#include <QStandardPaths>

namespace orv {

QString resolveDataDirectory(const QString& option) {
    QString directory = option;
    if (directory.isEmpty()) directory = qEnvironmentVariable("ORV_DATA_DIR");
    if (directory.isEmpty()) {
        directory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" +
                    kApplicationName;
    }
    return QDir::cleanPath(QDir(directory).absolutePath());
}

}  // namespace orv
