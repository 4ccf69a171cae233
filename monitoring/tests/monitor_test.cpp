/*
 * Tests how the monitor schedules, cancels, records and reports polls, using an adapter that the
 * test answers by hand or through autoAnswer. A test adds printers, makes a monitor, starts it and
 * waits for counts of requests, open polls or recordings, since launches and results pass through
 * the event loop. Where nothing more should happen, it drains the events first and then checks
 * that the counts stood still. The stores are real, so alert state, settings and broken rows are
 * checked in the database itself.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include "monitoring/monitor.h"
#include "monitoring/tests/monitor_fixture.h"
#include "monitoring/tests/recording_adapter.h"
#include "storage/tests/repository_fixture.h"
#include "tests/support/wait.h"

namespace orv::test {
namespace {

const QString kNow = "2024-05-01T08:00:00.000Z";

// The snapshot has to carry the id of the polled printer, because a reading that names another one
// is refused as "invalid-snapshot".
Result<QJsonObject> snapshotFor(const QJsonObject& config) {
    return sampleSnapshot(config.value("id").toString(), kNow);
}

// A timeout is a result about the printer and is recorded as a failure; the cancelled error below
// is not recorded.
Error timeoutError() { return {"timeout", "Printer request timed out"}; }
Error cancelledError() { return {"cancelled", "Printer request cancelled"}; }

// The monitors are locals of the test bodies, so they are gone before the adapter and the stores
// they work on.
class MonitorTest : public ::testing::Test, public MonitorFixture {
protected:
    RecordingAdapter adapter;

    int stat(const Monitor& monitor, const char* key) const {
        return monitor.stats().value(key).toInt();
    }
    bool idle(const Monitor& monitor) const {
        return stat(monitor, "active") == 0 && stat(monitor, "queued") == 0;
    }
};

TEST_F(MonitorTest, RoundsPageThroughEveryPrinterWithTwoInFlight) {
    const QStringList ids = addPrinters(120);
    auto monitor = makeMonitor(adapter);
    // The interval is far longer than the test should take, so the ticks that count are the ones
    // made by the callback below.
    monitor->setInterval(60000);
    QList<int> queuedAtRequest;
    adapter.onRequest = [&](const QString&) {
        queuedAtRequest.append(stat(*monitor, "queued"));
        // Two ticks during the first round still give one more round.
        if (adapter.requests.size() == 10 || adapter.requests.size() == 20) monitor->roundTick();
    };
    adapter.autoAnswer = snapshotFor;
    monitor->start();

    // The request count alone would be reached with polls still open, and idle alone could hold
    // between rounds.
    ASSERT_TRUE(waitUntil([&] { return adapter.requests.size() == 240 && idle(*monitor); }));
    drainEvents();
    // Checked again after draining: a third round, owed to the second tick, would show up here.
    EXPECT_EQ(adapter.requests.size(), 240);
    EXPECT_EQ(adapter.requests.mid(0, 120), ids);
    EXPECT_EQ(adapter.requests.mid(120), ids);
    EXPECT_EQ(pagesSeen(queuedAtRequest), (QList<int>{50, 50, 20, 50, 50, 20}));
    EXPECT_EQ(adapter.maxOpen, 2);
    // Compares the whole object, so a key added to stats() has to be added here as well.
    EXPECT_EQ(monitor->stats(), (QJsonObject{{"active", 0},
                                             {"queued", 0},
                                             {"rounds", 2},
                                             {"delayedRounds", 2},
                                             {"pressure", false}}));
    EXPECT_EQ(recorded.size(), 240);
    EXPECT_EQ(changed.size(), 240);
    EXPECT_TRUE(storageErrors.isEmpty());
    EXPECT_EQ(adapter.lastCredentials, (QJsonObject{{"version", "2c"}, {"community", "public"}}));

    // A tick with no round open starts one at once.
    monitor->roundTick();
    ASSERT_TRUE(waitUntil([&] { return adapter.requests.size() == 360 && idle(*monitor); }));
    EXPECT_EQ(stat(*monitor, "rounds"), 3);
    // The tick found no open round, so it adds a round but no delayed one.
    EXPECT_EQ(stat(*monitor, "delayedRounds"), 2);
}

TEST_F(MonitorTest, PressureLeavesOnePollInFlight) {
    addPrinters(6);
    auto monitor = makeMonitor(adapter);
    // Set before start(), so that even the first launch is held to one poll.
    monitor->setPressure(true);
    monitor->start();
    for (int answered = 0; answered < 3; ++answered) {
        ASSERT_TRUE(waitUntil([&] { return adapter.requests.size() == answered + 1; }));
        // Draining gives a wrongly launched second poll the chance to appear before the open ones
        // are counted.
        drainEvents();
        EXPECT_EQ(adapter.open.size(), 1u);
        adapter.answer(adapter.requests.last(), snapshotFor(adapter.lastConfig));
    }
    // Three polls are answered and the fourth is open, so two of the six printers are still queued
    // to fill the slot that is released next.
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 1; }));
    EXPECT_TRUE(monitor->stats().value("pressure").toBool());

    // Released: the second slot fills at once, without waiting for the open poll.
    monitor->setPressure(false);
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 2; }));
    // The adapter is told its capacity once per change of pressure: 1 when it is set, 2 when it is
    // released.
    EXPECT_EQ(adapter.capacities, (QList<int>{1, 2}));
    EXPECT_EQ(adapter.maxOpen, 2);
}

TEST_F(MonitorTest, RefreshAndRepollOfOnePrinter) {
    addPrinters(3);
    auto monitor = makeMonitor(adapter);
    adapter.autoAnswer = snapshotFor;
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return adapter.requests.size() == 3 && idle(*monitor); }));
    // From here polls stay open until they are answered by hand; otherwise there would be no
    // running poll to refresh or cancel.
    adapter.autoAnswer = nullptr;

    // Outside a round: that printer alone, and no round counted.
    monitor->refresh("p001");
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 1; }));
    EXPECT_EQ(adapter.requests.mid(3), QStringList{"p001"});
    EXPECT_EQ(stat(*monitor, "rounds"), 1);

    // A refresh of a printer that is being polled is satisfied by the running poll: no new request
    // and no cancel, unlike the repoll below.
    monitor->refresh("p001");
    drainEvents();
    EXPECT_EQ(adapter.requests.size(), 4);
    EXPECT_TRUE(adapter.cancels.isEmpty());

    // Repoll while it runs: the running poll is cancelled and nothing spins while its result is
    // on the way.
    const int recordedBefore = recorded.size();
    // Installed just before the repoll, so it counts what the repoll posts. A monitor that kept
    // pumping while it waits for the cancelled result would go far beyond one call.
    PostedCalls posted(monitor.get());
    monitor->repoll("p001");
    EXPECT_EQ(adapter.cancels, QStringList{"p001"});
    drainEvents();
    EXPECT_LE(posted.count, 1);
    // No fifth request yet: one printer never has two polls open, so the new one waits until the
    // cancelled one has come back.
    EXPECT_EQ(adapter.requests.size(), 4);

    // The cancelled poll's late answer (here a real reading) is dropped; the printer is polled
    // again.
    adapter.answer("p001", snapshotFor(adapter.lastConfig));
    ASSERT_TRUE(waitUntil([&] { return adapter.requests.size() == 5; }));
    // Five requests but no new recording: the first answer only made way for the second poll,
    // whose answer is the one that is stored.
    EXPECT_EQ(recorded.size(), recordedBefore);
    adapter.answer("p001", snapshotFor(adapter.lastConfig));
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == recordedBefore + 1; }));
    EXPECT_EQ(stat(*monitor, "rounds"), 1);
    EXPECT_TRUE(idle(*monitor));
}

TEST_F(MonitorTest, RepollMidRoundWaitsForTheCancelledPoll) {
    // One more than a page of 50, so p050 is alone on the second page and shows when that page is
    // read.
    addPrinters(51);
    auto monitor = makeMonitor(adapter);
    monitor->start();
    // Answer until the first page is all launched: the queue is empty, one page is left.
    while (adapter.requests.size() < 50) {
        ASSERT_TRUE(waitUntil([&] { return !adapter.open.empty(); }));
        adapter.answer(adapter.open.begin()->first, snapshotFor(adapter.lastConfig));
        // Going on only when the freed slot is filled again keeps two polls open at each step,
        // until the page has been launched.
        ASSERT_TRUE(
            waitUntil([&] { return adapter.open.size() == 2 || adapter.requests.size() == 50; }));
    }
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 2; }));
    // Open now are p048 and p049, the last two of the page. The repoll cancels p048, whose result
    // is still due.
    monitor->repoll("p048");
    PostedCalls posted(monitor.get());
    adapter.answer("p049", sampleSnapshot("p049", kNow));
    drainEvents();
    EXPECT_LE(posted.count, 3);
    // A slot is free and a page is left, yet nothing is launched: the round does not move on past
    // a printer that still waits for its cancelled poll.
    EXPECT_EQ(adapter.requests.size(), 50);

    adapter.answer("p048", cancelledError());
    ASSERT_TRUE(waitUntil([&] { return adapter.requests.size() == 52; }));
    // Once that result is in, the repolled printer goes first and the next page follows, which
    // takes the requests from 50 to 52.
    EXPECT_EQ(adapter.requests.mid(50), (QStringList{"p048", "p050"}));
}

TEST_F(MonitorTest, BusyAdapterRequeuesWithoutRecording) {
    addPrinters(1);
    auto monitor = makeMonitor(adapter);
    // The first two requests are turned away and the third is accepted. Busy says nothing about
    // the printer, so it goes back to the queue and no failure snapshot is written.
    adapter.busyReplies = 2;
    monitor->start();
    ASSERT_TRUE(
        waitUntil([&] { return adapter.requests.size() == 2 && stat(*monitor, "queued") == 1; }));
    EXPECT_TRUE(recorded.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 1; }));
    EXPECT_EQ(adapter.requests.size(), 3);
    EXPECT_TRUE(recorded.isEmpty());
    // The database is asked as well as the signals, since a stored reading without a signal would
    // be just as wrong.
    EXPECT_TRUE(expectOk(repository->latest("p000")).isEmpty());
    adapter.answer("p000", snapshotFor(adapter.lastConfig));
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1; }));
}

TEST_F(MonitorTest, StopCancelsAndLateResultsRecordNothing) {
    addPrinters(3);
    auto monitor = makeMonitor(adapter);
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 2; }));
    monitor->stop();
    // Only the two open polls need a cancel; p002 was still waiting and simply leaves the queue.
    EXPECT_EQ(adapter.cancels, (QStringList{"p000", "p001"}));
    EXPECT_EQ(stat(*monitor, "queued"), 0);
    adapter.answer("p000", cancelledError());
    // One late result is a cancellation and the other a real reading. Neither is recorded, but
    // both must arrive for the active count to fall to 0.
    adapter.answer("p001", snapshotFor(adapter.lastConfig));
    drainEvents();
    EXPECT_TRUE(recorded.isEmpty());
    EXPECT_EQ(adapter.requests.size(), 2);
    EXPECT_EQ(stat(*monitor, "active"), 0);

    adapter.autoAnswer = snapshotFor;
    // A stopped monitor can be started again: it polls all three printers anew, and the round
    // count goes on from 1 to 2.
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 3 && idle(*monitor); }));
    EXPECT_EQ(stat(*monitor, "rounds"), 2);
}

TEST_F(MonitorTest, StaleResultsAreDropped) {
    addPrinters(1);
    auto monitor = makeMonitor(adapter);
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 1; }));
    // Taking the completion out of the adapter lets the test call it more than once, and after a
    // newer poll has begun.
    auto first = adapter.take("p000");
    monitor->repoll("p000");
    first(cancelledError());
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 1; }));

    // A second answer through the first poll's completion belongs to an older launch.
    first(snapshotFor(adapter.lastConfig));
    drainEvents();
    EXPECT_TRUE(recorded.isEmpty());
    EXPECT_EQ(stat(*monitor, "active"), 1);

    auto second = adapter.take("p000");
    second(snapshotFor(adapter.lastConfig));
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1; }));
    // Once handled, the id has no poll at all: a further answer is dropped too.
    second(snapshotFor(adapter.lastConfig));
    drainEvents();
    EXPECT_EQ(recorded.size(), 1);
    EXPECT_EQ(adapter.requests.size(), 2);
}

TEST_F(MonitorTest, FailedPollsAreRecordedAsFailureSnapshots) {
    struct Case {
        const char* name;
        bool withCredentials;
        bool resolverFails;
        bool adapterAsked;
    };
    // Only the timeout reaches the adapter. The other two fail while the request is being
    // prepared, yet all three must leave the same snapshot and the same offline state.
    const Case cases[] = {
        {"timeout", true, false, true},
        {"missing credentials", false, false, false},
        {"resolver error", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A store of its own for each case keeps recordings and alert state from one case out of
        // the next, although all use the id "p1".
        MonitorFixture store;
        RecordingAdapter failing;
        failing.autoAnswer = [](const QJsonObject&) { return timeoutError(); };
        store.addPrinter("p1", "192.0.2.10", 161, c.withCredentials);
        auto monitor = store.makeMonitor(failing);
        if (c.resolverFails) {
            monitor->setProfileResolver([](const QJsonObject&) -> Result<QJsonObject> {
                return Error{"invalid-profile", "Printer profile is invalid"};
            });
        }
        monitor->start();
        ASSERT_TRUE(waitUntil([&] { return store.recorded.size() == 1; }));
        EXPECT_EQ(failing.requests.size(), c.adapterAsked ? 1 : 0);

        const QJsonObject latest = store.recorded.first();
        EXPECT_EQ(latest.value("reachable"), false);
        // The text is the same for each cause; neither the timeout's nor the resolver's own
        // message gets into the stored snapshot.
        EXPECT_EQ(latest.value("diagnostics"), QJsonArray{"Printer request failed"});
        const QJsonObject failed = unavailable("failed");
        for (const char* section : {"model", "serial", "supplies", "counters", "status"}) {
            EXPECT_EQ(latest.value(section), failed) << section;
        }
        EXPECT_EQ(latest.value("errors"), (QJsonObject{{"bits", failed}, {"alerts", failed}}));
        EXPECT_EQ(expectOk(store.repository->alertState("p1")), QJsonArray{"offline"});
        EXPECT_EQ(store.changed, QStringList{"p1"});
    }
}

TEST_F(MonitorTest, OfflineAlertIsRaisedOnce) {
    addPrinters(1);
    auto monitor = makeMonitor(adapter);
    adapter.autoAnswer = [](const QJsonObject&) { return timeoutError(); };
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1; }));
    EXPECT_EQ(alerts,
              (QList<QStringList>{{"Printer p000", "Printer is unreachable through SNMP"}}));
    monitor->refresh("p000");
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 2; }));
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_EQ(expectOk(repository->alertState("p000")), QJsonArray{"offline"});

    // With notifications off the state still follows the printer, silently.
    expectOk(repository->saveSettings(
        {{"intervalSeconds", 1800}, {"lowTonerPercent", 50}, {"notifications", false}}));
    adapter.autoAnswer = snapshotFor;  // toner at 40 %
    monitor->refresh("p000");
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 3; }));
    // The offline key is gone because the printer answered, and the toner key took its place. The
    // count of alerts stays at 1, as nothing was announced.
    EXPECT_EQ(expectOk(repository->alertState("p000")), QJsonArray{"toner:1.1"});
    EXPECT_EQ(alerts.size(), 1);
}

// The record step hands what it read to its signals' receivers, so they need not read the row or
// the settings again; outside the signals there is no reading to look at.
TEST_F(MonitorTest, RecordStepHandsOnItsReadingDuringItsSignals) {
    addPrinters(1);
    expectOk(repository->saveSettings({{"intervalSeconds", 1800}, {"lowTonerPercent", 50}}));
    auto monitor = makeMonitor(adapter);
    adapter.autoAnswer = snapshotFor;  // toner at 40 %
    QList<RecordedReading> seen;
    int withoutReading = 0;
    const auto look = [&] {
        if (const RecordedReading* reading = monitor->recording()) {
            // The reading is copied, because the monitor offers it only during the signal and
            // returns null afterwards.
            seen.append(*reading);
        } else {
            ++withoutReading;
        }
    };
    QObject::connect(monitor.get(), &Monitor::snapshotRecorded, look);
    QObject::connect(monitor.get(), &Monitor::printerChanged, look);
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1 && idle(*monitor); }));
    EXPECT_EQ(monitor->recording(), nullptr);
    // One reading is seen for each of the two signals of a single poll.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(withoutReading, 0);
    const RecordedReading& reading = seen.first();
    EXPECT_EQ(reading.printerId, "p000");
    EXPECT_EQ(reading.latest, recorded.first());
    EXPECT_EQ(reading.config, expectOk(repository->printer("p000")));
    ASSERT_TRUE(reading.settings.has_value());
    EXPECT_EQ(reading.settings->value("lowTonerPercent"), 50);
    EXPECT_EQ(reading.lowTonerPercent, 50);
    EXPECT_EQ(reading.alerts.value("keys"), QJsonArray{"toner:1.1"});

    // Unreadable settings: the reading says so, and no alert was evaluated.
    shell("UPDATE settings SET value='not json' WHERE id=1;");
    seen.clear();
    monitor->refresh("p000");
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 2 && idle(*monitor); }));
    ASSERT_EQ(seen.size(), 2);
    EXPECT_FALSE(seen.first().settings.has_value());
    EXPECT_TRUE(seen.first().alerts.isEmpty());
}

TEST_F(MonitorTest, StorageFailuresAreReported) {
    addPrinters(2);
    auto monitor = makeMonitor(adapter);

    // A snapshot naming another printer is stored nowhere.
    adapter.autoAnswer = [](const QJsonObject&) -> Result<QJsonObject> {
        return sampleSnapshot("someone-else", kNow);
    };
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return storageErrors.size() == 2 && idle(*monitor); }));
    EXPECT_EQ(storageErrors, (QStringList{"invalid-snapshot", "invalid-snapshot"}));

    // A failing write: only the storage signal, no alert bookkeeping.
    storageErrors.clear();
    // The trigger makes each insert into snapshots fail, so even the failure snapshot of a timeout
    // cannot be stored.
    shell("CREATE TRIGGER refuse BEFORE INSERT ON snapshots BEGIN SELECT RAISE(ABORT,'no'); END;");
    adapter.autoAnswer = [](const QJsonObject&) { return timeoutError(); };
    monitor->refresh("p000");
    ASSERT_TRUE(waitUntil([&] { return !storageErrors.isEmpty() && idle(*monitor); }));
    drainEvents();  // the round of one closes at the next pump
    EXPECT_EQ(storageErrors, QStringList{"database"});
    EXPECT_TRUE(recorded.isEmpty());
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_TRUE(alerts.isEmpty());
    EXPECT_EQ(expectOk(repository->alertState("p000")), QJsonArray());

    // An unreadable page ends the round's paging; the round still closes.
    storageErrors.clear();
    // The trigger has to go first, so that the broken row is the only error left. Both printers
    // share one page, so p001 also keeps p000 from being polled and the request count stays put.
    shell("DROP TRIGGER refuse; UPDATE printers SET config='not json' WHERE id='p001';");
    const int before = adapter.requests.size();
    monitor->refresh({});
    ASSERT_TRUE(waitUntil([&] { return !storageErrors.isEmpty(); }));
    drainEvents();
    EXPECT_EQ(storageErrors, QStringList{"corrupt-data"});
    EXPECT_EQ(adapter.requests.size(), before);
    EXPECT_TRUE(idle(*monitor));
    // A second error can only come from a new round, which shows that the first one was closed.
    monitor->refresh({});
    ASSERT_TRUE(waitUntil([&] { return storageErrors.size() == 2; }));
    // The start and the two refreshes of the whole fleet make three rounds; the refresh of p000
    // alone is not counted.
    EXPECT_EQ(stat(*monitor, "rounds"), 3);
}

TEST_F(MonitorTest, RemovedPrinterAndForwardedReadings) {
    addPrinters(2);
    auto monitor = makeMonitor(adapter);
    monitor->setForwardingProvider(
        [](const QString& id) { return id == "p001" ? sampleRegistration() : QJsonObject(); });
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return adapter.open.size() == 2; }));
    // The printer disappears while its poll is open. Its result is then dropped quietly: no
    // recording, no change signal and no storage error.
    expectOk(repository->removePrinter("p000"));
    adapter.answer("p000", snapshotFor(adapter.lastConfig));
    adapter.answer("p001", sampleSnapshot("p001", kNow));
    ASSERT_TRUE(waitUntil([&] { return recorded.size() == 1 && idle(*monitor); }));
    EXPECT_EQ(changed, QStringList{"p001"});
    EXPECT_TRUE(storageErrors.isEmpty());
    // Only p001 has a registration, so the journal holds a single entry; the empty object given
    // for p000 means no forwarding.
    EXPECT_EQ(shell("SELECT queueId FROM forwarding_journal"), "queue-1");
}

TEST_F(MonitorTest, IntervalHasAFloor) {
    auto monitor = makeMonitor(adapter);
    EXPECT_EQ(monitor->interval(), 1800000);
    // Values under 10 are raised to 10 and larger ones are kept, so 5 becomes 10 and 60000 stays.
    monitor->setInterval(5);
    EXPECT_EQ(monitor->interval(), 10);
    monitor->setInterval(60000);
    EXPECT_EQ(monitor->interval(), 60000);
}

}  // namespace
}  // namespace orv::test
