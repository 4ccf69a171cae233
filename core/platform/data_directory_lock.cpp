#include "core/platform/data_directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <QFile>
#include <QFileInfo>

#include "core/platform/ownership.h"
#include "core/platform/private_file_io.h"

namespace orv {
namespace {

const char kLockName[] = "collector.lock";

const Error& alreadyOwnedError() {
    static const Error error{"already-running", "Collector data is already owned"};
    return error;
}

const Error& otherCollectorError() {
    static const Error error{"already-running", "Another collector owns this data"};
    return error;
}

QString handOverName(const struct stat& lockFile) {
    const auto index = static_cast<std::uint64_t>(lockFile.st_ino);
    return QStringLiteral(".orv-update-lock-%1-%2-%3")
        .arg(static_cast<std::uint64_t>(lockFile.st_dev))
        .arg(index >> 32)
        .arg(index & 0xffffffffu);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

struct DataDirectoryLock::Impl {
    QString directory;
    int fd = -1;
    QString handOverDirectory;

    void closeDescriptor() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // The second name goes before the lock does, so whoever takes the lock next sees one name.
    void release() {
        if (!handOverDirectory.isEmpty()) {
            ::unlink(QFile::encodeName(handOverDirectory + '/' + kLockName).constData());
            ::rmdir(QFile::encodeName(handOverDirectory).constData());
            syncDirectory(QFileInfo(handOverDirectory).path());
        }
        closeDescriptor();
        handOverDirectory.clear();
        directory.clear();
    }

    Result<QJsonObject> fail(const Error& error) {
        closeDescriptor();
        return error;
    }

    Result<QJsonObject> acquire(const QString& requested, bool handOver) {
        if (!directory.isEmpty()) return alreadyOwnedError();
        Result<QJsonObject> verified = ensurePrivateDirectory(requested, true);
        if (!verified.ok()) return verified;
        const QString data = verified.value().value("directory").toString();

        const QByteArray lockPath = QFile::encodeName(data + '/' + kLockName);
        fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0600);
        if (fd < 0) return otherCollectorError();
        // Locked before the names are counted: a collector started during a hand-over, while
        // the file has two names, is told that another collector owns the data.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(otherCollectorError());

        struct stat lockFile {};
        if (::fstat(fd, &lockFile) != 0 || !S_ISREG(lockFile.st_mode) ||
            !(lockFile.st_nlink == 1 || (handOver && lockFile.st_nlink == 2))) {
            return fail(localOwnershipError());
        }
        if (!handOver) {
            directory = data;
            return QJsonObject{{"directory", data}};
        }

        const QString parent = QFileInfo(data).path();
        const QString holder =
            (parent.endsWith('/') ? parent : parent + '/') + handOverName(lockFile);
        const Result<QJsonObject> private_ = ensurePrivateDirectory(holder, true);
        if (!private_.ok()) return fail(private_.error());
        const QString second = holder + '/' + kLockName;
        const QByteArray secondPath = QFile::encodeName(second);
        // With two names already, the second one must be this very hand-over name: adopted.
        if (lockFile.st_nlink == 1 && ::link(lockPath.constData(), secondPath.constData()) != 0) {
            return fail(localOwnershipError());
        }
        struct stat secondFile {};
        if (isReparsePointOrMissing(second) || !ensureOwnerOnlyAccess(second, false) ||
            ::lstat(secondPath.constData(), &secondFile) != 0 || !sameFile(secondFile, lockFile) ||
            secondFile.st_nlink != 2) {
            if (lockFile.st_nlink == 1) ::unlink(secondPath.constData());
            ::rmdir(QFile::encodeName(holder).constData());
            return fail(localOwnershipError());
        }
        // The lock belongs to the open file, not to a name, so it already holds through the
        // second name and there is no moment in which nobody holds it.
        syncDirectory(holder);
        handOverDirectory = holder;
        directory = data;
        return QJsonObject{{"directory", data}};
    }
};

DataDirectoryLock::DataDirectoryLock() : impl_(std::make_unique<Impl>()) {}

DataDirectoryLock::~DataDirectoryLock() { impl_->release(); }

Result<QJsonObject> DataDirectoryLock::acquire(const QString& directory, bool handOver) {
    return impl_->acquire(directory, handOver);
}

QString DataDirectoryLock::directory() const { return impl_->directory; }

}  // namespace orv
