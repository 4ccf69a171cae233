#include "core/platform/protected_file_backend.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <QDir>
#include <QFile>

#include "core/credential_store.h"
#include "core/platform/credential_key.h"
#include "core/platform/private_file_io.h"

namespace orv {
namespace {

constexpr char kMagic[] = "ORV1";
constexpr qsizetype kMagicSize = 4;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr qint64 kMaxBlobSize = 0x100000;

struct CipherContext {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

QByteArray associatedData(const QString& stem) { return "orv-credential-v1/" + stem.toLatin1(); }

std::optional<QByteArray> seal(const SecureBytes& key, const QString& stem,
                               const SecureBytes& plain) {
    QByteArray nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) {
        return std::nullopt;
    }
    const QByteArray aad = associatedData(stem);
    QByteArray sealed(static_cast<qsizetype>(plain.size()) + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    CipherContext cipher;
    int length = 0;
    int final = 0;
    if (cipher.context == nullptr ||
        EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(cipher.context, nullptr, nullptr, key.bytes(),
                           reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
        EVP_EncryptUpdate(cipher.context, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.constData()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(cipher.context, out, &length, plain.bytes(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher.context, out + length, &final) != 1 ||
        length + final != static_cast<int>(plain.size()) ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) !=
            1) {
        return std::nullopt;
    }
    return QByteArray(kMagic, kMagicSize) + nonce + sealed;
}

std::optional<SecureBytes> open(const SecureBytes& key, const QString& stem,
                                const QByteArray& blob) {
    if (blob.size() <= kMagicSize + kNonceSize + kTagSize || !blob.startsWith(kMagic)) {
        return std::nullopt;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData()) + kMagicSize;
    const auto* sealed = nonce + kNonceSize;
    const int sealedSize = static_cast<int>(blob.size() - kMagicSize - kNonceSize - kTagSize);
    QByteArray tag = blob.right(kTagSize);
    const QByteArray aad = associatedData(stem);
    SecureBytes plain(QByteArray(sealedSize, '\0'));
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherContext cipher;
    int length = 0;
    int final = 0;
    if (cipher.context == nullptr ||
        EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(cipher.context, nullptr, nullptr, key.bytes(), nonce) != 1 ||
        EVP_DecryptUpdate(cipher.context, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.constData()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(cipher.context, out, &length, sealed, sealedSize) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(cipher.context, out + length, &final) != 1 ||
        length + final != sealedSize) {
        return std::nullopt;
    }
    return plain;
}

class ProtectedFileBackend final : public SecretBackend {
public:
    ProtectedFileBackend(const QString& root, const QString& keyPath)
        : root_(QDir::cleanPath(root)), keyPath_(keyPath) {}

    Result<bool> write(const QString& name, const SecureBytes& bytes) override {
        if (bytes.size() > CredentialStore::kMaxSecretSize || root_.isEmpty() ||
            isSymbolicLink(root_) || !QDir().mkpath(root_)) {
            return secureStoreUnavailableError();
        }
        const QString stem = credentialFileStem(name);
        const QString path = blobPath(stem);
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
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
            return secureStoreUnavailableError();
        }
        return true;
    }

private:
    QString blobPath(const QString& stem) const { return root_ + '/' + stem + ".dpapi"; }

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
