/*
 * Parses Ed25519 public keys from PEM and verifies signatures with them through OpenSSL. Parsing
 * yields an owning pointer, null on failure; verification borrows the raw key and answers false
 * for every error.
 */
#include "core/ed25519_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace orv {

void PublicKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

PublicKey parseEd25519PublicKey(const QByteArray& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
    PublicKey key;
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Failed parses leave entries on this thread's error queue for unrelated later calls.
    ERR_clear_error();
    // PEM can hold other key types, such as RSA, so those are rejected here and a non-null result
    // is an Ed25519 key.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return {};
    return key;
}

bool verifyEd25519(EVP_PKEY* key, const QByteArray& message, const QByteArray& signature) {
    // An Ed25519 signature is exactly 64 bytes.
    if (key == nullptr || signature.size() != 64) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing, and the message must be
    // passed whole in one call.
    const bool verified =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context.get(),
                         reinterpret_cast<const unsigned char*>(signature.constData()),
                         static_cast<size_t>(signature.size()),
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<size_t>(message.size())) == 1;
    ERR_clear_error();
    return verified;
}

}  // namespace orv
