/*
 * Tests how a registration that was signed out is taken up again when the same customer enrols
 * once more. Each test enrols through the fake cloud, signs out and in again, and then repeats the
 * enrolment, which now asks the cloud's check endpoint instead of creating a new registration. The
 * stored state before and after the check decides the outcome: it is switched on after a good
 * reply and otherwise left alone. Some tests change the state or the session while the reply is
 * delayed, so the order of scripting, enrolling, waiting for the request and changing must be
 * kept.
 */
#include "cloud/tests/manager_fixture.h"

namespace orv::test {
namespace {

const QString kCheck = QStringLiteral("POST /api/collectors/check");

class RegistrationCheckTest : public ManagerTest {
protected:
    // The first enrolment and the resuming one both use this, so customer and bindings are
    // identical and there is nothing new to register.
    QJsonObject enrolment() const {
        return {{"customerId", "c1"},
                {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                                    {"printerId", "s1"},
                                                    {"identity", "10.0.0.1:161:2c"}}}}};
    }
    // Enrolled through the fake cloud, then signed out and signed in again.
    void signedOutRegistration() {
        signIn();
        const Answers enrolled = run(&RegistrationManager::enroll, enrolment());
        ASSERT_TRUE(enrolled.ok()) << enrolled.code().toStdString();
        ASSERT_TRUE(run(&RegistrationManager::logout).ok());
        ASSERT_TRUE(settled());
        // These two values are the starting point the tests depend on: the registration is still
        // stored, but marked as signed out and disabled.
        ASSERT_EQ(storedState()["updateTargetSignedOut"], true);
        ASSERT_EQ(storedState()["enabled"], false);
        signIn();
        // Enrolling and signing out may have raised the count, so it starts from zero and the
        // tests see only what the resume causes.
        authorityChanges = 0;
    }
    QString registrationToken() const {
        // The state holds only a reference. The token is in the credential record with that name,
        // apart from the session token that the sign-in created.
        const QJsonObject state = storedState();
        return parseStoredObject(
                   unwrap(credentials->read(state["credentialRef"].toString())).toByteArray())
            .value("token")
            .toString();
    }
};

TEST_F(RegistrationCheckTest, ResumesASignedOutRegistrationWithItsOwnToken) {
    signedOutRegistration();
    const QJsonObject before = storedState();
    const Answers resumed = run(&RegistrationManager::enroll, enrolment());
    ASSERT_TRUE(resumed.ok()) << resumed.code().toStdString();
    EXPECT_EQ(resumed.value(), QJsonObject({{"unchanged", true}, {"resumed", true}}));

    const QJsonArray checks = cloud->requests(kCheck);
    ASSERT_EQ(checks.size(), 1);
    // The check is about the registration, so it must carry the registration's own token and not
    // that of the session just signed in.
    EXPECT_EQ(checks[0]["headers"]["Authorization"], "Bearer " + registrationToken());
    EXPECT_EQ(checks[0]["body"], "{}");
    // This one request is the enrolment made while setting up; resuming must not enrol a second
    // time.
    EXPECT_EQ(cloud->requests("POST /api/collectors/enroll").size(), 1);

    const QJsonObject state = storedState();
    EXPECT_EQ(state["enabled"], true);
    EXPECT_EQ(state["updateTargetSignedOut"], false);
    EXPECT_TRUE(state["nextSync"].isString());
    // Resuming continues the same registration, so its generation must not move, although the
    // change of authority is announced once.
    EXPECT_EQ(state["generation"], before["generation"]);
    EXPECT_EQ(authorityChanges, 1);
    EXPECT_FALSE(manager->isBusy());
}

TEST_F(RegistrationCheckTest, ARefusedCheckLeavesTheRegistrationSignedOut) {
    const struct {
        const char* name;
        QJsonObject reply;
        Error error;
    } cases[] = {
        {"not active",
         {{"json", QJsonObject{{"status", "disabled"}}}},
         {"cloud-disabled", "Cloud registration is not active"}},
        // The client's own message.
        {"refused", {{"status", 403}}, {"http-403", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides start over in each round, as a registration left by the previous case would
        // change what the next enrolment does.
        cloud->reset();
        (void)unwrap(store->saveState({}));
        signedOutRegistration();
        const QJsonObject before = storedState();
        cloud->script(kCheck, c.reply, 1);
        const Answers answers = run(&RegistrationManager::enroll, enrolment());
        EXPECT_EQ(answers.code(), c.error.code);
        if (!c.error.message.isEmpty()) {
            EXPECT_EQ(answers.message().toStdString(), c.error.message.toStdString());
        }
        EXPECT_EQ(storedState(), before);
        EXPECT_EQ(authorityChanges, 0);
    }
}

// The enrolment holds the lock while the check is out, but what it checked may still change
// underneath: the reply is then not trusted.
TEST_F(RegistrationCheckTest, ChangesWhileTheCheckIsOutAreRefused) {
    // Each case changes one stored value that the resume depends on. Any one of them must be
    // enough to refuse the reply.
    const struct {
        const char* name;
        QJsonObject changes;
        Error error;
    } cases[] = {
        {"new generation",
         {{"generation", 7}},
         {"registration-changed", "Cloud registration changed during resume"}},
        {"mark cleared",
         {{"updateTargetSignedOut", false}},
         {"registration-changed", "Cloud registration changed during resume"}},
        {"other collector",
         {{"collectorId", "col-other"}},
         {"registration-changed", "Cloud registration changed during resume"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->reset();
        (void)unwrap(store->saveState({}));
        signedOutRegistration();
        // Half a second leaves room to change the state after the request has left and before its
        // reply is handled.
        cloud->script(kCheck, {{"delay", 0.5}}, 1);
        Answers answers;
        manager->enroll(enrolment(), answers.done());
        // Without this wait the change could come before the check was sent, and the enrolment
        // would simply start from the changed state.
        ASSERT_TRUE(waitUntil([&] { return cloud->requests(kCheck).size() == 1; }));
        saveState(c.changes);
        // Read again after the change, so the comparison below shows that the refused resume
        // neither overwrote the newer state nor put the old one back.
        const QJsonObject changed = storedState();
        ASSERT_TRUE(answers.wait());
        EXPECT_EQ(answers.code(), c.error.code);
        EXPECT_EQ(answers.message(), c.error.message);
        EXPECT_EQ(storedState(), changed);
    }

    // A session replaced while the check is out: here by a start-up restoring another remembered
    // session.
    cloud->reset();
    (void)unwrap(store->saveState({}));
    signedOutRegistration();
    cloud->script(kCheck, {{"delay", 0.5}}, 1);
    Answers answers;
    manager->enroll(enrolment(), answers.done());
    ASSERT_TRUE(waitUntil([&] { return cloud->requests(kCheck).size() == 1; }));
    // Starts from the stored session and replaces only the token, so the record stays valid and is
    // restored as a session that differs in just this one value.
    QJsonObject remembered =
        parseStoredObject(unwrap(credentials->read("cloud_selection_session")).toByteArray());
    remembered["token"] = "sess-other";
    ASSERT_TRUE(credentials
                    ->write("cloud_selection_session",
                            SecureBytes(QJsonDocument(remembered).toJson(QJsonDocument::Compact)))
                    .ok());
    // Reads the altered record while the enrolment is still waiting, which swaps the session
    // underneath it.
    ASSERT_TRUE(manager->initialize().ok());
    ASSERT_TRUE(answers.wait());
    // The stored registration did not change in this case, so the error asks for a new sign-in and
    // does not report a changed registration.
    EXPECT_EQ(answers.code(), "authentication-required");
    EXPECT_EQ(answers.message(), "Authenticate again before resuming Cloud registration");
    EXPECT_EQ(storedState()["updateTargetSignedOut"], true);
}

}  // namespace
}  // namespace orv::test
