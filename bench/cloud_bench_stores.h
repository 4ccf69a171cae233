#pragma once

#include <QDir>
#include <QTemporaryDir>

#include "bench/no_transport.h"
#include "cloud/registration/registration_manager.h"
#include "core/clock.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"

namespace orv::bench {

// A cloud database and credential store in a fresh directory below the current one (run from
// the build tree), and a registration manager over them that never reaches a server.
struct CloudBenchStores {
    explicit CloudBenchStores(const QString& name)
        : dir(QDir::currentPath() + "/" + name + ".XXXXXX") {}

    QTemporaryDir dir;
    CloudStore store{dir.filePath("cloud.sqlite")};
    CredentialStore credentials{
        dir.filePath("credentials"),
        makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key"))};
    NoTransport transport;
    RegistrationManager manager{store,       credentials, transport, nullptr,
                                &currentUtc, nullptr,     false};
};

}  // namespace orv::bench
