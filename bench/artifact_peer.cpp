#include "bench/artifact_peer.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "tests/support/fake_cloud.h"

namespace orv::bench {

namespace {

bool writeArtifact(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        if (file.write(block) != block.size()) return false;
    }
    return true;
}

void runTestCa(QProcess& ca, const QString& command, const QString& stateDirectory) {
    ca.start(QStringLiteral(ORV_SOURCE_DIR "/tests/peers/test-ca.sh"), {command, stateDirectory});
    ca.waitForFinished(60000);
}

}  // namespace

struct ArtifactPeer::Impl {
    QTemporaryDir peers, store, scratch;
    QProcess ca;
    std::unique_ptr<test::UpdateServer> peer;
    test::UpdateServer::Artifact artifact;
    bool ready = false;
};

ArtifactPeer::ArtifactPeer(qint64 size) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    qputenv("ORV_PEERS_DIR", d.peers.path().toUtf8());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORV_TEST_CA_STORE", d.store.path());
    d.ca.setProcessEnvironment(environment);
    d.ca.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    runTestCa(d.ca, "start", d.peers.filePath("test-ca"));
    const QString file = d.scratch.filePath("artifact");
    if (!test::trustTestCaInProcess() || !writeArtifact(file, size)) return;
    qputenv("ORV_SOURCE_DIR", ORV_SOURCE_DIR);
    d.peer = std::make_unique<test::UpdateServer>();
    if (!d.peer->error().isEmpty()) return;
    d.artifact = d.peer->addArtifactFile(file);
    d.ready = d.artifact.size == size;
}

ArtifactPeer::~ArtifactPeer() {
    impl_->peer.reset();
    runTestCa(impl_->ca, "stop", impl_->peers.filePath("test-ca"));
}

test::UpdateServer* ArtifactPeer::server() const {
    return impl_->ready ? impl_->peer.get() : nullptr;
}

const test::UpdateServer::Artifact& ArtifactPeer::artifact() const { return impl_->artifact; }

}  // namespace orv::bench
