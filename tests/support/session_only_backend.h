#pragma once

#include <QString>
#include <QStringList>

#include "core/secret_backend.h"

namespace orv::test {

// Keeps nothing on disk, so the credential store can only hold secrets for the session.
class SessionOnlyBackend final : public SecretBackend {
public:
    Result<bool> write(const QString& name, const SecureBytes&) override {
        written.append(name);
        return secureStoreUnavailableError();
    }
    Result<SecureBytes> read(const QString&) override { return secureStoreUnavailableError(); }
    Result<bool> remove(const QString&) override { return true; }
    QStringList written;
};

}  // namespace orv::test
