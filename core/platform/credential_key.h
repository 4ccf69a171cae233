#pragma once

#include <QString>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

namespace orv {

// The per-user key file of the protected-file backend, outside every data directory:
// <generic config location>/orv-harborlamp/credential-key. Empty when there is no such location.
QString credentialKeyPath();

// The 32-byte key in the file, which must be a private file in a private directory. With create,
// a missing key is made and published so that processes starting at once all end up with one key.
// Fails with "secure-store-unavailable".
Result<SecureBytes> loadCredentialKey(const QString& path, bool create);

}  // namespace orv
