/*
 * Reads the installation key from the credential store or, when asked to create, generates and
 * stores a random one before returning it. A stored key of the wrong size is refused rather than
 * replaced, even with create set.
 */
#include "core/ipc_key.h"

#include <openssl/rand.h>

#include "core/credential_store.h"
#include "core/ipc_protocol.h"
#include "core/platform/protected_file_backend.h"

namespace orv {

namespace {

const QString kKeyName = QStringLiteral("installation-ipc");

Error unavailable(const char* message) {
    return {"secure-store-unavailable", QString::fromLatin1(message)};
}

}  // namespace

Result<SecureBytes> loadIpcKey(const QString& directory, bool create) {
    const QString root = directory + QStringLiteral("/ipc-credentials");
    CredentialStore store(root, makeProtectedFileBackend(root));
    auto stored = store.read(kKeyName);
    if (stored.ok()) {
        if (stored.value().size() == std::size_t(kIpcKeyBytes)) return std::move(stored).value();
        stored.value().clear();
        return unavailable("Invalid secure local connection key");
    }
    if (!create) return unavailable("Harborlamp cannot access its secure local connection key");

    SecureBytes key(QByteArray(kIpcKeyBytes, '\0'));
    // RAND_bytes reports success only with 1; on other results the buffer must not be used as a
    // key.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1) {
        key.clear();
        return Error{"random", "Cannot initialize local authentication"};
    }
    // The store consumes this copy, leaving key intact to return once the write has succeeded.
    SecureBytes copy = key;
    const auto written = store.write(kKeyName, std::move(copy));
    if (written.ok() && written.value() == QLatin1String("persistent")) return key;
    key.clear();
    return unavailable("Unlock secure storage before starting Harborlamp");
}

}  // namespace orv
