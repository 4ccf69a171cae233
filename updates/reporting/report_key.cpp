/*
 * Makes, reads, writes and signs with Ed25519 keys through OpenSSL. Failures come back as null or
 * empty values, and the OpenSSL error queue of the thread is cleared after the work so that
 * leftover errors do not show up in later, unrelated calls. Functions taking a raw EVP_PKEY only
 * borrow it; SigningKey owns it.
 */
#include "updates/reporting/report_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace orv::updates {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Everything a BIO holds, copied out before the BIO is freed.
QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

}  // namespace

void SigningKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey generateSigningKey() {
    SigningKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ERR_clear_error();
    return key;
}

SigningKey parseSigningKey(const SecureBytes& pem) {
    if (pem.empty()) return {};
    // The BIO reads straight from the buffer of pem without a copy, so pem has to outlive it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    SigningKey key;
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    // PEM text may hold another kind of key, such as RSA. It is dropped here, since signMessage
    // expects signatures of exactly 64 bytes.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return {};
    return key;
}

SecureBytes signingKeyPem(EVP_PKEY* key) {
    // The secure memory BIO cleanses what it held when it is freed.
    Bio bio(BIO_new(BIO_s_secmem()), &BIO_free);
    SecureBytes pem;
    if (key && bio &&
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        // data points into the BIO, so the bytes are copied before it is freed on return.
        if (size > 0) pem = SecureBytes(data, static_cast<std::size_t>(size));
    }
    ERR_clear_error();
    return pem;
}

QString publicKeyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    QByteArray pem;
    if (key && bio && PEM_write_bio_PUBKEY(bio.get(), key) == 1) pem = bioBytes(bio.get());
    ERR_clear_error();
    return QString::fromLatin1(pem);
}

QByteArray signMessage(EVP_PKEY* key, const QByteArray& message) {
    if (!key) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    QByteArray signature(64, Qt::Uninitialized);
    // Goes in as the room available and comes back as the length written.
    size_t size = static_cast<size_t>(signature.size());
    // Ed25519 does its own hashing: no digest is named, and the whole message goes in with one
    // call.
    const bool signedOk =
        context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size())) == 1 &&
        size == 64;
    ERR_clear_error();
    return signedOk ? signature : QByteArray();
}

}  // namespace orv::updates
