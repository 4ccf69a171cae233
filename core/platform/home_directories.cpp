/*
 * Walks down from the home directory one level at a time, making and opening each level relative
 * to the descriptor of the one above, so a path renamed meanwhile cannot divert the walk.
 */
#include "core/platform/home_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QStringList>

namespace orv {

bool makeHomeLevels(const QString& path) {
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString target = QDir::cleanPath(path);
    // The added slash keeps siblings out: with home /home/u, the target /home/u/.cache yields the
    // level .cache, while /home/user and /home/u itself are refused.
    if (!QDir::isAbsolutePath(home) || !QDir::isAbsolutePath(target) || home == "/" ||
        !target.startsWith(home + '/')) {
        return false;
    }
    const QStringList levels = target.mid(home.size() + 1).split('/', Qt::SkipEmptyParts);
    int current = ::open(QFile::encodeName(home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& level : levels) {
        if (current < 0) return false;
        const QByteArray name = QFile::encodeName(level);
        int next = -1;
        if (level != ".." && (::mkdirat(current, name.constData(), 0700) == 0 || errno == EEXIST)) {
            next = ::openat(current, name.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        ::close(current);
        current = next;
    }
    if (current < 0) return false;
    ::close(current);
    return true;
}

}  // namespace orv
