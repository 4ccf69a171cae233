// The service core over recording parts: the orders of building, starting, stopping and tearing
// down, the wiring of the parts' signals and the function objects handed to them.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "service/tests/service_fixture.h"

namespace orv::test {
namespace {

const QStringList kStopSequence = {"discovery cancel", "setup cancel all", "support reset",
                                   "monitor stop", "sync stop"};

class ServiceCoreTest : public ::testing::Test, public ServiceFixture {
protected:
    std::shared_ptr<RecordingParts> parts = std::make_shared<RecordingParts>();
};

TEST_F(ServiceCoreTest, PartsAreBuiltStartedStoppedAndDestroyedInOrder) {
    auto service = makeService(parts);
    EXPECT_EQ(parts->log.take(),
              (QStringList{"support built", "registration built", "setup built", "monitor built",
                           "sync built", "discovery built", "pressure built",
                           "registration support attached", "monitor profile resolver",
                           "discovery profile matcher", "discovery access lookup",
                           "sync settings handler", "monitor forwarding provider"}));

    service->start();
    service->start();
    EXPECT_EQ(parts->log.take(), (QStringList{"monitor start", "sync start"}));

    service->stop();
    service->stop();
    EXPECT_EQ(parts->log.take(), kStopSequence + kStopSequence);

    service->start();
    EXPECT_EQ(parts->log.take(), (QStringList{"monitor start", "sync start"}));

    service.reset();
    const QStringList teardown{
        "pressure destroyed", "discovery destroyed",    "sync destroyed",   "monitor destroyed",
        "setup destroyed",    "registration destroyed", "support destroyed"};
    EXPECT_EQ(parts->log.take(), kStopSequence + teardown);
}

TEST_F(ServiceCoreTest, InitializeLoadsTheStoredIntervalOrFails) {
    expectOk(repository->saveSettings({{"intervalSeconds", 60}, {"lowTonerPercent", 20}}));
    auto service = makeService(parts);
    parts->log.take();
    EXPECT_EQ(expectOk(service->initialize()), (QJsonObject{{"initialized", true}}));
    EXPECT_EQ(parts->log.take(), QStringList{"registration initialize"});
    EXPECT_EQ(parts->monitorPart->interval, 60000);

    expectOk(repository->saveSettings({{"intervalSeconds", 5}, {"lowTonerPercent", 20}}));
    const auto refused = service->initialize();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "invalid-input");
    EXPECT_EQ(parts->monitorPart->interval, 60000);
}

TEST_F(ServiceCoreTest, PartSignalsBecomeEventsAndReactions) {
    expectOk(cloud->saveState(
        {{"bindings", QJsonArray{QJsonObject{{"localPrinterId", "a"}}, QJsonObject{},
                                 QJsonObject{{"localPrinterId", "b"}}}}}));
    auto service = makeService(parts);
    client();
    parts->log.take();

    parts->pressure->emitSustained(true);
    emit parts->monitorPart->printerChanged("p1");
    emit parts->monitorPart->storageError("database");
    emit parts->monitorPart->storageError("database");
    emit parts->syncPart->stateChanged();
    emit parts->syncPart->accessChanged();

    EXPECT_EQ(parts->log.take(), QStringList{"monitor pressure 1"});
    ASSERT_TRUE(waitUntil([&] { return !events("access.changed").isEmpty(); }));
    EXPECT_EQ(events("printer.changed"), (QList<QJsonObject>{{{"id", "p1"}}}));
    // Every storage error is told, with the fixed text only.
    const QJsonObject lost{{"error", "A reading could not be saved"}};
    EXPECT_EQ(events("storage.changed"), (QList<QJsonObject>{lost, lost}));
    EXPECT_EQ(events("cloud.changed"), QList<QJsonObject>{QJsonObject()});
    // Each bound printer is polled again under the new access, once per binding.
    EXPECT_EQ(parts->monitorPart->repolled, (QStringList{"a", "", "b"}));
}

TEST_F(ServiceCoreTest, BindingsMustStillMatchTheirPrinters) {
    expectOk(repository->savePrinter(
        {{"id", "p1"}, {"name", "Front"}, {"host", "PRN-7"}, {"port", 161}, {"version", "2c"}},
        "printer_p1"));
    auto service = makeService(parts);
    const auto& resolve = parts->registrationPart->resolver;
    const Error changed{"printer-changed", "Selected printer connection changed"};
    struct Case {
        const char* name;
        QJsonObject binding;
        std::optional<Error> expected;
    };
    const std::vector<Case> cases = {
        {"stored host in another case",
         {{"localPrinterId", "p1"}, {"identity", "prn-7:161:2c"}},
         {}},
        {"port changed", {{"localPrinterId", "p1"}, {"identity", "prn-7:162:2c"}}, changed},
        {"identity compared exactly",
         {{"localPrinterId", "p1"}, {"identity", "PRN-7:161:2c"}},
         changed},
        {"printer removed", {{"localPrinterId", "gone"}, {"identity", "prn-7:161:2c"}}, changed},
        {"invalid id",
         {{"localPrinterId", "a b"}, {"identity", "prn-7:161:2c"}},
         Error{"invalid-input", "Invalid settings or credentials"}},
    };
    for (const Case& c : cases) {
        const auto result = resolve(QJsonArray{c.binding});
        if (c.expected) {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name;
        } else {
            EXPECT_EQ(expectOk(result), QJsonObject()) << c.name;
        }
    }
    // One bad binding fails the whole array.
    const QJsonObject good{{"localPrinterId", "p1"}, {"identity", "prn-7:161:2c"}};
    const QJsonObject bad{{"localPrinterId", "p1"}, {"identity", "prn-7:162:2c"}};
    EXPECT_FALSE(resolve(QJsonArray{good, bad}).ok());
}

TEST_F(ServiceCoreTest, RemoteSettingsApplyOnlyWhenTheyNormalise) {
    const QJsonObject stored{
        {"intervalSeconds", 300}, {"lowTonerPercent", 20}, {"background", true}};
    expectOk(repository->saveSettings(stored));
    auto service = makeService(parts);
    client();
    const auto& apply = parts->syncPart->settingsHandler;

    const QJsonObject applied =
        expectOk(apply({{"pollIntervalMs", 59999}, {"lowTonerPercent", 15}}));
    const QJsonObject expected{
        {"intervalSeconds", 59}, {"lowTonerPercent", 15}, {"background", true}};
    EXPECT_EQ(applied, expected);
    EXPECT_EQ(expectOk(repository->settings()), expected);
    EXPECT_EQ(parts->monitorPart->interval, 59000);
    ASSERT_TRUE(waitUntil([&] { return events("settings.changed").size() == 1; }));

    struct Case {
        const char* name;
        QJsonObject remote;
    };
    const std::vector<Case> refused = {
        {"no interval", {{"lowTonerPercent", 15}}},
        {"fractional interval", {{"pollIntervalMs", 60000.5}, {"lowTonerPercent", 15}}},
        {"no low toner value", {{"pollIntervalMs", 60000}}},
        {"low toner out of range", {{"pollIntervalMs", 60000}, {"lowTonerPercent", 101}}},
    };
    for (const Case& c : refused) {
        const auto result = apply(c.remote);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), (Error{"invalid-input", "Invalid settings or credentials"}))
            << c.name;
    }
    EXPECT_EQ(expectOk(repository->settings()), expected);
    EXPECT_EQ(parts->monitorPart->interval, 59000);
    QCoreApplication::processEvents();
    EXPECT_EQ(events("settings.changed").size(), 1);
}

}  // namespace
}  // namespace orv::test
