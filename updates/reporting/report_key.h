#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include "core/secure_bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orv::updates {

struct SigningKeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
// An Ed25519 private key; its bytes are cleansed when it is freed.
using SigningKey = std::unique_ptr<EVP_PKEY, SigningKeyDeleter>;

// A fresh key from the cryptographic random generator; null when none could be made.
SigningKey generateSigningKey();
// The key of unencrypted PEM private-key text; null for unreadable text or another key type.
SigningKey parseSigningKey(const SecureBytes& pem);
// The key as unencrypted PKCS#8 PEM text; empty when it cannot be written.
SecureBytes signingKeyPem(EVP_PKEY* key);
// The public half as PEM SubjectPublicKeyInfo text, lines of 64 characters each ending in a line
// feed; empty when it cannot be written.
QString publicKeyPem(EVP_PKEY* key);
// The 64-byte pure Ed25519 signature of the message; empty when signing failed.
QByteArray signMessage(EVP_PKEY* key, const QByteArray& message);

}  // namespace orv::updates
