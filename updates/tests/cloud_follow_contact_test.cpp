/*
 * Drives CloudFollowContact against a fake cloud service and a temporary data directory, and
 * checks what its completion receives. A refresh compares the operation's binding and fingerprint
 * with the stored registration and credential, posts with the credential's token, and checks
 * registration, clock and target again when the answer arrives. The fixture saves the registration
 * before it reads the binding, since the binding comes from that saved state. Tests then change
 * the store, the credential or the manual clock before or during a request, and count both answers
 * and requests.
 */
#include "updates/cloud-follow/cloud_follow_contact.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "cloud/client/cloud_client.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "core/tests/json_helpers.h"
#include "storage/cloud_store.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"
#include "updates/cloud-follow/registration_binding.h"

namespace {

using orv::Error;
using orv::Result;
using orv::test::FakeCloud;
using orv::test::patched;
using orv::test::repeated;
using orv::updates::CloudFollowContact;

const QString kTargetKey = "POST /api/collectors/update-target";
const QString kCredentialRef = "cloud/registration";
const Error kUnavailable{"cloud-target-unavailable", "Current Cloud authority unavailable"};

// Keeps the outcomes in the order they came, so a completion called twice shows as a size of 2.
// The function from done() holds a pointer to this object, which must stay alive and in place
// until the contact has answered.
struct Answers {
    std::vector<Result<QJsonObject>> results;
    CloudFollowContact::Completion done() {
        return [this](Result<QJsonObject> result) { results.push_back(std::move(result)); };
    }
    bool wait(int timeoutMs = 15000) {
        return orv::test::waitUntil([this] { return !results.empty(); }, timeoutMs);
    }
    // Gives the empty Error both before an answer and after a success. Comparing it with an
    // expected error therefore fails in both cases, but it cannot prove a success by itself.
    Error error() const {
        return results.empty() || results[0].ok() ? Error{} : results[0].error();
    }
};

// A registered data directory whose cloud server is the fake cloud service.
class CloudFollowContactTest : public ::testing::Test {
protected:
    // One server serves the whole suite, and SetUp resets it between tests. Trust in the test CA
    // is settled before the server is created.
    static void SetUpTestSuite() {
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        cloud = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(cloud->error().isEmpty()) << cloud->error().toStdString();
        cloud->reset();
        ASSERT_TRUE(temp.isValid());
        // The temporary path may run through a symbolic link, so it is resolved once and used
        // alike for the store, the credentials and the binding.
        data = QDir(temp.path()).canonicalPath();
        store = std::make_unique<orv::CloudStore>(data + "/cloud.sqlite");
        saveState();
        credentials = std::make_unique<orv::CredentialStore>(
            data + "/credentials",
            orv::makeProtectedFileBackend(data + "/credentials", data + "/credential-key"));
        writeCredential(credential());
        binding = orv::updates::currentCloudBinding(data);
        // An empty binding would mean that the saved state is not accepted as a registration, and
        // the refusals tested later would then prove nothing.
        ASSERT_FALSE(binding.isEmpty());
        contact = std::make_unique<CloudFollowContact>(data, *credentials, client,
                                                       clock.wallMilliseconds());
    }

    // Writes the base registration with the given changes on top; without arguments it puts the
    // base back between table cases. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void saveState(const QJsonObject& changes = {}) {
        const QJsonObject state{{"status", "active"},
                                {"accessState", "allowed"},
                                {"serverUrl", cloud->url().toString()},
                                {"serverId", "srv-1"},
                                {"collectorId", "col-1"},
                                {"keyId", "key-1"},
                                {"credentialRef", kCredentialRef}};
        ASSERT_TRUE(store->saveState(patched(state, changes)).ok());
    }

    static QJsonObject credential(const QJsonObject& changes = {}) {
        return patched({{"serverId", "srv-1"},
                        {"collectorId", "col-1"},
                        {"customerId", "cust-1"},
                        {"keyId", "key-1"},
                        {"token", "collector-token"},
                        {"key", QString(QByteArray(32, 'k').toBase64())}},
                       changes);
    }

    // Takes raw bytes so that a test can store content that is valid JSON but not an object, such
    // as [1].
    void writeCredential(const QByteArray& bytes) {
        ASSERT_TRUE(credentials->write(kCredentialRef, orv::SecureBytes(bytes)).ok());
    }
    void writeCredential(const QJsonObject& value) {
        writeCredential(QJsonDocument(value).toJson(QJsonDocument::Compact));
    }

    // Binding and fingerprint are those read in SetUp. A later saveState leaves them alone, so the
    // operation then stands for one begun under the earlier registration.
    QJsonObject operation() const {
        return {{"operationId", "op-1"},
                {"cloudFollow", QJsonObject{{"binding", binding},
                                            {"registrationGeneration",
                                             orv::updates::bindingFingerprint(binding)}}}};
    }

    // Times come from the manual clock, so two calls give equal objects as long as the clock
    // stands still. The base life is 120000 ms.
    QJsonObject target(const QJsonObject& changes = {}) const {
        const qint64 now = clock.now().toMSecsSinceEpoch();
        return patched({{"schema", 1},
                        {"serverId", "srv-1"},
                        {"collectorId", "col-1"},
                        {"installationId", binding["installationId"]},
                        {"keyId", "key-1"},
                        {"version", "1.2.0"},
                        {"revision", repeated('b', 40)},
                        {"channel", "stable"},
                        {"issuedAt", now},
                        {"expiresAt", now + 120000}},
                       changes);
    }

    // The delay counts in seconds, unlike the millisecond timeout of wait: 0.3 leaves 300 ms in
    // which a test can change the registration.
    void answerWith(const QJsonObject& body, double delaySeconds = 0) {
        cloud->script(kTargetKey, {{"status", 200}, {"json", body}, {"delay", delaySeconds}});
    }

    Answers refresh(const QJsonObject& operation) {
        Answers answers;
        contact->refresh(operation, answers.done());
        // EXPECT rather than ASSERT, since a failing ASSERT returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(answers.wait());
        return answers;
    }

    static inline FakeCloud* cloud = nullptr;
    QTemporaryDir temp;
    QString data;
    std::unique_ptr<orv::CloudStore> store;
    std::unique_ptr<orv::CredentialStore> credentials;
    orv::CloudClient client{false};
    orv::test::ManualClock clock{QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC)};
    QJsonObject binding;
    // Declared last so that it is destroyed first: it was built on the credentials, the client and
    // the clock, which must still be there while it ends its waiting refreshes.
    std::unique_ptr<CloudFollowContact> contact;
};

TEST_F(CloudFollowContactTest, AnswersTheCurrentTargetWithItsBinding) {
    // 4096 bytes is the longest token accepted; the next test has 4097 refused.
    const QByteArray token(4096, 't');
    writeCredential(credential({{"token", QString::fromLatin1(token)}}));
    answerWith({{"target", target()}});
    const Answers answers = refresh(operation());
    ASSERT_EQ(answers.results.size(), 1u);
    ASSERT_TRUE(answers.results[0].ok()) << answers.error().code.toStdString();
    EXPECT_EQ(answers.results[0].value(),
              (QJsonObject{{"target", target()}, {"binding", binding}}));
    const QJsonArray requests = cloud->requests(kTargetKey);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer " + QString::fromLatin1(token));
    // The body is an empty object: the token travels in the header, and neither binding nor
    // operation is sent along in the body.
    EXPECT_EQ(requests[0]["body"], "{}");
}

TEST_F(CloudFollowContactTest, RefusesWithoutARequestWhenTheRegistrationDoesNotFit) {
    // Differs from the present binding in credentialRef alone, which is enough to change the
    // fingerprint. One case combines its fingerprint with the current binding, another uses it for
    // both members.
    const QJsonObject earlier = patched(binding, {{"credentialRef", "cloud/earlier"}});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QJsonObject operation;
        Error error;
    } cases[] = {
        {"token of 4097 bytes",
         [&] {
             writeCredential(credential({{"token", repeated('t', 4097)}}));
         },
         operation(), kUnavailable},
        {"empty token",
         [&] {
             writeCredential(credential({{"token", ""}}));
         },
         operation(), kUnavailable},
        {"credential of another key",
         [&] {
             writeCredential(credential({{"keyId", "key-0"}}));
         },
         operation(), kUnavailable},
        {"credential too large",
         [&] {
             // The padding alone is 16384 bytes, so the whole record goes beyond that, while the
             // identity and the token in it still fit.
             writeCredential(credential({{"pad", repeated('p', 16384)}}));
         },
         operation(), kUnavailable},
        {"credential not an object", [&] { writeCredential(QByteArray("[1]")); }, operation(),
         Error{"corrupt-data", "Invalid stored record"}},
        {"operation of an earlier registration", [] {},
         patched(operation(),
                 {{"cloudFollow", QJsonObject{{"binding", binding},
                                              {"registrationGeneration",
                                               orv::updates::bindingFingerprint(earlier)}}}}),
         kUnavailable},
        {"operation of another binding", [] {},
         patched(operation(),
                 {{"cloudFollow", QJsonObject{{"binding", earlier},
                                              {"registrationGeneration",
                                               orv::updates::bindingFingerprint(earlier)}}}}),
         kUnavailable},
        {"signed out",
         [&] {
             saveState({{"updateTargetSignedOut", true}});
         },
         operation(), kUnavailable},
    };
    // A good answer is ready, so a request sent by mistake would end in success and be counted at
    // the end.
    answerWith({{"target", target()}});
    for (const Case& c : cases) {
        // Both records are put back first, so that a case differs from a fitting registration only
        // in what it arranges.
        saveState();
        writeCredential(credential());
        c.arrange();
        Answers answers;
        contact->refresh(c.operation, answers.done());
        // There is no waiting here: a refusal made without a request calls the completion before
        // refresh returns.
        EXPECT_EQ(answers.results.size(), 1u) << c.name;
        EXPECT_EQ(answers.error(), c.error) << c.name;
    }
    EXPECT_EQ(cloud->requests(kTargetKey).size(), 0);
}

TEST_F(CloudFollowContactTest, ChecksTheAnswerStrictly) {
    struct Case {
        const char* name;
        QJsonObject body;
        // Runs after refresh has returned and before the delayed answer, so it changes what the
        // contact must check again on arrival. Turning the clock back by 1 ms is already enough
        // for a refusal.
        std::function<void()> whileWaiting;
        Error error;
    } cases[] = {
        {"member besides target", {{"target", target()}, {"expiresAt", 1}}, [] {}, kUnavailable},
        {"target not an object", {{"target", "1.2.0"}}, [] {}, kUnavailable},
        {"target for another key",
         {{"target", target({{"keyId", "key-2"}})}},
         [] {},
         Error{"invalid-cloud-follow-target", "Invalid Cloud update target"}},
        {"stale target",
         {{"target", target({{"expiresAt", target()["issuedAt"].toInteger() + 1}})}},
         [] {},
         Error{"stale-cloud-follow-target", "Cloud update target is not fresh"}},
        {"clock set back", {{"target", target()}}, [&] { clock.advance(-1); }, kUnavailable},
        {"signed out meanwhile",
         {{"target", target()}},
         [&] {
             saveState({{"updateTargetSignedOut", true}});
         },
         kUnavailable},
        {"registration changed meanwhile",
         {{"target", target()}},
         [&] {
             // The operation and the answer both still name key-1 and agree with each other. The
             // refusal comes from the stored registration, which has moved on to key-2.
             saveState({{"keyId", "key-2"}});
         },
         kUnavailable},
    };
    // The bodies in the table were built at this time. The clock returns to it before a case, or
    // the one turned back by 1 ms would carry over into the next cases.
    const QDateTime start = clock.now();
    for (const Case& c : cases) {
        saveState();
        clock.set(start);
        cloud->reset();
        answerWith(c.body, 0.3);
        Answers answers;
        contact->refresh(operation(), answers.done());
        c.whileWaiting();
        ASSERT_TRUE(answers.wait()) << c.name;
        EXPECT_EQ(answers.results.size(), 1u) << c.name;
        EXPECT_EQ(answers.error(), c.error) << c.name;
    }
}

TEST_F(CloudFollowContactTest, ALateAnswerEndsWithTheTransportsTimeOut) {
    // The answer is held for 6 s, longer than the transport waits, while wait allows 15 s. What
    // arrives is therefore the transport's own error and not the target.
    answerWith({{"target", target()}}, 6);
    const Answers answers = refresh(operation());
    EXPECT_EQ(answers.error(), (Error{"timeout", "Cloud request timed out"}));
}

TEST_F(CloudFollowContactTest, DestroyingTheContactAnswersWaitingRefreshesOnce) {
    answerWith({{"target", target()}}, 0.5);
    Answers answers;
    contact->refresh(operation(), answers.done());
    // Destruction answers at once: the count is checked with no event loop run in between. The
    // Answers object must outlive the contact for this reason.
    contact.reset();
    ASSERT_EQ(answers.results.size(), 1u);
    EXPECT_EQ(answers.error(), (Error{"stopped", "Collector stopped"}));
    // The transport's own answer arrives and is dropped.
    orv::test::waitUntil([] { return false; }, 1500);
    // The pause of 1500 ms outlasts the delay of 500 ms, so a second completion would have shown
    // by now. The client belongs to the fixture and outlives the contact.
    EXPECT_EQ(answers.results.size(), 1u);
    EXPECT_EQ(cloud->requests(kTargetKey).size(), 1);
}

}  // namespace
