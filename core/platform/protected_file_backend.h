#pragma once

#include <memory>

#include <QString>

#include "core/secret_backend.h"

namespace orv {

// One encrypted file per name, root/<stem>.dpapi, sealed with AES-256-GCM under the per-user key
// of credentialKeyPath() (or keyPath). Only the same user can read the secrets, and a copied data
// directory alone does not reveal them; whoever can read the user's whole home directory can.
std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString& root);
std::shared_ptr<SecretBackend> makeProtectedFileBackend(const QString& root,
                                                        const QString& keyPath);

}  // namespace orv
