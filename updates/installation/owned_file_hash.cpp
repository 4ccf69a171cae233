#include "updates/installation/owned_file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <QByteArray>
#include <QFile>

#include <openssl/evp.h>

#include "core/headers/platform/unique_fd.h"
#include "updates/installation/local_ownership.h"

namespace orv::updates {
namespace {

constexpr qsizetype kPiece = 65536;

[[noreturn]] void prerequisiteFailed() {
    throwError("bootstrap-required", "One-time updater bootstrap prerequisite failed");
}

}  // namespace

QString hashOwnedFile(const QString& path, qint64 limit) {
    requireLocalOwnership(path, false, false);
    // One descriptor, opened without following a link, is what gets hashed: a file swapped after
    // the ownership check is not read in its place.
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > limit) {
        prerequisiteFailed();
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) prerequisiteFailed();
    QByteArray piece(kPiece, Qt::Uninitialized);
    for (qint64 total = 0; total < status.st_size;) {
        const ssize_t got = ::read(fd.get(), piece.data(), static_cast<size_t>(kPiece));
        if (got < 0 && errno == EINTR) continue;
        // A file that shrank, or grew past its limit, since it was measured is not the one listed.
        if (got <= 0 || (total += got) > limit) prerequisiteFailed();
        if (EVP_DigestUpdate(hash.get(), piece.constData(), static_cast<size_t>(got)) != 1)
            prerequisiteFailed();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &length) != 1) prerequisiteFailed();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

}  // namespace orv::updates
