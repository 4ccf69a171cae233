/*
 * Checks the functions that decide whether a cloud may direct updates and which release its target
 * means. A binding names one registration and counts only in a normal form that yields a
 * fingerprint; eligibility and target parsing both depend on that. A target is parsed for shape,
 * for agreement with the binding and for freshness at a time handed in, and matching then seeks a
 * single usable release for it in a catalog. One test reads registrations from temporary
 * directories; the others work on JSON values derived from valid ones.
 */
#include "updates/cloud-follow/cloud_follow_target.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "core/build_info.h"
#include "core/tests/json_helpers.h"
#include "storage/cloud_store.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/tests/metadata_peer.h"

namespace {

using orv::test::patched;
using orv::test::peerRelease;
using orv::test::repeated;
using orv::test::without;
using namespace orv::updates;

// The base target is issued at this time, in milliseconds. Tests hand the present time to the
// parser as an argument, so no clock runs.
constexpr qint64 kNow = 1'800'000'000'000;

// A binding in normal form. Its serverId, collectorId, installationId and keyId must equal those
// of target(), or the parser refuses the pair.
QJsonObject binding() {
    return {{"installationId", "3f0c2a4e-0d6b-4d1e-9a51-2f3e4d5c6b7a"},
            {"serverUrl", "https://cloud.example.test"},
            {"serverId", "srv-1"},
            {"collectorId", "col-1"},
            {"keyId", "key-1"},
            {"credentialRef", "cloud/registration"}};
}

// Has ten members, the exact set the parser accepts, and a life of exactly 120000 ms. A change in
// either makes it invalid or stale.
QJsonObject target(const QJsonObject& changes = {}) {
    return patched({{"schema", 1},
                    {"serverId", "srv-1"},
                    {"collectorId", "col-1"},
                    {"installationId", "3f0c2a4e-0d6b-4d1e-9a51-2f3e4d5c6b7a"},
                    {"keyId", "key-1"},
                    {"version", "1.2.0"},
                    {"revision", repeated('a', 40)},
                    {"channel", "stable"},
                    {"issuedAt", kNow},
                    {"expiresAt", kNow + 120000}},
                   changes);
}

// An empty string stands for success, so one table column can hold both outcomes.
QString code(const orv::Result<QJsonObject>& result) {
    return result.ok() ? "" : result.error().code;
}

// The URL must be a bare https origin in its shortest spelling: an explicit 443 or a trailing
// slash is refused although it names the same server, while 8443 has to be written out and passes.
// Loosening or tightening this changes which stored registrations have a fingerprint.
TEST(RegistrationBindingTest, OnlyNormalBindingsHaveAFingerprint) {
    // The limit is 200 code units; one more letter gives 201 and no fingerprint.
    const QString longest = repeated('k', 200);
    struct Case {
        const char* name;
        QJsonObject binding;
        bool fit;
    } cases[] = {
        {"normal", binding(), true},
        {"200 code units", patched(binding(), {{"keyId", longest}}), true},
        {"201 code units", patched(binding(), {{"keyId", longest + "k"}}), false},
        {"trailing blank", patched(binding(), {{"collectorId", "col-1 "}}), false},
        {"empty", patched(binding(), {{"credentialRef", ""}}), false},
        {"number", patched(binding(), {{"serverId", 7}}), false},
        {"missing", without(binding(), "installationId"), false},
        {"explicit 443", patched(binding(), {{"serverUrl", "https://cloud.example.test:443"}}),
         false},
        {"trailing slash", patched(binding(), {{"serverUrl", "https://cloud.example.test/"}}),
         false},
        {"path", patched(binding(), {{"serverUrl", "https://cloud.example.test/api"}}), false},
        {"loopback http", patched(binding(), {{"serverUrl", "http://127.0.0.1:8080"}}), false},
        {"other port", patched(binding(), {{"serverUrl", "https://cloud.example.test:8443"}}),
         true},
    };
    for (const Case& c : cases) {
        const QString fingerprint = bindingFingerprint(c.binding);
        // A fitting binding gives 64 characters and an unfit one an empty string, so the
        // fingerprint doubles as the validity check.
        EXPECT_EQ(fingerprint.size(), c.fit ? 64 : 0) << c.name;
    }
    // credentialRef counts as well: the same server and key with another credential reference give
    // a new fingerprint.
    EXPECT_NE(bindingFingerprint(binding()),
              bindingFingerprint(patched(binding(), {{"credentialRef", "cloud/other"}})));
    EXPECT_FALSE(isBindingText(QJsonValue()));
    // Blanks are refused at the edges only; one inside the text is kept.
    EXPECT_FALSE(isBindingText(" a"));
    EXPECT_TRUE(isBindingText("a b"));
}

TEST(RegistrationBindingTest, EligibilityNeedsAnActiveAllowedFingerprintedRegistration) {
    const QJsonObject context{{"status", "active"},
                              {"accessState", "allowed"},
                              {"signedOut", false},
                              {"binding", binding()}};
    EXPECT_TRUE(isCloudFollowEligible(context));
    // A missing signedOut counts as not signed out, whereas a missing binding refuses.
    EXPECT_TRUE(isCloudFollowEligible(without(context, "signedOut")));
    // Each entry spoils one condition of the eligible context. The key with a leading blank leaves
    // a binding that is present but has no fingerprint.
    for (const QJsonObject& changed :
         {patched(context, {{"status", "revoked"}}), patched(context, {{"accessState", "blocked"}}),
          patched(context, {{"signedOut", true}}),
          patched(context, {{"binding", patched(binding(), {{"keyId", " key-1"}})}}),
          without(context, "binding")}) {
        EXPECT_FALSE(isCloudFollowEligible(changed)) << QJsonDocument(changed).toJson().data();
    }
}

TEST(RegistrationBindingTest, ReadsTheRegistrationOfTheDataDirectory) {
    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    // Makes a data directory with its own store. The store object ends with the call, so the
    // functions under test open the database by themselves afterwards. An empty state is not saved
    // at all, which leaves a store that was never registered.
    const auto store = [&](const QString& name, const QJsonObject& state) {
        const QString directory = root + "/" + name;
        EXPECT_TRUE(QDir().mkpath(directory));
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        orv::CloudStore cloud(directory + "/cloud.sqlite");
        if (!state.isEmpty()) {
            EXPECT_TRUE(cloud.saveState(state).ok());
        }
        return directory;
    };
    // The saved state carries no installationId, because the store has its own;
    // currentCloudBinding adds that one to the binding.
    QJsonObject active = binding();
    active.remove("installationId");
    active.insert("status", "active");
    active.insert("accessState", "allowed");

    const QString missing = root + "/missing";
    // A directory that does not exist counts as registered yet has no binding. True therefore
    // means that a registration cannot be ruled out, not that a usable one exists.
    EXPECT_TRUE(hasCloudRegistration(missing));
    EXPECT_EQ(currentCloudBinding(missing), QJsonObject());

    const QString fresh = store("fresh", {});
    EXPECT_FALSE(hasCloudRegistration(fresh));
    const QString disconnected = store("disconnected", {{"status", "disconnected"}});
    EXPECT_FALSE(hasCloudRegistration(disconnected));
    // The disconnected status alone does not clear a registration: a serverId left behind still
    // counts, though no binding comes of it.
    const QString leftover = store("leftover", {{"status", "disconnected"}, {"serverId", "srv-1"}});
    EXPECT_TRUE(hasCloudRegistration(leftover));
    EXPECT_EQ(currentCloudBinding(leftover), QJsonObject());

    // Signing out keeps the registration but withdraws its binding, so a caller that needs a
    // binding gets none in this state.
    const QString signedOut =
        store("signed-out", patched(active, {{"updateTargetSignedOut", true}}));
    EXPECT_TRUE(hasCloudRegistration(signedOut));
    EXPECT_EQ(currentCloudBinding(signedOut), QJsonObject());

    const QString enrolled = store("enrolled", active);
    const QJsonObject current = currentCloudBinding(enrolled);
    // The installation id is compared separately: the one in binding() is made up, while the real
    // one is read back from the store.
    EXPECT_EQ(without(current, "installationId"), without(binding(), "installationId"));
    EXPECT_EQ(current["installationId"],
              orv::CloudStore(enrolled + "/cloud.sqlite").installationId().value());
}

// Shape is judged before freshness: an expiresAt of -1 with an issuedAt of 0 has the wrong life
// too, yet the answer is the invalid code.
TEST(CloudFollowTargetTest, TargetsAreCheckedForShapeBindingAndFreshness) {
    const char* invalid = "invalid-cloud-follow-target";
    const char* stale = "stale-cloud-follow-target";
    QJsonObject oversized = target({{"revision", repeated('a', 4000)}});
    // Sizes the text so that the compact JSON has exactly 4097 bytes, at one byte a letter. If the
    // JSON with 4000 letters had 4300 bytes, the new length would be 4000 + 4097 - 4300 = 3797
    // letters, which takes off the 203 bytes too many.
    oversized.insert(
        "revision",
        repeated('a', 4000 + 4097 -
                          int(QJsonDocument(oversized).toJson(QJsonDocument::Compact).size())));
    ASSERT_EQ(QJsonDocument(oversized).toJson(QJsonDocument::Compact).size(), 4097);
    struct Case {
        const char* name;
        QJsonObject target;
        const char* code;
        // A target is fresh from 30000 ms before issuedAt up to, but not including, expiresAt. For
        // the base target kNow - 30000 and kNow + 119999 pass, while kNow - 30001 and kNow +
        // 120000 are stale. A negative time is refused by itself: at -1 an issuedAt of 0 is only 1
        // ms ahead, well within the allowance.
        qint64 now = kNow;
        // The leading colons are needed because the member of the same name hides the function
        // inside the struct.
        QJsonObject binding = ::binding();
    } cases[] = {
        {"valid", target(), ""},
        {"eleventh member", patched(target(), {{"note", "x"}}), invalid},
        {"4097 bytes", oversized, invalid},
        {"member missing", without(target(), "channel"), invalid},
        {"renamed member", patched(without(target(), "channel"), {{"Channel", "stable"}}), invalid},
        {"schema 2", target({{"schema", 2}}), invalid},
        {"schema text", target({{"schema", "1"}}), invalid},
        {"bad version", target({{"version", "1.2"}}), invalid},
        {"upper-case revision", target({{"revision", repeated('A', 40)}}), invalid},
        {"short revision", target({{"revision", repeated('a', 39)}}), invalid},
        {"other channel", target({{"channel", "beta"}}), invalid},
        {"fractional issuedAt", target({{"issuedAt", kNow + 0.5}}), invalid},
        {"issuedAt text", target({{"issuedAt", QString::number(kNow)}}), invalid},
        {"negative expiresAt", target({{"issuedAt", 0}, {"expiresAt", -1}}), invalid},
        {"other keyId", target({{"keyId", "key-2"}}), invalid},
        {"other installation", target({{"installationId", "other"}}), invalid},
        {"binding without fingerprint", target(), invalid, kNow,
         patched(::binding(), {{"serverUrl", "https://cloud.example.test:443"}})},
        {"lifetime 119999", target({{"expiresAt", kNow + 119999}}), stale},
        {"lifetime 120001", target({{"expiresAt", kNow + 120001}}), stale},
        {"issued 30000 ahead", target(), "", kNow - 30000},
        {"issued 30001 ahead", target(), stale, kNow - 30001},
        {"last fresh moment", target(), "", kNow + 119999},
        {"at expiry", target(), stale, kNow + 120000},
        {"negative now", target({{"issuedAt", 0}, {"expiresAt", 120000}}), stale, -1},
    };
    for (const Case& c : cases) {
        const auto result = parseCloudFollowTarget(c.target, c.binding, c.now);
        EXPECT_EQ(code(result), c.code) << c.name;
        if (result.ok()) {
            // Success hands back the target as it came, with nothing added or rewritten.
            EXPECT_EQ(result.value(), c.target) << c.name;
        }
    }
    EXPECT_EQ(parseCloudFollowTarget(target({{"schema", 2}}), binding(), kNow).error().message,
              "Invalid Cloud update target");
    EXPECT_EQ(parseCloudFollowTarget(target(), binding(), -1).error().message,
              "Cloud update target is not fresh");
}

TEST(CloudFollowTargetTest, MatchingRefusesInItsOrder) {
    // The platform values come from the build, so the cases fit the machine they are compiled for.
    // Version and agentVersion are both 1.1.0 but are judged apart: the first against the target's
    // version, the second against the release's minimum.
    const QJsonObject installed{{"product", "collector"},
                                {"target", orv::build_info::target},
                                {"architecture", orv::build_info::architecture},
                                {"sequence", 1},
                                {"version", "1.1.0"},
                                {"agentVersion", "1.1.0"},
                                {"osVersion", "6.1.0"},
                                {"runtimeMajor", 6},
                                {"storageVersion", 2}};
    const QJsonObject release = peerRelease({{"minAgentVersion", "1.1.0"}});
    // A second release that differs in its id alone. Offered together the two are ambiguous, but
    // with r-2 withdrawn r-1 matches, so withdrawals are taken out before the candidates are
    // counted.
    const QJsonObject twin = peerRelease({{"minAgentVersion", "1.1.0"}, {"id", "r-2"}});
    // Most cases build on this record; an empty one would make them fail for a misleading reason,
    // so the test stops here.
    ASSERT_FALSE(release.isEmpty());
    // The second list holds ids, not records: a withdrawn release stays in the first list but is
    // no longer a candidate.
    const auto catalog = [](const QList<QJsonObject>& releases, const QJsonArray& withdrawn = {}) {
        QJsonArray list;
        for (const QJsonObject& entry : releases) list.append(entry);
        return QJsonObject{{"releases", list}, {"withdrawn", withdrawn}};
    };
    // A preview release may come from a development publisher.
    const QJsonObject preview =
        orv::test::metadataPeer(
            QJsonObject{{"op", "release"},
                        {"target", orv::build_info::target},
                        {"architecture", orv::build_info::architecture},
                        {"set", QJsonObject{{"minAgentVersion", "1.1.0"}, {"channel", "preview"}}},
                        {"publisherPolicy", QJsonObject{{"mode", "development"}}}})
            .toObject()
            .value("release")
            .toObject();
    // An empty record has no version to match, so the case of the development publisher would not
    // get as far as the publisher check.
    ASSERT_FALSE(preview.isEmpty());
    // 1.0.0 is behind the installed 1.1.0, while 1.3.0 is ahead and goes on to the catalog, where
    // nothing fits. 1.1.0+7 ranks equal to 1.1.0, since build metadata does not count for rank,
    // but it is not the same version text, so the answer is a mismatch and not current.
    struct Case {
        const char* name;
        QJsonObject catalog;
        QJsonObject installed;
        QJsonObject target;
        // The agent minimum can fail in two directions. With agent 1.1.0 a minimum of 1.2.0 is too
        // new, and a minimum of 1.0.0 is refused as well although the agent meets it. Being new
        // enough for a release is therefore not sufficient to follow it.
        const char* code;
    } cases[] = {
        {"other product", catalog({release}), patched(installed, {{"product", "cloud"}}), target(),
         "unsupported"},
        {"other target", catalog({release}), patched(installed, {{"target", "windows-arm64"}}),
         target(), "unsupported"},
        {"installed version unreadable", catalog({release}),
         patched(installed, {{"version", "one"}}), target(), "version-mismatch"},
        {"older", catalog({release}), installed, target({{"version", "1.0.0"}}),
         "cloud-version-behind"},
        {"installed", catalog({release}), installed, target({{"version", "1.1.0"}}), "current"},
        {"build metadata only", catalog({release}), installed, target({{"version", "1.1.0+7"}}),
         "version-mismatch"},
        {"not offered", catalog({release}), installed, target({{"version", "1.3.0"}}),
         "matching-release-unavailable"},
        {"other channel", catalog({release}), installed, target({{"channel", "preview"}}),
         "matching-release-unavailable"},
        {"withdrawn", catalog({release}, {"r-1"}), installed, target(),
         "matching-release-unavailable"},
        {"twice", catalog({release, twin}), installed, target(), "matching-release-ambiguous"},
        {"twice, one withdrawn", catalog({release, twin}, {"r-2"}), installed, target(), ""},
        {"invalid record", catalog({without(release, "notes")}), installed, target(),
         "verification-failed"},
        {"development publisher", catalog({preview}), installed, target({{"channel", "preview"}}),
         "publisher-unqualified"},
        {"installed agent 1.0.0", catalog({release}),
         patched(installed, {{"agentVersion", "1.0.0"}}), target(), "upgrade-required"},
        {"release for older agents", catalog({patched(release, {{"minAgentVersion", "1.0.0"}})}),
         installed, target(), "upgrade-required"},
        {"release needs a newer agent", catalog({patched(release, {{"minAgentVersion", "1.2.0"}})}),
         installed, target(), "upgrade-required"},
        {"other runtime",
         catalog({patched(release, {{"compatibility", patched(release["compatibility"].toObject(),
                                                              {{"runtimeMajor", 7}})}})}),
         installed, target(), "incompatible"},
        {"matches", catalog({release}), installed, target(), ""},
    };
    for (const Case& c : cases) {
        const auto result = matchCloudFollowRelease(c.catalog, c.installed, c.target);
        // The code current arrives as an error too, so a caller must look at the code to tell an
        // installation that is up to date from a real refusal.
        EXPECT_EQ(code(result), c.code) << c.name;
        if (result.ok()) {
            // Where one of two releases is withdrawn, this also proves that r-1 was taken and not
            // its twin.
            EXPECT_EQ(result.value(), release) << c.name;
        } else {
            // One message covers the refusals in the table, so only the code tells them apart.
            EXPECT_EQ(result.error().message, "Cloud release is unavailable") << c.name;
        }
    }
}

}  // namespace
