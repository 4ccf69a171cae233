// The local method table over a recording cloud side and the real monitoring objects over a
// recording adapter, through a real IPC client: the reply wrapper, the
// generation and busy guards, the integer rule, and the methods whose work the parts do.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "monitoring/monitor.h"

#include "service/access_state.h"
#include "service/tests/recording_cloud.h"
#include "service/tests/service_fixture.h"

namespace orv::test {
namespace {

const Error kStale{"stale-generation",
                   "Cloud connection changed. Refresh settings before retrying."};
const Error kBusy{"busy", "Cloud setup or sync is running"};
const Error kBadInteger{"invalid-input", "Invalid page or generation"};

class ServiceMethodsTest : public ::testing::Test, public ServiceFixture {
protected:
    // The service is neither initialised nor started here, and the methods answer all the same.
    // What building it logged is thrown away, so the checks on an empty log start from nothing.
    void SetUp() override {
        service = makeService(parts, &recorder);
        parts->log.take();
    }
    // A success becomes an error of its own, so a comparison fails with a readable value instead
    // of reading an error that does not exist.
    Error failure(const QString& method, const QJsonObject& params) {
        const auto result = call(method, params);
        if (result.ok()) return Error{"no-error", ""};
        return result.error();
    }

    std::shared_ptr<RecordingCloud> parts = std::make_shared<RecordingCloud>();
    std::unique_ptr<CollectorService> service;
};

// Every changing method, with params that the method itself would look at.
const std::vector<std::pair<QString, QJsonObject>> kChangingMethods = {
    {"printers.save", {{"config", "x"}}},           {"printers.detect", {{"host", 5}}},
    {"printers.addDetected", {{"detectionId", 5}}}, {"cloud.registerPrinter", {{"id", "a b"}}},
    {"printers.rename", {{"id", "a b"}}},           {"printers.remove", {{"id", "a b"}}},
    {"settings.save", {{"settings", 5}}},           {"discovery.start", {{"cidr", 5}}},
};

// The base params are wrong on purpose, such as a number for a host or an id with a space. A
// method that checked them before the guards would answer with its own error and not with stale or
// busy.
TEST_F(ServiceMethodsTest, GuardsComeFirstInTheirOrder) {
    expectOk(cloud->saveState({{"generation", 7}}));
    for (const auto& [method, base] : kChangingMethods) {
        const std::string name = method.toStdString();
        // Missing or outdated: stale, even while busy.
        parts->registrationPart->busy = true;
        EXPECT_EQ(failure(method, base), kStale) << name;
        QJsonObject params = base;
        params.insert("generation", 6);
        EXPECT_EQ(failure(method, params), kStale) << name;
        // Current but busy: refused before the method's own checks.
        params.insert("generation", 7);
        EXPECT_EQ(failure(method, params), kBusy) << name;
        // The parts were never asked while a guard refused.
        EXPECT_EQ(parts->log.take(), QStringList()) << name;
        EXPECT_TRUE(recorder.requests.isEmpty()) << name;
        EXPECT_TRUE(parts->registrationPart->changeChecks.isEmpty()) << name;
        // Current and idle: past the guards.
        parts->registrationPart->busy = false;
        // Past the guards, the outcome is left open: success or the method's own error both pass,
        // and the two guard errors do not.
        const Error passed = failure(method, params);
        EXPECT_NE(passed, kStale) << name;
        EXPECT_NE(passed, kBusy) << name;
        // The log is emptied for the next method, but recorder.requests and changeChecks are not.
        // In the next turn they must still be empty, which also shows that the invalid params
        // reached neither of them.
        parts->log.take();
    }
}

TEST_F(ServiceMethodsTest, IntegerParametersFollowOneRule) {
    // JSON numbers travel as doubles, which hold whole numbers exactly up to 2^53. From there on
    // neighbours merge, 2^53 + 1 being stored as 2^53, so the rule refuses 9007199254740992 and
    // takes 9007199254740991.
    const std::vector<std::pair<const char*, QJsonValue>> refused = {
        {"fraction", 3.5},           {"text", "3"},
        {"null", QJsonValue::Null},  {"negative", -1},
        {"2^53", std::pow(2.0, 53)}, {"boolean", true},
    };
    for (const auto& [name, value] : refused) {
        // A malformed generation is an input error and not a stale one, so its form is checked
        // before it is compared with the stored value.
        EXPECT_EQ(failure("settings.save", {{"generation", value}}), kBadInteger) << name;
        EXPECT_EQ(failure("printers.list", {{"cursor", value}}), kBadInteger) << name;
        EXPECT_EQ(failure("printers.history", {{"id", "p1"}, {"limit", value}}), kBadInteger)
            << name;
    }
    // The largest safe integer is a valid cursor; the stored generation counts as 0.
    EXPECT_TRUE(call("printers.list", {{"cursor", 9007199254740991.0}}).ok());
    EXPECT_EQ(failure("settings.save", {{"generation", 0}, {"settings", 5}}).code, "invalid-input");
    // 0 is a proper integer and fails the page size check, while 51 is already outside the range
    // of the integer check, hence the two messages.
    EXPECT_EQ(failure("printers.list", {{"limit", 0}}),
              (Error{"invalid-input", "Invalid page size"}));
    EXPECT_EQ(failure("printers.list", {{"limit", 51}}), kBadInteger);
    // History passes a limit of 0 on.
    EXPECT_TRUE(call("printers.history", {{"id", "p1"}, {"limit", 0}}).ok());
}

TEST_F(ServiceMethodsTest, ReadingMethodsAnswerWhileBusy) {
    service->start();
    // The round opened by start must be counted before the number is read, or it would pass for
    // the one that the refresh opens.
    drainEvents();
    const Monitor& monitor = partOf<Monitor>(*service);
    const int rounds = monitor.stats().value("rounds").toInt();
    parts->registrationPart->busy = true;
    // None of these calls carries a generation or minds the busy registration, so a client can
    // read on while a cloud setup runs.
    EXPECT_TRUE(call("printers.list").ok());
    EXPECT_EQ(expectOk(call("printers.refresh")), (QJsonObject{{"queued", true}}));
    EXPECT_TRUE(call("settings.get").ok());
    EXPECT_TRUE(call("access.state").ok());
    EXPECT_TRUE(call("discovery.state").ok());
    // The refresh opened a round.
    EXPECT_EQ(monitor.stats().value("rounds").toInt(), rounds + 1);
    EXPECT_EQ(failure("printers.refresh", {{"id", "a b"}}).code, "invalid-input");
}

TEST_F(ServiceMethodsTest, WrapperAnswersEveryCallOnce) {
    // The exception comes from the busy check inside the method, and the client gets a fixed error
    // in place of silence. The refresh after it shows that the next call is answered as usual.
    parts->registrationPart->busyThrows = true;
    EXPECT_EQ(failure("printers.remove", {{"generation", 0}, {"id", "p1"}}),
              (Error{"internal", "Collector operation failed"}));
    parts->registrationPart->busyThrows = false;
    // The reply means that the request was taken, not that the printer exists: no p1 is saved here
    // and the service is not started.
    EXPECT_EQ(expectOk(call("printers.refresh", {{"id", "p1"}})), (QJsonObject{{"queued", true}}));

    // Methods of parts the collector does not have are the server's to refuse.
    for (const char* absent : {"updates.status"}) {
        EXPECT_EQ(failure(absent, {}).code, "method-not-allowed") << absent;
    }

    // The fixture's server and client outlive the service, so the methods can still be called.
    // They have to notice that it is gone and answer, instead of reaching into freed objects.
    service.reset();
    EXPECT_EQ(failure("printers.list", {}), (Error{"stopped", "Collector stopped"}));
    EXPECT_EQ(failure("settings.save", {{"generation", 0}}),
              (Error{"stopped", "Collector stopped"}));
}

TEST_F(ServiceMethodsTest, DetectionRequestsGoToTheSetup) {
    const QString id = "6f1c2b1e-8a4d-4d2a-9a59-0c4b1d2e3f40";
    std::optional<Result<QJsonObject>> detected;
    // Called on the client directly because the reply stays open until the detection ends, and the
    // test has to send other calls meanwhile.
    client().call("printers.detect", {{"generation", 0}, {"host", "127.0.0.9"}, {"requestId", id}},
                  [&](Result<QJsonObject> result) { detected.emplace(std::move(result)); });
    ASSERT_TRUE(waitUntil([&] { return !recorder.open.empty(); }));
    EXPECT_EQ(recorder.lastConfig.value("host"), "127.0.0.9");

    const Error invalid{"invalid-input", "Invalid detection request"};
    // The all-zero UUID is well formed and still refused, as are text that is no UUID and a
    // number. The detection goes on through these calls: detected is still empty below.
    for (const char* bad : {"", "not-a-uuid", "00000000-0000-0000-0000-000000000000"})
        EXPECT_EQ(failure("printers.cancelDetection", {{"requestId", bad}}), invalid) << bad;
    EXPECT_EQ(failure("printers.cancelDetection", {{"requestId", 5}}), invalid);
    EXPECT_FALSE(detected.has_value());
    EXPECT_EQ(expectOk(call("printers.cancelDetection", {{"requestId", id}})), QJsonObject());
    ASSERT_TRUE(waitUntil([&] { return detected.has_value(); }));
    EXPECT_EQ(detected->error().code, "cancelled");
    EXPECT_EQ(recorder.cancels.size(), 1);
    EXPECT_EQ(failure("printers.addDetected",
                      {{"generation", 0}, {"detectionId", "d"}, {"host", "192.0.2.5"}}),
              (Error{"detection-expired", "Detect this printer again before adding it"}));
}

TEST_F(ServiceMethodsTest, SettingsSaveNormalisesStoresAndAnnounces) {
    client();
    const QJsonObject before = expectOk(repository->settings());
    EXPECT_EQ(failure("settings.save", {{"generation", 0},
                                        {"settings", QJsonObject{{"intervalSeconds", 60},
                                                                 {"lowTonerPercent", 20},
                                                                 {"webEnabled", true}}}}),
              (Error{"dashboard-unavailable",
                     "LAN dashboard integration is not enabled in this development build"}));
    EXPECT_EQ(expectOk(repository->settings()), before);

    // The unknown key is dropped from the reply and from the stored settings. One announcement is
    // expected at the end, so the refused save before this made none.
    const QJsonObject saved = expectOk(
        call("settings.save",
             {{"generation", 0},
              {"settings",
               QJsonObject{{"intervalSeconds", 60}, {"lowTonerPercent", 25}, {"unknown", 1}}}}));
    const QJsonObject expected{{"intervalSeconds", 60}, {"lowTonerPercent", 25}};
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(expectOk(call("settings.get")), expected);
    EXPECT_EQ(partOf<Monitor>(*service).interval(), 60000);
    ASSERT_TRUE(waitUntil([&] { return events("settings.changed").size() == 1; }));
}

TEST_F(ServiceMethodsTest, RuntimeInfoReportsMonitorGenerationAndStorageError) {
    expectOk(cloud->saveState({{"generation", 4}}));
    const QJsonObject info = expectOk(call("runtime.info"));
    // The whole object is compared, so a further key would fail. Without a lifecycle attached the
    // desktop flags are false and uiConnected is absent.
    EXPECT_EQ(info, (QJsonObject{{"startupSupported", false},
                                 {"notificationsSupported", false},
                                 {"trayAvailable", false},
                                 {"native", true},
                                 {"monitor", partOf<Monitor>(*service).stats()},
                                 {"generation", 4},
                                 {"storageError", ""}}));
    // The last failure's code stays, also after storage works again.
    emit partOf<Monitor>(*service).storageError("disk-full");
    EXPECT_EQ(expectOk(call("runtime.info")).value("storageError"), "disk-full");
}

TEST_F(ServiceMethodsTest, DiscoveryScansWithThePublicCommunity) {
    // Nothing leaves the host: the recording adapter only holds the probes.
    const QJsonObject started =
        expectOk(call("discovery.start", {{"generation", 0}, {"cidr", "10.1.2.0/24"}}));
    EXPECT_EQ(started.value("running"), true);
    // A /24 has 256 addresses, and leaving out the network and broadcast addresses gives 254.
    EXPECT_EQ(started.value("total"), 254);
    ASSERT_FALSE(recorder.calls.isEmpty());
    EXPECT_EQ(recorder.lastCredentials, (QJsonObject{{"version", "2c"}, {"community", "public"}}));
    EXPECT_EQ(expectOk(call("discovery.cancel")), QJsonObject());
    EXPECT_EQ(expectOk(call("discovery.state")).value("running"), false);
    EXPECT_EQ(recorder.cancels.size(), qsizetype(recorder.open.size()));
}

TEST_F(ServiceMethodsTest, AccessStateOfACollectorWithoutCloud) {
    const QJsonObject unregistered{{"managedMonitoring", false},   {"canMonitor", true},
                                   {"cloudUploadsAllowed", false}, {"setupRequired", false},
                                   {"cloudAuthenticated", false},  {"canConfigure", true}};
    EXPECT_EQ(expectOk(call("access.state")), unregistered);
    parts->registrationPart->authenticated = true;
    EXPECT_EQ(expectOk(call("access.state")).value("cloudAuthenticated"), true);

    // An unreadable cloud state is answered, not failed, and becomes the storage error.
    shell("cloud.sqlite", "INSERT OR REPLACE INTO cloud_state(id,value) VALUES(1,'[1]')");
    // The row holds valid JSON, but a list and not an object. The expected flags start from the
    // unregistered ones, so cloudAuthenticated is false even though the registration still says
    // true.
    QJsonObject broken = unregistered;
    broken.insert("error",
                  "Cloud settings could not be read. Contact your operator to repair local "
                  "storage.");
    EXPECT_EQ(expectOk(call("access.state")), broken);
    EXPECT_EQ(expectOk(call("printers.refresh")), (QJsonObject{{"queued", true}}));
    // runtime.info carries the generation, which comes from the same unreadable state, so it fails
    // where access.state and the refresh still answer.
    EXPECT_EQ(failure("runtime.info", {}).code, "corrupt-data");

    // In the access change step the same failure asks the registration to authenticate again.
    emit parts->syncPart->accessChanged();
    EXPECT_TRUE(parts->log.take().contains("registration reauthentication 1"));
}

// The per-printer gate of a listed page records an unreadable cloud state as the storage error,
// as it does for every listed printer; a page without printers evaluates nothing.
TEST_F(ServiceMethodsTest, ListedPrintersRecordAnUnreadableCloudState) {
    for (const char* id : {"p1", "p2"}) {
        expectOk(
            repository->savePrinter(printerConfig(id, QString("10.0.0.%1").arg(id[1]), 161), ""));
    }
    const char* brokenState = "INSERT OR REPLACE INTO cloud_state(id,value) VALUES(1,'[1]')";
    shell("cloud.sqlite", brokenState);
    // In a new table the two printers have rows 1 and 2, so a cursor of 2 starts past the end and
    // the page is empty.
    EXPECT_TRUE(
        expectOk(call("printers.list", {{"cursor", 2}})).value("items").toArray().isEmpty());
    // The broken row has to go before runtime.info is asked, since that call fails while the state
    // is unreadable. What is left to see is the error recorded by the list call, or none.
    shell("cloud.sqlite", "DELETE FROM cloud_state");
    EXPECT_EQ(expectOk(call("runtime.info")).value("storageError"), "");

    shell("cloud.sqlite", brokenState);
    const QJsonArray items = expectOk(call("printers.list", {})).value("items").toArray();
    ASSERT_EQ(items.size(), 2);
    for (const QJsonValue& item : items) {
        EXPECT_EQ(item["canPoll"], true);
        EXPECT_EQ(item["pollingReason"], "");
        EXPECT_EQ(item["credentialMode"], "unavailable");
    }
    shell("cloud.sqlite", "DELETE FROM cloud_state");
    EXPECT_EQ(expectOk(call("runtime.info")).value("storageError"), "corrupt-data");
}

TEST(AccessFlags, OnlyAnActiveRegistrationManagesMonitoring) {
    const QJsonObject enrolled{{"collectorId", "c1"},         {"customerId", "k1"},
                               {"status", "active"},          {"accessState", "allowed"},
                               {"credentialMode", "session"}, {"enabled", true}};
    const QJsonObject managed = evaluateAccess(enrolled);
    EXPECT_EQ(managed, (QJsonObject{{"managedMonitoring", true},
                                    {"canMonitor", true},
                                    {"cloudUploadsAllowed", true},
                                    {"setupRequired", false}}));
    QJsonObject switchedOff = enrolled;
    switchedOff.insert("enabled", false);
    // enabled turns off the uploads alone: the registration still manages monitoring. The cases
    // below lose both.
    EXPECT_EQ(evaluateAccess(switchedOff).value("managedMonitoring"), true);
    EXPECT_EQ(evaluateAccess(switchedOff).value("cloudUploadsAllowed"), false);

    // Each row changes one field of the working registration, so a failure points at that field.
    const std::vector<std::pair<const char*, QJsonObject>> unmanaged = {
        {"suspended", {{"status", "suspended"}}},
        {"status in another case", {{"status", "Active"}}},
        {"reauth required", {{"accessState", "reauth-required"}}},
        {"uploads refused", {{"remoteUploadsEnabled", false}}},
        {"credentials unavailable", {{"credentialMode", "unavailable"}}},
        {"numeric collector", {{"collectorId", 5}}},
        {"never enrolled", {{"collectorId", ""}}},
        {"denied at run time", {{"runtimeDenied", true}}},
    };
    for (const auto& [name, change] : unmanaged) {
        QJsonObject state = enrolled;
        for (auto it = change.begin(); it != change.end(); ++it) state.insert(it.key(), it.value());
        const QJsonObject flags = evaluateAccess(state);
        EXPECT_EQ(flags.value("managedMonitoring"), false) << name;
        EXPECT_EQ(flags.value("cloudUploadsAllowed"), false) << name;
        // Local polling goes on in all of these cases; losing the registration costs the uploads
        // and the cloud's control.
        EXPECT_EQ(flags.value("canMonitor"), true) << name;
        EXPECT_EQ(flags.value("setupRequired"), false) << name;
    }
}

}  // namespace
}  // namespace orv::test
