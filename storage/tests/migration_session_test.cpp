// The migration session on a server in this process, where the end of a session can be watched
// without the process going away.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/tests/ipc_test_support.h"
#include "storage/migration_manifest.h"
#include "storage/migration_session.h"
#include "storage/tests/migrating_program.h"
#include "storage/tests/migration_fixture.h"
#include "storage/upgrade.h"
#include "tests/support/wait.h"

namespace {

using orv::Error;
using orv::test::MigratingProgram;

// Two tests end the session in different ways, by activation and by idle time, and both expect
// this same refusal afterwards.
const Error kUnavailable{"migration-session", "Migration session is unavailable"};

class MigrationSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv::test::createLegacyInstallation(scratch.legacy());
        manifest = upgrade.prepare(scratch.legacy(), scratch.data()).value();
        ASSERT_TRUE(server.listen(scratch.data() + "/upgrade/channel", key).ok());
    }
    // Returns only once the ready signal has arrived, since a successful connectTo does not yet
    // mean that calls can be made. The checks are EXPECT, because ASSERT needs a function that
    // returns void.
    std::unique_ptr<orv::IpcClient> connect() {
        auto client = std::make_unique<orv::IpcClient>();
        bool ready = false;
        QObject::connect(client.get(), &orv::IpcClient::ready, [&] { ready = true; });
        EXPECT_TRUE(client->connectTo(scratch.data() + "/upgrade/channel", key).ok());
        EXPECT_TRUE(orv::test::waitUntil([&] { return ready; }));
        // The lambda holds a reference to the local ready flag. Left connected, a later signal
        // would write to a stack variable that no longer exists.
        QObject::disconnect(client.get(), &orv::IpcClient::ready, nullptr, nullptr);
        return client;
    }
    // Hands the result back unchecked, so the same helper serves imports that must succeed and
    // imports that must be refused.
    orv::Result<QJsonObject> import(orv::IpcClient& client, const QString& kind, const QString& id,
                                    const QJsonObject& secret) {
        return MigratingProgram::call(client, "migration.import",
                                      {{"kind", kind}, {"id", id}, {"secret", secret}});
    }

    // Members are initialised from top to bottom: store is made from scratch, and upgrade is built
    // on *store. Reordering these declarations would use members before they exist.
    orv::test::MigrationScratch scratch;
    std::unique_ptr<orv::CredentialStore> store = scratch.store();
    orv::Upgrade upgrade{*store};
    QJsonObject manifest;
    orv::SecureBytes key = orv::test::randomKey();
    orv::IpcServer server;
};

TEST_F(MigrationSessionTest, AfterTheEndEveryCallIsRefused) {
    orv::MigrationSession session(upgrade, manifest, server);
    QSignalSpy finished(&session, &orv::MigrationSession::finished);
    const auto peer = connect();
    ASSERT_EQ(MigratingProgram::call(*peer, "migration.begin").value(), manifest);
    for (const QString id : {"p-1", "p-2"}) {
        ASSERT_TRUE(import(*peer, "printer", id, orv::test::printerSecret(id)).ok());
    }
    ASSERT_TRUE(import(*peer, "cloud", "1", orv::test::cloudSecret()).ok());
    // Activation is what ends the session here, after both printers and the cloud entry have been
    // imported.
    ASSERT_TRUE(MigratingProgram::call(*peer, "migration.activate").ok());
    EXPECT_EQ(finished.size(), 1);

    // The peer is still connected, so a call after the end gets an answer with an error rather
    // than a dropped connection.
    EXPECT_EQ(MigratingProgram::call(*peer, "migration.rollback").error(), kUnavailable);
    EXPECT_EQ(MigratingProgram::call(*peer, "migration.begin").error(), kUnavailable);
    EXPECT_EQ(import(*peer, "printer", "p-1", orv::test::printerSecret("p-1")).error(),
              kUnavailable);
    // The params check still comes first.
    EXPECT_EQ(MigratingProgram::call(*peer, "migration.begin", {{"x", 1}}).error(),
              (Error{"invalid-input", "Invalid migration request"}));
    // Refused calls must not announce the end a second time.
    EXPECT_EQ(finished.size(), 1);
}

TEST_F(MigrationSessionTest, OnlyTheBoundPeerLeavingEndsIt) {
    orv::MigrationSession session(upgrade, manifest, server);
    QSignalSpy finished(&session, &orv::MigrationSession::finished);
    // Leaving before anyone began binds nothing and ends nothing.
    connect()->close();
    const auto bound = connect();
    const auto other = connect();
    // The call to begin is what binds a peer. The other client is connected but never calls it, so
    // its departure must not count.
    ASSERT_TRUE(MigratingProgram::call(*bound, "migration.begin").ok());
    other->close();
    // The condition can never hold, so this is a plain 200 ms wait that gives a wrong finish time
    // to show itself. Its result is ignored because running out is expected.
    orv::test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(finished.size(), 0);
    bound->close();
    EXPECT_TRUE(orv::test::waitUntil([&] { return finished.size() == 1; }));
    // The phase stays as saved; the next run resumes from it.
    EXPECT_EQ(orv::loadMigrationManifest(scratch.data())["phase"], "importing");
}

TEST_F(MigrationSessionTest, IdleTimeEndsAWaitingSession) {
    // The lifetime of 60 seconds is far beyond the 150 ms idle limit, so an end seen in this test
    // comes from idling.
    orv::MigrationSession session(
        upgrade, manifest, server, nullptr,
        {.idle = std::chrono::milliseconds(150), .lifetime = std::chrono::milliseconds(60000)});
    QSignalSpy finished(&session, &orv::MigrationSession::finished);
    EXPECT_TRUE(orv::test::waitUntil([&] { return finished.size() == 1; }));
    // The server goes on listening after the session has ended, so a newcomer can still connect
    // and is then refused.
    const auto late = connect();
    EXPECT_EQ(MigratingProgram::call(*late, "migration.begin").error(), kUnavailable);
}

}  // namespace
