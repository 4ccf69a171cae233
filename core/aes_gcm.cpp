/*
 * Encrypts and decrypts single buffers with AES-256-GCM through OpenSSL's EVP interface. Sealing
 * draws a nonce and returns it with the ciphertext and tag; opening needs all three, plus the same
 * key and associated data. Both run their EVP calls as one short-circuiting chain, so the first
 * failure ends the work and the context is still freed.
 */
#include "core/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace orv {
namespace {

// Owns one EVP context and frees it on every return path. Copying is deleted because two owners
// would free it twice; the pointer is null when allocation fails, so callers test it first.
struct CipherContext {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

const unsigned char* raw(const QByteArray& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

}  // namespace

std::optional<AesGcmSealed> aesGcmSeal(const SecureBytes& key, const QByteArray& associatedData,
                                       const unsigned char* plain, int size) {
    if (key.size() != kAesGcmKeySize || size < 0) return std::nullopt;
    AesGcmSealed sealed{QByteArray(kAesGcmNonceSize, '\0'), QByteArray(size, '\0'),
                        QByteArray(kAesGcmTagSize, '\0')};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(sealed.nonce.data()), kAesGcmNonceSize) != 1) {
        return std::nullopt;
    }
    auto* out = reinterpret_cast<unsigned char*>(sealed.ciphertext.data());
    CipherContext cipher;
    int length = 0;
    int final = 0;
    // The order matters: choose the cipher, set the nonce length, then supply key and nonce.
    // Associated data goes in with a null output, so it is authenticated but not encrypted. The
    // next update overwrites length, so out + length points just past the ciphertext, and the tag
    // exists only after the final call.
    if (cipher.context == nullptr ||
        EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) !=
            1 ||
        EVP_EncryptInit_ex(cipher.context, nullptr, nullptr, key.bytes(), raw(sealed.nonce)) != 1 ||
        EVP_EncryptUpdate(cipher.context, nullptr, &length, raw(associatedData),
                          static_cast<int>(associatedData.size())) != 1 ||
        EVP_EncryptUpdate(cipher.context, out, &length, plain, size) != 1 ||
        EVP_EncryptFinal_ex(cipher.context, out + length, &final) != 1 || length + final != size ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                            sealed.tag.data()) != 1) {
        return std::nullopt;
    }
    return sealed;
}

bool aesGcmOpen(const SecureBytes& key, const QByteArray& nonce, const QByteArray& associatedData,
                const unsigned char* ciphertext, int size, const QByteArray& tag,
                unsigned char* out) {
    if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize ||
        tag.size() != kAesGcmTagSize || size < 0) {
        return false;
    }
    // The control call takes a non-const pointer, so it gets a copy and the caller's tag stays
    // untouched.
    QByteArray expectedTag = tag;
    CipherContext cipher;
    int length = 0;
    int final = 0;
    // Plaintext reaches out before the final call checks the tag, so after a false result the
    // caller must discard what out holds.
    return cipher.context != nullptr &&
           EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) ==
               1 &&
           EVP_DecryptInit_ex(cipher.context, nullptr, nullptr, key.bytes(), raw(nonce)) == 1 &&
           EVP_DecryptUpdate(cipher.context, nullptr, &length, raw(associatedData),
                             static_cast<int>(associatedData.size())) == 1 &&
           EVP_DecryptUpdate(cipher.context, out, &length, ciphertext, size) == 1 &&
           EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize,
                               expectedTag.data()) == 1 &&
           EVP_DecryptFinal_ex(cipher.context, out + length, &final) == 1 && length + final == size;
}

}  // namespace orv
