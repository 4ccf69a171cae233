/*
 * Checks signed update catalogues at three levels: the rules for one release record, the
 * verification of a whole envelope against a trust, a channel state and a clock, and the later
 * question of whether an accepted catalogue is still fresh. The signed input comes from a separate
 * peer, so the code under test does not check its own signatures. The key and the default release
 * are made once for the suite and shared, while the trust is built again for each test. Time is
 * passed in as a number, which makes limits testable to the millisecond.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "core/tests/json_helpers.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/release_record.h"
#include "updates/tests/metadata_peer.h"

namespace {

using namespace orv::updates;
using orv::test::patched;
using orv::test::PeerKey;
using orv::test::peerRelease;
using orv::test::without;

// Milliseconds since the epoch. The tests express other times as offsets from this one, so the
// real clock has no influence on the results.
constexpr qint64 kIssued = 1'800'000'000'000;
constexpr qint64 kDay = 86'400'000;

class CatalogTest : public ::testing::Test {
public:
    // Runs once, before the first test. The tests read the key and the release but change only
    // copies, so sharing them creates no dependence on test order.
    static void SetUpTestSuite() {
        keys_ = orv::test::makeKeys({"k1"});
        release_ = peerRelease();
    }
    // Empties the list when the suite ends, not at program exit, where the order of destruction
    // against static objects in other files is not fixed.
    static void TearDownTestSuite() { keys_.clear(); }

protected:
    // A fatal failure here makes GoogleTest skip the test body, so `catalog` never indexes an
    // empty key list.
    void SetUp() override {
        ASSERT_EQ(keys_.size(), 1);
        ASSERT_FALSE(release_.isEmpty());
        trust_ = orv::test::trustOf(keys_, 1);
    }

    // A catalogue envelope from the peer; `fields` overrides sequence, times and lists.
    static QByteArray catalog(const QJsonObject& fields) {
        // The defaults form a catalogue that passes: sequence 5, valid for one day, one release. A
        // member of `fields` replaces its default, or is added if there is none, as with
        // "withdrawn". The peer's reply is read leniently: without an "envelope" string the result
        // is empty bytes.
        QJsonObject request{{"op", "catalog"},
                            {"signer", keys_[0].signer()},
                            {"sequence", 5},
                            {"issuedAt", kIssued},
                            {"expiresAt", kIssued + kDay},
                            {"releases", QJsonArray{release_}}};
        return orv::test::metadataPeer(patched(request, fields))
            .toObject()
            .value("envelope")
            .toString()
            .toUtf8();
    }

    // The default state holds sequence 5, the same as the default catalogue, and a last acceptance
    // time of 0, which holds nothing back. A row that changes only the catalogue is therefore
    // judged on that change.
    bool accepted(const QByteArray& envelope, CatalogState state = {5, 0},
                  qint64 now = kIssued) const {
        return verifyCatalog(envelope, trust_, state, now).ok();
    }

    static inline QList<PeerKey> keys_;
    static inline QJsonObject release_;
    Trust trust_;
};

TEST_F(CatalogTest, ReleaseRecordRules) {
    // The second valid base record, for the rules that differ by product. Its size, 2^32, is the
    // largest accepted for cloud; the table refuses one byte more. A double holds both numbers
    // exactly.
    const QJsonObject cloud = peerRelease({{"product", "cloud"},
                                           {"target", "linux-amd64"},
                                           {"size", 4294967296.0},
                                           {"imageDigest", "sha256:" + QString(64, 'd')}},
                                          {{"architecture", "amd64"}});
    // Patches the inner object first and then puts it back whole, so the other compatibility
    // members keep their values.
    const auto withCompatibility = [&](const QJsonObject& base, const QJsonObject& change) {
        return patched(
            base, {{"compatibility", patched(base.value("compatibility").toObject(), change)}});
    };
    // Sets channel and mode together because the rule joins them: "development" is refused on
    // stable and accepted on preview.
    const auto withMode = [&](const char* channel, const char* mode) {
        return patched(release_,
                       {{"channel", channel},
                        {"publisherPolicy",
                         patched(release_.value("publisherPolicy").toObject(), {{"mode", mode}})}});
    };
    struct Case {
        const char* name;
        QJsonObject release;
        bool valid;
    };
    // Limits appear as pairs, one value on the edge and one past it. For a collector, size
    // 1073741824 (2^30) passes and 1073741825 fails. Target, architecture and product are checked
    // against each other, so a value that is valid alone can still fail: linux-amd64 suits cloud
    // but not a collector.
    const Case cases[] = {
        {"collector", release_, true},
        {"cloud", cloud, true},
        {"collector for linux-amd64", patched(release_, {{"target", "linux-amd64"}}), false},
        {"collector for windows-x64", patched(release_, {{"target", "windows-x64"}}), true},
        {"windows-x64 with amd64",
         withCompatibility(patched(release_, {{"target", "windows-x64"}}),
                           {{"architecture", "amd64"}}),
         false},
        {"macos-arm64 with arm64",
         withCompatibility(patched(release_, {{"target", "macos-arm64"}}),
                           {{"architecture", "arm64"}}),
         true},
        {"cloud for windows-x64", patched(cloud, {{"target", "windows-x64"}}), false},
        {"cloud linux-arm64 with amd64", patched(cloud, {{"target", "linux-arm64"}}), false},
        {"cloud linux-arm64 with arm64",
         withCompatibility(patched(cloud, {{"target", "linux-arm64"}}),
                           {{"architecture", "arm64"}}),
         true},
        {"cloud without imageDigest", without(cloud, "imageDigest"), false},
        {"collector with imageDigest",
         patched(release_, {{"imageDigest", "sha256:" + QString(64, 'd')}}), false},
        {"stable development", withMode("stable", "development"), false},
        {"preview development", withMode("preview", "development"), true},
        {"size 2^30", patched(release_, {{"size", 1073741824.0}}), true},
        {"size 2^30 + 1", patched(release_, {{"size", 1073741825.0}}), false},
        {"cloud size 2^32 + 1", patched(cloud, {{"size", 4294967297.0}}), false},
        {"size 0", patched(release_, {{"size", 0}}), false},
        {"notes 16384", patched(release_, {{"notes", QString(16384, 'n')}}), true},
        {"notes 16385", patched(release_, {{"notes", QString(16385, 'n')}}), false},
        {"notes with a line break", patched(release_, {{"notes", "a\nb"}}), true},
        {"notes null", patched(release_, {{"notes", QJsonValue::Null}}), false},
        {"read range equal", withCompatibility(release_, {{"storageReadMin", 2}}), true},
        {"read range reversed", withCompatibility(release_, {{"storageReadMin", 3}}), false},
        {"runtime 0", withCompatibility(release_, {{"runtimeMajor", 0}}), false},
        {"compatibility extra", withCompatibility(release_, {{"x", 1}}), false},
        {"sequence 0", patched(release_, {{"sequence", 0}}), false},
        {"upper-case commit", patched(release_, {{"sourceCommit", QString(40, 'A')}}), false},
        {"upper-case sha256", patched(release_, {{"sha256", QString(64, 'A')}}), false},
        {"bad minAgentVersion", patched(release_, {{"minAgentVersion", "1"}}), false},
        {"product case", patched(release_, {{"product", "Collector"}}), false},
        {"extra member", patched(release_, {{"x", 1}}), false},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed name tells which row it was.
    for (const Case& c : cases) EXPECT_EQ(checkReleaseRecord(c.release).ok(), c.valid) << c.name;
    EXPECT_EQ(checkReleaseRecord({}).error(),
              (orv::Error{"verification-failed", "Invalid update protocol"}));
}

TEST_F(CatalogTest, AcceptedCatalogueKeepsWhatWasSigned) {
    const QByteArray envelope = catalog({});
    // The clock is 7 ms past both the issue time and the last acceptance, so `acceptedAtMs` can
    // match only if it was taken from the `now` argument.
    auto result = verifyCatalog(envelope, trust_, {5, kIssued}, kIssued + 7);
    ASSERT_TRUE(result.ok()) << qPrintable(result.error().message);
    const VerifiedCatalog& verified = result.value();
    EXPECT_EQ(verified.envelope, envelope);
    EXPECT_EQ(verified.acceptedAtMs, kIssued + 7);
    // Decodes the payload independently. Keeping the signed bytes matters because JSON written out
    // again may differ in spacing or member order and would no longer match the signature.
    EXPECT_EQ(verified.payloadBytes, QByteArray::fromBase64(QJsonDocument::fromJson(envelope)
                                                                .object()
                                                                .value("payloadBase64")
                                                                .toString()
                                                                .toLatin1()));
    EXPECT_EQ(verified.payload.value("releases").toArray(), QJsonArray{release_});
}

TEST_F(CatalogTest, CatalogueRules) {
    QJsonArray withdrawn2000;
    // The ids are all different, since a repeated id is refused by itself. The 2001st is new as
    // well, so that row fails on the count alone.
    for (int i = 0; i < 2000; ++i) withdrawn2000.append(QString("w%1").arg(i));
    QJsonArray withdrawn2001 = withdrawn2000;
    withdrawn2001.append("w2000");
    struct Case {
        const char* name;
        QJsonObject fields;
        bool accepted;
    };
    // The half millisecond in "issuedAt fraction" survives as a double, so the row really carries
    // a non-integer. The invalid release gets its own id, "r-2", so that it is refused for size 0
    // and not as a duplicate.
    const Case cases[] = {
        {"window of 7 days", {{"expiresAt", kIssued + 604800000}}, true},
        {"issuedAt equal to expiresAt", {{"expiresAt", kIssued}}, false},
        {"2000 withdrawn", {{"withdrawn", withdrawn2000}}, true},
        {"2001 withdrawn", {{"withdrawn", withdrawn2001}}, false},
        {"withdrawn twice", {{"withdrawn", QJsonArray{"a", "b", "a"}}}, false},
        {"withdrawn not an id", {{"withdrawn", QJsonArray{"a b"}}}, false},
        {"withdrawn unknown release", {{"withdrawn", QJsonArray{"gone"}}}, true},
        {"release id twice", {{"releases", QJsonArray{release_, release_}}}, false},
        {"one invalid release",
         {{"releases", QJsonArray{release_, patched(release_, {{"id", "r-2"}, {"size", 0}})}}},
         false},
        {"no releases", {{"releases", QJsonArray()}}, true},
        {"sequence 0", {{"sequence", 0}}, false},
        {"sequence text", {{"sequence", "5"}}, false},
        {"issuedAt fraction", {{"issuedAt", kIssued + 0.5}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted(catalog(c.fields)), c.accepted) << c.name;

    const QByteArray envelope = catalog({});
    // A channel without history, at sequence 0, takes sequence 5. A negative stored sequence is
    // refused even though 5 is above it.
    EXPECT_TRUE(accepted(envelope, {0, 0}, kIssued));
    EXPECT_FALSE(accepted(envelope, {-1, 0}, kIssued));
    EXPECT_FALSE(accepted(envelope, {0, 0}, -1));
    EXPECT_FALSE(accepted(envelope, {0, 0}, 9007199254740992));
    // The clock set back behind the last acceptance refuses until it passes that time again.
    EXPECT_FALSE(accepted(envelope, {5, kIssued + 10}, kIssued + 9));
    // Equality is enough: `now` may be the very millisecond of the last acceptance.
    EXPECT_TRUE(accepted(envelope, {5, kIssued + 10}, kIssued + 10));
}

TEST_F(CatalogTest, FreshnessNeedsRecentIssueAndAcceptance) {
    const QByteArray envelope = catalog({});
    // Accepting 1000 ms after issue keeps the two ages apart. At issue + 900,001 the acceptance is
    // only 899,001 ms old, so the issue time is what makes that row stale.
    auto accepted = verifyCatalog(envelope, trust_, {5, 0}, kIssued + 1000);
    ASSERT_TRUE(accepted.ok());
    const VerifiedCatalog& verified = accepted.value();
    struct Case {
        const char* name;
        CatalogState state;
        qint64 now;
        bool fresh;
    };
    // The state counts as well as the clock. At + 1500 the catalogue was already accepted, but the
    // channel has seen + 2000, so it is not fresh. A channel at sequence 6 makes sequence 5 stale
    // whatever its age.
    const Case cases[] = {
        {"at acceptance", {5, kIssued + 1000}, kIssued + 1000, true},
        {"900,000 ms after issue", {5, 0}, kIssued + 900000, true},
        {"900,001 ms after issue", {5, 0}, kIssued + 900001, false},
        {"before acceptance", {5, 0}, kIssued + 999, false},
        {"clock behind the channel", {5, kIssued + 2000}, kIssued + 1500, false},
        {"channel moved on", {6, 0}, kIssued + 1000, false},
        {"negative now", {0, 0}, -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isCatalogFresh(verified, c.state, c.now), c.fresh) << c.name;
    }
    // Accepted a moment ago, but issued more than 15 minutes before.
    auto late = verifyCatalog(envelope, trust_, {5, 0}, kIssued + 900001);
    // Verification does not apply the 15-minute limit: the envelope is valid for a day and is
    // accepted here. Callers have to ask for freshness separately.
    ASSERT_TRUE(late.ok());
    EXPECT_FALSE(isCatalogFresh(late.value(), {5, 0}, kIssued + 900001));
    // Accepted 900,001 ms ago: stale however recent the issue.
    VerifiedCatalog old = verified;
    old.acceptedAtMs = kIssued;
    EXPECT_TRUE(isCatalogFresh(old, {5, 0}, kIssued + 900000));
    EXPECT_FALSE(isCatalogFresh(old, {5, 0}, kIssued + 900001));
    // Expired.
    auto shortLived =
        verifyCatalog(catalog({{"expiresAt", kIssued + 5000}}), trust_, {5, 0}, kIssued + 1000);
    ASSERT_TRUE(shortLived.ok());
    // Both ages are under 5 seconds, so expiry alone decides. The end is exclusive: fresh at +
    // 4999, no longer at + 5000.
    EXPECT_TRUE(isCatalogFresh(shortLived.value(), {5, 0}, kIssued + 4999));
    EXPECT_FALSE(isCatalogFresh(shortLived.value(), {5, 0}, kIssued + 5000));
}

}  // namespace
