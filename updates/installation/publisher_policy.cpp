/*
 * Decides whether an installed core program was signed by the publisher key that the installation
 * pins. The release's policy must first name that same pin; then the program is opened once, its
 * trailer is split into key, signature and length, and the content before the trailer is hashed.
 * The key travels inside the file, so it counts for nothing until its own pin equals the
 * configured one. The Ed25519 signature is checked last, over the message that
 * publisherSignedMessage builds. A failure in the file ends in the same "verification-failed"
 * error, whatever its cause.
 */
#include "updates/installation/publisher_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/ed25519_key.h"
#include "core/headers/platform/unique_fd.h"

namespace orv::updates {

namespace {

constexpr qsizetype kReadBytes = 65536;

Error pinRequired() {
    return {"bootstrap-required", "Qualified publisher certificate pin required"};
}

Error notVerified() {
    return {"verification-failed", "Qualified publisher signature could not be verified"};
}

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop moves on
// by what it got; an interrupted call is repeated, and an end of file before size bytes is a
// failure. The offset is passed in, so the descriptor's own position plays no part.
bool readAt(int fd, char* buffer, qsizetype size, off_t offset) {
    while (size > 0) {
        const ssize_t count = ::pread(fd, buffer, static_cast<size_t>(size), offset);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer += count;
        size -= count;
        offset += count;
    }
    return true;
}

quint64 bigEndian64(const char* bytes) { return qFromBigEndian<quint64>(bytes); }

bool isSignedByPin(const QString& path, const QString& pin) {
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // The size check keeps contentLength from going negative below: a file must hold at least the
    // 120 trailer bytes.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < kPublisherTrailerBytes) {
        return false;
    }
    const off_t contentLength = status.st_size - kPublisherTrailerBytes;
    QByteArray trailer(kPublisherTrailerBytes, Qt::Uninitialized);
    if (!readAt(fd.get(), trailer.data(), trailer.size(), contentLength)) return false;
    // The trailer's offsets are magic at 0, key at 8, signature at 40, content length at 104 and
    // magic again at 112. The stored length must match the file: one of 1120 bytes has to say
    // 1000, so bytes added or cut before the trailer are noticed before hashing.
    if (QByteArrayView(trailer).first(8) != kPublisherMagic ||
        QByteArrayView(trailer).last(8) != kPublisherMagic ||
        bigEndian64(trailer.constData() + 104) != static_cast<quint64>(contentLength)) {
        return false;
    }
    const QByteArray publicKey = trailer.mid(8, 32);
    const QByteArray signature = trailer.mid(40, 64);
    // Comes before the hashing, so a program signed with some other key is refused without reading
    // its content.
    if (publisherPin(publicKey) != pin) return false;

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return false;
    QByteArray buffer(kReadBytes, Qt::Uninitialized);
    // The last piece is cut at contentLength so that no trailer byte enters the digest: 100000
    // bytes of content are read as 65536 and then 34464.
    for (off_t offset = 0; offset < contentLength;) {
        const qsizetype size =
            static_cast<qsizetype>(std::min<off_t>(kReadBytes, contentLength - offset));
        if (!readAt(fd.get(), buffer.data(), size, offset) ||
            EVP_DigestUpdate(hash.get(), buffer.constData(), static_cast<size_t>(size)) != 1) {
            return false;
        }
        offset += size;
    }
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int digestSize = 0;
    if (EVP_DigestFinal_ex(hash.get(), reinterpret_cast<unsigned char*>(digest.data()),
                           &digestSize) != 1 ||
        digestSize != 32) {
        return false;
    }
    const PublicKey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        static_cast<size_t>(publicKey.size())));
    // OpenSSL keeps errors in a queue per thread; clearing it stops a rejected key from showing up
    // as the error of a later, unrelated call.
    ERR_clear_error();
    return key && verifyEd25519(key.get(),
                                publisherSignedMessage(digest, static_cast<quint64>(contentLength)),
                                signature);
}

}  // namespace

QByteArray publisherSignedMessage(const QByteArray& contentSha256, quint64 contentLength) {
    // The domain's own NUL is part of the message, which makes it 17 + 32 + 8 = 57 bytes. Signer
    // and verifier must build it identically, so changing the order or the domain invalidates
    // existing signatures.
    QByteArray message(kPublisherDomain.data(), kPublisherDomain.size());
    message.append(contentSha256);
    char length[8];
    qToBigEndian(contentLength, length);
    return message.append(length, 8);
}

QString publisherPin(const QByteArray& rawPublicKey) {
    const PublicKey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawPublicKey.constData()),
        static_cast<size_t>(rawPublicKey.size())));
    ERR_clear_error();
    // An empty pin stands for failure. It cannot equal a configured pin here, because
    // verifyPublisherPolicy has already required "sha256:" and 64 digits.
    if (!key) return {};
    // With a null pointer i2d_PUBKEY allocates the output itself, and the caller must release it
    // with OPENSSL_free once the digest is taken.
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key.get(), &der);
    if (size <= 0 || der == nullptr) return {};
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(der), size), QCryptographicHash::Sha256);
    OPENSSL_free(der);
    return "sha256:" + QString::fromLatin1(digest.toHex());
}

Result<QJsonObject> verifyPublisherPolicy(const QString& directory, const InstallerConfig& config,
                                          const QJsonObject& release) {
    static const QRegularExpression pinPattern(
        QRegularExpression::anchoredPattern("sha256:[a-f0-9]{64}"));
    const QJsonObject policy = release.value("publisherPolicy").toObject();
    // The configured pin's form is checked as well as its equality, since a policy and a config
    // could agree on a malformed text.
    if (policy.value("mode") != QJsonValue("qualified") ||
        policy.value("identity") != QJsonValue(config.publisherIdentity) ||
        !pinPattern.match(config.publisherIdentity).hasMatch()) {
        return pinRequired();
    }
    if (!isSignedByPin(directory + "/" + config.coreRelative, config.publisherIdentity)) {
        return notVerified();
    }
    return QJsonObject{};
}

}  // namespace orv::updates
