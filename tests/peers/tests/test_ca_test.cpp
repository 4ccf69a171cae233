#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "tests/support/fake_cloud.h"
#include "tests/support/peer_env.h"

namespace {

using orv::test::peerValue;

TEST(TestCaPeer, IsTrustedThroughTheSystemStore) {
    const QString unavailable = orv::test::testCaUnavailable();
    if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(peerValue("test-ca", "TEST_CA_CERT"));
    ASSERT_EQ(ca.size(), 1);
    EXPECT_TRUE(QSslConfiguration::systemCaCertificates().contains(ca[0]));
    const QList<QSslCertificate> rogue =
        QSslCertificate::fromPath(peerValue("test-ca", "TEST_CA_ROGUE_CERT"));
    ASSERT_EQ(rogue.size(), 1);
    EXPECT_FALSE(QSslConfiguration::systemCaCertificates().contains(rogue[0]));
    // The CA key is gone once it has signed.
    EXPECT_FALSE(
        QFile::exists(QFileInfo(peerValue("test-ca", "TEST_CA_CERT")).dir().filePath("ca.key")));
}

// Runs test-ca.sh against a private store; through "; true" bash stays the script's parent and
// ends with it, like a test run that was killed.
int runScript(const QString& store, const QString& action, const QString& state, bool ownerEnds) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORV_TEST_CA_STORE", store);
    process.setProcessEnvironment(environment);
    const QString script = orv::test::sourcePath("tests/peers/test-ca.sh");
    if (ownerEnds) {
        process.start("bash", {"-c", QString("'%1' %2 '%3'; true").arg(script, action, state)});
    } else {
        process.start(script, {action, state});
    }
    process.waitForFinished(30000);
    return process.exitCode();
}

QStringList installed(const QString& store) {
    return QDir(store).entryList({"orv-test-ca-*.pem", "*.0", "*.1"}, QDir::Files | QDir::System,
                                 QDir::Name);
}

TEST(TestCaPeer, RemovesOnlyTheLeftoversOfEndedRuns) {
    if (getuid() != 0) GTEST_SKIP() << "the test CA is installed only as root";
    QTemporaryDir store, states;
    const QString aborted = states.filePath("aborted"), live = states.filePath("live");

    ASSERT_EQ(runScript(store.path(), "start", aborted, true), 0);
    ASSERT_EQ(installed(store.path()).size(), 2);  // the .pem and its hashed link
    // The aborted run's owner is gone: its CA goes; this process owns the new one, which stays
    // through another start as another run's would.
    ASSERT_EQ(runScript(store.path(), "start", live, false), 0);
    const QStringList afterLive = installed(store.path());
    ASSERT_EQ(afterLive.size(), 2);
    ASSERT_EQ(runScript(store.path(), "start", states.filePath("other"), false), 0);
    EXPECT_EQ(installed(store.path()).size(), 4);
    for (const QString& name : afterLive) EXPECT_TRUE(installed(store.path()).contains(name));

    ASSERT_EQ(runScript(store.path(), "stop", live, false), 0);
    ASSERT_EQ(runScript(store.path(), "stop", states.filePath("other"), false), 0);
    EXPECT_TRUE(installed(store.path()).isEmpty());
    runScript(store.path(), "stop", aborted, false);
}

}  // namespace
