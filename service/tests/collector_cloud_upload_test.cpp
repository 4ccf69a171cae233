// Scheduled contacts of the real collector with an snmpsim printer bound to the fake cloud: the
// check-in answer, its acknowledgement, remote settings, and the queued readings uploaded under
// the key the cloud issued at enrolment.
#include <QTimeZone>

#include "service/tests/collector_cloud_fixture.h"

namespace orv {
namespace {

using test::CollectorCloudTest;
using test::waitUntil;

// Runs contacts between an enrolled collector and the fake cloud and checks what each one
// acknowledges, keeps and uploads. SetUp() enrols while the upload window is closed for today, so
// that readings gather in the queue unsent. A test then sets the check-in answer with answer(),
// runs one contact() and compares the returned state with the requests recorded since. Answers
// stay in force until replaced, and queue, settings and revisions carry over from one contact to
// the next, so the order of steps within a test matters. Windows are built from the current date
// in dayZone(), which must also be the zone of any date compared with them.
const QString kCheck = QStringLiteral("POST /api/collectors/check");
const QString kAck = QStringLiteral("POST /api/collectors/configuration/ack");
const QString kTelemetry = QStringLiteral("POST /api/telemetry");
const QString kUpdateStatus = QStringLiteral("POST /api/collectors/update-status");

// Request bodies are recorded as text. One that is not a JSON object gives an empty object, which
// then fails the comparison.
QJsonObject parsed(const QJsonValue& text) {
    return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

// A null or malformed value gives an invalid time.
QDateTime timeOf(const QJsonValue& value) {
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

// A zone whose local time is far from midnight now, so that a whole-day window holds for the
// length of a test.
QString dayZone() {
    // Chosen once, so that a run across the hour of the choice keeps one zone.
    static const QString zone = [] {
        const int hour = QDateTime::currentDateTimeUtc().time().hour();
        // From 01:00 to 21:59 UTC midnight is at least an hour behind and two hours ahead. Outside
        // that, Tokyo is nine hours on: 22:00 UTC is 07:00 there and 00:59 UTC is 09:59.
        return hour >= 1 && hour < 22 ? QStringLiteral("UTC") : QStringLiteral("Asia/Tokyo");
    }();
    return zone;
}

// Today as the schedule sees it, which may differ from the UTC date: at 22:30 UTC it is already
// the next day in Tokyo.
QDate localToday() {
    return QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone(dayZone().toUtf8())).date();
}

// Whole days in dayZone(), on every weekday except the one given.
QJsonObject allDayExcept(const QDate& day, int revision) {
    QJsonArray weekdays;
    for (int weekday = 1; weekday <= 7; ++weekday) {
        // Weekdays run from 1 for Monday to 7 for Sunday, as QDate counts them. Leaving out a
        // Wednesday gives 1, 2, 4, 5, 6, 7.
        if (weekday != day.dayOfWeek()) weekdays.append(weekday);
    }
    return {{"start", "00:00"},
            {"end", "23:59"},
            {"timezone", dayZone()},
            {"weekdays", weekdays},
            {"revision", revision}};
}

// Open now; tomorrow is no upload day.
QJsonObject openNow(int revision = 7) { return allDayExcept(localToday().addDays(1), revision); }
// Today is the one day missing, so the window opens again tomorrow.
QJsonObject closedToday(int revision = 7) { return allDayExcept(localToday(), revision); }

// Without settings the object is sent empty, and the collector then acknowledges settings revision
// 0.
QJsonObject active(const QJsonObject& schedule, const QJsonObject& settings = {}) {
    return {{"status", "active"},
            {"configuration", QJsonObject{{"schedule", schedule}, {"settings", settings}}}};
}

class CollectorCloudUploadTest : public CollectorCloudTest {
protected:
    // Enrolled with p1 bound as "s1"; the contact that follows enrolment by itself has been
    // deferred outside the window, and the reading of the poll after enrolment is queued.
    void SetUp() override {
        CollectorCloudTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Connected ahead of the set-up steps, so that no settings change of the test can go
        // uncounted.
        QObject::connect(client.get(), &IpcClient::notification,
                         [this](const QString& event, const QJsonObject&) {
                             if (event == "settings.changed") ++settingsChanges;
                         });
        saveSnmpsimPrinterAndSignIn();
        if (HasFatalFailure()) return;
        // Must be in place before the enrolment, because the collector contacts the cloud by
        // itself straight afterwards. With an open window that contact could already upload the
        // reading the tests need in the queue.
        answer(active(closedToday()));
        ASSERT_EQ(
            result("cloud.enroll", {{"generation", generation()},
                                    {"customerId", "c1"},
                                    {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                                                        {"printerId", "s1"}}}}}),
            QJsonObject());
        // An acknowledgement shows that the check-in was answered, and "syncing" that the contact
        // is over. A contact() started earlier could run into it.
        ASSERT_TRUE(waitUntil(
            [&] {
                return !cloud.requests(kAck).isEmpty() &&
                       result("cloud.state").value("syncing") == false;
            },
            30000));
        ASSERT_TRUE(waitUntil([&] { return pending() > 0; }, 30000));
        // The tests compare the number of uploads with the number of queued readings, so the count
        // has to start at zero.
        ASSERT_TRUE(cloud.requests(kTelemetry).isEmpty());
    }

    int generation() const { return result("cloud.state").value("generation").toInt(); }
    qint64 pending() const { return result("cloud.state").value("pending").toInteger(); }

    // The standing check-in answer.
    void answer(const QJsonObject& reply) {
        // The old answer is removed first so that the new one alone applies. Without a count it
        // holds for all later check-ins, up to the next call.
        cloud.unscript(kCheck);
        cloud.script(kCheck, {{"json", reply}});
    }

    // One contact through cloud.sync; the state once it has ended.
    QJsonObject contact() {
        // Needed because "syncing" is also false before the contact has begun; a further check-in
        // tells the end from the beginning.
        const qsizetype checks = cloud.requests(kCheck).size();
        EXPECT_EQ(result("cloud.sync", {{"generation", generation()}}),
                  QJsonObject({{"started", true}}));
        QJsonObject state;
        EXPECT_TRUE(waitUntil(
            [&] {
                state = result("cloud.state");
                return cloud.requests(kCheck).size() > checks && state.value("syncing") == false;
            },
            30000));
        // One contact asks once, so a repeated check-in is a failure.
        EXPECT_EQ(cloud.requests(kCheck).size(), checks + 1);
        return state;
    }

    // The requests of "METHOD path" from the index on.
    QJsonArray since(const QString& key, qsizetype from) const {
        // An index at or past the end gives an empty list, so "nothing new" needs no special case.
        const QJsonArray all = cloud.requests(key);
        QJsonArray later;
        for (qsizetype i = from; i < all.size(); ++i) later.append(all.at(i));
        return later;
    }

    int settingsChanges = 0;
};

TEST_F(CollectorCloudUploadTest, AcknowledgesTheConfigurationAndUploadsEachQueuedBatch) {
    const qint64 queued = pending();
    // The contact during set-up has already left an acknowledgement, so new ones are counted from
    // here.
    const qsizetype acks = cloud.requests(kAck).size();
    QJsonObject sent = openNow();
    // A key the collector does not know. It must be missing from the schedule it keeps, which is
    // why it is removed again before the comparison below.
    sent["note"] = "not part of a schedule";
    answer(active(sent));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QJsonObject state = contact();

    const QJsonValue check = cloud.requests(kCheck).last();
    EXPECT_EQ(check["body"], "{}");
    const QString authorization = check["headers"]["Authorization"].toString();
    EXPECT_TRUE(authorization.startsWith("Bearer reg-")) << authorization.toStdString();
    const QJsonArray acknowledged = since(kAck, acks);
    ASSERT_EQ(acknowledged.size(), 1);
    EXPECT_EQ(parsed(acknowledged[0]["body"]),
              QJsonObject({{"scheduleRevision", 7}, {"settingsRevision", 0}}));

    // The same uploads seen twice: as the raw requests, and as the batches the fake cloud opened
    // from them. The payload is read from the second list, and the loop pairs the two by index, so
    // their order must agree.
    const QJsonArray posted = cloud.requests(kTelemetry);
    const QJsonArray opened = cloud.telemetry();
    // Fatal on a mismatch, because the loop indexes both lists up to this number.
    ASSERT_EQ(posted.size(), queued);
    ASSERT_EQ(opened.size(), queued);
    for (qsizetype i = 0; i < queued; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posted[i]["headers"]["Authorization"], authorization);
        EXPECT_EQ(parsed(posted[i]["body"])["batchId"], opened[i]["batchId"]);
        const QJsonObject payload = opened[i]["payload"].toObject();
        // One reading to a batch and nothing beside it. keys() returns the names sorted, so the
        // order of insertion plays no part.
        EXPECT_EQ(payload.keys(), QStringList{"readings"});
        const QJsonArray readings = payload["readings"].toArray();
        ASSERT_EQ(readings.size(), 1);
        EXPECT_EQ(readings[0].toObject().keys(), QStringList({"printerId", "snapshot"}));
        EXPECT_EQ(readings[0]["printerId"], "s1");
        const QJsonObject snapshot = readings[0]["snapshot"].toObject();
        // The snapshot carries the cloud's id as well; the local id p1 does not appear in its
        // place.
        EXPECT_EQ(snapshot["printerId"], "s1");
        EXPECT_EQ(snapshot["reachable"], true);
        EXPECT_TRUE(QJsonDocument(snapshot).toJson().contains("PHBQB12345"));
    }

    EXPECT_EQ(state["pending"], 0);
    EXPECT_GE(timeOf(state["lastUpload"]), before.addMSecs(-1));
    EXPECT_TRUE(state["retryAt"].isNull());
    EXPECT_TRUE(state["lastErrorCode"].isNull());
    EXPECT_TRUE(state["error"].isNull());
    sent.remove("note");
    EXPECT_EQ(state["schedule"], sent);
    // Tomorrow is no upload day: the day after.
    const QDateTime next = timeOf(state["nextSync"]).toTimeZone(QTimeZone(dayZone().toUtf8()));
    EXPECT_EQ(next.date(), localToday().addDays(2));
    // The update side's status follows each successful contact, the deferred one of the set-up
    // included; the same status again within a second of the last report is dropped.
    ASSERT_TRUE(waitUntil([&] { return !cloud.requests(kUpdateStatus).isEmpty(); }));
    // Leaves time for a surplus report, which the upper limit below would then catch.
    waitUntil([] { return false; }, 500);
    const QJsonArray reports = cloud.requests(kUpdateStatus);
    EXPECT_LE(reports.size(), 2);
    for (const QJsonValue& report : reports) {
        EXPECT_EQ(parsed(report["body"]).size(), 6);
        EXPECT_EQ(report["headers"]["Authorization"], authorization);
    }
}

TEST_F(CollectorCloudUploadTest, AnswersThatEndTheContactBeforeTheUpload) {
    const qint64 queued = pending();
    // The cases run in this order against one collector, and what one leaves behind is there for
    // the next. The first expects access and uploads as the set-up's contact left them, and
    // "suspended" is last because its status is checked again after the loop.
    const struct {
        const char* name;
        QJsonObject answer;
        bool acknowledged;
        QString error;
        QString lastErrorCode;  // empty: the code of the contact before stays
        QString accessState;
        bool uploadsEnabled;
        bool laterDay;  // the next contact moves off today
    } cases[] = {
        {"an unknown status",
         {{"status", "paused"}, {"configuration", QJsonObject{{"schedule", openNow(9)}}}},
         false,
         "Invalid collector status response",
         "invalid-response",
         "allowed",
         true,
         false},
        {"outside the window", active(closedToday(8)), true,
         "Readings are queued until the next customer upload window", "", "allowed", true, true},
        {"uploads switched off remotely", active(openNow(8), {{"enabled", false}}), true,
         "Collection paused remotely", "", "allowed", false, false},
        {"suspended",
         {{"status", "suspended"}},
         false,
         "Cloud collection is disabled by the server",
         "",
         "denied",
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What a refused answer has to leave untouched.
        const QJsonObject earlier = result("cloud.state");
        const qsizetype acks = cloud.requests(kAck).size();
        answer(c.answer);
        const QJsonObject state = contact();
        EXPECT_EQ(since(kAck, acks).size(), c.acknowledged ? 1 : 0);
        EXPECT_EQ(state["error"], c.error);
        if (!c.lastErrorCode.isEmpty()) {
            EXPECT_EQ(state["lastErrorCode"], c.lastErrorCode);
        }
        EXPECT_EQ(state["accessState"], c.accessState);
        EXPECT_EQ(state["remoteUploadsEnabled"], c.uploadsEnabled);
        // The unknown status came with a valid schedule of revision 9, which would show in the
        // state if any part of the answer had been taken over.
        if (c.lastErrorCode == "invalid-response") {
            // Nothing of the answer is kept.
            for (const char* key : {"schedule", "status", "nextSync", "settingsRevision"}) {
                EXPECT_EQ(state[key], earlier[key]) << key;
            }
        } else {
            EXPECT_TRUE(state["retryAt"].isNull());
            const QDateTime next = timeOf(state["nextSync"]);
            EXPECT_GT(next, timeOf(state["lastAttempt"]));
            // Set for a window that is closed today and for a suspended collector. A remote pause
            // merely has to plan a contact after this one.
            if (c.laterDay) {
                EXPECT_GT(next.toTimeZone(QTimeZone(dayZone().toUtf8())).date(), localToday());
            }
        }
        // None of these answers may cost a queued reading.
        EXPECT_EQ(state["pending"], queued);
    }
    EXPECT_EQ(result("cloud.state").value("status"), "suspended");
    EXPECT_TRUE(cloud.requests(kTelemetry).isEmpty());
}

TEST_F(CollectorCloudUploadTest, RemoteSettingsOfANewerRevisionOnly) {
    // The cloud gives the poll interval in milliseconds while local settings use seconds: 300000
    // arrives as 300.
    const auto settingsOf = [](int revision, int pollMs, int lowToner) {
        return QJsonObject{
            {"revision", revision}, {"pollIntervalMs", pollMs}, {"lowTonerPercent", lowToner}};
    };
    const auto lastAck = [&] { return parsed(cloud.requests(kAck).last()["body"]); };
    // Sets a known starting point, so that revision 4 below is newer than something already
    // applied.
    answer(active(openNow(), settingsOf(3, 300000, 20)));
    contact();
    ASSERT_EQ(result("settings.get").value("intervalSeconds"), 300);
    ASSERT_EQ(lastAck()["settingsRevision"], 3);
    ASSERT_TRUE(waitUntil([&] { return settingsChanges == 1; }));

    answer(active(openNow(), settingsOf(4, 60000, 15)));
    QJsonObject state = contact();
    QJsonObject settings = result("settings.get");
    EXPECT_EQ(settings["intervalSeconds"], 60);
    EXPECT_EQ(settings["lowTonerPercent"], 15);
    EXPECT_TRUE(waitUntil([&] { return settingsChanges == 2; }));
    EXPECT_EQ(lastAck(), QJsonObject({{"scheduleRevision", 7}, {"settingsRevision", 4}}));
    EXPECT_EQ(state["settingsRevision"], 4);

    // The same revision again: local settings stay as the user saved them.
    settings["intervalSeconds"] = 120;
    // A change by the local user, which differs from the 60 s that the cloud's revision 4 asked
    // for.
    ASSERT_EQ(result("settings.save", {{"generation", generation()}, {"settings", settings}}),
              settings);
    // This third change is the user's own save. The count has to stay at 3 through the two
    // contacts that follow.
    ASSERT_TRUE(waitUntil([&] { return settingsChanges == 3; }));
    // The standing answer still carries revision 4 with 60 s. Applying it again would undo the
    // user's 120.
    contact();
    EXPECT_EQ(result("settings.get"), settings);
    EXPECT_EQ(lastAck(), QJsonObject({{"scheduleRevision", 7}, {"settingsRevision", 4}}));

    // A revision the collector refuses: the cloud hears why, nothing of the answer is kept.
    const QJsonObject schedule = result("cloud.state").value("schedule").toObject();
    const qsizetype acks = cloud.requests(kAck).size();
    // Differs from the kept schedule in revision and start time, so that a schedule taken over in
    // spite of the refusal would be noticed.
    QJsonObject other = openNow(8);
    other["start"] = "00:30";
    // A low-toner limit of 150 percent is what gets refused; the interval is the one accepted with
    // revision 4.
    answer(active(other, settingsOf(5, 60000, 150)));
    state = contact();
    ASSERT_EQ(since(kAck, acks).size(), 1);
    EXPECT_EQ(lastAck(), QJsonObject({{"scheduleRevision", 8},
                                      {"settingsRevision", 5},
                                      {"rejection", "Invalid settings or credentials"}}));
    EXPECT_EQ(state["lastErrorCode"], "invalid-input");
    EXPECT_EQ(state["error"], "Invalid settings or credentials");
    EXPECT_EQ(state["schedule"], schedule);
    EXPECT_EQ(state["settingsRevision"], 4);
    EXPECT_EQ(result("settings.get"), settings);
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(settingsChanges, 3);
}

TEST_F(CollectorCloudUploadTest, ABatchStaysUntilItsReceiptAndAnEmptyQueueBacksOff) {
    const qint64 queued = pending();
    answer(active(openNow()));
    // The first upload gets a receipt for some other batch; later ones are answered normally.
    cloud.script(kTelemetry, {{"json", QJsonObject{{"batchId", "another"}}}}, 1);
    QJsonObject state = contact();
    EXPECT_EQ(state["lastErrorCode"], "invalid-receipt");
    EXPECT_EQ(state["error"], "Server did not acknowledge the uploaded batch");
    EXPECT_EQ(state["pending"], queued);
    // The contact ends at the first wrong receipt and does not go on to further batches.
    ASSERT_EQ(cloud.requests(kTelemetry).size(), 1);
    const QJsonValue refused = parsed(cloud.requests(kTelemetry).at(0)["body"])["batchId"];

    state = contact();
    EXPECT_TRUE(state["lastErrorCode"].isNull());
    EXPECT_EQ(state["pending"], 0);
    // The fake cloud's list leaves out the upload with the scripted receipt, so it holds exactly
    // as many batches as were queued.
    ASSERT_EQ(cloud.telemetry().size(), queued);
    // The batch keeps its id when it is sent again, and still goes first.
    EXPECT_EQ(cloud.telemetry().at(0)["batchId"], refused);

    // The bound printer has no new reading.
    state = contact();
    EXPECT_EQ(state["lastErrorCode"], "no-readings");
    EXPECT_EQ(state["error"],
              "No printer readings are queued. Waiting for local printer polling; automatic sync "
              "will retry shortly.");
    // Measured from the attempt: a minute plus a varying part below 30 s, so 75 000 ms would pass
    // and 90 000 would not.
    const qint64 backOff = timeOf(state["lastAttempt"]).msecsTo(timeOf(state["retryAt"]));
    EXPECT_GE(backOff, 60'000);
    EXPECT_LT(backOff, 90'000);
    EXPECT_EQ(cloud.telemetry().size(), queued);
}

}  // namespace
}  // namespace orv
