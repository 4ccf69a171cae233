/*
 * Moves a file with the Linux renameat2 call, whose no-replace flag makes the existence check and
 * the rename one step, so a file created meanwhile is not overwritten.
 */
#include "storage/platform/rename_without_replace.h"

#include <fcntl.h>
#include <stdio.h>

#include <QFile>
#include <QFileInfo>

#include "core/platform/private_file_io.h"

namespace orv {

bool renameWithoutReplace(const QString& from, const QString& to) {
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                    QFile::encodeName(to).constData(), RENAME_NOREPLACE) != 0) {
        return false;
    }
    syncDirectory(QFileInfo(from).absolutePath());
    syncDirectory(QFileInfo(to).absolutePath());
    return true;
}

}  // namespace orv
