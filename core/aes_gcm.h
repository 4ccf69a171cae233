#pragma once

#include <optional>

#include <QByteArray>

#include "core/secure_bytes.h"

namespace orv {

inline constexpr int kAesGcmKeySize = 32;
inline constexpr int kAesGcmNonceSize = 12;
inline constexpr int kAesGcmTagSize = 16;

struct AesGcmSealed {
    QByteArray nonce;
    QByteArray ciphertext;
    QByteArray tag;
};

// AES-256-GCM under a fresh random nonce; empty when the key is not 32 bytes or OpenSSL fails.
std::optional<AesGcmSealed> aesGcmSeal(const SecureBytes& key, const QByteArray& associatedData,
                                       const unsigned char* plain, int size);

// Writes the plaintext (as long as the ciphertext) to out; false unless it authenticates.
bool aesGcmOpen(const SecureBytes& key, const QByteArray& nonce, const QByteArray& associatedData,
                const unsigned char* ciphertext, int size, const QByteArray& tag,
                unsigned char* out);

}  // namespace orv
