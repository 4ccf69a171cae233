// The registration's grants to cloud printer support: preparation under the sign-in session and
// the reset at a new sign-in, over the real cloud client against the fake cloud service.
#include <gtest/gtest.h>

#include "cloud/support/printer_support.h"
#include "cloud/tests/manager_fixture.h"
#include "monitoring/catalog/bundled_profiles.h"

namespace orv::test {
namespace {

class SupportGrantTest : public ManagerTest {
protected:
    void attach() {
        support = std::make_unique<PrinterSupport>(
            *store, *credentials, transport, scratch.filePath("printer-support"), clock.clock());
        manager->setPrinterSupport(support.get());
    }
    std::unique_ptr<PrinterSupport> support;
};

TEST_F(SupportGrantTest, PreparedUnderTheSessionAndResetAtTheNextSignIn) {
    signIn();
    manager->setPrinterSupport(nullptr);
    EXPECT_EQ(run(&RegistrationManager::preparePrinterSupport, {{"customerId", "c1"}}).value(),
              (QJsonObject{{"available", false}}));

    attach();
    EXPECT_EQ(run(&RegistrationManager::preparePrinterSupport, {{"customerId", "c9"}}).code(),
              "access-denied");
    const Answers prepared =
        run(&RegistrationManager::preparePrinterSupport, {{"customerId", "c1"}});
    ASSERT_TRUE(prepared.ok()) << prepared.message().toStdString();
    EXPECT_EQ(prepared.value(), (QJsonObject{{"updated", true}}));
    const QJsonArray manifests = cloud->requests("GET /api/printer-support/manifest");
    ASSERT_EQ(manifests.size(), 1);
    // The session's token, which the fake cloud makes at sign-in.
    EXPECT_TRUE(manifests[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    EXPECT_NE(support->catalog(), loadBundledProfiles());

    // A new sign-in withdraws the grant of the old session.
    const std::int64_t before = support->generation();
    signIn();
    EXPECT_GT(support->generation(), before);
    EXPECT_EQ(support->catalog(), loadBundledProfiles());
}

}  // namespace
}  // namespace orv::test
