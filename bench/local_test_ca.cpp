/*
 * Runs the test CA script with "start" on construction and "stop" on destruction, through one
 * QProcess and on the same state directory, and remembers whether this process came to trust the
 * CA.
 */
#include "bench/local_test_ca.h"

#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/fake_cloud.h"

namespace orv::bench {

namespace {

void runTestCa(QProcess& ca, const QString& command, const QString& stateDirectory) {
    ca.start(QStringLiteral(ORV_SOURCE_DIR "/tests/peers/test-ca.sh"), {command, stateDirectory});
    ca.waitForFinished(60000);
}

}  // namespace

struct LocalTestCa::Impl {
    QTemporaryDir peers, store;
    QProcess ca;
    bool trusted = false;
};

LocalTestCa::LocalTestCa() : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    qputenv("ORV_PEERS_DIR", d.peers.path().toUtf8());
    qputenv("ORV_SOURCE_DIR", ORV_SOURCE_DIR);
    // Copied after both qputenv calls, so the script inherits those variables too;
    // ORV_TEST_CA_STORE is added for the script alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORV_TEST_CA_STORE", d.store.path());
    d.ca.setProcessEnvironment(environment);
    d.ca.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    runTestCa(d.ca, "start", d.peers.filePath("test-ca"));
    d.trusted = test::trustTestCaInProcess();
}

LocalTestCa::~LocalTestCa() { runTestCa(impl_->ca, "stop", impl_->peers.filePath("test-ca")); }

bool LocalTestCa::trusted() const { return impl_->trusted; }

}  // namespace orv::bench
