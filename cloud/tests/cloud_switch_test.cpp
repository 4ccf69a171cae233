/*
 * Exercises configure(), which sets the cloud switch and the daily upload window, and compares its
 * reply with the state read back from the store. The clock starts at 08:00 UTC and the random
 * source draws 0.5, so a planned contact is an exact instant that can be compared as text. Within
 * a test the calls build on each other: a configure() call starts from the state the one before it
 * stored, so their order matters. The grants and resets handed to printer support are read with
 * support.take(), which gives the entries since the previous take.
 */
#include "cloud/tests/manager_fixture.h"

namespace orv::test {
namespace {

// With a draw of 0.5 the plan is the start plus half the length: 09:30 for this window, 19:00 for
// the evening one.
const QJsonObject kMorning{{"start", "09:00"}, {"end", "10:00"}, {"timezone", "UTC"}};
const QJsonObject kEvening{{"start", "18:00"}, {"end", "20:00"}, {"timezone", "UTC"}};

class CloudSwitchTest : public ManagerTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so that the time set below is the one in force when the test
        // body starts.
        ManagerTest::SetUp();
        // A Monday morning, before the morning window.
        clock.set(QDateTime::fromString("2026-03-02T08:00:00.000Z", Qt::ISODateWithMs));
    }
};

TEST_F(CloudSwitchTest, PlansTheNextContactOnlyWhenTheScheduleChanges) {
    // The registration starts switched off, so the first call changes the switch and the schedule
    // together.
    registerCollector({{"enabled", false}});
    Result<QJsonObject> reply = manager->configure(true, kMorning);
    ASSERT_TRUE(reply.ok()) << reply.error().code.toStdString();
    // Halfway through the window, as the random source draws 0.5.
    EXPECT_EQ(reply.value()["nextSync"], "2026-03-02T09:30:00.000Z");
    EXPECT_EQ(reply.value()["enabled"], true);
    EXPECT_EQ(reply.value()["schedule"], kMorning);
    EXPECT_EQ(storedState()["schedule"], kMorning);

    // The same schedule keeps the planned time, whatever the switch does.
    clock.advance(10 * 60 * 1000);
    ASSERT_TRUE(manager->configure(false, kMorning).ok());
    EXPECT_EQ(storedState()["enabled"], false);
    EXPECT_EQ(storedState()["nextSync"], "2026-03-02T09:30:00.000Z");

    // A new window is planned even while the switch is off: 18:00 plus half of two hours is 19:00
    // the same day.
    ASSERT_TRUE(manager->configure(false, kEvening).ok());
    EXPECT_EQ(storedState()["nextSync"], "2026-03-02T19:00:00.000Z");

    // So does a cleared plan; the last upload's day is skipped.
    saveState({{"nextSync", QJsonValue::Null}, {"lastUpload", "2026-03-02T07:00:00.000Z"}});
    // The schedule already is the evening one, so the null nextSync alone causes the planning. The
    // upload at 07:00 on 2 March moves the 19:00 slot to 3 March.
    ASSERT_TRUE(manager->configure(true, kEvening).ok());
    EXPECT_EQ(storedState()["nextSync"], "2026-03-03T19:00:00.000Z");
    EXPECT_EQ(authorityChanges, 0);
}

TEST_F(CloudSwitchTest, TheGrantFollowsTheSwitchAndTheTrustedAuthority) {
    registerCollector();
    // Switching off hands over an offline grant rather than a reset: support keeps its grant but
    // learns that the network is off.
    ASSERT_TRUE(manager->configure(false, kMorning).ok());
    ASSERT_TRUE(manager->configure(true, kMorning).ok());
    EXPECT_EQ(support.take(), QStringList({"grant offline", "grant online"}));

    // Withdrawn at once; lowering the flag restores nothing until the next hand-over.
    manager->setReauthenticationRequired(true);
    EXPECT_EQ(support.take(), QStringList({"reset"}));
    // configure() itself succeeds while the flag is up, but its hand-over is a reset in place of a
    // grant.
    ASSERT_TRUE(manager->configure(true, kMorning).ok());
    EXPECT_EQ(support.take(), QStringList({"reset"}));
    manager->setReauthenticationRequired(false);
    EXPECT_TRUE(support.take().isEmpty());
    ASSERT_TRUE(manager->configure(true, kMorning).ok());
    EXPECT_EQ(support.take(), QStringList({"grant online"}));
}

TEST_F(CloudSwitchTest, RefusalsChangeNothing) {
    const struct {
        const char* name;
        QJsonObject state;  // over a registration; empty: none
        bool enabled;
        QJsonObject schedule;
        bool hold;
        Error error;
    } cases[] = {
        {"lock held", {{"x", 1}}, false, kMorning, true, {"busy", "Cloud setup is running"}},
        {"bad schedule",
         {{"x", 1}},
         false,
         {{"start", "10:00"}, {"end", "09:00"}, {"timezone", "UTC"}},
         false,
         {"invalid-schedule", "Choose a start time before the end time"}},
        {"no schedule",
         {{"x", 1}},
         false,
         {},
         false,
         {"invalid-schedule", "Choose a start time before the end time"}},
        {"managed",
         {{"customerScheduleManaged", true}},
         false,
         kEvening,
         false,
         {"managed-schedule", "Edit the shared upload schedule on the customer page in cloud"}},
        {"no registration",
         {},
         true,
         kEvening,
         false,
         {"credentials-unavailable", "Cloud credentials unavailable"}},
        {"credential of another registration",
         {{"collectorId", "col-2"}},
         true,
         kEvening,
         false,
         {"credentials-unavailable", "Stored registration does not match cloud state"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)unwrap(store->saveState({}));
        // A row without state keeps the emptied store, so no registration exists. The other rows
        // get a registration and a known switch, schedule and plan, so that a partly applied call
        // would show in the comparison.
        if (!c.state.isEmpty()) {
            registerCollector(c.state);
            saveState({{"enabled", false},
                       {"schedule", kMorning},
                       {"nextSync", "2026-03-02T09:30:00.000Z"}});
        }
        // Taken after the row's preparation, so the comparison below covers configure() alone.
        const QJsonObject before = storedState();
        if (c.hold) {
            // The test holds the manager's lock itself. configure() must answer "busy" instead of
            // waiting, even for values equal to the stored ones.
            ASSERT_TRUE(manager->tryAcquire());
        }
        const Result<QJsonObject> reply = manager->configure(c.enabled, c.schedule);
        // Released before the assertions, because a failing ASSERT returns at once and would leave
        // the lock held.
        if (c.hold) manager->release();
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_EQ(storedState(), before);
    }
    // Switching off needs no credential.
    (void)unwrap(store->saveState({}));
    // The same empty store and schedule were refused above with the switch on.
    EXPECT_TRUE(manager->configure(false, kEvening).ok());
}

}  // namespace
}  // namespace orv::test
