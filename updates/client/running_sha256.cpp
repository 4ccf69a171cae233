/*
 * Feeds bytes into one libcrypto digest context and reads the digest out on demand. A failed step
 * clears `ok`, after which addData does nothing and hex answers empty until a reset succeeds.
 */
#include "updates/client/running_sha256.h"

#include <openssl/evp.h>

namespace orv::updates {

struct RunningSha256::Impl {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free};
    bool ok = false;
};

RunningSha256::RunningSha256() : impl_(std::make_unique<Impl>()) { reset(); }

RunningSha256::~RunningSha256() = default;

// Also restarts a context already in use. If its allocation failed, `ok` stays false however often
// this is called.
void RunningSha256::reset() {
    impl_->ok =
        impl_->context && EVP_DigestInit_ex(impl_->context.get(), EVP_sha256(), nullptr) == 1;
}

void RunningSha256::addData(QByteArrayView bytes) {
    impl_->ok = impl_->ok && EVP_DigestUpdate(impl_->context.get(), bytes.data(),
                                              static_cast<size_t>(bytes.size())) == 1;
}

// May be called midway: after adding "a" and then "b", a call between them gives the digest of "a"
// and a later one that of "ab".
QByteArray RunningSha256::hex() const {
    if (!impl_->ok) return {};
    // The digest is taken from a copy, so the running state stays as it is.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    unsigned char digest[32];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), impl_->context.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1 || length != sizeof digest) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex();
}

}  // namespace orv::updates
