#pragma once

#include <memory>

#include <QString>

#include "core/headers/result.h"
#include "core/secret_backend.h"
#include "core/secure_bytes.h"

namespace orv {

// Named secrets (names of 1 to 200 characters, values of 1 to 524,288 bytes) under a private
// directory of marker files. What the backend cannot keep stays in memory for this process only
// ("session"). Store failures are "credentials-unavailable" "Credentials unavailable. Enter them
// again."; the backend's own errors pass through read and remove unchanged. Used from one thread.
class CredentialStore {
public:
    // A null backend fails every operation except reading a session entry.
    CredentialStore(const QString& root, std::shared_ptr<SecretBackend> backend);
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;
    ~CredentialStore();

    // "persistent" or "session". Takes the bytes: whatever is not kept is wiped.
    Result<QString> write(const QString& name, SecureBytes&& bytes);
    Result<SecureBytes> read(const QString& name) const;
    Result<bool> remove(const QString& name);
    // "session", "persistent" or "unavailable": where the secret can be read from now.
    QString mode(const QString& name) const;

    static constexpr qsizetype kMaxNameLength = 200;
    static constexpr std::size_t kMaxSecretSize = 0x80000;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

const Error& credentialsUnavailableError();

// The hex SHA-256 of the name's UTF-8 bytes: names never appear in file names.
QString credentialFileStem(const QString& name);

}  // namespace orv
