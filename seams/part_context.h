#pragma once

#include <cstdint>
#include <functional>

#include <QString>

#include "core/clock.h"

namespace orv {

class CloudStore;
class CloudTransport;
class CredentialStore;
class PollingAdapter;
class Repository;

// What the collector service builds its parts on. The references outlive the parts.
struct PartContext {
    Repository& repository;
    CloudStore& cloud;
    CredentialStore& credentials;
    PollingAdapter& adapter;
    // The service's one cloud client, shared by the registration, the sync and printer support.
    CloudTransport& transport;
    Clock clock;
    QString supportDirectory;
    // Uniform in [0, 1); null means the process-wide generator.
    std::function<double()> random = nullptr;
    // What the cloud outbox and the forwarding journal may hold together.
    std::int64_t storageBudget = 268'435'456;
};

}  // namespace orv
