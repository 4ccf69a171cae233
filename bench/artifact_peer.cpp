/*
 * Fills a file with random bytes and has a local update server offer it, once the test CA is in
 * place. The constructor stops at the first step that fails and leaves the ready flag unset, which
 * server() turns into null, so callers test that pointer before using the artifact.
 */
#include "bench/artifact_peer.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "bench/local_test_ca.h"

namespace orv::bench {

namespace {

bool writeArtifact(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    // Writes whole 1 MiB blocks, so the size must be a multiple of that: 1.5 MiB would produce 2
    // MiB, and the size comparison in the constructor would leave the peer not ready.
    for (qint64 written = 0; written < size; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        if (file.write(block) != block.size()) return false;
    }
    return true;
}

}  // namespace

struct ArtifactPeer::Impl {
    LocalTestCa ca;
    QTemporaryDir scratch;
    std::unique_ptr<test::UpdateServer> peer;
    test::UpdateServer::Artifact artifact;
    bool ready = false;
};

ArtifactPeer::ArtifactPeer(qint64 size) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    const QString file = d.scratch.filePath("artifact");
    if (!d.ca.trusted() || !writeArtifact(file, size)) return;
    d.peer = std::make_unique<test::UpdateServer>();
    if (!d.peer->error().isEmpty()) return;
    d.artifact = d.peer->addArtifactFile(file);
    d.ready = d.artifact.size == size;
}

ArtifactPeer::~ArtifactPeer() {
    // The server goes before its CA.
    impl_->peer.reset();
}

test::UpdateServer* ArtifactPeer::server() const {
    return impl_->ready ? impl_->peer.get() : nullptr;
}

const test::UpdateServer::Artifact& ArtifactPeer::artifact() const { return impl_->artifact; }

}  // namespace orv::bench
