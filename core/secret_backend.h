#pragma once

#include <QString>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

namespace orv {

// Persistent storage of named secrets behind the credential store. Every failure is
// "secure-store-unavailable" "OS credential storage unavailable".
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // True when stored.
    virtual Result<bool> write(const QString& name, const SecureBytes& bytes) = 0;
    virtual Result<SecureBytes> read(const QString& name) = 0;
    // True when gone, also when it never existed.
    virtual Result<bool> remove(const QString& name) = 0;
};

const Error& secureStoreUnavailableError();

}  // namespace orv
