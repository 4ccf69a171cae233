// Provisioned printer access: the signed access request, the checks of the cloud's answer, the
// secrets and access.json, over the real cloud client against the fake cloud service.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>

#include "cloud/tests/support_fixture.h"

namespace orv::test {
namespace {

const QString kAccess = "POST /api/printer-support/access";

// Port and revision are JSON values rather than integers so that a case can send what a faulty
// answer might hold, such as 161.5 or the text "161".
QJsonObject entry(const QString& accessId, const QJsonValue& port, const QJsonValue& revision,
                  const QString& community = "colour") {
    return {{"accessId", accessId},
            {"revision", revision},
            {"port", port},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", community}}}};
}

// The value, or a failure naming the error and an empty value.
template <typename T>
T valueOf(const Result<T>& result) {
    if (result.ok()) return result.value();
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. The failure is recorded here and the caller goes on with an empty value.
    ADD_FAILURE() << result.error().code.toStdString() << ": "
                  << result.error().message.toStdString();
    return T();
}

// Runs each test under the registration's grant. The helpers read access.json and the credential
// backend directly, so a test can compare what was stored with what printer support reports.
class PrinterAccessTest : public SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the next line would use a support object that may not have been built.
        if (HasFatalFailure()) return;
        support->setGrant(registrationGrant());
    }

    Answers provision(const QJsonObject& params) {
        Answers answers;
        support->provision(params, answers.done());
        EXPECT_TRUE(answers.wait());
        return answers;
    }
    Answers provision(const QString& endpoint) { return provision({{"endpoint", endpoint}}); }

    QString accessFile() const { return directory + "/access.json"; }
    QJsonObject accessJson() const {
        return QJsonDocument::fromJson(contentOf(accessFile())).object();
    }
    QJsonArray storedEntries(const QString& endpoint) const {
        // A missing file, scope or address gives the same empty array as a stored empty list. A
        // test that must tell them apart has to look for the key itself.
        return accessJson()[accessScopeKey(registrationGrant())][endpoint].toArray();
    }
    // The access secrets written and not removed again.
    QStringList liveAccessSecrets() const {
        // Compares by name, so a secret that was written and later cleaned up does not count.
        // Comparing this list before and after a refused answer shows whether anything was left
        // behind.
        QStringList live;
        for (const QString& name : backend->written) {
            if (name.startsWith("printer_access_") && !backend->removed.contains(name)) {
                live.append(name);
            }
        }
        return live;
    }
};

TEST_F(PrinterAccessTest, SignedRequestStoresTheGrantedAccess) {
    cloud->printerSupport({{"entries", QJsonArray{entry("a-1", 1161, 3)}}});
    const Answers answers = provision({{"endpoint", "  10.0.0.5 "}, {"operationId", "op-1"}});
    ASSERT_TRUE(answers.ok()) << answers.message().toStdString();
    EXPECT_EQ(answers.value(), (QJsonObject{{"available", true}}));

    // The fake cloud answered only because the proof verified under its public key.
    const QJsonArray sent = cloud->requests(kAccess);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer " + token);
    const QJsonObject body = QJsonDocument::fromJson(sent[0]["body"].toString().toUtf8()).object();
    // QJsonObject returns its keys sorted, hence the alphabetical list. Comparing the whole list
    // also shows that operationId stays local and is not sent to the cloud.
    EXPECT_EQ(body.keys(),
              (QStringList{"customerId", "endpoint", "installationId", "proof", "requestId"}));
    EXPECT_EQ(body["customerId"], "c1");
    EXPECT_EQ(body["installationId"], unwrap(store->installationId()));
    EXPECT_EQ(body["endpoint"], "10.0.0.5");
    const QString requestId = body["requestId"].toString();
    // Text that is no UUID parses to the null UUID and would come back as zeros, so equality after
    // the round trip proves a well-formed id without braces.
    EXPECT_EQ(requestId, QUuid::fromString(requestId).toString(QUuid::WithoutBraces));
    EXPECT_EQ(requestId, requestId.toLower());
    const QJsonObject proof = body["proof"].toObject();
    EXPECT_EQ(proof.keys(), (QStringList{"issuedAt", "publicKey", "signature"}));
    EXPECT_EQ(proof["publicKey"].toString().size(), 44);
    EXPECT_EQ(proof["signature"].toString().size(), 88);
    // Exact equality is possible because the issue time is taken from the test's clock. The value
    // is read as a 64-bit integer since milliseconds since 1970 do not fit in 32 bits.
    EXPECT_EQ(proof["issuedAt"].toInteger(), clock.now().toMSecsSinceEpoch());
    // The identity reported to callers must be the one that signed the request, not a second key
    // made on demand.
    EXPECT_EQ(valueOf(support->identity()).value("publicKey"), proof["publicKey"]);

    // access.json names the secret; the community is only in the credential store.
    EXPECT_EQ(modeOf(accessFile()), int(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_FALSE(contentOf(accessFile()).contains("colour"));
    EXPECT_EQ(accessJson().keys(), QStringList{accessScopeKey(registrationGrant())});
    const QJsonArray stored = storedEntries("10.0.0.5");
    ASSERT_EQ(stored.size(), 1);
    const QString ref = stored[0]["credentialRef"].toString();
    EXPECT_TRUE(QRegularExpression("^printer_access_[0-9a-f]{32}$").match(ref).hasMatch());
    // The reference is random, so it is taken from the stored entry and put into the expected
    // object. The comparison still proves that the entry has these four members and no others.
    EXPECT_EQ(stored[0].toObject(),
              (QJsonObject{
                  {"credentialRef", ref}, {"port", 1161}, {"accessId", "a-1"}, {"revision", 3}}));
    EXPECT_EQ(credentials->mode(ref), "persistent");
    const QJsonArray expected{QJsonObject{
        {"port", 1161}, {"credentials", QJsonObject{{"version", "2c"}, {"community", "colour"}}}}};
    // The lookup trims the address as provisioning does. What it returns joins the port from the
    // file with the secret from the credential store, and leaves out accessId and revision.
    EXPECT_EQ(valueOf(support->credentialsFor(" 10.0.0.5")), expected);

    // Another scope sees nothing, nor does printer support without a grant.
    QJsonObject other = registrationGrant();
    // Only the customer differs, which is enough to make another scope: the entries stored for c1
    // must not be handed out under c2.
    other["customerId"] = "c2";
    support->setGrant(other);
    EXPECT_EQ(valueOf(support->credentialsFor("10.0.0.5")), QJsonArray());
    // An address with a zone index is an error, unlike a valid address with nothing stored, which
    // gives an empty list.
    const Result<QJsonArray> invalid = support->credentialsFor("fe80::1%eth0");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().code, "invalid-profile");
    // This drops the grant but keeps the object, so the next lookup succeeds with an empty list
    // instead of failing.
    support->reset();
    EXPECT_EQ(valueOf(support->credentialsFor("10.0.0.5")), QJsonArray());

    // Nothing granted any more: an empty list for the address, the old secret gone.
    support->setGrant(registrationGrant());
    cloud->printerSupport({{"entries", QJsonArray()}});
    // An empty list from the cloud is a valid answer, so the call succeeds and says that no access
    // is available.
    EXPECT_EQ(provision("10.0.0.5").value(), (QJsonObject{{"available", false}}));
    EXPECT_EQ(storedEntries("10.0.0.5"), QJsonArray());
    // The key has to be looked for here, because storedEntries gives an empty array for a missing
    // address too. An address without access stays in the file.
    EXPECT_TRUE(accessJson()[accessScopeKey(registrationGrant())].toObject().contains("10.0.0.5"));
    EXPECT_EQ(credentials->mode(ref), "unavailable");
}

// Stores one good access first, then sends answers with one defect each. The file's bytes and the
// list of live secrets must stay as they were, so a refused answer neither replaces the old access
// nor leaves new secrets behind.
TEST_F(PrinterAccessTest, RefusedAnswersChangeNothing) {
    cloud->printerSupport({{"entries", QJsonArray{entry("kept", 161, 1)}}});
    ASSERT_TRUE(provision("printer.local").ok());
    const QByteArray before = contentOf(accessFile());
    const QStringList liveBefore = liveAccessSecrets();
    // Used where the defect lies outside the entries, so that only the expiry time or the extra
    // member can be the reason for the refusal.
    const QJsonArray valid{entry("a-1", 161, 1)};
    struct Case {
        const char* name;
        QJsonObject settings;
    };
    // In the cases with a bad port, revision or entry member, a good entry comes first. An
    // implementation that stored entries as it read them would leave the secret of a1 behind, so
    // these cases show that the whole answer is checked before it takes effect. The values sit at
    // the edges: 65536 is one above the highest port, and 2^53 is where a double can no longer
    // tell an integer from the next one.
    const std::vector<Case> cases = {
        {"expires 302 s ahead", {{"expiresInMs", 302000}, {"entries", valid}}},
        {"expired", {{"expiresInMs", -1000}, {"entries", valid}}},
        {"five entries",
         {{"entries", QJsonArray{entry("a1", 161, 1), entry("a2", 161, 1), entry("a3", 161, 1),
                                 entry("a4", 161, 1), entry("a5", 161, 1)}}}},
        {"extra member", {{"answer", QJsonObject{{"note", "x"}}}, {"entries", valid}}},
        {"missing member", {{"answer", QJsonObject{{"expiresAt", QJsonValue::Null}}}}},
        {"other server", {{"answer", QJsonObject{{"serverId", "srv-other"}}}}},
        {"other request",
         {{"answer",
           QJsonObject{{"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}}}}},
        {"other endpoint", {{"answer", QJsonObject{{"endpoint", "printer.other"}}}}},
        {"entries not a list", {{"answer", QJsonObject{{"entries", "none"}}}}},
        {"port 0", {{"entries", QJsonArray{entry("a1", 161, 1), entry("a2", 0, 1)}}}},
        {"port 65536", {{"entries", QJsonArray{entry("a1", 161, 1), entry("a2", 65536, 1)}}}},
        {"port 161.5", {{"entries", QJsonArray{entry("a1", 161, 1), entry("a2", 161.5, 1)}}}},
        {"port as text", {{"entries", QJsonArray{entry("a1", 161, 1), entry("a2", "161", 1)}}}},
        {"revision 0", {{"entries", QJsonArray{entry("a1", 161, 1), entry("a2", 161, 0)}}}},
        {"revision 2^53",
         {{"entries", QJsonArray{entry("a1", 161, 1), entry("a2", 161, 9007199254740992.0)}}}},
        {"entry member",
         {{"entries", QJsonArray{entry("a1", 161, 1), QJsonObject{{"accessId", "a2"},
                                                                  {"revision", 1},
                                                                  {"port", 161},
                                                                  {"credentials", QJsonObject()},
                                                                  {"more", 1}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject settings = c.settings;
        // The reset goes out in the same call as the case's own settings, so that a defect set for
        // one case is not still there in the next.
        settings["reset"] = true;
        cloud->printerSupport(settings);
        const Answers answers = provision("PRINTER.local");
        EXPECT_EQ(answers.code(), "invalid-response");
        EXPECT_EQ(answers.message(), "Printer access settings could not be verified");
        // Compares bytes, not parsed JSON, so even a rewrite with other formatting or member order
        // would show.
        EXPECT_EQ(contentOf(accessFile()), before);
        EXPECT_EQ(liveAccessSecrets(), liveBefore);
    }
    // Invalid credentials and identifiers are refused by their own checks.
    cloud->printerSupport(
        {{"reset", true}, {"entries", QJsonArray{entry("a1", 161, 1), entry("bad id", 161, 1)}}});
    EXPECT_EQ(provision("printer.local").code(), "invalid-input");
    cloud->printerSupport(
        {{"reset", true}, {"entries", QJsonArray{entry("a1", 161, 1), entry("a2", 161, 1, "")}}});
    EXPECT_EQ(provision("printer.local").code(), "invalid-input");
    EXPECT_EQ(contentOf(accessFile()), before);
    EXPECT_EQ(liveAccessSecrets(), liveBefore);

    // 300 s ahead is within the limit.
    cloud->printerSupport({{"reset", true}, {"expiresInMs", 300000}, {"entries", valid}});
    EXPECT_EQ(provision("printer.local").value(), (QJsonObject{{"available", true}}));
}

// The entries on offer are valid, so the grant is the only thing that can make this provisioning
// fail.
TEST_F(PrinterAccessTest, GrantWithoutServerIdCannotBeProvisioned) {
    support->setGrant(freshGrant());
    cloud->printerSupport({{"entries", QJsonArray{entry("a-1", 161, 1)}}});
    // The server refuses a proof that names no server; had it answered, its server id would
    // not be the grant's.
    EXPECT_FALSE(provision("10.0.0.9").ok());
    EXPECT_FALSE(QFile::exists(accessFile()));
    EXPECT_TRUE(liveAccessSecrets().isEmpty());
}

TEST_F(PrinterAccessTest, SecretsThatCannotBeKeptAreRefused) {
    cloud->printerSupport({{"entries", QJsonArray{entry("a-1", 161, 1), entry("a-2", 162, 1)}}});
    // Names with this prefix cannot be written, so the signing identity has nowhere to be kept.
    backend->refusedPrefix = "support_identity_";
    Answers refused = provision("10.0.0.5");
    EXPECT_EQ(refused.code(), "credentials-unavailable");
    EXPECT_EQ(refused.message(),
              "Collector access identity could not be stored. Contact your administrator.");
    // The identity must be stored before it is used. A key that was sent to the cloud and then
    // lost could not sign the next request, so the failure has to come before any request.
    EXPECT_TRUE(cloud->requests(kAccess).isEmpty());
    EXPECT_EQ(support->identity().error().code, "credentials-unavailable");

    // Now the identity can be stored and the request goes out, but the secrets in the answer
    // cannot be kept. The failure moves to the step after the cloud's answer and has its own
    // message.
    backend->refusedPrefix = "printer_access_";
    refused = provision("10.0.0.5");
    EXPECT_EQ(refused.code(), "credentials-unavailable");
    EXPECT_EQ(refused.message(),
              "Protected printer access could not be saved. Contact your administrator.");
    EXPECT_FALSE(QFile::exists(accessFile()));
    // With two entries granted, the refusal may come after some names were already tried. Whatever
    // was attempted, none of the names may still be readable.
    for (const QString& name : backend->written) {
        if (name.startsWith("printer_access_")) {
            EXPECT_EQ(credentials->mode(name), "unavailable");
        }
    }
}

TEST_F(PrinterAccessTest, AccessFileLimitsAndDamage) {
    cloud->printerSupport({{"entries", QJsonArray{entry("a-1", 161, 1)}}});
    // A damaged file reads as empty and is written again with the one address.
    QDir().mkpath(directory);
    QFile damaged(accessFile());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("{not json");
    damaged.close();
    ASSERT_TRUE(provision("10.0.0.1").ok());
    EXPECT_EQ(accessJson()[accessScopeKey(registrationGrant())].toObject().keys(),
              QStringList{"10.0.0.1"});

    // A full scope takes an answer for an address it has, and refuses a new one.
    QJsonObject scoped;
    for (int i = 0; i < 1000; ++i) {
        scoped[QString("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1)] = QJsonArray();
    }
    QJsonObject full{{accessScopeKey(registrationGrant()), scoped}};
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write(QJsonDocument(full).toJson(QJsonDocument::Compact));
    damaged.close();
    EXPECT_TRUE(provision("10.1.0.1").ok());
    const Answers refused = provision("10.0.0.2");
    EXPECT_EQ(refused.code(), "storage");
    EXPECT_EQ(refused.message(), "Printer access cache is full");
    EXPECT_TRUE(liveAccessSecrets().size() == 2);

    // A link in place of the file is read as empty and never written through.
    const QString target = scratch.filePath("elsewhere.json");
    // The old file has to go first, since QFile::link does not replace an existing name.
    QFile::remove(accessFile());
    QFile outside(target);
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("{}");
    outside.close();
    ASSERT_TRUE(QFile::link(target, accessFile()));
    EXPECT_EQ(valueOf(support->credentialsFor("10.0.0.1")), QJsonArray());
    // Reading through the link is harmless to the test, but storing must fail instead of following
    // the link or replacing it. The target's content and the link itself are both checked below.
    const Answers linked = provision("10.0.0.1");
    EXPECT_EQ(linked.code(), "storage");
    EXPECT_EQ(linked.message(), "Could not store printer access");
    EXPECT_EQ(contentOf(target), "{}");
    EXPECT_TRUE(QFileInfo(accessFile()).isSymLink());
}

TEST_F(PrinterAccessTest, CancelWhileTheRequestIsInFlight) {
    // Holds back the answer to one request only, so the provisioning that follows the cancellation
    // gets a normal answer.
    cloud->script(kAccess, {{"hold", 10}}, 1);
    Answers held;
    support->provision({{"endpoint", "10.0.0.7"}, {"operationId", "detect-1"}}, held.done());
    ASSERT_TRUE(waitUntil([&] { return cloud->requests(kAccess).size() == 1; }));
    // An id that matches no running operation must have no effect. The busy answer just below
    // proves that the first provisioning still runs.
    support->cancel("detect-other");
    Answers refused;
    support->provision({{"endpoint", "10.0.0.8"}}, refused.done());
    // Read without waiting: the refusal is delivered before provision returns.
    EXPECT_EQ(refused.code(), "busy");

    support->cancel("detect-1");
    // Free at once: the next provisioning runs while the first is still being answered.
    Answers next;
    // Started without waiting for the first to finish. If cancel only marked the operation and
    // kept the slot until the network answered, this call would get busy.
    support->provision({{"endpoint", "10.0.0.8"}}, next.done());
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(held.code(), "cancelled");
    EXPECT_EQ(held.message(), "Printer detection cancelled");
    ASSERT_TRUE(next.wait());
    EXPECT_TRUE(next.ok()) << next.message().toStdString();
    // Cancelling must also drop the connection, not just ignore the reply. The fake cloud notices
    // this some time later, hence the wait.
    EXPECT_TRUE(waitUntil([&] {
        for (const QJsonValue& request : cloud->requests()) {
            if (request["aborted"].toBool()) return true;
        }
        return false;
    }));
    // By now the aborted request has had its chance to report as well, so a second completion
    // would show here.
    EXPECT_EQ(held.results.size(), 1u);
}

TEST_F(PrinterAccessTest, RefreshProvisionsTheStoredAddressesInOrder) {
    // Three stored addresses are needed to tell a refresh that stops at the failure on the second
    // from one that carries on to the third.
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        ASSERT_TRUE(provision(address).ok());
    }
    cloud->reset();
    storeToken("support_grant_test", QJsonObject{{"token", token}});
    // The fake cloud forgot the session: sign in again under the same token name.
    const Result<QJsonObject> login =
        call(HttpMethod::Post, "/api/login", {}, {{"username", "u"}, {"password", "p"}});
    ASSERT_TRUE(login.ok());
    storeToken("support_grant_test", QJsonObject{{"token", login.value()["token"]}});
    // Scripted replies are used up in order. The first access request gets a normal answer without
    // delay, which serves as a placeholder so that the 500 falls on the second.
    cloud->script(kAccess, {{"delay", 0}}, 1);
    cloud->script(kAccess, {{"status", 500}, {"json", QJsonObject()}}, 1);

    const Answers refreshed = refresh();
    EXPECT_EQ(refreshed.code(), "http-500");
    QStringList order;
    for (const QJsonValue& request : cloud->requests()) {
        const QString path = request["path"].toString();
        // Leaves out the sign-in above, which went to the same fake cloud.
        if (!path.startsWith("/api/printer-support/")) continue;
        const QJsonObject body =
            QJsonDocument::fromJson(request["body"].toString().toUtf8()).object();
        // Takes the last part of the path and the address from the body. The manifest and
        // catalogue requests carry no endpoint, which explains the trailing space in "manifest "
        // and "catalog ".
        order.append(path.section('/', -1) + " " + body["endpoint"].toString());
    }
    EXPECT_EQ(order, (QStringList{"manifest ", "catalog ", "access 10.0.0.1", "access 10.0.0.2"}));

    // Without a failure the refresh ends updated.
    const Answers again = refresh();
    EXPECT_EQ(again.value(), (QJsonObject{{"updated", true}}))
        << again.code().toStdString() << ": " << again.message().toStdString();
}

TEST_F(PrinterAccessTest, DestroyedWithAProvisioningInFlightAnswersStoppedOnce) {
    cloud->script(kAccess, {{"delay", 1}}, 1);
    Answers held;
    support->provision({{"endpoint", "10.0.0.7"}}, held.done());
    ASSERT_TRUE(waitUntil([&] { return cloud->requests(kAccess).size() == 1; }));
    // This is the smart pointer's reset, which destroys the object. The object's own reset, called
    // with an arrow elsewhere, only drops the grant.
    support.reset();
    // Checked without waiting, since the completion has to run during destruction. Afterwards
    // there is no object left to deliver it.
    ASSERT_EQ(held.results.size(), 1u);
    EXPECT_EQ(held.code(), "stopped");
    EXPECT_EQ(held.message(), "Collector stopped");
    EXPECT_TRUE(settled());
    // Runs events still queued by the late reply, so that a callback into the destroyed object or
    // a second completion would happen before the last check.
    drainEvents();
    EXPECT_EQ(held.results.size(), 1u);
}

}  // namespace
}  // namespace orv::test
