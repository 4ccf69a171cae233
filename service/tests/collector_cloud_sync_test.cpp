// The cloud sync of the collector program against the fake cloud service: a registration stored
// while the program was stopped, as enrolment leaves it, and the check-ins that follow by
// themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QUuid>

#include "cloud/client/cloud_client.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"
#include "tests/support/connected_collector.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::ConnectedCollector;
using test::FakeCloud;
using test::waitUntil;

const QString kCheck = "POST /api/collectors/check";
const QString kZone = "Europe/Berlin";

QDateTime timeOf(const QJsonValue& value) {
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

class CollectorSyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The collector trusts the system store only; this process may add the CA itself.
        if (!test::testCaUnavailable().isEmpty()) test::trustTestCaInProcess();
    }
    void SetUp() override {
        const QString unavailable = test::testCaUnavailable();
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(fake.error().isEmpty()) << fake.error().toStdString();
    }

    QJsonObject send(const QString& path, const QByteArray& token, const QJsonObject& body) {
        std::optional<Result<QJsonObject>> answer;
        client.request(HttpMethod::Post, fake.url(), path, token, body,
                       [&](Result<QJsonObject> result) { answer = std::move(result); });
        EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }, 15000));
        return answer && answer->ok() ? answer->value() : QJsonObject();
    }

    // A registration that the fake cloud knows, stored into the stopped collector's data
    // directory the way enrolment stores it, with the changes on top.
    QJsonObject enrol(ConnectedCollector& collector, const QJsonObject& changes) {
        // The first run makes the data directory, its stores and the per-user key.
        EXPECT_TRUE(collector.start());
        collector.stop();
        const QJsonObject session = send("/api/login", {}, {{"username", "u"}, {"password", "p"}});
        const QJsonObject registration =
            send("/api/collectors/enroll", session["token"].toString().toUtf8(),
                 {{"customerId", "c1"},
                  {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                  {"bindings", QJsonArray()}});
        EXPECT_FALSE(registration["token"].toString().isEmpty());

        const QString data = collector.dataDirectory();
        CloudStore store(data + "/cloud.sqlite");
        QJsonObject state = unwrap(store.state());
        state["enabled"] = true;
        state["status"] = "active";
        state["accessState"] = "allowed";
        state["serverUrl"] = fake.url().toString();
        for (const char* key : {"serverId", "customerId", "collectorId", "keyId"}) {
            state[key] = registration[key];
        }
        state["credentialRef"] = "registration";
        state["queueId"] = registration["collectorId"];
        state["credentialMode"] = "persistent";
        state["schedule"] = QJsonObject{{"start", "10:00"}, {"end", "17:00"}, {"timezone", kZone}};
        state["nextSync"] = QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs);
        for (auto it = changes.begin(); it != changes.end(); ++it) state[it.key()] = it.value();
        EXPECT_TRUE(store.saveState(state).ok());
        CredentialStore credentials(data + "/credentials",
                                    makeProtectedFileBackend(data + "/credentials"));
        EXPECT_TRUE(
            credentials
                .write("registration",
                       SecureBytes(QJsonDocument(registration).toJson(QJsonDocument::Compact)))
                .ok());
        return registration;
    }

    static QJsonObject stored(ConnectedCollector& collector) {
        return unwrap(CloudStore(collector.dataDirectory() + "/cloud.sqlite").state());
    }

    QJsonArray checksOf(const QJsonObject& registration) const {
        QJsonArray matching;
        for (const QJsonValue& request : fake.requests(kCheck)) {
            if (request["headers"]["Authorization"] ==
                "Bearer " + registration["token"].toString()) {
                matching.append(request);
            }
        }
        return matching;
    }

    // The cloud.state reply once no contact runs and the last one has been recorded.
    QJsonObject settled(ConnectedCollector& collector, const QString& key) {
        QJsonObject state;
        EXPECT_TRUE(waitUntil(
            [&] {
                const Result<QJsonObject> reply = collector.call("cloud.state");
                state = reply.ok() ? reply.value() : QJsonObject();
                return state["syncing"] == false && !state[key].toString().isEmpty();
            },
            15000));
        return state;
    }

    FakeCloud fake;
    CloudClient client{false};
};

TEST_F(CollectorSyncTest, ChecksInByItselfAndBacksOffAfterServerErrors) {
    fake.script(kCheck, {{"status", 500}});
    ConnectedCollector collector;
    const QDateTime retryAt = QDateTime::currentDateTimeUtc().addSecs(600);
    const QJsonObject registration =
        enrol(collector, {{"retryAt", retryAt.toString(Qt::ISODateWithMs)}});
    // Stored by a collector whose planning rules were older: it contacts the cloud at once.
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(waitUntil([&] { return checksOf(registration).size() == 1; }, 10000));
    const QJsonObject sent = checksOf(registration)[0].toObject();
    EXPECT_EQ(sent["body"], "{}");

    const QJsonObject state = settled(collector, "lastErrorCode");
    const QDateTime settledAt = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(state["lastErrorCode"], "http-500");
    EXPECT_EQ(state["error"], "Cloud request failed");
    // A minute and up to 30 s of jitter from the failure, which came between the attempt and now
    // (on a busy machine, seconds after the attempt).
    EXPECT_GE(timeOf(state["lastAttempt"]).secsTo(timeOf(state["retryAt"])), 60);
    EXPECT_LT(timeOf(state["retryAt"]), settledAt.addSecs(90));

    // The next start finds the current rules and waits for the retry.
    collector.stop();
    const QJsonObject before = stored(collector);
    EXPECT_EQ(before["schedulerVersion"], 2);
    EXPECT_EQ(before["failures"], 1);
    ASSERT_TRUE(collector.start());
    EXPECT_FALSE(waitUntil([&] { return checksOf(registration).size() > 1; }, 3000));
    collector.stop();
    EXPECT_EQ(stored(collector), before);
}

TEST_F(CollectorSyncTest, ATokenTheCloudNoLongerKnowsStopsContacts) {
    ConnectedCollector collector;
    const QJsonObject registration = enrol(collector, {{"failures", 2}});
    fake.revoke(registration["token"].toString().toUtf8());
    // Answered once the client below is connected.
    fake.script(kCheck, {{"delay", 1.5}}, 1);
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(waitUntil([&] { return checksOf(registration).size() == 1; }, 10000));
    const QJsonObject state = settled(collector, "lastErrorCode");
    EXPECT_EQ(state["lastErrorCode"], "http-401");
    EXPECT_EQ(state["accessState"], "reauth-required");
    EXPECT_TRUE(state["retryAt"].isNull());
    const QTimeZone zone(kZone.toUtf8());
    EXPECT_GT(timeOf(state["nextSync"]).toTimeZone(zone).date(),
              QDateTime::currentDateTimeUtc().toTimeZone(zone).date());
    EXPECT_TRUE(waitUntil([&] {
        return std::any_of(collector.events.begin(), collector.events.end(),
                           [](const auto& event) { return event.first == "access.changed"; });
    }));
    collector.stop();
    EXPECT_EQ(stored(collector)["failures"], 0);
    EXPECT_EQ(checksOf(registration).size(), 1);
}

TEST_F(CollectorSyncTest, ConfigurationChecksComeAboutOnceAMinute) {
    // Every check is refused: the switched-off collector still asks, and a refusal does not
    // keep the other from asking again.
    fake.script(kCheck, {{"status", 403}});
    ConnectedCollector off;
    const QJsonObject offRegistration = enrol(off, {{"enabled", false}, {"schedulerVersion", 2}});
    ConnectedCollector refused;
    const QJsonObject refusedRegistration = enrol(refused, {});
    ASSERT_TRUE(off.start());
    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(refused.start());

    ASSERT_TRUE(waitUntil([&] { return checksOf(refusedRegistration).size() == 1; }, 10000));
    const qint64 refusedFirst = sinceStart.elapsed();
    const QJsonObject denied = settled(refused, "lastErrorCode");
    EXPECT_EQ(denied["lastErrorCode"], "http-403");
    EXPECT_EQ(denied["accessState"], "denied");
    EXPECT_TRUE(denied["retryAt"].isNull());
    EXPECT_TRUE(checksOf(offRegistration).isEmpty());

    qint64 offFirst = -1;
    qint64 refusedSecond = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (offFirst < 0 && !checksOf(offRegistration).isEmpty()) {
                offFirst = sinceStart.elapsed();
            }
            if (refusedSecond < 0 && checksOf(refusedRegistration).size() == 2) {
                refusedSecond = sinceStart.elapsed();
            }
            return offFirst >= 0 && refusedSecond >= 0;
        },
        200000))
        << offFirst << " " << refusedSecond;
    // Each wake-up of a switched-off collector is a minute after the last re-arming; a clock
    // change re-arms it, and this machine's clock is stepped now and then. The upper bounds only
    // tell a late minute on a busy machine from a missed one.
    EXPECT_GE(offFirst, 55'000);
    EXPECT_LE(offFirst, 175'000);
    EXPECT_GE(refusedSecond - refusedFirst, 50'000);
    EXPECT_LE(refusedSecond - refusedFirst, 115'000);
    EXPECT_EQ(settled(refused, "lastConfigurationCheck")["accessState"], "denied");
}

}  // namespace
}  // namespace orv
