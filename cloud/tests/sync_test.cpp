/*
 * Drives the cloud sync against the fake cloud and checks what the caller was told, what the store
 * holds and which requests were sent. Contacts start through syncNow, planNextSync or start.
 * Scheduled contacts and configuration checks ask the same endpoint, so the timestamp they store
 * tells them apart. The fake's plain answer lacks the configuration, hence a scheduled contact
 * that gets through ends in invalid-response. Due times follow the manual clock, while replies and
 * busy retries take real time.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "cloud/tests/sync_fixture.h"

namespace orv::test {
namespace {

TEST_F(SyncTest, ScheduledContactChecksInUnderTheBusyLock) {
    // The reply is held back by 0.3 s, which keeps the contact in flight during the checks below.
    cloud->script(kCheck, {{"delay", 0.3}}, 1);
    Outcome outcome;
    sync->syncNow(outcome.done());
    EXPECT_TRUE(sync->isSyncing());
    EXPECT_TRUE(manager->isBusy());
    // A second contact is refused inside the call and not queued, so its result is there without
    // waiting.
    Outcome again;
    sync->syncNow(again.done());
    ASSERT_EQ(again.results.size(), 1u);
    EXPECT_EQ(again.code(), "busy");
    EXPECT_EQ(again.message(), "Cloud sync is running");
    // The contact holds the manager's lock, so cloud setup is turned away as well.
    Outcome setup;
    manager->login({{"serverUrl", cloud->url().toString()}, {"username", "u"}, {"password", "p"}},
                   setup.done());
    EXPECT_EQ(setup.code(), "busy");
    // Stamped when the contact starts, before any reply.
    EXPECT_EQ(stored()["lastAttempt"], iso(kMonday));

    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(sync->isSyncing());
    EXPECT_FALSE(manager->isBusy());
    // The fake's own answer lacks the configuration: the contact fails and backs off.
    EXPECT_EQ(outcome.code(), "invalid-response");
    EXPECT_EQ(sync->lastError(), outcome.message());
    const QJsonArray sent = cloud->requests(kCheck);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0]["body"], "{}");
    EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer " + QString::fromUtf8(token));
    EXPECT_EQ(stored()["failures"], 1);
    // The first failure waits 60 s plus a jitter of floor(0.5 x 30 s) = 15 s, together 75 s.
    EXPECT_EQ(retryDelay(), 75'000);
    EXPECT_GE(stateChanges, 2);
}

TEST_F(SyncTest, RefusedContactsAnswerAtOnceAndSendNothing) {
    const struct {
        const char* name;
        QJsonObject changes;
        // True makes the test take the manager's lock itself, as a running setup would.
        bool holdLock;
        QString code;  // empty: {"skipped":true}
        QString message;
    } cases[] = {
        {"switched off", {{"enabled", false}}, false, "", ""},
        {"revoked", {{"status", "revoked"}}, false, "", ""},
        {"sign-in needed", {{"accessState", "reauth-required"}}, false, "", ""},
        {"setup running", {}, true, "busy", "Cloud setup is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One sync serves all rows here, so each row puts back the state it found instead of
        // calling SetUp.
        const QJsonObject before = stored();
        change(c.changes);
        if (c.holdLock) {
            ASSERT_TRUE(manager->tryAcquire());
        }
        Outcome outcome;
        sync->syncNow(outcome.done());
        // Checked without a wait: the answer must have arrived before syncNow returned.
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_FALSE(sync->isSyncing());
        if (c.code.isEmpty()) {
            EXPECT_EQ(outcome.value(), QJsonObject({{"skipped", true}}));
        } else {
            EXPECT_EQ(outcome.code(), c.code);
            EXPECT_EQ(outcome.message(), c.message);
        }
        if (c.holdLock) manager->release();
        EXPECT_FALSE(stored().contains("lastAttempt"));
        ASSERT_TRUE(store->saveState(before).ok());
    }
    // Runs pending events first, so a request left waiting in the event queue would show up in the
    // count.
    orv::test::drainEvents();
    EXPECT_TRUE(cloud->requests(kCheck).isEmpty());
}

TEST_F(SyncTest, FailedContactsBackOffExponentially) {
    // Given without a count, this reply stands for every row until unscript.
    cloud->script(kCheck, {{"status", 500}});
    // The delay is 60 s doubled for each earlier failure and capped at an hour: 5 gives 60 x 32 =
    // 1920 s, while 6 would give 3840 s and is cut to 3600 s. The count has a limit too, as 5000
    // comes back as 1001.
    const struct {
        qint64 failures;
        qint64 delayMs;  // before the jitter of floor(0.5 x 30 s)
        qint64 stored;
    } cases[] = {
        {0, 60'000, 1},    {1, 120'000, 2},     {2, 240'000, 3},
        {3, 480'000, 4},   {4, 960'000, 5},     {5, 1'920'000, 6},
        {6, 3'600'000, 7}, {12, 3'600'000, 13}, {5000, 3'600'000, 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        change({{"failures", c.failures}});
        // From the second row on, the retryAt of the row before still lies ahead. An explicit
        // syncNow contacts the cloud all the same; planning is what waits for it.
        const Outcome outcome = syncNow();
        EXPECT_EQ(outcome.code(), "http-500");
        const QJsonObject state = stored();
        EXPECT_EQ(state["failures"].toInteger(), c.stored);
        EXPECT_EQ(retryDelay(), c.delayMs + 15'000);
        EXPECT_EQ(state["error"], "Cloud request failed");
        EXPECT_EQ(state["lastErrorCode"], "http-500");
        EXPECT_EQ(state["accessState"], "allowed");
    }
    // The standing reply goes; the service answers as before.
    cloud->unscript(kCheck);
    EXPECT_EQ(syncNow().code(), "invalid-response");
}

TEST_F(SyncTest, AuthorisationFailuresChangeTheAccessStateInsteadOfRetrying) {
    const struct {
        const char* name;
        int status;  // 0: the credential is gone
        QString code;
        QString accessState;
    } cases[] = {
        {"token revoked by the cloud", 401, "http-401", "reauth-required"},
        {"refused", 403, "http-403", "denied"},
        {"credential gone", 0, "credentials-unavailable", "reauth-required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        // Starts from a count and a retry time that are set, so the zero and the null below must
        // come from this contact.
        change({{"failures", 3}, {"retryAt", iso(kMonday)}});
        if (c.status == 401) {
            cloud->revoke(token);
        } else if (c.status) {
            cloud->script(kCheck, {{"status", c.status}}, 1);
        } else {
            ASSERT_TRUE(credentials->remove(kCredential).ok());
        }
        const Outcome outcome = syncNow();
        EXPECT_EQ(outcome.code(), c.code);
        const QJsonObject state = stored();
        EXPECT_EQ(state["accessState"], c.accessState);
        EXPECT_TRUE(state["retryAt"].isNull());
        EXPECT_EQ(state["failures"], 0);
        // The next contact is planned in the following day's window, with no short retry before
        // it.
        EXPECT_EQ(state["nextSync"], iso(kTuesdayPlan));
        EXPECT_EQ(state["lastErrorCode"], c.code);
        EXPECT_EQ(accessChanges, 1);
        // Without a credential the contact fails before anything is sent.
        EXPECT_EQ(cloud->requests(kCheck).size(), c.status ? 1 : 0);

        // Only a refusal lets the next configuration check ask again.
        sync->start();
        // The first configuration check falls due 60 s after start, so one is due now.
        clock.advance(60'000);
        Outcome check;
        sync->planNextSync(check.done());
        if (c.accessState == "denied") {
            EXPECT_TRUE(sync->isSyncing());
            ASSERT_TRUE(check.wait());
            EXPECT_EQ(cloud->requests(kCheck).size(), 2);
        } else {
            ASSERT_EQ(check.results.size(), 1u);
            EXPECT_EQ(check.value(), QJsonObject({{"skipped", true}}));
            // While a new sign-in is needed, even an explicit contact is skipped.
            const Outcome now = syncNow();
            EXPECT_EQ(now.value(), QJsonObject({{"skipped", true}}));
        }
        sync->stop();
    }
}

TEST_F(SyncTest, ConfigurationChecksBackOffOnTheirOwn) {
    // A failed scheduled contact first: its record must survive the checks.
    cloud->script(kCheck, {{"status", 500}}, 1);
    EXPECT_EQ(syncNow().code(), "http-500");
    const QJsonObject scheduled = stored();
    const QString scheduledError = sync->lastError();

    // Listening and closing again yields a local port where nobody answers, so the checks end in a
    // network error.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    // With the sync switched off only configuration checks remain, so no scheduled contact can
    // overwrite the record being watched.
    change({{"enabled", false}, {"serverUrl", QString("https://127.0.0.1:%1").arg(port)}});
    // An hour passes before start, yet the first check is due 60 s after start and not at once.
    clock.advance(3'600'000);
    sync->start();
    EXPECT_EQ(timerInterval(), 60'000);
    // The first wait counts from start, the others from the check before. After the first failure
    // it is 60 s, then it doubles up to 480 s, and the next step of 960 s is cut to 900 s. No
    // jitter is added: a check is skipped one second before its time and starts exactly on it.
    for (const qint64 waitSeconds : {60, 60, 120, 240, 480, 900, 900}) {
        SCOPED_TRACE(waitSeconds);
        clock.advance(waitSeconds * 1000 - 1000);
        Outcome early;
        sync->planNextSync(early.done());
        ASSERT_EQ(early.results.size(), 1u);
        EXPECT_EQ(early.value(), QJsonObject({{"skipped", true}}));
        clock.advance(1000);
        Outcome check;
        sync->planNextSync(check.done());
        ASSERT_TRUE(sync->isSyncing());
        EXPECT_EQ(stored()["lastConfigurationCheck"], iso(clock.now()));
        ASSERT_TRUE(check.wait());
        EXPECT_EQ(check.code(), "network");
        const QJsonObject state = stored();
        EXPECT_EQ(state["configurationError"], check.message());
        // A failed check writes its message to configurationError and leaves the scheduled
        // contact's failure count and retry time alone.
        for (const char* key : {"error", "failures", "retryAt", "lastErrorCode"}) {
            EXPECT_EQ(state[key], scheduled[key]) << key;
        }
        EXPECT_EQ(sync->lastError(), scheduledError);
    }
}

TEST_F(SyncTest, PlanningStartsWhatIsDue) {
    // 06:00 UTC is 07:00 in Berlin, so this upload falls on the clock's own local day.
    const QString today = iso(kMonday.addSecs(-3600));
    const QString yesterday = iso(kMonday.addDays(-1));
    const QString due = iso(kMonday.addSecs(-60));
    const QString ahead = iso(kMonday.addSecs(600));
    // A stored retry takes the plan's place both ways: when due it contacts the cloud even after
    // an upload that day, and when ahead it holds back a plan already due. A due plan on a day
    // with an upload moves to Tuesday without a contact. Advancing by 60'000 makes the
    // configuration check due, which also runs when switched off, unless the update target is
    // signed out.
    const struct {
        const char* name;
        QJsonObject changes;
        qint64 advanceMs;
        const char* contact;  // the time the contact stamps, or nullptr for none
        QString nextSync;     // after planning; empty: unchanged
    } cases[] = {
        {"planned time due", {{"nextSync", due}}, 0, "lastAttempt", {}},
        {"uploaded yesterday",
         {{"nextSync", due}, {"lastUpload", yesterday}},
         0,
         "lastAttempt",
         {}},
        {"uploaded today",
         {{"nextSync", due}, {"lastUpload", today}},
         0,
         nullptr,
         iso(kTuesdayPlan)},
        {"retry on a day with an upload",
         {{"nextSync", ahead}, {"retryAt", due}, {"lastUpload", today}},
         0,
         "lastAttempt",
         {}},
        {"retry ahead of a due plan", {{"nextSync", due}, {"retryAt", ahead}}, 0, nullptr, {}},
        {"nothing due", {{"nextSync", ahead}}, 0, nullptr, {}},
        {"configuration check due", {{"nextSync", ahead}}, 60'000, "lastConfigurationCheck", {}},
        {"no plan yet", {}, 60'000, "lastConfigurationCheck", {}},
        {"switched off, check due",
         {{"enabled", false}, {"nextSync", due}},
         60'000,
         "lastConfigurationCheck",
         {}},
        {"signed out of updates",
         {{"enabled", false}, {"updateTargetSignedOut", true}},
         60'000,
         nullptr,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        // Started before the row's changes are stored, so start cannot act on them. The 60 s to
        // the configuration check count from here.
        sync->start();
        change(c.changes);
        // Read after the changes, so "unchanged" means the plan this row has set, if any.
        const QJsonValue planned = stored()["nextSync"];
        clock.advance(c.advanceMs);
        Outcome outcome;
        sync->planNextSync(outcome.done());
        EXPECT_EQ(sync->isSyncing(), c.contact != nullptr);
        if (c.contact) {
            EXPECT_EQ(stored()[c.contact], iso(clock.now()));
            ASSERT_TRUE(outcome.wait());
            EXPECT_EQ(cloud->requests(kCheck).size(), 1);
        } else {
            ASSERT_EQ(outcome.results.size(), 1u);
            EXPECT_EQ(outcome.value(), QJsonObject({{"skipped", true}}));
            EXPECT_EQ(stored()["nextSync"],
                      c.nextSync.isEmpty() ? planned : QJsonValue(c.nextSync));
            EXPECT_TRUE(cloud->requests(kCheck).isEmpty());
        }
        sync->stop();
    }
}

TEST_F(SyncTest, TimerWakesAtTheNextDueTime) {
    // The timer takes the nearer of the next contact and the next configuration check, but at
    // least 1 s. In the first row 40 s have passed since start, so the check is 20 s off and the
    // plan 600 s; a plan 300 ms off is raised to 1000 ms. Where contacts are not allowed, a plan 5
    // s off is ignored and the check's 60 s decide.
    const struct {
        const char* name;
        QJsonObject changes;
        qint64 sinceStartMs;
        int intervalMs;
    } cases[] = {
        {"configuration check sooner", {{"nextSync", iso(kMonday.addSecs(640))}}, 40'000, 20'000},
        {"plan just ahead", {{"nextSync", iso(kMonday.addMSecs(300))}}, 0, 1'000},
        {"plan far ahead", {{"nextSync", iso(kMonday.addDays(1))}}, 0, 60'000},
        {"retry takes the plan's place",
         {{"nextSync", iso(kMonday.addSecs(5))}, {"retryAt", iso(kMonday.addSecs(30))}},
         0,
         30'000},
        {"no valid plan", {{"nextSync", "soon"}}, 30'000, 30'000},
        {"switched off", {{"enabled", false}, {"nextSync", iso(kMonday.addSecs(5))}}, 0, 60'000},
        {"sign-in needed",
         {{"accessState", "reauth-required"}, {"nextSync", iso(kMonday.addSecs(5))}},
         0,
         60'000},
        {"revoked", {{"status", "revoked"}, {"nextSync", iso(kMonday.addSecs(5))}}, 0, 60'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        change(c.changes);
        sync->reschedule();
        EXPECT_EQ(timerInterval(), -1) << "armed before start";
        sync->start();
        clock.advance(c.sinceStartMs);
        // Needed because start armed the timer before the clock moved, and a running QTimer does
        // not follow the manual clock.
        sync->reschedule();
        EXPECT_EQ(timerInterval(), c.intervalMs);
        sync->stop();
        EXPECT_EQ(timerInterval(), -1);
    }
}

TEST_F(SyncTest, StartMovesOlderPlansToNow) {
    const struct {
        const char* name;
        QJsonObject changes;
        bool contacts;
    } cases[] = {
        {"no version yet", {{"schedulerVersion", QJsonValue()}}, true},
        {"version 1", {{"schedulerVersion", 1}}, true},
        {"current version", {}, false},
        {"switched off", {{"schedulerVersion", 1}, {"enabled", false}}, false},
        {"suspended", {{"schedulerVersion", 1}, {"status", "suspended"}}, false},
        {"sign-in needed", {{"schedulerVersion", 1}, {"accessState", "reauth-required"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        // A plan and a retry still ahead and an upload earlier today would each hold back a
        // planned contact, so a contact at start must have passed over all three.
        change({{"nextSync", iso(kMonday.addSecs(300))},
                {"retryAt", iso(kMonday.addSecs(600))},
                {"lastUpload", iso(kMonday.addSecs(-60))}});
        change(c.changes);
        const QJsonObject before = stored();
        sync->start();
        EXPECT_EQ(sync->isSyncing(), c.contacts);
        if (!c.contacts) {
            // Nothing is written, not even the version, so a later start still sees the old one.
            EXPECT_EQ(stored(), before);
            continue;
        }
        EXPECT_EQ(stored()["schedulerVersion"], 2);
        EXPECT_EQ(stored()["lastAttempt"], iso(kMonday));
        // Since start takes no completion, the end of the contact is read from isSyncing.
        ASSERT_TRUE(orv::test::waitUntil([&] { return !sync->isSyncing(); }, 15000));
        // The next start finds the current version and leaves the plan alone.
        sync->stop();
        const QJsonObject after = stored();
        sync->start();
        EXPECT_FALSE(sync->isSyncing());
        EXPECT_EQ(stored(), after);
        EXPECT_EQ(cloud->requests(kCheck).size(), 1);
        sync->stop();
    }
}

TEST_F(SyncTest, BusyClientIsAskedAgainEvery100Ms) {
    // A slow request holds the shared client until the third busy answer aborts it.
    cloud->script("POST /api/printer-support/access", {{"delay", 30}}, 1);
    Outcome held;
    // The 30 s reply outlasts the three busy answers by far, so the client comes free through the
    // cancel. The requestId matches holdId below.
    client.request(orv::HttpMethod::Post, cloud->url(), "/api/printer-support/access", token,
                   {{"requestId", "hold"}}, held.done());
    CountingTransport counting(client);
    counting.releaseAfter = 3;
    counting.holdId = "hold";
    makeSync(counting);
    const Outcome outcome = syncNow();
    // Three busy answers and the send that gets through.
    ASSERT_EQ(counting.sendTimes.size(), 4u);
    for (size_t i = 1; i < counting.sendTimes.size(); ++i) {
        // 95 instead of 100 leaves room for a timer that fires slightly early.
        EXPECT_GE(counting.sendTimes[i] - counting.sendTimes[i - 1], 95) << i;
    }
    EXPECT_EQ(held.code(), "network");
    // The check-in went through: the contact went on to its answer.
    EXPECT_EQ(outcome.code(), "invalid-response");
    EXPECT_EQ(cloud->requests(kCheck).size(), 1);
}

TEST_F(SyncTest, AlwaysBusyClientFailsTheContactAfter201Sends) {
    BusyTransport busy;
    makeSync(busy);
    // Waits with its own limit, as 200 repeats at 100 ms take about 20 s of real time; with the
    // first send that makes 201.
    const Outcome outcome = [&] {
        Outcome result;
        sync->syncNow(result.done());
        EXPECT_TRUE(result.wait(40'000));
        return result;
    }();
    EXPECT_EQ(busy.sends, 201);
    EXPECT_EQ(outcome.code(), "busy");
    EXPECT_EQ(outcome.message(), "Another cloud request is running");
    // Once the repeats are used up, busy counts like any other failed contact: 60 s + 15 s.
    EXPECT_EQ(stored()["failures"], 1);
    EXPECT_EQ(retryDelay(), 75'000);
    EXPECT_FALSE(manager->isBusy());
}

TEST_F(SyncTest, RegistrationChangedDuringTheContactEndsItWithoutBackOff) {
    // The lambdas look up the manager and the store when called, so they reach those that SetUp
    // has just built for the row, not the ones present when the table was made.
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"cloud setup changed the authority", [this] { emit manager->authorityChanged(); }},
        {"enrolled again",
         [this] {
             change({{"keyId", "key-other"}});
         }},
        {"another server",
         [this] {
             change({{"serverUrl", QString("https://127.0.0.1:%1").arg(cloud->port())}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        change({{"failures", 2}, {"retryAt", QJsonValue()}});
        // Holds the reply back for 0.5 s, so the change falls while the contact is waiting for it.
        cloud->script(kCheck, {{"delay", 0.5}}, 1);
        Outcome outcome;
        sync->syncNow(outcome.done());
        c.change();
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.code(), "registration-changed");
        EXPECT_EQ(outcome.message(), "Cloud registration changed during contact");
        const QJsonObject state = stored();
        // The failure is not charged to the registration now stored: the count stays at 2 and no
        // retry is set.
        EXPECT_EQ(state["failures"], 2);
        EXPECT_TRUE(state["retryAt"].isNull());
        EXPECT_TRUE(state["lastErrorCode"].toString().isEmpty());
        EXPECT_FALSE(manager->isBusy());
    }
}

TEST_F(SyncTest, StoppingEndsTheContactAndDropsTheLateReply) {
    const struct {
        const char* name;
        bool destroy;
    } cases[] = {{"stop", false}, {"destruction", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        cloud->script(kCheck, {{"delay", 0.3}}, 1);
        Outcome outcome;
        sync->syncNow(outcome.done());
        // Taken after the contact has started, so it includes lastAttempt. From here neither the
        // stop nor the late reply may change the state.
        const QJsonObject during = stored();
        if (c.destroy) {
            sync.reset();
        } else {
            sync->stop();
        }
        // Both ways complete the contact before they return, so the caller is not left without an
        // answer.
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.code(), "cancelled");
        EXPECT_EQ(outcome.message(), "Cloud sync stopped");
        EXPECT_FALSE(manager->isBusy());
        // The reply arrives and changes nothing.
        QElapsedTimer waited;
        waited.start();
        // Keeps events running for over 800 ms of real time, well past the 0.3 s reply. The return
        // value is not needed, as the waiting itself is the point.
        orv::test::waitUntil([&] { return waited.elapsed() > 800; }, 2000);
        EXPECT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(stored(), during);
        // The request did reach the cloud, so there was a reply to drop.
        EXPECT_EQ(cloud->requests(kCheck).size(), 1);
    }
}

}  // namespace
}  // namespace orv::test
