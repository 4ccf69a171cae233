/*
 * Uses the link count of collector.lock to tell whether a hand-over was cut short, and removes the
 * left-over name by taking the lock in hand-over mode and dropping it at once.
 */
#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "core/platform/data_directory_lock.h"
#include "core/platform/ownership.h"
#include "update-helper/file_tree.h"
#include "update-helper/platform/collector_lock.h"

namespace orv::updates {

namespace {

enum class LockNames { Missing, One, More, Unusable };

LockNames lockNames(const QString& directory) {
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link in the lock's place is Unusable and is
    // not followed.
    if (::lstat(QFile::encodeName(directory + "/collector.lock").constData(), &status) != 0) {
        return errno == ENOENT ? LockNames::Missing : LockNames::Unusable;
    }
    if (!S_ISREG(status.st_mode)) return LockNames::Unusable;
    return status.st_nlink == 1 ? LockNames::One : LockNames::More;
}

}  // namespace

Result<QJsonObject> settleCollectorLock(const QString& directory) {
    if (!pathPresent(directory)) return QJsonObject{};
    Result<QJsonObject> isPrivate = ensurePrivateDirectory(directory, false);
    if (!isPrivate.ok()) return isPrivate.error();
    switch (lockNames(directory)) {
        case LockNames::Missing:
        case LockNames::One:
            return QJsonObject{};
        case LockNames::Unusable:
            return localOwnershipError();
        case LockNames::More:
            break;
    }
    {
        // Adopting the left-over hand-over name and releasing it at once removes that name.
        DataDirectoryLock lock;
        Result<QJsonObject> acquired = lock.acquire(directory, true);
        if (!acquired.ok()) return acquired.error();
    }
    // The count is read again because dropping the lock reports nothing here; anything but one
    // name, even a file that has vanished meanwhile, is an error.
    if (lockNames(directory) != LockNames::One) return localOwnershipError();
    return QJsonObject{};
}

}  // namespace orv::updates
