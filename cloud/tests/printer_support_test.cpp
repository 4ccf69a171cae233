// Cloud printer support's grant, signing identity of the server and signed catalogue, over the
// real cloud client against the fake cloud service.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "cloud/tests/support_fixture.h"
#include "monitoring/catalog/bundled_profiles.h"

namespace orv::test {
namespace {

// Compared for equality and not as a mask, so a permission for group or others fails the test as
// much as a missing one for the owner.
constexpr int kOwnerOnlyFile = int(QFile::ReadOwner | QFile::WriteOwner);
// A directory needs the execute bit as well, or its owner could not open the files in it.
constexpr int kOwnerOnlyDirectory = int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

QJsonObject branded(const QString& brand) {
    return {{"id", "cloud-colour"},
            {"brand", brand},
            {"modelLabel", "Colour MFP 400"},
            {"match", QJsonObject{{"models", QJsonArray{"Colour MFP 400"}},
                                  {"families", QJsonArray{"Colour MFP 400"}},
                                  {"objectIdPrefixes", QJsonArray()}}},
            {"connection", QJsonObject{{"port", 161}, {"version", "2c"}}},
            {"readerId", "generic"}};
}

// The generic profile comes first and the branded one, which names it as its reader, second. Tests
// therefore find the brand at index 1.
QJsonArray profilesWith(const QString& brand) {
    return QJsonArray{QJsonObject{{"id", "generic"},
                                  {"brand", "Generic"},
                                  {"modelLabel", "Standard printer"},
                                  {"match", QJsonObject{{"models", QJsonArray()},
                                                        {"families", QJsonArray()},
                                                        {"objectIdPrefixes", QJsonArray()}}},
                                  {"connection", QJsonObject{{"port", 161}, {"version", "2c"}}},
                                  {"readerId", "generic"}},
                      branded(brand)};
}

using SupportPrepareTest = SupportTest;

TEST_F(SupportPrepareTest, SignedCatalogueIsFetchedOnceAndKept) {
    cloud->printerSupport({{"profiles", profilesWith("Cloudbrand")}});
    // Taken before the update because the test needs only growth. The start value and the size of
    // the step are left open.
    const std::int64_t before = support->generation();
    const Answers first = prepare(freshGrant());
    ASSERT_TRUE(first.ok()) << first.message().toStdString();
    EXPECT_EQ(first.value(), (QJsonObject{{"updated", true}}));
    EXPECT_GT(support->generation(), before);
    EXPECT_EQ(support->catalog().value("revision"), 7);
    // The brand comes from this test's own settings, so finding it proves that the downloaded
    // catalogue is in force and not the bundled one.
    EXPECT_EQ(support->catalog().value("profiles").toArray().at(1)["brand"], "Cloudbrand");

    const QJsonArray manifests = cloud->requests("GET /api/printer-support/manifest");
    const QJsonArray catalogs = cloud->requests("POST /api/printer-support/catalog");
    ASSERT_EQ(manifests.size(), 1);
    ASSERT_EQ(catalogs.size(), 1);
    EXPECT_EQ(manifests[0]["headers"]["Authorization"], "Bearer " + token);
    EXPECT_EQ(catalogs[0]["headers"]["Authorization"], "Bearer " + token);
    // With nothing stored, the collector reports revision 0. The body is compared as raw text, so
    // it must be compact JSON with this single member.
    EXPECT_EQ(catalogs[0]["body"], R"({"revision":0})");
    for (const char* kind : {"trust", "catalog"}) {
        EXPECT_EQ(modeOf(supportFile(kind)), kOwnerOnlyFile) << kind;
    }
    EXPECT_EQ(modeOf(directory), kOwnerOnlyDirectory);

    // The stored catalogue is current: only the manifest is asked for.
    const Answers second = prepare(freshGrant());
    EXPECT_EQ(second.value(), (QJsonObject{{"updated", false}}));
    EXPECT_EQ(cloud->requests("GET /api/printer-support/manifest").size(), 2);
    EXPECT_EQ(cloud->requests("POST /api/printer-support/catalog").size(), 1);

    // A grant of the same server picks the stored catalogue up at once; a reset drops it.
    auto restarted = makeSupport(*credentials);
    restarted->setGrant(registrationGrant());
    // Read directly after setGrant, with no prepare in between, so the catalogue can only have
    // come from the stored files.
    EXPECT_EQ(restarted->catalog().value("revision"), 7);
    restarted->reset();
    EXPECT_EQ(restarted->catalog(), loadBundledProfiles());
}

TEST_F(SupportPrepareTest, RefusedAnswersTable) {
    // Each case disturbs one step of the flow. A case with a value expects success and is compared
    // by that value alone; the others expect the code and, where one is given, the message.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool fresh;
        QString code;
        QString message;
        std::optional<QJsonObject> value;
    };
    // The 404 cases show that the step matters. A missing manifest means a server without this
    // feature and ends as a legacy success, while a missing catalogue after a good manifest is an
    // error.
    const std::vector<Case> cases = {
        {"manifest 404",
         [] {
             cloud->script("GET /api/printer-support/manifest",
                           {{"status", 404}, {"json", QJsonObject()}}, 1);
         },
         true, "", "", QJsonObject{{"legacy", true}}},
        {"catalogue 404",
         [] {
             cloud->script("POST /api/printer-support/catalog",
                           {{"status", 404}, {"json", QJsonObject()}}, 1);
         },
         true, "http-404", "", std::nullopt},
        {"unchanged",
         [] {
             // An answer of "unchanged" only makes sense for a collector that already holds the
             // catalogue. Here nothing is stored, so accepting it would leave the collector with
             // no catalogue to use.
             cloud->printerSupport({{"unchanged", true}});
         },
         true, "invalid-response", "Printer access settings could not be verified", std::nullopt},
        {"another server",
         [] {
             // This case needs the registration's grant, which names a server to compare with. A
             // fresh grant names none and could not show the mismatch.
             cloud->printerSupport({{"manifest", QJsonObject{{"serverId", "srv-other"}}}});
         },
         false, "invalid-response", "Printer access settings could not be verified", std::nullopt},
        {"revision moved",
         [] {
             // The manifest and the catalogue are separate requests, so the revision can change
             // between them. A catalogue other than the announced one is refused, not stored under
             // the wrong revision.
             cloud->printerSupport({{"catalogRevision", 8}});
         },
         true, "invalid-response", "Support catalog revision changed during download",
         std::nullopt},
        {"invalid manifest",
         [] {
             cloud->printerSupport({{"manifest", QJsonObject{{"schemaVersion", 2}}}});
         },
         true, "invalid-response", "Invalid support signing identity", std::nullopt},
        {"no token", [this] { (void)credentials->remove("support_grant_test"); }, true,
         "credentials-unavailable", "", std::nullopt},
        {"empty token",
         [this] {
             storeToken("support_grant_test", {{"token", ""}});
         },
         true, "credentials-unavailable", "Sign in to configure printer access", std::nullopt},
        {"long token",
         [this] {
             storeToken("support_grant_test", {{"token", QString(4097, 't')}});
         },
         true, "credentials-unavailable", "Sign in to configure printer access", std::nullopt},
        {"token not an object",
         [this] {
             // Valid JSON, but an array where an object is needed. It is reported as corrupt data,
             // unlike an empty or overlong token, which asks the user to sign in.
             ASSERT_TRUE(
                 credentials->write("support_grant_test", SecureBytes(QByteArray("[1]"))).ok());
         },
         true, "corrupt-data", "Invalid stored record", std::nullopt},
    };
    // The order matters. Settings, token, directory and object are restored first and the case's
    // change comes last, because some cases remove or replace the very token that was just stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->printerSupport({{"reset", true}});
        storeToken("support_grant_test", QJsonObject{{"token", token}});
        QDir(directory).removeRecursively();
        support = makeSupport(*credentials);
        c.arrange();
        const Answers answers = prepare(c.fresh ? freshGrant() : registrationGrant());
        if (c.value) {
            EXPECT_EQ(answers.value(), *c.value);
            // The checks below are for failed flows only; a success is fully described by its
            // value.
            continue;
        }
        EXPECT_EQ(answers.code(), c.code);
        // An empty message in the table means that the text is not checked, not that it has to be
        // empty.
        if (!c.message.isEmpty()) {
            EXPECT_EQ(answers.message(), c.message);
        }
        // Nothing unverified is in force, and a failed flow leaves the object usable.
        EXPECT_EQ(support->catalog(), loadBundledProfiles());
        EXPECT_FALSE(QFile::exists(supportFile("catalog")));
    }
    // A flow that failed leaves the object ready for the next.
    cloud->printerSupport({{"reset", true}});
    storeToken("support_grant_test", QJsonObject{{"token", token}});
    EXPECT_TRUE(prepare(freshGrant()).ok());
}

TEST_F(SupportPrepareTest, NewSigningKeyNeedsAFreshSignIn) {
    ASSERT_TRUE(prepare(freshGrant()).ok());
    const QByteArray trust = contentOf(supportFile("trust"));
    const QByteArray catalog = contentOf(supportFile("catalog"));
    // The revision moves together with the key, so a later look at the revision tells which
    // catalogue is in force.
    cloud->printerSupport({{"rotateKey", true}, {"revision", 8}});

    // The registration's grant is not enough to replace a signing key that is already stored.
    // Otherwise anyone able to answer for the server could swap the key unnoticed.
    const Answers refused = prepare(registrationGrant());
    EXPECT_EQ(refused.code(), "authentication-required");
    EXPECT_EQ(refused.message(), "Sign in again to accept updated printer support");
    // Both files must survive the refusal. A new key stored next to the old catalogue would leave
    // a catalogue that its own key cannot verify.
    EXPECT_EQ(contentOf(supportFile("trust")), trust);
    EXPECT_EQ(contentOf(supportFile("catalog")), catalog);
    EXPECT_EQ(support->catalog().value("revision"), 7);

    // The same server state is accepted as soon as the grant comes from a new sign-in, which shows
    // that only the grant decided.
    const Answers accepted = prepare(freshGrant());
    EXPECT_EQ(accepted.value(), (QJsonObject{{"updated", true}}));
    EXPECT_EQ(support->catalog().value("revision"), 8);
}

TEST_F(SupportPrepareTest, ServerOfAnotherIdentityFallsBackBeforeAnyRequest) {
    ASSERT_TRUE(prepare(freshGrant()).ok());
    ASSERT_EQ(support->catalog().value("revision"), 7);
    // The count is taken after the first update, so its requests are not blamed on the change of
    // grant.
    const qsizetype sent = cloud->requests().size();
    QJsonObject grant = registrationGrant();
    grant["serverId"] = "srv-someone-else";
    // The fallback is checked with no wait in between: a catalogue from one server must not stay
    // in force for a moment under a grant for another.
    support->setGrant(grant);
    EXPECT_EQ(support->catalog(), loadBundledProfiles());
    EXPECT_EQ(cloud->requests().size(), sent);
}

TEST_F(SupportPrepareTest, OneUpdateAtATimeAndLateAnswersChangeNothing) {
    // The delay keeps the first update under way while the second is tried.
    cloud->script("GET /api/printer-support/manifest", {{"delay", 1}}, 1);
    Answers first;
    support->prepare(freshGrant(), first.done());
    const Answers second = prepare(freshGrant());
    EXPECT_EQ(second.code(), "busy");
    EXPECT_EQ(second.message(), "Printer support is updating");
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.value(), (QJsonObject{{"updated", true}}));

    // A grant installed while the manifest is on its way ends that flow.
    QDir(directory).removeRecursively();
    support = makeSupport(*credentials);
    cloud->script("GET /api/printer-support/manifest", {{"delay", 1}}, 1);
    Answers overtaken;
    support->prepare(freshGrant(), overtaken.done());
    // The manifest was requested for the earlier grant, so its answer must not be stored under the
    // new one. The flow ends with cancelled and not with a result that no longer applies.
    support->setGrant(registrationGrant());
    ASSERT_TRUE(overtaken.wait());
    EXPECT_EQ(overtaken.code(), "cancelled");
    EXPECT_EQ(overtaken.message(), "Printer setup changed");
    EXPECT_FALSE(QFile::exists(supportFile("trust")));
    EXPECT_TRUE(prepare(freshGrant()).ok());
    // The successful update in between gave the late manifest time to arrive, so a second
    // completion of the overtaken flow would be seen here.
    EXPECT_EQ(overtaken.results.size(), 1u);
}

TEST_F(SupportPrepareTest, SharedClientBusyIsTheResult) {
    cloud->script("GET /api/collector-session", {{"delay", 1}}, 1);
    Answers other;
    // Sent straight through the client that printer support shares. It occupies the client without
    // printer support knowing about it.
    client.request(HttpMethod::Get, cloud->url(), "/api/collector-session", token.toUtf8(), {},
                   other.done());
    const Answers answers = prepare(freshGrant());
    // The client's refusal is passed on as the result; the update is neither queued nor tried
    // again later.
    EXPECT_EQ(answers.code(), "busy");
    ASSERT_TRUE(other.wait());
    // Waiting until everything is done makes the next check meaningful, since a request sent late
    // would have been counted by then.
    EXPECT_TRUE(settled());
    EXPECT_EQ(cloud->requests("GET /api/printer-support/manifest").size(), 0);
}

TEST_F(SupportPrepareTest, RefreshNeedsAGrantThatMayUseTheNetwork) {
    // No grant has been set yet. Refresh treats this as nothing to do and succeeds, so a caller
    // that runs it regularly gets no error.
    EXPECT_EQ(refresh().value(), (QJsonObject{{"skipped", true}}));
    QJsonObject offline = registrationGrant();
    // The grant is otherwise valid, so the network flag alone must keep the refresh from sending
    // anything.
    offline["networkEnabled"] = false;
    support->setGrant(offline);
    EXPECT_EQ(refresh().value(), (QJsonObject{{"skipped", true}}));
    EXPECT_TRUE(cloud->requests("GET /api/printer-support/manifest").isEmpty());

    // Under the registration's grant: the catalogue first, then the stored access.
    support->setGrant(registrationGrant());
    // No address has been provisioned here, so the refresh ends after the catalogue and the result
    // reflects that update.
    const Answers refreshed = refresh();
    EXPECT_EQ(refreshed.value(), (QJsonObject{{"updated", true}}));
    EXPECT_EQ(cloud->requests("GET /api/printer-support/manifest").size(), 1);
    EXPECT_EQ(support->catalog().value("revision"), 7);
}

TEST_F(SupportPrepareTest, DestroyedWithARequestInFlightAnswersStoppedOnce) {
    cloud->script("GET /api/printer-support/manifest", {{"delay", 1}}, 1);
    Answers prepared;
    Answers refreshed;
    support->prepare(freshGrant(), prepared.done());
    // Refresh and prepare share one slot. The refusal arrives before the call returns, which is
    // why its code can be read without waiting.
    support->refresh(refreshed.done());
    ASSERT_EQ(refreshed.code(), "busy");
    support.reset();
    ASSERT_EQ(prepared.results.size(), 1u);
    EXPECT_EQ(prepared.code(), "stopped");
    EXPECT_EQ(prepared.message(), "Collector stopped");
    // The late answer reaches no one.
    EXPECT_TRUE(settled());
    drainEvents();
    EXPECT_EQ(prepared.results.size(), 1u);
    // The refused refresh was already answered with busy, so destroying the object must not answer
    // it a second time with stopped.
    EXPECT_EQ(refreshed.results.size(), 1u);
}

}  // namespace
}  // namespace orv::test
