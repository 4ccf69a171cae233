/*
 * Tests that a sign-out takes effect locally at once while the server is told in the background.
 * The token of the ended session goes into a queue in the credential store, written alternately to
 * slots a and b under a rising generation, and the higher generation is the current queue. Entries
 * are sent one per attempt, at sign-out, at start-up and on a timer. The helpers read the slots
 * directly, so the tests see what a restart would find and not what the manager believes.
 */
#include <QTimer>

#include "cloud/tests/manager_fixture.h"
#include "core/stored_object.h"

namespace orv::test {
namespace {

// A slot letter, a or b, is appended to form the key of a stored queue.
const QString kSlot = QStringLiteral("cloud_selection_revocations_");
const QString kLogout = QStringLiteral("POST /api/collector-session/logout");

// Keeps nothing: what the credential store is given stays in this process's memory.
class MemoryOnlyBackend final : public SecretBackend {
public:
    // With each write refused, the credential store can hold values in memory only, which is too
    // little for a sign-out that must survive a restart.
    Result<bool> write(const QString&, const SecureBytes&) override {
        return secureStoreUnavailableError();
    }
    Result<SecureBytes> read(const QString&) override { return secureStoreUnavailableError(); }
    Result<bool> remove(const QString&) override { return true; }
};

class SignOutTest : public ManagerTest {
protected:
    // The stored slot, {} when there is none.
    QJsonObject slot(const QString& letter) const {
        // A slot that cannot be read and one never written look the same to callers: an empty
        // object.
        Result<SecureBytes> bytes = credentials->read(kSlot + letter);
        return bytes.ok() ? parseStoredObject(bytes.value().toByteArray()) : QJsonObject();
    }
    // The tokens of the current queue, oldest first.
    QStringList queued() const {
        const QJsonObject a = slot("a"), b = slot("b");
        // A missing slot counts as generation 0, so the other wins. With a at 3 and b at 2, a is
        // current; if both are missing, the list is empty.
        const QJsonObject current =
            b.value("generation").toInteger() > a.value("generation").toInteger() ? b : a;
        QStringList tokens;
        for (const QJsonValue& entry : current.value("items").toArray()) {
            tokens.append(entry["token"].toString());
        }
        return tokens;
    }
    // Fills slot a at generation 1, which queued() takes as current as long as slot b has no
    // higher one. The "persistent" result confirms that the write was not merely kept in memory.
    void storeQueue(const QJsonArray& items) {
        const QJsonObject record{{"generation", 1}, {"items", items}};
        ASSERT_EQ(
            unwrap(credentials->write(
                kSlot + "a", SecureBytes(QJsonDocument(record).toJson(QJsonDocument::Compact)))),
            "persistent");
    }
    QJsonObject entry(const QString& token, const QDateTime& expiresAt) const {
        return {{"serverUrl", cloud->url().toString()},
                {"token", token},
                {"expiresAt", iso(expiresAt)}};
    }
    // The bearer tokens of the sign-outs the server received, in order.
    QStringList signedOut() const {
        // Counts what arrived, including requests the server answered with an error. Dropping
        // seven characters removes "Bearer " and leaves the token.
        QStringList tokens;
        for (const QJsonValue& request : cloud->requests(kLogout)) {
            tokens.append(request["headers"]["Authorization"].toString().mid(7));
        }
        return tokens;
    }
    // Returns the timer only when the manager has exactly one as a direct child, so a test cannot
    // speed up the wrong one.
    QTimer* retryTimer() const {
        const auto timers = manager->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        return timers.size() == 1 ? timers[0] : nullptr;
    }
};

TEST_F(SignOutTest, SignsOutAtOnceAndTellsTheServer) {
    signIn("T1");
    // Sets both members to something the sign-out has to undo.
    saveState({{"enabled", true}, {"nextSync", iso(clock.now().addSecs(600))}});
    // Empties the calls recorded so far, leaving only those of the sign-out for the check below.
    support.take();
    const Answers answers = run(&RegistrationManager::logout);
    ASSERT_TRUE(answers.ok()) << answers.code().toStdString();
    EXPECT_EQ(answers.value(), QJsonObject({{"loggedOut", true}}));
    EXPECT_EQ(authorityChanges, 1);
    EXPECT_FALSE(manager->isBusy());
    EXPECT_EQ(support.take(), QStringList({"reset"}));

    const QJsonObject state = storedState();
    EXPECT_EQ(state["enabled"], false);
    EXPECT_TRUE(state["nextSync"].isNull());
    EXPECT_EQ(state["updateTargetSignedOut"], true);
    EXPECT_EQ(manager->state()["authenticated"], false);
    EXPECT_FALSE(credentials->read("cloud_selection_session").ok());

    // An empty queue alone would also describe the time before the first write. Requiring "items"
    // in slot b waits for the second write: slot a got the token as generation 1, slot b the
    // emptied queue as generation 2.
    ASSERT_TRUE(waitUntil([&] { return queued().isEmpty() && slot("b").contains("items"); }));
    EXPECT_EQ(signedOut(), QStringList({"T1"}));
    const QJsonArray sent = cloud->requests(kLogout);
    EXPECT_EQ(sent[0]["body"], "{}");
    EXPECT_EQ(slot("a")["generation"], 1);
    EXPECT_EQ(slot("b")["generation"], 2);

    // Without a session there is nothing to queue or send.
    const Answers again = run(&RegistrationManager::logout);
    EXPECT_EQ(again.value(), QJsonObject({{"loggedOut", true}}));
    // Gives a request started by mistake the chance to be seen before the count is checked.
    drainEvents();
    EXPECT_EQ(cloud->requests(kLogout).size(), 1);
    EXPECT_EQ(slot("b")["generation"], 2);
}

TEST_F(SignOutTest, KeepsUnsentSignOutsAndTriesThemInTurn) {
    ASSERT_NE(retryTimer(), nullptr);
    EXPECT_EQ(retryTimer()->interval(), 60000);
    EXPECT_TRUE(retryTimer()->isActive());
    // Without a count the reply holds for all sign-outs until the server is reset.
    cloud->script(kLogout, {{"status", 503}});
    for (const QString token : {"T1", "T2", "T3"}) {
        signIn(token);
        ASSERT_TRUE(run(&RegistrationManager::logout).ok());
        ASSERT_TRUE(waitUntil([&] { return signedOut().endsWith(token); }));
    }
    // Each write went to the other slot.
    EXPECT_EQ(slot("a")["generation"], 3);
    // T1 was written to a as 1, T2 to b as 2 and T3 to a as 3. Failed attempts write nothing, or
    // the numbers would be higher.
    EXPECT_EQ(slot("b")["generation"], 2);
    EXPECT_EQ(queued(), QStringList({"T1", "T2", "T3"}));

    // Signing out of a session already queued adds nothing.
    signIn("T2");
    ASSERT_TRUE(run(&RegistrationManager::logout).ok());
    EXPECT_EQ(queued(), QStringList({"T1", "T2", "T3"}));
    // The fourth attempt carries T1, not T2: a sign-out triggers the next in turn, not the session
    // just ended.
    ASSERT_TRUE(waitUntil([&] { return signedOut().size() == 4; }));

    // Shortens the minute between retries to 50 ms.
    retryTimer()->setInterval(50);
    ASSERT_TRUE(waitUntil([&] { return signedOut().size() >= 6; }));
    // Stopping the timer and letting the last request settle fixes the number of attempts, on
    // which the turn below depends.
    retryTimer()->stop();
    ASSERT_TRUE(settled());
    const QStringList turns = signedOut();
    for (qsizetype i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i], QStringList({"T1", "T2", "T3"})[i % 3]) << i;
    }

    // The server is back: an accepted sign-out removes exactly its entry, the next in turn.
    cloud->reset();
    ASSERT_TRUE(manager->initialize().ok());
    ASSERT_TRUE(settled());
    QStringList left{"T1", "T2", "T3"};
    // After 7 attempts, 7 % 3 is 1, so T2 is next; it is accepted and T1 and T3 remain. One start
    // sends one entry.
    left.removeAt(turns.size() % 3);
    EXPECT_EQ(queued(), left);
}

TEST_F(SignOutTest, ANewStartSendsWhatIsQueued) {
    cloud->script(kLogout, {{"status", 503}}, 1);
    signIn("T1");
    ASSERT_TRUE(run(&RegistrationManager::logout).ok());
    ASSERT_TRUE(settled());
    EXPECT_EQ(queued(), QStringList({"T1"}));

    // Shares nothing with the old manager's memory, so the token can only come from the stored
    // queue.
    manager = makeManager();
    ASSERT_TRUE(manager->initialize().ok());
    ASSERT_TRUE(waitUntil([&] { return queued().isEmpty(); }));
    EXPECT_EQ(signedOut(), QStringList({"T1", "T1"}));
}

// Entries leave the queue only when the server accepts them; an entry whose token expired or
// whose address no longer validates would otherwise hold its place and its token for ever, and
// 32 of them would refuse every later sign-out.
TEST_F(SignOutTest, ExpiredAndUnsendableEntriesMakeRoom) {
    // 50 minutes ahead, so entries with this expiry stay live throughout.
    const QDateTime later = clock.now().addSecs(3000);
    const struct {
        const char* name;
        QJsonObject last;  // the 32nd entry
        bool signsOut;
    } cases[] = {
        {"all live", entry("L", later), false},
        {"expired", entry("E", clock.now().addSecs(-1)), true},
        {"no expiry", QJsonObject{{"serverUrl", cloud->url().toString()}, {"token", "N"}}, true},
        {"invalid address",
         QJsonObject{
             {"serverUrl", "http://printers.example"}, {"token", "I"}, {"expiresAt", iso(later)}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->reset();
        cloud->script(kLogout, {{"status", 503}});
        QJsonArray items;
        // With the row's own entry these 31 make 32, a full queue.
        for (int i = 0; i < 31; ++i) items.append(entry(QString("Q%1").arg(i), later));
        items.append(c.last);
        storeQueue(items);
        manager = makeManager();
        signIn("S");
        const Answers answers = run(&RegistrationManager::logout);
        if (!c.signsOut) {
            // When the queue is full of live entries the sign-out is refused and the user stays
            // signed in; otherwise the server would never learn of it.
            EXPECT_EQ(answers.code(), "logout-pending");
            EXPECT_EQ(answers.message(),
                      "Connect to Cloud to finish pending sign-outs, then try again.");
            EXPECT_EQ(manager->state()["authenticated"], true);
            EXPECT_EQ(queued().size(), 32);
            continue;
        }
        ASSERT_TRUE(answers.ok()) << answers.code().toStdString();
        EXPECT_EQ(queued().size(), 32);
        EXPECT_EQ(queued().last(), "S");
        EXPECT_FALSE(queued().contains(c.last["token"].toString()));
    }
}

TEST_F(SignOutTest, DropsEntriesThatCanNoLongerBeSent) {
    const QDateTime later = clock.now().addSecs(3000);
    storeQueue(
        {QJsonObject{
             {"serverUrl", "http://printers.example"}, {"token", "I"}, {"expiresAt", iso(later)}},
         entry("A", clock.now().addSecs(60)), entry("B", later)});
    cloud->script(kLogout, {{"status", 503}});
    ASSERT_TRUE(manager->initialize().ok());
    // Checked before any reply: start-up itself removes the entry with the http address.
    EXPECT_EQ(queued(), QStringList({"A", "B"}));
    ASSERT_TRUE(waitUntil([&] { return signedOut().size() == 1; }));
    EXPECT_EQ(signedOut(), QStringList({"A"}));

    // A's session has ended by the next attempt: it goes unsent.
    clock.advance(120000);
    // The clock moved 120 seconds. A had 60 left and is over; B had 3000 and is still sent.
    retryTimer()->setInterval(50);
    ASSERT_TRUE(waitUntil([&] { return signedOut().size() >= 3; }));
    retryTimer()->stop();
    ASSERT_TRUE(settled());
    const QStringList sent = signedOut();
    EXPECT_EQ(sent.count("A"), 1);
    EXPECT_EQ(sent.count("B"), sent.size() - 1);
    EXPECT_EQ(queued(), QStringList({"B"}));

    // Nor is an expired session queued at sign-out.
    signIn("S");
    // Two hours exceed the life of both S and B, so S is not added and B is dropped. The sign-out
    // succeeds all the same.
    clock.advance(2 * 3600 * 1000);
    ASSERT_TRUE(run(&RegistrationManager::logout).ok());
    EXPECT_TRUE(queued().isEmpty());
}

TEST_F(SignOutTest, RefusesASignOutItCannotKeep) {
    // A queue that is not a JSON object is refused, and so is a queue that would live in memory
    // only.
    signIn("T1");
    ASSERT_EQ(unwrap(credentials->write(kSlot + "a", SecureBytes(QByteArray("[1]")))),
              "persistent");
    Answers answers = run(&RegistrationManager::logout);
    EXPECT_EQ(answers.code(), "corrupt-data");
    // If the sign-out cannot be recorded the session stays, so the user can try again.
    EXPECT_EQ(manager->state()["authenticated"], true);
    ASSERT_TRUE(unwrap(credentials->remove(kSlot + "a")));

    // The manager uses the credential store and must go before that store is replaced.
    manager.reset();
    credentials = std::make_unique<CredentialStore>(scratch.filePath("memory"),
                                                    std::make_shared<MemoryOnlyBackend>());
    manager = makeManager();
    signIn("T2");
    answers = run(&RegistrationManager::logout);
    EXPECT_EQ(answers.code(), "credentials-unavailable");
    EXPECT_EQ(answers.message(),
              "Securely saving sign-out failed. Try again when the credential store is "
              "available.");
    EXPECT_EQ(manager->state()["authenticated"], true);
    // The refusal comes before the state is touched: no signed-out mark and no authority change.
    EXPECT_NE(storedState()["updateTargetSignedOut"], true);
    EXPECT_EQ(authorityChanges, 0);
}

}  // namespace
}  // namespace orv::test
