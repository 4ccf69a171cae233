// The cloud switch, sign-out and the resumed registration through the real collector, with an
// snmpsim printer bound to the fake cloud: which readings are forwarded, what the server is told
// and when.
#include "service/tests/collector_cloud_fixture.h"

namespace orv {
namespace {

using test::CollectorCloudTest;
using test::waitUntil;

// Sends requests to a running collector and looks for the effect in its replies, in the rows of
// its two SQLite files and in the requests the fake cloud recorded. The fixture saves a printer
// and signs in before each test; enrol() then binds that printer as p1 to the cloud's s1, and has
// to come first where a test needs a registration. Polling, forwarding and contacts run on in the
// background after a reply, so the tests wait for a state to be reached before they compare
// counts. Where something must not happen, they allow a fixed time for it to show up.
const QString kLogout = QStringLiteral("POST /api/collector-session/logout");
const QString kCheck = QStringLiteral("POST /api/collectors/check");

class CollectorCloudSwitchTest : public CollectorCloudTest {
protected:
    void SetUp() override {
        CollectorCloudTest::SetUp();
        // A skip or a fatal failure in the base SetUp() returns from that function alone, so it
        // has to be asked for here; otherwise the printer would be set up without a working
        // fixture.
        if (IsSkipped() || HasFatalFailure()) return;
        saveSnmpsimPrinterAndSignIn();
        if (HasFatalFailure()) return;
    }
    // The customer and binding are the same on each call. The resume test relies on that: its
    // second cloud.enroll has to name the selection already registered.
    QJsonObject enrollParams() const {
        return {
            {"generation", generation()},
            {"customerId", "c1"},
            {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}}}};
    }
    // Asked of the collector on each call, so no test has to know which steps change the number.
    int generation() const { return result("cloud.state").value("generation").toInt(); }
    QJsonObject signIn() const {
        QJsonObject params = login();
        params["generation"] = generation();
        return params;
    }
    // Readings in flight have been stored and forwarded.
    void settle() {
        // No count is -1, so the first pass cannot match and at least two samples are taken. With
        // counts of 1, 2 and 2 the third pass ends the wait, provided the journal is empty by
        // then.
        int outbox = -1;
        ASSERT_TRUE(waitUntil(
            [&] {
                const int now = count("cloud.sqlite", "cloud_outbox");
                const bool still =
                    now == outbox && count("printers.sqlite", "forwarding_journal") == 0;
                outbox = now;
                // A condition that never holds makes this a plain pause of 300 ms between two
                // samples.
                waitUntil([] { return false; }, 300);
                return still;
            },
            20000));
    }
    void enrol() {
        // The empty reply marks a new enrolment; a resumed one answers with "unchanged" and
        // "resumed".
        ASSERT_EQ(result("cloud.enroll", enrollParams()), QJsonObject());
        ASSERT_EQ(result("cloud.state").value("enabled"), true);
    }
    // Reads the table through the sqlite3 command-line tool, in a process of its own beside the
    // collector. A tool that cannot be started or runs longer than 10 s fails the test. Empty
    // output reads as 0. The table name goes into the SQL as it stands.
    int count(const QString& database, const QString& table) const {
        QProcess shell;
        shell.start("sqlite3",
                    {sandbox.dataDirectory() + "/" + database, "SELECT COUNT(*) FROM " + table});
        EXPECT_TRUE(shell.waitForFinished(10000));
        return shell.readAllStandardOutput().trimmed().toInt();
    }
    // One more reading of p1 has been stored on return.
    void refresh() {
        // Counted before the request, so that a quick poll cannot be missed. The "queued" reply
        // says no more than that the poll was accepted.
        const int before = count("printers.sqlite", "snapshots");
        ASSERT_EQ(result("printers.refresh", {{"generation", generation()}, {"id", "p1"}}),
                  QJsonObject({{"queued", true}}));
        ASSERT_TRUE(
            waitUntil([&] { return count("printers.sqlite", "snapshots") > before; }, 30000));
    }
};

TEST_F(CollectorCloudSwitchTest, BoundReadingsReachTheOutboxWhileTheSwitchIsOn) {
    enrol();
    const QJsonObject access = result("access.state");
    EXPECT_EQ(access.value("managedMonitoring"), true);
    EXPECT_EQ(access.value("cloudUploadsAllowed"), true);

    // The access change re-polled the bound printer already.
    ASSERT_TRUE(waitUntil([&] { return count("cloud.sqlite", "cloud_outbox") > 0; }, 30000));
    // The poll that enrolment set off may still be under way. Without this wait its reading could
    // land after the count below and spoil the "forwarded + 1" comparisons.
    settle();
    const int forwarded = count("cloud.sqlite", "cloud_outbox");
    refresh();
    // The journal entry goes once the outbox holds the reading: wait for both.
    ASSERT_TRUE(waitUntil([&] {
        return count("cloud.sqlite", "cloud_outbox") == forwarded + 1 &&
               count("printers.sqlite", "forwarding_journal") == 0;
    }));

    // A contact (the new registration's first sync, on a busy machine) holds the registration.
    ASSERT_TRUE(waitUntil([&] { return result("cloud.state").value("syncing") == false; }));
    // The stored schedule is handed back unchanged, so the switch is the one thing that differs.
    const QJsonObject switchedOff =
        result("cloud.configure", {{"generation", generation()},
                                   {"enabled", false},
                                   {"schedule", result("cloud.state").value("schedule")}});
    EXPECT_EQ(switchedOff.value("enabled"), false);
    EXPECT_EQ(result("access.state").value("cloudUploadsAllowed"), false);
    refresh();
    // refresh() returns once the snapshot is stored, and forwarding would follow that, so a
    // wrongly forwarded reading gets half a second to appear.
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(count("printers.sqlite", "forwarding_journal"), 0);
    // Switching off keeps what was queued before: with 1 reading at first and 1 from the first
    // refresh, the count stays at 2.
    EXPECT_EQ(count("cloud.sqlite", "cloud_outbox"), forwarded + 1);
}

TEST_F(CollectorCloudSwitchTest, TheSwitchAndScheduleAndAContactNow) {
    enrol();
    const QJsonObject morning{{"start", "09:00"}, {"end", "10:00"}, {"timezone", "UTC"}};
    // The schedule is valid here, so the refusal is down to "enabled" being a string instead of a
    // JSON boolean.
    EXPECT_EQ(failure("cloud.configure",
                      {{"generation", generation()}, {"enabled", "true"}, {"schedule", morning}}),
              (Error{"invalid-input", "Invalid cloud option"}));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QJsonObject reply =
        result("cloud.configure",
               {{"generation", generation()}, {"enabled", true}, {"schedule", morning}});
    EXPECT_EQ(reply.value("schedule"), morning);
    const QDateTime next =
        QDateTime::fromString(reply.value("nextSync").toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(next.isValid());
    EXPECT_GT(next, before);
    // The next 09:00 may be today's or tomorrow's, depending on when the test runs; two days cover
    // both.
    EXPECT_LT(next, before.addDays(2));
    EXPECT_EQ(next.time().hour(), 9);
    EXPECT_TRUE(takeEvents().contains("cloud.changed"));

    // A contact now: it starts and is over before the next step.
    EXPECT_EQ(result("cloud.sync", {{"generation", generation()}}),
              QJsonObject({{"started", true}}));
    ASSERT_TRUE(waitUntil([&] { return result("cloud.state").value("syncing") == false; }));

    // A delayed sign-in holds the registration.
    cloud.script("POST /api/login", {{"delay", 2}}, 1);
    // A separate process, so that the test can send another request while this sign-in is still
    // waiting for its answer.
    QProcess slow;
    slow.setProcessEnvironment(sandbox.environment());
    slow.start(test::collectorProgram(),
               {"--request", "cloud.login", "--data-dir", sandbox.dataDirectory()});
    slow.write(QJsonDocument(signIn()).toJson(QJsonDocument::Compact));
    // The parameters are read from standard input, and closing the channel marks their end.
    slow.closeWriteChannel();
    // The first login came from SetUp(). The second one's arrival proves that the slow sign-in is
    // under way, before cloud.configure is tried.
    ASSERT_TRUE(waitUntil([&] { return cloud.requests("POST /api/login").size() == 2; }));
    EXPECT_EQ(failure("cloud.configure",
                      {{"generation", generation()}, {"enabled", false}, {"schedule", morning}}),
              (Error{"busy", "Cloud setup is running"}));
    ASSERT_TRUE(waitUntil([&] { return slow.state() == QProcess::NotRunning; }, 15000));
}

TEST_F(CollectorCloudSwitchTest, SignsOutAndResumesTheRegistration) {
    enrol();
    // Drops the events of the enrolment, so that the count below covers the sign-out alone.
    takeEvents();
    EXPECT_EQ(result("cloud.logout", {{"generation", generation()}}),
              QJsonObject({{"loggedOut", true}}));
    QJsonObject state = result("cloud.state");
    EXPECT_EQ(state.value("enabled"), false);
    EXPECT_TRUE(state.value("nextSync").isNull());
    EXPECT_EQ(state.value("authenticated"), false);
    const QStringList signedOutEvents = takeEvents();
    EXPECT_EQ(signedOutEvents.count("access.changed"), 2);
    // The collector's reply does not depend on the server having been told, so the request is
    // waited for separately.
    ASSERT_TRUE(waitUntil([&] { return cloud.requests(kLogout).size() == 1; }));
    const QJsonValue sent = cloud.requests(kLogout).at(0);
    EXPECT_TRUE(sent["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    EXPECT_EQ(sent["body"], "{}");

    // Signed in again, the same selection confirms the registration instead of enrolling.
    ASSERT_FALSE(result("cloud.login", signIn()).isEmpty());
    const qsizetype checksBefore = cloud.requests(kCheck).size();
    EXPECT_EQ(result("cloud.enroll", enrollParams()),
              QJsonObject({{"unchanged", true}, {"resumed", true}}));
    // The minutely configuration check may land beside the resume's on a busy machine: both
    // are the registration's own check-in.
    const QJsonArray checks = cloud.requests(kCheck);
    ASSERT_GE(checks.size(), checksBefore + 1);
    for (qsizetype i = checksBefore; i < checks.size(); ++i) {
        EXPECT_TRUE(checks.at(i)["headers"]["Authorization"].toString().startsWith("Bearer reg-"));
        EXPECT_EQ(checks.at(i)["body"], "{}");
    }
    // Still the one request that enrol() caused.
    EXPECT_EQ(cloud.requests("POST /api/collectors/enroll").size(), 1);
    state = result("cloud.state");
    EXPECT_EQ(state.value("enabled"), true);
    EXPECT_TRUE(state.value("nextSync").isString());

    // Out again; a check the server refuses leaves the registration signed out.
    ASSERT_EQ(result("cloud.logout", {{"generation", generation()}}),
              QJsonObject({{"loggedOut", true}}));
    ASSERT_FALSE(result("cloud.login", signIn()).isEmpty());
    // Scripted after the sign-in and for a single check, which the resume is expected to use up.
    cloud.script(kCheck, {{"json", QJsonObject{{"status", "disabled"}}}}, 1);
    EXPECT_EQ(failure("cloud.enroll", enrollParams()).code, "cloud-disabled");
    EXPECT_EQ(result("cloud.state").value("enabled"), false);
}

TEST_F(CollectorCloudSwitchTest, ASignOutTheServerMissedArrivesAtTheNextStart) {
    // The local sign-out has to succeed even though the server answers it with an error.
    cloud.script(kLogout, {{"status", 503}}, 1);
    EXPECT_EQ(result("cloud.logout", {{"generation", generation()}}),
              QJsonObject({{"loggedOut", true}}));
    ASSERT_TRUE(waitUntil([&] { return cloud.requests(kLogout).size() == 1; }));
    restart(-1);
    ASSERT_TRUE(waitUntil([&] { return cloud.requests(kLogout).size() == 2; }));
    const QJsonArray sent = cloud.requests(kLogout);
    // The same token both times: the collector kept it across the restart to repeat the sign-out.
    EXPECT_EQ(sent.at(0)["headers"]["Authorization"], sent.at(1)["headers"]["Authorization"]);
    // Accepted now: the next start sends nothing.
    waitUntil([] { return false; }, 500);
    restart(-1);
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(cloud.requests(kLogout).size(), 2);
}

}  // namespace
}  // namespace orv
