// The service core over a recording cloud side and its real monitoring objects over a recording
// adapter: the orders of building, starting, stopping and tearing down, the wiring of the parts'
// signals and the function objects handed to them.
#include <gtest/gtest.h>

#include <optional>

#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/discovery/discovery.h"
#include "monitoring/memory_pressure.h"
#include "monitoring/monitor.h"

#include "service/tests/recording_cloud.h"
#include "service/tests/service_fixture.h"

namespace orv::test {
namespace {

// Runs the real service between two test doubles: the cloud parts write what they are asked to do
// into one log, and the recorder keeps printer requests open until a test answers them. Taking the
// log empties it, so each comparison covers only the steps since the last take. Tests reach the
// monitoring objects through partOf and the function objects through parts, then check the log,
// the recorder, the stores or a client's events. That client has to be connected before the events
// are sent.
class ServiceCoreTest : public ::testing::Test, public ServiceFixture {
protected:
    // Late answers to every open request, as the adapter gives them after a cancel.
    void answerOpen() {
        // Starts again from begin() each time, because an answered request leaves the map and an
        // iterator held across the call would be invalid.
        while (!recorder.open.empty())
            recorder.answer(recorder.open.begin()->first, Error{"cancelled", "Request cancelled"});
        drainEvents();
        parts->log.take();
    }

    std::shared_ptr<RecordingCloud> parts = std::make_shared<RecordingCloud>();
};

// The log without request ids, each run of one step told once.
QStringList steps(const QStringList& log) {
    QStringList steps;
    for (QString entry : log) {
        // Keeps the first two words: "discovery cancel discovery_1" becomes "discovery cancel", so
        // two such cancels in a row count as one step. A repeat after a different step stays,
        // which still shows parts that interleave.
        if (entry.contains(" cancel ")) entry = entry.section(' ', 0, 1);
        if (steps.isEmpty() || steps.last() != entry) steps.append(entry);
    }
    return steps;
}

TEST_F(ServiceCoreTest, PartsAreBuiltStartedStoppedAndDestroyedInOrder) {
    addPrinter("p1", "127.0.0.1", 1161);
    QObject root;
    // Watching has to begin before the service is built under root, or the built entries would be
    // missed. root is declared first so that it outlives its child.
    watchParts(*parts, root);
    auto service = makeService(parts, &recorder, &root);
    EXPECT_EQ(parts->log.take(),
              (QStringList{"support built", "registration built", "setup built", "monitor built",
                           "sync built", "discovery built", "pressure built",
                           "registration support attached", "sync settings handler"}));

    service->start();
    service->start();
    EXPECT_EQ(parts->log.take(), (QStringList{"monitor round", "sync start"}));

    // A poll, a scan and a detection in flight, so that each stop shows.
    drainEvents();
    expectOk(partOf<Discovery>(*service).start("10.9.8.0/30", "public"));
    std::optional<Result<QJsonObject>> detected;
    partOf<AutomaticPrinterSetup>(*service).detect(
        {{"host", "127.0.0.9"},
         {"requestId", "6f1c2b1e-8a4d-4d2a-9a59-0c4b1d2e3f40"},
         {"generation", 0}},
        [&](Result<QJsonObject> result) { detected.emplace(std::move(result)); });
    drainEvents();
    // One poll of p1, one request for each of the two host addresses in the /30, and one for the
    // detection.
    ASSERT_EQ(recorder.open.size(), 4u);
    parts->log.take();
    service->stop();
    EXPECT_EQ(steps(parts->log.take()),
              (QStringList{"discovery cancel", "setup cancel", "support reset", "monitor cancel",
                           "sync stop"}));
    // stop itself answers the detection: the adapter replies only later, in answerOpen.
    ASSERT_TRUE(detected.has_value());
    EXPECT_EQ(detected->error().code, "cancelled");
    answerOpen();
    // With nothing left in flight no cancel is logged, yet the support reset and the sync stop run
    // again on a stopped service.
    service->stop();
    EXPECT_EQ(parts->log.take(), (QStringList{"support reset", "sync stop"}));

    service->start();
    EXPECT_EQ(parts->log.take(), (QStringList{"monitor round", "sync start"}));

    // Destruction stops the service first, then takes the parts down in the reverse of the order
    // they were built in.
    service.reset();
    EXPECT_EQ(parts->log.take(),
              (QStringList{"support reset", "sync stop", "pressure destroyed",
                           "discovery destroyed", "sync destroyed", "monitor destroyed",
                           "setup destroyed", "registration destroyed", "support destroyed"}));
}

TEST_F(ServiceCoreTest, InitializeLoadsTheStoredIntervalOrFails) {
    expectOk(repository->saveSettings({{"intervalSeconds", 60}, {"lowTonerPercent", 20}}));
    auto service = makeService(parts, &recorder);
    parts->log.take();
    EXPECT_EQ(expectOk(service->initialize()), (QJsonObject{{"initialized", true}}));
    EXPECT_EQ(parts->log.take(), QStringList{"registration initialize"});
    const Monitor& monitor = partOf<Monitor>(*service);
    EXPECT_EQ(monitor.interval(), 60000);

    // The repository accepts 5 seconds; it is initialize that refuses them, and the monitor keeps
    // the 60000 ms of the earlier load.
    expectOk(repository->saveSettings({{"intervalSeconds", 5}, {"lowTonerPercent", 20}}));
    const auto refused = service->initialize();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "invalid-input");
    EXPECT_EQ(monitor.interval(), 60000);
}

TEST_F(ServiceCoreTest, PartSignalsBecomeEventsAndReactions) {
    addPrinter("a", "127.0.0.1", 1161);
    addPrinter("b", "127.0.0.2", 1161);
    // The empty object in the middle names no printer; it must be passed over without keeping b
    // from being polled again.
    expectOk(cloud->saveState(
        {{"bindings", QJsonArray{QJsonObject{{"localPrinterId", "a"}}, QJsonObject{},
                                 QJsonObject{{"localPrinterId", "b"}}}}}));
    auto service = makeService(parts, &recorder);
    client();
    service->start();
    drainEvents();
    ASSERT_EQ(recorder.requests, (QStringList{"a", "b"}));
    Monitor& monitor = partOf<Monitor>(*service);

    emit monitor.printerChanged("p1");
    emit monitor.storageError("database");
    emit monitor.storageError("database");
    emit parts->syncPart->stateChanged();
    emit parts->syncPart->accessChanged();

    // access.changed comes from the last signal emitted, so once it has arrived the earlier events
    // are there to be compared.
    ASSERT_TRUE(waitUntil([&] { return !events("access.changed").isEmpty(); }));
    EXPECT_EQ(events("printer.changed"), (QList<QJsonObject>{{{"id", "p1"}}}));
    // Every storage error is told, with the fixed text only.
    const QJsonObject lost{{"error", "A reading could not be saved"}};
    EXPECT_EQ(events("storage.changed"), (QList<QJsonObject>{lost, lost}));
    EXPECT_EQ(events("cloud.changed"), QList<QJsonObject>{QJsonObject()});
    // Each bound printer is polled again under the new access.
    EXPECT_EQ(recorder.cancels, (QStringList{"a", "b"}));
    answerOpen();
    EXPECT_EQ(recorder.requests, (QStringList{"a", "b", "a", "b"}));

    // Lasting pressure acts in two places: the adapter's capacity drops to 1 and the monitor
    // reports it in its stats.
    emit partOf<MemoryPressure>(*service).sustainedChanged(true);
    EXPECT_EQ(recorder.capacities, QList<int>{1});
    EXPECT_EQ(monitor.stats().value("pressure"), true);
}

TEST_F(ServiceCoreTest, BindingsMustStillMatchTheirPrinters) {
    expectOk(repository->savePrinter(
        {{"id", "p1"}, {"name", "Front"}, {"host", "PRN-7"}, {"port", 161}, {"version", "2c"}},
        "printer_p1"));
    auto service = makeService(parts, &recorder);
    const auto& resolve = parts->registrationPart->resolver;
    const Error changed{"printer-changed", "Selected printer connection changed"};
    struct Case {
        const char* name;
        QJsonObject binding;
        std::optional<Error> expected;
    };
    // A stored printer's identity is host:port:version with the host in lower case, so PRN-7, 161
    // and 2c make prn-7:161:2c. Only the stored side is folded: a binding that says PRN-7 does not
    // match. An id with a space is told apart from a removed printer and gives invalid-input.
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
    // The bad binding comes second, so a check that ended at the first match would be caught.
    const QJsonObject bad{{"localPrinterId", "p1"}, {"identity", "prn-7:162:2c"}};
    EXPECT_FALSE(resolve(QJsonArray{good, bad}).ok());
}

TEST_F(ServiceCoreTest, RemoteSettingsApplyOnlyWhenTheyNormalise) {
    // The remote settings carry no background value; it is stored here to show that applying them
    // keeps it.
    const QJsonObject stored{
        {"intervalSeconds", 300}, {"lowTonerPercent", 20}, {"background", true}};
    expectOk(repository->saveSettings(stored));
    auto service = makeService(parts, &recorder);
    client();
    const auto& apply = parts->syncPart->settingsHandler;
    const Monitor& monitor = partOf<Monitor>(*service);

    // 59999 ms is 59.999 s and is cut to 59, not rounded to 60; the monitor then runs at 59000 ms,
    // in step with the stored value.
    const QJsonObject applied =
        expectOk(apply({{"pollIntervalMs", 59999}, {"lowTonerPercent", 15}}));
    const QJsonObject expected{
        {"intervalSeconds", 59}, {"lowTonerPercent", 15}, {"background", true}};
    EXPECT_EQ(applied, expected);
    EXPECT_EQ(expectOk(repository->settings()), expected);
    EXPECT_EQ(monitor.interval(), 59000);
    ASSERT_TRUE(waitUntil([&] { return events("settings.changed").size() == 1; }));

    struct Case {
        const char* name;
        QJsonObject remote;
    };
    // Each entry spoils one field and leaves the other valid, so the refusal can only come from
    // the field named.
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
    EXPECT_EQ(monitor.interval(), 59000);
    // Gives an event sent by a refused call the chance to arrive before the count.
    drainEvents();
    EXPECT_EQ(events("settings.changed").size(), 1);
}

}  // namespace
}  // namespace orv::test
