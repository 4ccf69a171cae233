// The check-in answer: status, remote schedule and settings, the acknowledgement and the update
// target handed on after the contact.
#include <gtest/gtest.h>

#include "cloud/tests/sync_fixture.h"

namespace orv::test {
namespace {

// Method and path together form the key under which the fake cloud scripts a route's reply and
// lists its requests.
const QString kAck = "POST /api/collectors/configuration/ack";

// The outer object is the scripted reply and "json" its body, so other reply settings such as
// "status" or "delay" would stand beside "json".
QJsonObject active(const QJsonObject& configuration) {
    return {{"json", QJsonObject{{"status", "active"}, {"configuration", configuration}}}};
}

// Without a revision the member is left out rather than sent as null: window("10:00", "17:00") has
// three members, and a third argument of 7 adds "revision": 7.
QJsonObject window(const char* start, const char* end, const QJsonValue& revision = {}) {
    QJsonObject schedule{{"start", start}, {"end", end}, {"timezone", "Europe/Berlin"}};
    if (!revision.isNull()) schedule["revision"] = revision;
    return schedule;
}

using CheckInTest = SyncTest;

// Each row runs one contact from a state with two failures and a pending retry. An answer that
// cannot be understood counts as one more failure, while suspended, revoked, paused and outside
// the window are orderly endings that clear the failures and defer the upload.
TEST_F(CheckInTest, StatusOfTheAnswer) {
    const struct {
        const char* name;
        QJsonObject reply;
        QString code;  // empty: the contact ends with `value`
        QJsonObject value;
        QString status;  // stored afterwards
        QString accessState;
        QJsonValue error;
        bool acknowledged;
        bool replanned;  // "nextSync" on the next allowed day
    } cases[] = {
        {"not a status word",
         {{"json", QJsonObject{{"status", "paused"}}}},
         "invalid-response",
         {},
         "active",
         "allowed",
         "Invalid collector status response",
         false,
         false},
        {"active without its configuration",
         {{"json", QJsonObject{{"status", "active"}}}},
         "invalid-response",
         {},
         "active",
         "allowed",
         "Invalid collector status response",
         false,
         false},
        {"suspended",
         {{"json", QJsonObject{{"status", "suspended"}}}},
         "",
         {{"deferred", true}},
         "suspended",
         "denied",
         "Cloud collection is disabled by the server",
         false,
         true},
        {"revoked",
         {{"json", QJsonObject{{"status", "revoked"}}}},
         "",
         {{"deferred", true}},
         "revoked",
         "denied",
         "Cloud collection is disabled by the server",
         false,
         true},
        {"uploads paused",
         active({{"schedule", window("06:00", "17:00")},
                 {"settings", QJsonObject{{"enabled", false}}}}),
         "",
         {{"deferred", true}},
         "active",
         "allowed",
         "Collection paused remotely",
         true,
         false},
        {"outside the window",
         active({{"schedule", window("10:00", "17:00")}}),
         "",
         {{"deferred", true}},
         "active",
         "allowed",
         "Readings are queued until the next customer upload window",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each row, so that no row sees the state, requests or access changes of the
        // one before it.
        ASSERT_NO_FATAL_FAILURE(SetUp());
        int resets = 0;
        sync->setUpdateTargetResetHandler([&] { ++resets; });
        // Non-zero starting values make both outcomes visible: a failed contact must reach 3, a
        // completed one must go back to 0 and drop the retry time.
        change({{"failures", 2}, {"retryAt", iso(kMonday)}});
        cloud->script(kCheck, c.reply, 1);
        const Outcome outcome = syncNow();
        EXPECT_EQ(outcome.code(), c.code);
        if (c.code.isEmpty()) {
            EXPECT_EQ(outcome.value(), c.value);
        }
        const QJsonObject state = stored();
        EXPECT_EQ(state["status"], c.status);
        EXPECT_EQ(state["accessState"], c.accessState);
        EXPECT_EQ(state["error"], c.error);
        // The acknowledgement answers a configuration, so a bare status word and an invalid answer
        // get none.
        EXPECT_EQ(cloud->requests(kAck).size(), c.acknowledged ? 1 : 0);
        if (c.code.isEmpty()) {
            EXPECT_TRUE(state["retryAt"].isNull());
            EXPECT_EQ(state["failures"], 0);
            // None of these answers carries an update target, and a completed contact without one
            // tells the update side to drop what it has.
            EXPECT_EQ(resets, 1);
        } else {
            EXPECT_EQ(state["failures"], 3);
            // Set when a schedule from the cloud is stored, so its absence shows that the invalid
            // answer left no schedule behind.
            EXPECT_FALSE(state.contains("customerScheduleManaged"));
        }
        // A row with replanned false makes no statement about nextSync; it does not claim that the
        // plan stayed the same.
        if (c.replanned) {
            EXPECT_EQ(state["nextSync"], iso(kTuesdayPlan));
        }
        // A remote pause is announced like a denial although accessState stays "allowed". Waiting
        // for the upload window is not announced.
        EXPECT_EQ(accessChanges,
                  c.accessState == "denied" || c.error == "Collection paused remotely" ? 1 : 0);
    }
}

// The stored settings have revision 3. An equal revision is acknowledged without calling the
// handler; revision 4 must be accepted by the handler before the settings revision and the
// schedule of the same answer are stored.
TEST_F(CheckInTest, RemoteSettingsNewerThanTheStoredOnes) {
    // 499 units, then a pair that the cut at 500 would split.
    const QString longRefusal = QString(499, 'r') + QString::fromUtf8("\xF0\x9F\x98\x80") + "tail";
    // The long refusal has 499 letters, a character of two UTF-16 units and "tail". A cut at 500
    // would keep half of that character, so the expected rejection stops at 499.
    const struct {
        const char* name;
        QJsonValue revision;
        bool handlerInstalled;
        QString refusal;  // empty: the handler accepts
        // Names the revision that was answered, not the one in force: a refusal of revision 4 is
        // sent with settingsRevision 4 while the stored revision stays 3.
        QJsonObject acknowledgement;
        QString code;
        QJsonValue storedRevision;
    } cases[] = {
        {"same revision", 3, true, "", {{"settingsRevision", 3}, {"scheduleRevision", 7}}, "", 3},
        {"newer, accepted", 4, true, "", {{"settingsRevision", 4}, {"scheduleRevision", 7}}, "", 4},
        {"newer, refused",
         4,
         true,
         longRefusal,
         {{"settingsRevision", 4}, {"scheduleRevision", 7}, {"rejection", QString(499, 'r')}},
         "invalid-input",
         3},
        {"newer, no handler",
         4,
         false,
         "",
         {{"settingsRevision", 4},
          {"scheduleRevision", 7},
          {"rejection", "Remote settings are unsupported by this collector"}},
         "unsupported",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        const QJsonObject before{{"start", "11:00"}, {"end", "12:00"}, {"timezone", "UTC"}};
        // This schedule differs from the one in the answer, so the checks below can tell whether
        // it was kept or replaced.
        change({{"settingsRevision", 3}, {"schedule", before}});
        std::vector<QJsonObject> handled;
        if (c.handlerInstalled) {
            sync->setSettingsHandler([&](const QJsonObject& settings) -> Result<QJsonObject> {
                handled.push_back(settings);
                if (!c.refusal.isEmpty()) return orv::Error{"invalid-input", c.refusal};
                return settings;
            });
        }
        const QJsonObject settings{{"revision", c.revision}, {"pollIntervalMs", 60000}};
        cloud->script(
            kCheck, active({{"schedule", window("10:00", "17:00", 7)}, {"settings", settings}}), 1);
        const Outcome outcome = syncNow();
        EXPECT_EQ(outcome.code(), c.code);
        const QJsonArray acks = cloud->requests(kAck);
        // A refusal is acknowledged too, since that is how the cloud learns the reason.
        ASSERT_EQ(acks.size(), 1);
        EXPECT_EQ(QJsonDocument::fromJson(acks[0]["body"].toString().toUtf8()).object(),
                  c.acknowledgement);
        EXPECT_EQ(handled.size(), c.revision == 4 && c.handlerInstalled ? 1u : 0u);
        if (!handled.empty()) {
            // The handler gets the settings object whole, with its revision member.
            EXPECT_EQ(handled[0], settings);
        }
        const QJsonObject state = stored();
        EXPECT_EQ(state["settingsRevision"], c.storedRevision);
        // Schedule and settings stand or fall together: refused settings leave the old schedule in
        // place, although the new schedule itself was not refused.
        EXPECT_EQ(state["schedule"],
                  c.code.isEmpty() ? QJsonValue(window("10:00", "17:00", 7)) : QJsonValue(before));
        if (!c.code.isEmpty()) {
            EXPECT_EQ(sync->lastError(), outcome.message());
        }
    }
}

// The cloud answers the acknowledgement with status 500. Both rows must end with that failure and
// upload nothing; they differ in how much of the check-in answer stays stored.
TEST_F(CheckInTest, AFailedAcknowledgementFailsTheContact) {
    const QJsonObject before{{"start", "11:00"}, {"end", "12:00"}, {"timezone", "UTC"}};
    // Differs from the plan that the new schedule leads to, so the nextSync check shows whether
    // the contact planned anew.
    const QString plannedBefore = iso(kMonday.addSecs(600));
    const struct {
        const char* name;
        bool refused;
        // What the state holds afterwards.
        QJsonValue schedule;
        QJsonValue settingsRevision;
        QJsonValue nextSync;
    } cases[] = {
        // The state of the answer stays stored; only the status is never applied.
        {"accepted", false, window("06:00", "17:00", 7), 4, iso(kTuesdayPlan.addSecs(-2 * 3600))},
        // Nothing of the answer is kept, and the cloud's failure is the one reported.
        {"settings refused", true, before, 3, plannedBefore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        change({{"settingsRevision", 3},
                {"schedule", before},
                {"nextSync", plannedBefore},
                {"lastUpload", iso(kMonday.addSecs(-60))}});
        // Gives the contact something to upload. The reading must still be queued afterwards, with
        // no telemetry request made.
        queue({{"readings", 1}}, kMonday.addSecs(-60));
        sync->setSettingsHandler([&](const QJsonObject& settings) -> Result<QJsonObject> {
            if (c.refused) return orv::Error{"invalid-input", "Poll interval out of range"};
            return settings;
        });
        // Inside the window with uploads enabled: only the acknowledgement stands in the way.
        cloud->script(kCheck,
                      active({{"schedule", window("06:00", "17:00", 7)},
                              {"settings", QJsonObject{{"revision", 4}, {"enabled", true}}}}),
                      1);
        cloud->script(kAck, {{"status", 500}, {"json", QJsonObject{{"error", "down"}}}}, 1);
        const Outcome outcome = syncNow();
        // In the refused row the handler's "invalid-input" came first, yet the failure of the
        // acknowledgement takes its place.
        EXPECT_EQ(outcome.code(), "http-500");
        EXPECT_EQ(outcome.message(), "Cloud request failed");
        EXPECT_EQ(cloud->requests(kAck).size(), 1);
        EXPECT_EQ(cloud->requests("POST /api/telemetry").size(), 0);
        EXPECT_EQ(queued(), 1);
        const QJsonObject state = stored();
        EXPECT_EQ(state["schedule"], c.schedule);
        EXPECT_EQ(state["settingsRevision"], c.settingsRevision);
        EXPECT_EQ(state["nextSync"], c.nextSync);
        // Follows the schedule: present in the accepted row, where the new window was stored, and
        // absent after the refusal.
        EXPECT_EQ(state.contains("customerScheduleManaged"), !c.refused);
        // The status was never applied.
        EXPECT_FALSE(state.contains("remoteUploadsEnabled"));
        // A contact whose acknowledgement failed does not count as a completed one.
        EXPECT_TRUE(state["lastSync"].isNull());
        EXPECT_EQ(state["error"], "Cloud request failed");
        EXPECT_EQ(state["lastErrorCode"], "http-500");
        EXPECT_EQ(state["failures"], 1);
        EXPECT_EQ(retryDelay(), 75'000);
    }
}

// A target whose compact JSON text has exactly `size` bytes.
QJsonObject targetOfSize(int size) { return {{"p", QString(size - 8, 'x')}}; }

// The steps share one sync object and build on each other: the target held, the reset count and
// the latest clock reading carry over from contact to contact, so their order matters.
TEST_F(CheckInTest, UpdateTargetsReachTheUpdateSideOnceAfterTheContact) {
    std::vector<std::pair<QJsonObject, QJsonObject>> delivered;
    int resets = 0;
    const auto install = [&] {
        sync->setUpdateTargetHandler([&](const QJsonObject& target, const QJsonObject& binding) {
            // The target is handed over once the contact has ended, so a handler never runs in the
            // middle of one.
            EXPECT_FALSE(sync->isSyncing());
            delivered.emplace_back(target, binding);
        });
        sync->setUpdateTargetResetHandler([&] { ++resets; });
    };
    const auto contact = [&](const QJsonObject& target) {
        // This window is closed at the time of the test, so the contacts end as deferred without
        // an upload and the target is all that is left to observe.
        QJsonObject configuration{{"schedule", window("06:00", "07:00")}};
        if (!target.isEmpty()) configuration["updateTarget"] = target;
        cloud->script(kCheck, active(configuration), 1);
        return syncNow();
    };
    install();

    // The frame {"p":""} takes 8 bytes, so 4096 means 4088 letters. This is the largest target
    // accepted; one byte more is refused below.
    const QJsonObject fits = targetOfSize(4096);
    Outcome outcome = contact(fits);
    EXPECT_EQ(outcome.value(), QJsonObject({{"deferred", true}}));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, fits);
    // The binding tells the update side which registration the target came with. Two of its six
    // members are compared here.
    const QJsonObject binding = delivered[0].second;
    EXPECT_EQ(binding["collectorId"], registration["collectorId"]);
    EXPECT_EQ(binding["serverUrl"], cloud->url().toString());
    EXPECT_EQ(binding.size(), 6);
    EXPECT_EQ(resets, 0);

    // Too large: withdrawn, and the update side is told once.
    contact(targetOfSize(4097));
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(resets, 1);

    // The clock set back an hour withdraws the target; until the clock passes its latest
    // reading again, no target is taken.
    clock.advance(-3'600'000);
    contact(fits);
    // A lower bound, because the number of withdrawals caused by the clock step is left open.
    EXPECT_GE(resets, 2);
    contact(fits);
    EXPECT_EQ(delivered.size(), 1u);
    // Undoes the step back exactly. The target was withdrawn in the meantime, so the same one is
    // delivered a second time, without another reset.
    clock.advance(3'600'000);
    const int resetsBefore = resets;
    contact(fits);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(resets, resetsBefore);

    // A registration change in flight: the target goes with the contact.
    QJsonObject configuration{{"schedule", window("06:00", "07:00")}, {"updateTarget", fits}};
    cloud->script(kCheck, active(configuration), 1);
    // The delay keeps the contact open at its acknowledgement, which leaves time to change the
    // registration while it is running.
    cloud->script(kAck, {{"delay", 0.5}}, 1);
    // Earlier contacts have sent acknowledgements too, so the wait below looks for growth over
    // this count, not for a first request.
    const qsizetype acknowledged = cloud->requests(kAck).size();
    Outcome changed;
    // Called on the sync object directly because the helper used above returns only after the
    // contact has ended.
    sync->syncNow(changed.done());
    ASSERT_TRUE(waitUntil([&] { return cloud->requests(kAck).size() > acknowledged; }));
    // Stands for a registration change. It comes after the cloud has received the acknowledgement,
    // so the answer with its target is already taken in and has to be discarded.
    emit manager->authorityChanged();
    ASSERT_TRUE(changed.wait());
    EXPECT_EQ(changed.code(), "registration-changed");
    EXPECT_EQ(delivered.size(), 2u);
}

// With collection disabled, planning fetches the configuration alone. The plan, the failure count
// and the retry time may be touched only when the schedule in the answer differs from the stored
// one.
TEST_F(CheckInTest, ConfigurationChecksReplanOnlyForANewSchedule) {
    const QJsonObject schedule = window("10:00", "17:00");
    const QString planned = iso(kMonday.addSecs(3600));
    const struct {
        const char* name;
        QJsonObject storedSchedule;
        bool replanned;
    } cases[] = {
        {"same schedule", schedule, false},
        {"new schedule", window("11:00", "17:00"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        change({{"enabled", false},
                {"schedule", c.storedSchedule},
                {"nextSync", planned},
                {"failures", 2},
                {"retryAt", iso(kMonday.addSecs(600))}});
        sync->start();
        clock.advance(60'000);
        cloud->script(kCheck, active({{"schedule", schedule}}), 1);
        Outcome outcome;
        sync->planNextSync(outcome.done());
        ASSERT_TRUE(outcome.wait());
        // This value tells a plain configuration check from a contact that ended as deferred.
        EXPECT_EQ(outcome.value(), QJsonObject({{"configurationRefreshed", true}}));
        const QJsonObject state = stored();
        EXPECT_EQ(state["schedule"], schedule);
        // Holds for both rows: a schedule from the cloud counts as managed even when it equals the
        // stored one.
        EXPECT_EQ(state["customerScheduleManaged"], true);
        // Checks that the plan moved, not where to; the new time itself is not fixed here.
        EXPECT_EQ(state["nextSync"] == QJsonValue(planned), !c.replanned);
        // A new schedule starts afresh with 0 failures and no retry time. With the same schedule a
        // successful check must not wipe out the 2 failures and the pending retry.
        EXPECT_EQ(state["failures"], c.replanned ? 0 : 2);
        EXPECT_EQ(state["retryAt"].isNull(), c.replanned);
        EXPECT_TRUE(state["configurationError"].isNull());
        // Ends what start() began in this row before SetUp runs again for the next.
        sync->stop();
    }
}

}  // namespace
}  // namespace orv::test
