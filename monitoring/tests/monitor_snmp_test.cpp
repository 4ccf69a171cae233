// The monitor over the real SNMP client against snmpsim printers and a printer that never
// answers.
#include <gtest/gtest.h>

#include <chrono>

#include <QJsonArray>
#include <QTest>

#include "monitoring/monitor.h"
#include "monitoring/snmp/snmp_client.h"
#include "monitoring/tests/counting_adapter.h"
#include "monitoring/tests/monitor_fixture.h"
#include "storage/tests/repository_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// Port 0 marks a peer that is not there: toInt() gives 0 for missing or malformed text, and
// SetUp() checks for it.
struct Endpoint {
    QString host;
    int port = 0;
};

Endpoint agent() {
    return {peerValue("snmpsim", "SNMPSIM_HOST"), peerValue("snmpsim", "SNMPSIM_PORT").toInt()};
}
Endpoint silent() {
    return {peerValue("silent-udp", "SILENT_UDP_HOST"),
            peerValue("silent-udp", "SILENT_UDP_PORT").toInt()};
}

class MonitorSnmpTest : public ::testing::Test, public MonitorFixture {
protected:
    // A fatal failure here keeps the test body from running, so a missing peer shows as one clear
    // message instead of a series of timeouts.
    void SetUp() override {
        ASSERT_GT(agent().port, 0) << "snmpsim peer not running";
        ASSERT_GT(silent().port, 0) << "silent UDP peer not running";
    }
    // A key that stats() does not have reads as 0, so a misspelled one would look like an idle
    // count.
    int stat(const Monitor& monitor, const char* key) const {
        return monitor.stats().value(key).toInt();
    }
    // Also true before the first launch or between two rounds, so waits combine it with a count of
    // requests or recordings.
    bool idle(const Monitor& monitor) const {
        return stat(monitor, "active") == 0 && stat(monitor, "queued") == 0;
    }
    QJsonObject latest(const QString& id) const { return expectOk(repository->latest(id)); }
};

TEST_F(MonitorSnmpTest, FleetRoundInPagesWithTwoRequestsAtTheAgent) {
    const QStringList ids = addPrinters(120, agent().host, agent().port);
    SnmpClient client;
    CountingAdapter counting(client);
    auto monitor = makeMonitor(counting);
    monitor->setInterval(60000);
    QList<int> queuedAtRequest;
    // Runs at each request and notes the queue length that pagesSeen() later turns into page
    // sizes.
    counting.onRequest = [&](const QString&) {
        queuedAtRequest.append(stat(*monitor, "queued"));
        // The interval elapses while the round still runs.
        if (counting.requests.size() == 30) monitor->roundTick();
    };
    monitor->start();

    // Request 121 can only belong to the second round. All 120 readings being recorded by then
    // shows that the rounds do not overlap. The second round is cut short by stop(), so the checks
    // below look at the first 120 requests only.
    ASSERT_TRUE(waitUntil([&] { return counting.requests.size() > 120; }, 120000));
    // The delayed round opened as soon as the last poll of the first one was handled.
    EXPECT_EQ(recorded.size(), 120);
    monitor->stop();
    EXPECT_EQ(counting.requests.mid(0, 120), ids);
    EXPECT_EQ(pagesSeen(queuedAtRequest.mid(0, 120)), (QList<int>{50, 50, 20}));
    EXPECT_EQ(counting.maxOutstanding, 2);
    EXPECT_EQ(counting.refused, 0);
    EXPECT_EQ(stat(*monitor, "rounds"), 2);
    // The tick at request 30 is counted as delayed and opens the second round later, which brings
    // the rounds to 2.
    EXPECT_EQ(stat(*monitor, "delayedRounds"), 1);
    EXPECT_TRUE(storageErrors.isEmpty());
    for (const QString& id : {ids.first(), ids.last()}) {
        EXPECT_EQ(latest(id).value("reachable"), true) << id.toStdString();
        EXPECT_EQ(latest(id).value("serial").toObject().value("value"), "PHBQB12345");
    }
    // The toner at 37 % is above the threshold; the printer's error bits raise alerts once.
    EXPECT_EQ(alerts.size(), 120);
}

TEST_F(MonitorSnmpTest, SilentPrinterGoesOfflineOnce) {
    addPrinter("quiet", silent().host, silent().port);
    // The short deadline keeps the wait for an answer that never comes to about a second per poll.
    SnmpClient client(1000ms);
    auto monitor = makeMonitor(client);
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1; }));
    EXPECT_EQ(latest("quiet").value("reachable"), false);
    EXPECT_EQ(expectOk(repository->alertState("quiet")), QJsonArray{"offline"});
    EXPECT_EQ(alerts,
              (QList<QStringList>{{"Printer quiet", "Printer is unreachable through SNMP"}}));

    // The second failure is recorded like the first, but the printer is already in the offline
    // state, so no second alert follows.
    monitor->refresh("quiet");
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 2; }));
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_EQ(expectOk(repository->alertState("quiet")), QJsonArray{"offline"});
}

TEST_F(MonitorSnmpTest, PowerSaverAlertRowRaisesNoAlert) {
    // snmpsim picks the simulated device by community name, so the same address answers here as a
    // sleeping printer.
    addPrinter("asleep", agent().host, agent().port, true, "sleeping");
    SnmpClient client;
    auto monitor = makeMonitor(client);
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1; }));
    const QJsonObject section =
        latest("asleep").value("errors").toObject().value("alerts").toObject();
    ASSERT_EQ(section.value("availability"), "available");
    const QJsonArray entries = section.value("value").toArray();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].toObject().value("key"), "alert:1.347:23");
    EXPECT_EQ(entries[0].toObject().value("message"), "Sleep mode on");
    EXPECT_EQ(entries[0].toObject().value("severity"), "warning");
    // The row appears in the reading with severity "warning", yet it neither enters the alert
    // state nor raises a notification.
    EXPECT_EQ(expectOk(repository->alertState("asleep")), QJsonArray());
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(MonitorSnmpTest, CapacityTakenElsewhereIsWaitedFor) {
    const QStringList ids = addPrinters(3, agent().host, agent().port);
    SnmpClient client(1500ms);
    CountingAdapter counting(client);
    // Another caller (a detection, say) holds one of the two slots for its whole deadline.
    bool otherDone = false;
    counting.request({{"id", "detection-1"},
                      {"name", "Probe"},
                      {"host", silent().host},
                      {"port", silent().port},
                      {"version", "2c"}},
                     {{"version", "2c"}, {"community", "public"}},
                     [&](Result<QJsonObject>) { otherDone = true; });
    auto monitor = makeMonitor(counting);
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 3; }));
    // All three printers were read while the silent request was still open, so they shared the one
    // remaining slot. The refusals counted below were retried and not recorded as failures, since
    // each reading is reachable.
    EXPECT_FALSE(otherDone);
    EXPECT_GT(counting.refused, 0);
    EXPECT_EQ(counting.maxOutstanding, 2);
    for (const QJsonObject& snapshot : recorded) EXPECT_EQ(snapshot.value("reachable"), true);
    // Both slots must be free before the peak is reset, or the detection would count towards the
    // second half. Its callback also writes to a local variable, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return otherDone; }));

    // Under pressure one at a time, and the capacity of the client follows.
    counting.maxOutstanding = 0;
    monitor->setPressure(true);
    // An empty id polls the whole fleet, which takes the recordings from 3 to 6.
    monitor->refresh({});
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 6 && idle(*monitor); }));
    EXPECT_EQ(counting.maxOutstanding, 1);
}

TEST_F(MonitorSnmpTest, RepollDuringAPollStartsItAgain) {
    addPrinter("quiet", silent().host, silent().port);
    SnmpClient client(1000ms);
    CountingAdapter counting(client);
    auto monitor = makeMonitor(counting);
    monitor->start();
    // The poll must already be with the client, so that repoll() has something to cancel.
    ASSERT_TRUE(waitUntil([&] { return counting.outstanding == 1; }));
    PostedCalls posted(monitor.get());
    monitor->repoll("quiet");
    ASSERT_TRUE(waitUntil([&] { return counting.requests.size() == 2; }));
    // The repoll's pump and the cancelled result's finish, nothing in between.
    EXPECT_LE(posted.count, 3);
    EXPECT_EQ(counting.cancels, QStringList{"quiet"});
    // Two requests give one recording: the cancelled poll leaves none, and the second one times
    // out and is stored. Draining the events afterwards would bring a late extra recording to
    // light.
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1; }));
    drainEvents();
    EXPECT_EQ(recorded.size(), 1);
    EXPECT_TRUE(idle(*monitor));
}

}  // namespace
}  // namespace orv::test
