#pragma once

#include <memory>

#include <QtGlobal>

#include "tests/support/update_server.h"

namespace orv::bench {

// A random artifact of the given size served by the local HTTPS update server, under a test CA of
// the benchmark's own that only this process trusts; all of it goes again on destruction.
class ArtifactPeer {
public:
    explicit ArtifactPeer(qint64 size);
    ~ArtifactPeer();
    ArtifactPeer(const ArtifactPeer&) = delete;
    ArtifactPeer& operator=(const ArtifactPeer&) = delete;

    // Null when any step of the set-up failed.
    test::UpdateServer* server() const;
    const test::UpdateServer::Artifact& artifact() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::bench
