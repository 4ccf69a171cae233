/*
 * Loads a 32-byte key from a per-user file and, when asked, creates it first. loadCredentialKey
 * prepares the directory, then loops over readKey, whose Loaded answer decides whether to return,
 * publish, wait or give up. publishKey completes a key away from the final name and then
 * hard-links it there, which cannot replace an existing file. The key handed out is read back from
 * that file, so a process that lost the race uses the winner's key.
 */
#include "core/platform/credential_key.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/platform/ownership.h"
#include "core/platform/private_file_io.h"
#include "core/secret_backend.h"

namespace orv {
namespace {

constexpr std::size_t kKeySize = 32;

// Only missing lets a key be published and only busy is worth waiting for; failed ends the load,
// so an unreadable key is not mistaken for an absent one.
enum class Loaded { key, missing, failed, busy };

bool writeAll(int fd, const SecureBytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    // Flushed before the caller links the file, so the final name is not given to data still
    // waiting to reach the disk.
    return ::fsync(fd) == 0;
}

Loaded readKey(const QString& path, SecureBytes& key) {
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0) {
        return errno == ENOENT ? Loaded::missing : Loaded::failed;
    }
    // A second name exists only for the moment a plain temporary file is being published.
    if (S_ISREG(status.st_mode) && status.st_nlink == 2) return Loaded::busy;
    if (!verifyPrivateFile(path).ok()) return Loaded::failed;
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Loaded::failed;
    // One byte larger than a key so that a wrong length shows: a 32-byte file leaves used at 32
    // and is accepted, a longer one fills all 33 and is refused, as is a shorter one.
    std::array<char, kKeySize + 1> buffer{};
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
        if (used == buffer.size()) break;
    }
    ::close(fd);
    const bool whole = used == kKeySize;
    if (whole) key = SecureBytes(buffer.data(), kKeySize);
    cleanseMemory(buffer.data(), buffer.size());
    return whole ? Loaded::key : Loaded::failed;
}

// Publishes a new random key under the final name only once it is complete; when another process
// got there first, its key stays and ours is dropped.
bool publishKey(const QString& directory, const QString& path) {
    SecureBytes key(QByteArray(kKeySize, '\0'));
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) return false;
    const QByteArray target = QFile::encodeName(path);

    int fd =
        ::open(QFile::encodeName(directory).constData(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool linked = writeAll(fd, key);
        if (linked) {
            // The anonymous file has no name to link from, so its /proc entry serves as one;
            // AT_SYMLINK_FOLLOW makes linkat link the open file instead of that entry.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
            linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, target.constData(),
                              AT_SYMLINK_FOLLOW) == 0 ||
                     errno == EEXIST;
        }
        ::close(fd);
        return linked;
    }

    // File systems without anonymous temporary files: a private name, linked, then dropped.
    std::array<unsigned char, 8> salt{};
    if (RAND_bytes(salt.data(), salt.size()) != 1) return false;
    const QByteArray temporary =
        target + ".new-" +
        QByteArray(reinterpret_cast<const char*>(salt.data()), salt.size()).toHex();
    fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool linked = writeAll(fd, key);
    ::close(fd);
    // Between this link and the unlink below the key has two names, which readKey reports as busy.
    if (linked) linked = ::link(temporary.constData(), target.constData()) == 0 || errno == EEXIST;
    ::unlink(temporary.constData());
    return linked;
}

}  // namespace

QString credentialKeyPath() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty() || QDir::isRelativePath(config)) return {};
    return config + "/orv-harborlamp/credential-key";
}

Result<SecureBytes> loadCredentialKey(const QString& path, bool create) {
    if (path.isEmpty() || QDir::isRelativePath(path)) return secureStoreUnavailableError();
    const QString directory = QFileInfo(path).path();
    // Makes only the levels above the key's directory; the last one is left to
    // ensurePrivateDirectory, which makes it private.
    if (create && !QDir().mkpath(QFileInfo(directory).path())) {
        return secureStoreUnavailableError();
    }
    // A process starting at the same moment may have made the directory first.
    if (!ensurePrivateDirectory(directory, create).ok() &&
        !(create && ensurePrivateDirectory(directory, false).ok())) {
        return secureStoreUnavailableError();
    }

    SecureBytes key;
    bool published = false;
    // A first start takes two rounds: missing leads to publishing, then the key is read. Busy
    // rounds sleep 10 ms each, so 50 attempts bound the wait at about half a second.
    for (int attempt = 0; attempt < 50; ++attempt) {
        switch (readKey(path, key)) {
            case Loaded::key:
                return key;
            case Loaded::failed:
                return secureStoreUnavailableError();
            case Loaded::missing:
                // A key that vanishes after publishing is an error, since making another could
                // leave processes holding different keys.
                if (!create || published) return secureStoreUnavailableError();
                if (!publishKey(directory, path)) return secureStoreUnavailableError();
                syncDirectory(directory);
                published = true;
                break;
            case Loaded::busy:
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                break;
        }
    }
    return secureStoreUnavailableError();
}

}  // namespace orv
