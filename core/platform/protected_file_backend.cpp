/*
 * Keeps each secret in its own file as magic, nonce, ciphertext and tag, encrypted under one key
 * that is loaded on first need and then held in memory. Writing creates the directory and may
 * create the key, then seals and replaces the file whole; reading checks the file first and only
 * then asks for an existing key. Apart from a missing file on removal, every failure surfaces as
 * the same store-unavailable error.
 */
#include "core/platform/protected_file_backend.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include <QDir>
#include <QFile>

#include "core/aes_gcm.h"
#include "core/credential_store.h"
#include "core/platform/credential_key.h"
#include "core/platform/private_file_io.h"

namespace orv {
namespace {

constexpr char kMagic[] = "ORV1";
// Leaves out the terminating NUL of kMagic, which is not written to the file.
constexpr qsizetype kMagicSize = 4;
constexpr int kNonceSize = kAesGcmNonceSize;
constexpr int kTagSize = kAesGcmTagSize;
constexpr qint64 kMaxBlobSize = 0x100000;

// Ties a blob to its name: a file renamed to another stem is opened with different associated data
// and fails authentication. Changing this text would make existing files unreadable.
QByteArray associatedData(const QString& stem) { return "orv-credential-v1/" + stem.toLatin1(); }

std::optional<QByteArray> seal(const SecureBytes& key, const QString& stem,
                               const SecureBytes& plain) {
    const auto sealed =
        aesGcmSeal(key, associatedData(stem), plain.bytes(), static_cast<int>(plain.size()));
    if (!sealed) return std::nullopt;
    return QByteArray(kMagic, kMagicSize) + sealed->nonce + sealed->ciphertext + sealed->tag;
}

std::optional<SecureBytes> open(const SecureBytes& key, const QString& stem,
                                const QByteArray& blob) {
    // Equality is refused as well, because it would leave no ciphertext. Past this check
    // sealedSize below is at least 1 and the slices cannot overlap.
    if (blob.size() <= kMagicSize + kNonceSize + kTagSize || !blob.startsWith(kMagic)) {
        return std::nullopt;
    }
    const QByteArray nonce = blob.mid(kMagicSize, kNonceSize);
    const auto* sealed =
        reinterpret_cast<const unsigned char*>(blob.constData()) + kMagicSize + kNonceSize;
    const int sealedSize = static_cast<int>(blob.size() - kMagicSize - kNonceSize - kTagSize);
    SecureBytes plain(QByteArray(sealedSize, '\0'));
    if (!aesGcmOpen(key, nonce, associatedData(stem), sealed, sealedSize, blob.right(kTagSize),
                    reinterpret_cast<unsigned char*>(plain.data()))) {
        return std::nullopt;
    }
    return plain;
}

class ProtectedFileBackend final : public SecretBackend {
public:
    // Cleaning drops a trailing slash; with one, the link check on the root would look at the
    // link's target instead of the link.
    ProtectedFileBackend(const QString& root, const QString& keyPath)
        : root_(QDir::cleanPath(root)), keyPath_(keyPath) {}

    Result<bool> write(const QString& name, const SecureBytes& bytes) override {
        if (bytes.size() > CredentialStore::kMaxSecretSize || root_.isEmpty() ||
            isSymbolicLink(root_) || !QDir().mkpath(root_)) {
            return secureStoreUnavailableError();
        }
        const QString stem = credentialFileStem(name);
        const QString path = blobPath(stem);
        // The key is made only after the directory and path checks have passed, so a refused write
        // leaves no new key behind.
        if (isSymbolicLink(path) || !ensureKey(true)) return secureStoreUnavailableError();
        const std::optional<QByteArray> blob = seal(*key_, stem, bytes);
        if (!blob || !savePrivateFile(path, *blob)) return secureStoreUnavailableError();
        return true;
    }

    Result<SecureBytes> read(const QString& name) override {
        const QString stem = credentialFileStem(name);
        const QString path = blobPath(stem);
        if (isSymbolicLink(path)) return secureStoreUnavailableError();
        const std::optional<QByteArray> blob = readRegularFile(path, kMaxBlobSize);
        // A key created now could not open a blob sealed earlier, so reading asks for an existing
        // one.
        if (!blob || !ensureKey(false)) return secureStoreUnavailableError();
        std::optional<SecureBytes> plain = open(*key_, stem, *blob);
        if (!plain || plain->empty() || plain->size() > CredentialStore::kMaxSecretSize) {
            return secureStoreUnavailableError();
        }
        return std::move(*plain);
    }

    Result<bool> remove(const QString& name) override {
        const QString path = blobPath(credentialFileStem(name));
        if (isSymbolicLink(path)) return secureStoreUnavailableError();
        // A file that is already gone counts as removed, so removing twice succeeds.
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
            return secureStoreUnavailableError();
        }
        return true;
    }

private:
    QString blobPath(const QString& stem) const { return root_ + '/' + stem + ".dpapi"; }

    // Callers may dereference key_ only after this returned true. A failure is not remembered, so
    // the next call tries to load again.
    bool ensureKey(bool create) {
        if (key_) return true;
        Result<SecureBytes> loaded = loadCredentialKey(keyPath_, create);
        if (!loaded.ok()) return false;
        key_ = std::move(loaded).value();
        return true;
    }

    QString root_;
    QString keyPath_;
    std::optional<SecureBytes> key_;
};

}  // namespace

std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString& root) {
    return makeProtectedFileBackend(root, credentialKeyPath());
}

std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString& root,
                                                        const QString& keyPath) {
    return std::make_shared<ProtectedFileBackend>(root, keyPath);
}

}  // namespace orv
