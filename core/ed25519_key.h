#pragma once

#include <memory>

#include <QByteArray>

typedef struct evp_pkey_st EVP_PKEY;

namespace orv {

struct PublicKeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyDeleter>;

// The Ed25519 key of a PEM SubjectPublicKeyInfo; null for unreadable text or another key type.
PublicKey parseEd25519PublicKey(const QByteArray& pem);

// Whether signature is the Ed25519 signature of exactly message under key.
bool verifyEd25519(EVP_PKEY* key, const QByteArray& message, const QByteArray& signature);

}  // namespace orv
