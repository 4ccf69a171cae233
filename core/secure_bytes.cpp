#include "core/secure_bytes.h"

#include <openssl/crypto.h>

namespace orv {

void cleanseMemory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipeByteArray(QByteArray& bytes) noexcept {
    if (bytes.isEmpty()) return;
    // data() detaches a shared array first, so only this copy's bytes are wiped.
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace orv
