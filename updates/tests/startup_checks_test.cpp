/*
 * Checks how saved records decide whether the program may start. The first tests feed JSON built
 * in memory to the rule on unfinished operations and to the one that works out which build is
 * installed. The last ones put real files and SQLite databases into a temporary directory, to see
 * what is read from them and when ownership or permissions forbid it. The small builders make
 * records that are valid, and the cases then change one thing at a time, so a refusal points at
 * that change.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/sqlite.h"
#include "core/tests/json_helpers.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/startup_checks.h"

namespace {

using namespace orv::updates;
using orv::test::patched;
using orv::test::without;

// Compared as a whole, message included. A refused operation, an installation that does not match
// and an unusable JSON file give this same error, while ownership failures carry the code
// "local-ownership".
const orv::Error recovery{"recovery-required", "Update recovery is required before startup"};

// Takes the digest apart from the identity, so that two records of the same version and commit can
// still be told from each other by digest.
QJsonObject build(const QJsonObject& identity, const QString& digest) {
    return {{"version", identity.value("version")},
            {"sequence", identity.value("sequence")},
            {"digest", digest},
            {"sourceCommit", identity.value("sourceCommit")},
            {"storageWriteVersion", 2}};
}

// Holds no helperPhase, applyStarted or seals; a case that needs them patches them in. The
// operation's own digest ('d') matches neither build, and the records are accepted all the same,
// so it need not equal the target's.
QJsonObject operationIn(const char* phase, const QJsonObject& current, const QJsonObject& target) {
    return {{"id", "op-1"},
            {"releaseId", "r-1"},
            {"digest", QString(64, 'd')},
            {"current", current},
            {"target", target},
            {"actor", "local-user"},
            {"phase", phase},
            {"backupReference", QJsonValue::Null},
            {"writesResumed", false}};
}

// Goes through the phases and then through the details that turn the answer within a phase. The
// check sees the operation alone, without the running build.
TEST(StartupChecksTest, OperationsThatAllowANormalStart) {
    // Serves as both current and target, since here the builds need only be well formed and not
    // match anything.
    const QJsonObject any{{"version", "1.0.0"},
                          {"sequence", 1},
                          {"digest", QString(64, 'a')},
                          {"sourceCommit", QString(40, 'b')},
                          {"storageWriteVersion", 2}};
    const QString seal(64, 'e');
    // A failure after the apply began that still allows a start: the helper reports the old pair
    // intact, both seals are there and writes have not resumed. Later cases take one of these
    // away.
    const QJsonObject failedSafely =
        patched(operationIn("failed", any, any), {{"helperPhase", "old-pair-intact"},
                                                  {"applyStarted", true},
                                                  {"appSeal", seal},
                                                  {"profileSeal", seal}});
    struct Case {
        const char* name;
        QJsonObject operation;
        bool starts;
    };
    // "ready" starts as long as the helper has not begun, so either a helperPhase or a true
    // applyStarted stops it. "failed" starts with no helper fields at all, and also without seals
    // when applyStarted is absent; once applyStarted is true, a missing profileSeal refuses. The
    // text "true" is refused and not taken for an absent flag.
    const Case cases[] = {
        {"none", {}, true},
        {"completed", operationIn("completed", any, any), true},
        {"rolled back", patched(operationIn("rolled-back", any, any), {{"helperPhase", "x"}}),
         true},
        {"ready", operationIn("ready", any, any), true},
        {"ready, helper at work",
         patched(operationIn("ready", any, any), {{"helperPhase", "backing-up"}}), false},
        {"ready, apply started", patched(operationIn("ready", any, any), {{"applyStarted", true}}),
         false},
        {"quiescing", operationIn("quiescing", any, any), false},
        {"applying", operationIn("applying", any, any), false},
        {"health-check", operationIn("health-check", any, any), false},
        {"recovery-required", operationIn("recovery-required", any, any), false},
        {"failed by the collector", operationIn("failed", any, any), true},
        {"failed at the safe point", failedSafely, true},
        {"failed without a profile seal", without(failedSafely, "profileSeal"), false},
        {"failed after writes resumed", patched(failedSafely, {{"writesResumed", true}}), false},
        {"failed, apply not started",
         without(without(without(failedSafely, "appSeal"), "profileSeal"), "applyStarted"), true},
        {"failed, applyStarted text", patched(failedSafely, {{"applyStarted", "true"}}), false},
        {"invalid core", patched(operationIn("ready", any, any), {{"digest", "x"}}), false},
    };
    for (const Case& c : cases) {
        const auto result = checkOperationAtStartup(c.operation);
        EXPECT_EQ(result.ok(), c.starts) << c.name;
        // The error is looked at only when there is one; a case that starts against expectation
        // has already failed above.
        if (!result.ok()) {
            EXPECT_EQ(result.error(), recovery) << c.name;
        }
    }
}

// The running build's own identity is what an installation must record; a build configured
// without a source commit can never pass, so those cases need a configured commit.
class InstalledBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        identity_ = buildIdentity();
        // A full commit id has 40 hexadecimal digits. Skipping in SetUp also keeps the test body
        // from running.
        if (identity_.value("sourceCommit").toString().size() != 40) {
            GTEST_SKIP() << "this build has no source commit (configure with ORV_SOURCE_COMMIT)";
        }
        // Copied from the running build, so the record matches whatever version is being compiled.
        // The digest and the storage version are set by hand.
        installed_ = {{"product", identity_.value("product")},
                      {"target", identity_.value("target")},
                      {"architecture", identity_.value("architecture")},
                      {"runtimeMajor", identity_.value("runtimeMajor")},
                      {"version", identity_.value("version")},
                      {"sequence", identity_.value("sequence")},
                      {"sourceCommit", identity_.value("sourceCommit")},
                      {"digest", QString(64, 'a')},
                      {"storageVersion", 2}};
    }

    QJsonObject identity_;
    QJsonObject installed_;
};

// First the installation record decides alone, then a record left by the helper takes over, and
// last come the combinations that must be refused.
TEST_F(InstalledBuildTest, RecordedBuildMustBeTheRunningOne) {
    // With empty state and no operation the answer is the installation record itself, extended by
    // the system, agent and IPC versions.
    auto plain = resolveInstalledBuild(installed_, {}, {}, 2);
    ASSERT_TRUE(plain.ok()) << qPrintable(plain.error().message);
    EXPECT_EQ(plain.value(), patched(installed_, {{"osVersion", identity_.value("osVersion")},
                                                  {"agentVersion", "1.0.0"},
                                                  {"ipcVersion", 1}}));
    // Without a helper record the channel passed in is returned, but "beta" gives an empty string
    // even though the build resolved.
    EXPECT_EQ(installedChannel(installed_, "preview", {}, plain.value()), "preview");
    EXPECT_EQ(installedChannel(installed_, "beta", {}, plain.value()), "");

    // The same build as the running one but with digest 'c' where the installation record has 'a',
    // so the digest of the result shows which record was used.
    const QJsonObject helper = build(identity_, QString(64, 'c'));
    // Differs from the running build in version and commit, so a comparison that goes through it
    // has to fail.
    const QJsonObject old{{"version", "0.0.1"},
                          {"sequence", 0},
                          {"digest", QString(64, 'f')},
                          {"sourceCommit", QString(40, 'f')},
                          {"storageWriteVersion", 2}};
    // The channel record repeats the build it belongs to beside the channel name.
    const QJsonObject state{
        {"helperInstalled", helper},
        {"helperInstalledChannel", QJsonObject{{"installed", helper}, {"channel", "stable"}}}};
    // A completed operation is compared through its target, here the helper's build, so the result
    // carries digest 'c'.
    const QJsonObject completed = operationIn("completed", old, helper);
    auto updated = resolveInstalledBuild(installed_, state, completed, 2);
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated.value().value("digest"), QString(64, 'c'));
    // The helper's channel wins over the "preview" passed in. With one unexpected key in that
    // record, as below, the answer is empty and does not fall back to "preview".
    EXPECT_EQ(installedChannel(installed_, "preview", state, updated.value()), "stable");
    EXPECT_EQ(
        installedChannel(
            installed_, "preview",
            patched(state, {{"helperInstalledChannel",
                             QJsonObject{{"installed", helper}, {"channel", "stable"}, {"x", 1}}}}),
            updated.value()),
        "");

    struct Case {
        const char* name;
        QJsonObject installed;
        QJsonObject state;
        QJsonObject operation;
        int storageVersion;
    };
    // The helper record needs an operation that confirms it: "completed" with target `old`, or
    // "failed" with current `old`, points at the wrong build. A null, an array or an empty object
    // counts as a bad record, not as none. The storage version must fit twice, in the installation
    // record (1 is refused) and in the database (0 is refused).
    const Case refused[] = {
        {"helper record without an operation", installed_, state, {}, 2},
        {"helper record null", installed_, {{"helperInstalled", QJsonValue::Null}}, completed, 2},
        {"helper record array", installed_, {{"helperInstalled", QJsonArray()}}, completed, 2},
        {"helper record empty", installed_, {{"helperInstalled", QJsonObject()}}, completed, 2},
        {"completed compared through current", installed_, state,
         operationIn("completed", helper, old), 2},
        {"failed compared through current", installed_, state, operationIn("failed", old, helper),
         2},
        {"sequence as text", patched(installed_, {{"sequence", "1"}}), {}, {}, 2},
        {"another version", patched(installed_, {{"version", "0.0.1"}}), {}, {}, 2},
        {"another target", patched(installed_, {{"target", "windows-x64"}}), {}, {}, 2},
        {"digest upper-case", patched(installed_, {{"digest", QString(64, 'A')}}), {}, {}, 2},
        {"recorded storage 1", patched(installed_, {{"storageVersion", 1}}), {}, {}, 2},
        {"database without a schema", installed_, {}, {}, 0},
        {"operation in flight", installed_, {}, operationIn("applying", old, helper), 2},
    };
    for (const Case& c : refused) {
        auto result = resolveInstalledBuild(c.installed, c.state, c.operation, c.storageVersion);
        EXPECT_FALSE(result.ok()) << c.name;
        if (!result.ok()) {
            EXPECT_EQ(result.error(), recovery) << c.name;
        }
    }
    // A failed operation at its safe point is compared through the build it left in place.
    EXPECT_TRUE(
        resolveInstalledBuild(installed_, state, operationIn("failed", helper, old), 2).ok());
}

// Runs as the unprivileged test user: the readers check ownership.
class StartupFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "ownership checks must run as the unprivileged test user";
        ASSERT_TRUE(temp_.isValid());
        // Resolves symbolic links in the temporary path, so the readers get the real directory.
        base_ = QDir(temp_.path()).canonicalPath();
    }

    // A failed ASSERT here leaves only this helper; the calling test runs on. The bytes reach the
    // disk when the file object closes at the end.
    void write(const QString& name, const QByteArray& bytes) const {
        QFile file(base_ + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    void database(const QString& name, int version) const {
        const orv::ConnectionOwner db = orv::openDatabase(base_ + "/" + name, false);
        orv::executeSql(db.get(), QString("PRAGMA user_version=%1").arg(version).toUtf8());
    }

    QTemporaryDir temp_;
    QString base_;
};

TEST_F(StartupFilesTest, OwnedJsonFiles) {
    // A missing file in an existing directory is an empty object, not an error. When the directory
    // itself is missing, as in the last line, it is an ownership error.
    EXPECT_EQ(readOwnedJsonFile(base_ + "/state.json").value(), QJsonObject());
    write("state.json", R"({"a":1})");
    EXPECT_EQ(readOwnedJsonFile(base_ + "/state.json").value(), (QJsonObject{{"a", 1}}));
    write("state.json", "[]");
    EXPECT_EQ(readOwnedJsonFile(base_ + "/state.json").error(), recovery);
    // Valid JSON of 1,048,585 bytes (6 + 1,048,577 + 2), so its size is the reason for the
    // refusal.
    write("state.json", "{\"a\":\"" + QByteArray(1048577, 'x') + "\"}");
    EXPECT_EQ(readOwnedJsonFile(base_ + "/state.json").error(), recovery);
    // Makes the content good again, so that the write permission for others is the one thing
    // wrong.
    write("state.json", "{}");
    ASSERT_TRUE(QFile::setPermissions(base_ + "/state.json",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther));
    EXPECT_EQ(readOwnedJsonFile(base_ + "/state.json").error().code, "local-ownership");
    EXPECT_EQ(readOwnedJsonFile(base_ + "/missing/state.json").error().code, "local-ownership");
}

TEST_F(StartupFilesTest, StorageVersionOfOwnedDatabases) {
    EXPECT_EQ(readStorageVersion(base_).error().code, "local-ownership");  // no databases yet
    database("printers.sqlite", 2);
    EXPECT_EQ(readStorageVersion(base_).error().code, "local-ownership");  // no cloud.sqlite
    // Gives the two databases different versions: the answer 2 shows that it comes from
    // printers.sqlite, though cloud.sqlite must exist too.
    database("cloud.sqlite", 1);
    EXPECT_EQ(readStorageVersion(base_).value(), 2);
    // Zero is returned as a plain value here; refusing it is left to resolveInstalledBuild.
    database("printers.sqlite", 0);
    EXPECT_EQ(readStorageVersion(base_).value(), 0);
    // The write-ahead log beside the database is checked as well: the databases are unchanged, and
    // a group-writable log is enough to refuse.
    write("printers.sqlite-wal", "");
    ASSERT_TRUE(QFile::setPermissions(base_ + "/printers.sqlite-wal",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup));
    EXPECT_EQ(readStorageVersion(base_).error().code, "local-ownership");
}

}  // namespace
