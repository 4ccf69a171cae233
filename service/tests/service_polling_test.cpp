// The service with its standard parts against a real snmpsim printer, a real printers database and
// a real IPC client connected to the service's server.
#include <gtest/gtest.h>

#include "service/tests/service_fixture.h"
#include "tests/support/peer_env.h"

namespace orv::test {
namespace {

class ServicePollingTest : public ::testing::Test, public ServiceFixture {
protected:
    void SetUp() override {
        host = peerValue("snmpsim", "SNMPSIM_HOST");
        port = peerValue("snmpsim", "SNMPSIM_PORT").toInt();
        ASSERT_GT(port, 0) << "snmpsim peer not running";
    }
    QString host;
    int port = 0;
};

TEST_F(ServicePollingTest, SavedPrinterIsPolledStoredAndAnnounced) {
    addPrinter("p1", host, port);
    auto service = makeService();
    expectOk(service->initialize());
    client();
    service->start();

    ASSERT_TRUE(waitUntil([&] { return !events("printer.changed").isEmpty(); }, 30000));
    EXPECT_EQ(events("printer.changed").first(), (QJsonObject{{"id", "p1"}}));
    const QJsonObject latest = expectOk(repository->latest("p1"));
    EXPECT_EQ(latest.value("reachable"), QJsonValue(true));
    EXPECT_EQ(latest.value("serial").toObject().value("value"), QJsonValue("PHBQB12345"));
    EXPECT_EQ(shell("printers.sqlite", "SELECT COUNT(*) FROM snapshots WHERE printerId='p1'"), "1");

    // A reading that cannot be stored reaches the clients only as the fixed notice.
    shell("printers.sqlite",
          "CREATE TRIGGER refuse BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT,'no'); END;");
    service->stop();
    service->start();
    ASSERT_TRUE(waitUntil([&] { return !events("storage.changed").isEmpty(); }, 30000));
    EXPECT_EQ(events("storage.changed").first(),
              (QJsonObject{{"error", "A reading could not be saved"}}));
    EXPECT_EQ(shell("printers.sqlite", "SELECT COUNT(*) FROM snapshots WHERE printerId='p1'"), "1");
}

}  // namespace
}  // namespace orv::test
