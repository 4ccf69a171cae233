/*
 * Checks version parsing, version ordering and the decision whether a release fits an
 * installation. The first two tests settle how versions compare and which texts count as one;
 * incompatibilityReason, the subject of the third, gives outcomes that follow that order, for
 * instance when only the build metadata differs. Its table varies a release from peerRelease and a
 * description of the installed product, then expects a reason text, or an empty one when the
 * release fits.
 */
#include <gtest/gtest.h>

#include "core/build_info.h"
#include "core/tests/json_helpers.h"
#include "updates/metadata/release_version.h"
#include "updates/tests/metadata_peer.h"

namespace {

using namespace orv::updates;
using orv::test::patched;
using orv::test::peerRelease;
using orv::test::without;

TEST(ReleaseVersionTest, PrecedenceFollowsSemanticVersioning) {
    // Numeric parts compare as numbers: beta.2 comes before beta.11 and 1.9.0 before 1.10.0, which
    // a text comparison would reverse. The last entry starts with 2^64, one more than an unsigned
    // 64-bit integer holds, so parsing into such a type would break the order.
    const QStringList ascending = {"1.0.0-alpha",
                                   "1.0.0-alpha.1",
                                   "1.0.0-alpha.beta",
                                   "1.0.0-beta",
                                   "1.0.0-beta.2",
                                   "1.0.0-beta.11",
                                   "1.0.0-rc.1",
                                   "1.0.0",
                                   "1.0.1",
                                   "1.1.0",
                                   "1.9.0",
                                   "1.10.0",
                                   "2.0.0",
                                   "9.0.0",
                                   "10.0.0",
                                   "18446744073709551616.0.0"};
    for (qsizetype i = 0; i < ascending.size(); ++i) {
        for (qsizetype j = 0; j < ascending.size(); ++j) {
            auto order = compareVersions(ascending[i], ascending[j]);
            ASSERT_TRUE(order.ok());
            // Covers both directions of each pair: beta.2 against beta.11 is i = 4, j = 5 and
            // gives -1, the swapped pair gives 1, and an entry against itself 0.
            EXPECT_EQ(order.value(), i < j ? -1 : (i > j ? 1 : 0))
                << ascending[i].toStdString() << " vs " << ascending[j].toStdString();
        }
    }
    // Build metadata after the plus sign has no part in the order.
    EXPECT_EQ(compareVersions("1.0.0+build.1", "1.0.0+build.2").value(), 0);
    EXPECT_EQ(compareVersions("1.0.0+build.1", "1.0.0").value(), 0);
    EXPECT_EQ(compareVersions("1.0.0-x.7.z", "1.0.0-x.7.z+5").value(), 0);
    EXPECT_EQ(compareVersions("1.0.0-1", "1.0.0-a").value(), -1);
    EXPECT_EQ(compareVersions("1.0.0", "1.0").error().code, "verification-failed");
}

TEST(ReleaseVersionTest, OnlySemanticVersionTextsAreVersions) {
    // Leading zeros in numbers, empty identifiers and surrounding blanks are refused. The final
    // newline is worth a row because `$` in a regular expression may match before it.
    for (const char* text :
         {"1.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0+a..b", "v1.0.0",
          " 1.0.0", "1.0.0 ", "1.0.0-a_b", "1.0.0+a+b", "", "1.0.0\n"}) {
        EXPECT_FALSE(isValidVersion(text)) << text;
    }
    // The limit is 100 characters: `1.0.0-` has 6, and 94 more reach it; one further is refused.
    const QString longest = "1.0.0-" + QString(94, 'a');
    EXPECT_TRUE(isValidVersion(longest));
    EXPECT_FALSE(isValidVersion(longest + "a"));
    // Zeros may lead where an identifier isn't a plain number, as in `0a`, and in build metadata,
    // as in `001`.
    for (const char* text : {"1.0.0-0", "1.0.0-0a", "1.0.0-x-y", "0.5.24-sandbox-fix-test",
                             "1.0.0+001", "1.2.0+build-7", "0.0.0"}) {
        EXPECT_TRUE(isValidVersion(text)) << text;
    }
}

TEST(ReleaseVersionTest, ReasonsComeInTheirOrder) {
    // The baseline is 1.1.0 with sequence 1, so the peer's release counts as an upgrade until a
    // row patches one side of the pair.
    const QJsonObject installed{{"product", "collector"},
                                {"target", orv::build_info::target},
                                {"architecture", orv::build_info::architecture},
                                {"sequence", 1},
                                {"version", "1.1.0"},
                                {"agentVersion", "1.1.0"},
                                {"osVersion", "6.1.0"},
                                {"runtimeMajor", 6},
                                {"storageVersion", 2}};
    const QJsonObject release = peerRelease();  // 1.2.0, sequence 2, stable
    ASSERT_FALSE(release.isEmpty());
    // Rows with two defects pin down the order of the checks. Target `windows-x64` with sequence 1
    // reports the mismatch, not the replay; 1.1.0-rc.1 reports the downgrade, not the prohibited
    // pre-release; and 1.2.0-rc.1 with a required agent of 9.0.0 reports the pre-release, not the
    // agent. Moving a check would change the text these rows expect.
    struct Case {
        const char* name;
        QJsonObject release;
        QJsonObject installed;
        QString reason;
    };
    // Sequence and version must both rise: 2.0.0 with sequence 1 fails, and so does 1.0.0 with
    // sequence 9. 1.1.0+7 counts as equal to 1.1.0 and fails too. A required agent equal to the
    // installed one is enough.
    const Case cases[] = {
        {"fits", release, installed, ""},
        {"invalid release", without(release, "notes"), installed, "Invalid build metadata"},
        {"other target", patched(release, {{"target", "windows-x64"}}), installed,
         "Product or target mismatch"},
        {"cloud target for the collector", patched(release, {{"target", "linux-amd64"}}), installed,
         "Invalid build metadata"},
        {"other product installed", release, patched(installed, {{"product", "cloud"}}),
         "Product or target mismatch"},
        {"same sequence", patched(release, {{"sequence", 1}, {"version", "2.0.0"}}), installed,
         "Build downgrade or replay"},
        {"lower version", patched(release, {{"sequence", 9}, {"version", "1.0.0"}}), installed,
         "Build downgrade or replay"},
        {"build metadata only", patched(release, {{"version", "1.1.0+7"}}), installed,
         "Build downgrade or replay"},
        {"mismatch before downgrade",
         patched(release, {{"target", "windows-x64"}, {"sequence", 1}}), installed,
         "Product or target mismatch"},
        {"stable pre-release", patched(release, {{"version", "1.2.0-rc.1"}}), installed,
         "Stable prerelease prohibited"},
        {"dash in build metadata", patched(release, {{"version", "1.2.0+build-7"}}), installed, ""},
        {"preview pre-release",
         patched(release, {{"version", "1.2.0-rc.1"}, {"channel", "preview"}}), installed, ""},
        {"downgrade before pre-release", patched(release, {{"version", "1.1.0-rc.1"}}), installed,
         "Build downgrade or replay"},
        {"pre-release before agent",
         patched(release, {{"version", "1.2.0-rc.1"}, {"minAgentVersion", "9.0.0"}}), installed,
         "Stable prerelease prohibited"},
        {"agent too old", patched(release, {{"minAgentVersion", "1.1.1"}}), installed,
         "bootstrap update required"},
        {"agent just enough", patched(release, {{"minAgentVersion", "1.1.0"}}), installed, ""},
        {"os too old", peerRelease({}, {{"minOsVersion", "6.2.0"}}), installed,
         "Incompatible installation"},
        {"other runtime", peerRelease({}, {{"runtimeMajor", 7}}), installed,
         "Incompatible installation"},
        {"storage too new", release, patched(installed, {{"storageVersion", 3}}),
         "Incompatible installation"},
        {"storage too old", peerRelease({}, {{"storageReadMin", 3}, {"storageReadMax", 4}}),
         installed, "Incompatible installation"},
        {"other architecture installed", release, patched(installed, {{"architecture", "arm64"}}),
         "Incompatible installation"},
        {"no osVersion", release, without(installed, "osVersion"), "Invalid build metadata"},
        {"os version text", release, patched(installed, {{"osVersion", "6.1"}}),
         "Invalid build metadata"},
        {"sequence text", release, patched(installed, {{"sequence", "1"}}),
         "Invalid build metadata"},
        {"no agentVersion", release, without(installed, "agentVersion"), "Invalid build metadata"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(incompatibilityReason(c.release, c.installed), c.reason) << c.name;
    }
}

}  // namespace
