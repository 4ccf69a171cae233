/*
 * Runs installer steps on a prepared installation and compares the whole JSON line, so that code,
 * message, step and reported phases must all match. Between runs the tests rewrite the operation
 * record, the state or the staged files, and the next run has to judge what it finds there. The
 * operation and the state describe the same update from two sides, so a test that changes one
 * often has to change the other to reach the check it is after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include "core/tests/json_helpers.h"
#include "update-helper/tests/helper_installation_fixture.h"

namespace {

using orv::test::patched;
using orv::test::ProbeRun;

// QJsonObject keeps its keys sorted, so the text does not depend on the order in which members are
// listed: a failure always prints error, phases, step.
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray failure(const char* code, const char* message, const char* step,
                   const QJsonArray& phases = {}) {
    return compact({{"error", QJsonObject{{"code", code}, {"message", message}}},
                    {"step", step},
                    {"phases", phases}});
}

// The steps array has one entry for each step that ran, an empty object where the step has nothing
// to report.
QByteArray success(const QJsonArray& steps, const QJsonArray& phases = {}) {
    return compact({{"result", QJsonObject{{"steps", steps}, {"phases", phases}}}});
}

const char kFailed[] = "Local update operation failed";

class InstallerTest : public orv::test::HelperInstallationTest {
protected:
    // Every file below the root with its bytes and modification time; the lock file, which each
    // run makes and removes, left out.
    std::map<QString, std::pair<QByteArray, qint64>> snapshot() const {
        std::map<QString, std::pair<QByteArray, qint64>> files;
        // Without QDir::Hidden, names that begin with a dot would be missing from the comparison.
        QDirIterator it(root_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file.endsWith("/updater.lock")) continue;
            // The time shows a file that was rewritten with the same bytes, which the content
            // alone would not.
            files[file] = {readAll(file), QFileInfo(file).lastModified().toMSecsSinceEpoch()};
        }
        return files;
    }

    QJsonObject state() const { return readJson(statePath("state.json")); }
    void setState(const QJsonObject& object) const { writeJson(statePath("state.json"), object); }
    // Values read from a QJsonObject are copies, so the changed channel has to be put back into
    // the channels and these into the state before anything reaches the file. Other channels are
    // kept.
    void setChannel(const QJsonObject& members) const {
        QJsonObject channels = state().value("channels").toObject();
        channels.insert("stable", patched(channels.value("stable").toObject(), members));
        setState(patched(state(), {{"channels", channels}}));
    }
    void patchOperation(const QJsonObject& members) const {
        setOperation(patched(operation(), members));
    }
    void changeArtifact(const std::function<void(QByteArray&)>& change) const {
        QByteArray bytes = readAll(artifactPath());
        change(bytes);
        // This literal has to name the same file as artifactPath(), or the change would miss the
        // artifact. writeFile's default mode of 0600 applies.
        writeFile("ORVHarborlamp/update-state/staging/artifact.part", bytes);
    }
};

TEST_F(InstallerTest, SoundLayoutVerifiesAndChangesNothing) {
    ASSERT_EQ(installer({"verify"}).line, success({QJsonObject{}}));
    // The snapshot follows a first run, so the comparison covers a repeated verification.
    const auto before = snapshot();
    EXPECT_EQ(installer({"verify"}).line, success({QJsonObject{}}));
    EXPECT_EQ(snapshot(), before);
}

// Each case disturbs an otherwise sound installation, runs verify and is then undone, so that
// cases do not add up. A null code marks a change that must still pass.
TEST_F(InstallerTest, VerificationRefusesEveryChange) {
    const char* verification = "verification-failed";
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"artifact with a changed byte",
         [&] { changeArtifact([](QByteArray& bytes) { bytes[600] = bytes[600] ^ 1; }); },
         verification, kFailed},
        {"artifact a byte short", [&] { changeArtifact([](QByteArray& bytes) { bytes.chop(1); }); },
         verification, kFailed},
        {"catalogue accepted 900,000 ms ago",
         [&] {
             // The age limit is inclusive: exactly 900,000 ms passes, and one more in the next
             // case fails. The operation and the channel get the same time, so that age alone is
             // tested and not a disagreement between the two.
             patchOperation({{"catalogAcceptedAtMs", kNow - 900000}});
             setChannel({{"lastAcceptedTimeMs", kNow - 900000}});
         },
         nullptr, nullptr},
        {"catalogue accepted 900,001 ms ago",
         [&] {
             patchOperation({{"catalogAcceptedAtMs", kNow - 900001}});
             setChannel({{"lastAcceptedTimeMs", kNow - 900001}});
         },
         verification, kFailed},
        {"a newer catalogue accepted",
         [&] {
             // Only the channel's time moves, by a single millisecond past kAccepted; the
             // operation keeps its own.
             setChannel({{"lastAcceptedTimeMs", kAccepted + 1}});
         },
         verification, kFailed},
        {"trust generation below the record's",
         [&] {
             setState(patched(state(), {{"trust", orv::test::trustJson({keys_[0]}, 1)}}));
         },
         verification, kFailed},
        {"trust origin with a slash",
         [&] {
             setState(patched(
                 state(), {{"trust", orv::test::trustJson(
                                         {keys_[0]}, 2, QString(orv::test::kTestOrigin) + "/")}}));
         },
         verification, kFailed},
        {"release withdrawn",
         [&] {
             // The envelope still lists the release and also names r-1 as withdrawn, so being
             // listed is not enough.
             patchOperation({{"catalogEnvelope", catalogEnvelope({release_}, {"r-1"})}});
         },
         verification, kFailed},
        {"release differs from the catalogue's",
         [&] {
             // Only the operation's copy changes; the signed catalogue still holds the release
             // with its former notes.
             patchOperation({{"release", patched(release_, {{"notes", "other"}})}});
         },
         verification, kFailed},
        {"highestSequence as text",
         [&] {
             setChannel({{"highestSequence", "5"}});
         },
         verification, kFailed},
        {"release for a newer helper",
         [&] {
             // The newer release goes into both the operation and a fresh envelope. If the two
             // differed, the mismatch from the case above would be a reason to refuse with
             // verification-failed, and the version rule would not be what is tested.
             const QJsonObject newer = patched(release_, {{"minAgentVersion", "1.1.1"}});
             patchOperation({{"release", newer}, {"catalogEnvelope", catalogEnvelope({newer})}});
         },
         "bootstrap-required", "Helper or installed build is not compatible"},
        {"staging directory group-readable",
         [&] {
             // A failing ASSERT here leaves only the lambda, not the test; the loop would go on
             // with the run.
             ASSERT_TRUE(QFile::setPermissions(
                 statePath("staging"),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup));
         },
         "local-ownership", "Private collector data or peer ownership could not be verified"},
    };
    const QByteArray artifact = readAll(artifactPath());
    const QJsonObject sound = operation();
    const QJsonObject soundState = state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const ProbeRun run = installer({"verify"});
        if (c.code) {
            EXPECT_EQ(run.line, failure(c.code, c.message, "verify"));
        } else {
            EXPECT_EQ(run.line, success({QJsonObject{}}));
        }
        // All of this is put back whichever case ran. A new case that alters anything else needs
        // its own restoring line here.
        ASSERT_TRUE(QFile::setPermissions(statePath("staging"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        writeFile("ORVHarborlamp/update-state/staging/artifact.part", artifact);
        setOperation(sound);
        setState(soundState);
    }
}

TEST_F(InstallerTest, CheckpointIsDurableBeforeTheHookHearsOfIt) {
    const QJsonObject before = operation();
    EXPECT_EQ(installer({"checkpoint=prepared"}).line, success({QJsonObject{}}, {"prepared"}));
    // A checkpoint alone moves helperPhase; the operation's phase and every other member stay as
    // they were.
    EXPECT_EQ(operation(), patched(before, {{"helperPhase", "prepared"}}));

    const QString strace = QStandardPaths::findExecutable("strace");
    // The skip ends the test here, with the plain checkpoint already checked but the order of the
    // system calls not.
    if (strace.isEmpty()) GTEST_SKIP() << "strace is missing: scripts/setup.sh installs it";
    const QString trace = path("trace.txt");
    // The run is killed at snapshot-ready, so whatever the record holds afterwards was written
    // before the hook was told. The -y option prints the path behind each descriptor, as in
    // fsync(5</dir/operation.json>), which lets the filters below tell the file from its
    // directory.
    const ProbeRun killed = installer(
        {"phase=backing-up", "checkpoint=snapshot-ready"}, {"--crash-after", "snapshot-ready"},
        {strace, "-f", "-y", "-e", "trace=fsync,kill,rename", "-o", trace});
    EXPECT_TRUE(killed.line.isEmpty());
    EXPECT_EQ(operation(),
              patched(before, {{"helperPhase", "snapshot-ready"}, {"phase", "backing-up"}}));
    // The file's rename, its barrier, the directory's barrier, then the hook's kill.
    QStringList order;
    for (const QString& line : QString::fromUtf8(readAll(trace)).split('\n')) {
        if (line.contains("rename(") && line.contains("operation.json")) order << "rename";
        if (line.contains("fsync(") && line.contains("operation.json>")) order << "file";
        if (line.contains("fsync(") && line.contains("update-state>")) order << "directory";
        if (line.contains("kill(") && line.contains("SIGKILL")) order << "hook";
    }
    // The exact list also demands a single rename of operation.json: phase and helperPhase arrive
    // in one replacement although two steps were given.
    EXPECT_EQ(order, (QStringList{"rename", "file", "directory", "hook"}));
}

TEST_F(InstallerTest, InstalledBuildIsRecordedAndFoldedIntoTheNextLoad) {
    ASSERT_EQ(installer({"installed"}).line, success({QJsonObject{}}, {"completed"}));
    const QJsonObject target = operation().value("target").toObject();
    // The build is recorded twice, once plainly and once together with its channel.
    EXPECT_EQ(state().value("helperInstalled").toObject(), target);
    EXPECT_EQ(state().value("helperInstalledChannel").toObject(),
              (QJsonObject{{"installed", target}, {"channel", "stable"}}));
    EXPECT_EQ(operation().value("phase"), "completed");
    EXPECT_EQ(operation().value("helperPhase"), "completed");

    // The next load takes the installed build as current: the handed-over operation, whose
    // current build is the old one, no longer verifies.
    EXPECT_EQ(installer({"verify"}).line, failure("verification-failed", kFailed, "verify"));
    patchOperation({{"current", target}});
    // With the current build set to the target that mismatch is gone, and verification gets as far
    // as the compatibility check, which refuses.
    const ProbeRun reloaded = installer({"verify"});
    EXPECT_EQ(reloaded.line, failure("bootstrap-required",
                                     "Helper or installed build is not compatible", "verify"));

    // A helper-installed build below the record's is a corrupt state.
    setState(patched(state(), {{"helperInstalled", patched(target, {{"sequence", 0}})}}));
    // The step is load, not verify: the state is rejected before the requested step begins.
    EXPECT_EQ(installer({"verify"}).line, failure("update-state", kFailed, "load"));
}

TEST_F(InstallerTest, AnotherUpdaterHoldsTheState) {
    QProcess holder;
    holder.start(ORV_UPDATE_PROBE, {"lock", statePath("")});
    // Waiting for the holder's output, not just for its start, keeps the run below from racing it
    // to the lock.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    EXPECT_EQ(installer({"verify"}).line,
              failure("update-busy", "Another updater owns this installation", "load"));
    // The end of its input lets the holder finish, and the last run shows that the lock went with
    // it.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_EQ(installer({"verify"}).line, success({QJsonObject{}}));
}

TEST_F(InstallerTest, ContextNamesTheWorkPaths) {
    // The work paths are siblings of the directories they serve, such as app.hlu-op-1-candidate
    // beside app, so moving a tree between them stays within one parent directory. The operation's
    // id is part of each name.
    const QString id = ".hlu-op-1-";
    const QJsonObject paths{{"candidate", path("app") + id + "candidate"},
                            {"appBackup", path("app") + id + "backup"},
                            {"profileBackup", path("profile") + id + "backup"},
                            {"appRestore", path("app") + id + "restore"},
                            {"profileRestore", path("profile") + id + "restore"},
                            {"appFailed", path("app") + id + "failed"},
                            {"profileFailed", path("profile") + id + "failed"}};
    EXPECT_EQ(installer({"context"}).line, success({paths}));
}

TEST_F(InstallerTest, PublisherOfTheCandidate) {
    const QString candidate = path("app.hlu-op-1-candidate");
    ASSERT_TRUE(QFile::rename(path("src"), candidate));
    EXPECT_EQ(installer({"publisher"}).line, success({QJsonObject{}}));

    QByteArray program = readAll(candidate + "/orv-collector");
    // One flipped bit leaves the size as it was, and the file is written back executable, so only
    // the content can be the reason for the refusal.
    program[3] = program[3] ^ 1;
    writeFile("app.hlu-op-1-candidate/orv-collector", program, 0755);
    EXPECT_EQ(installer({"publisher"}).line,
              failure("verification-failed", "Qualified publisher signature could not be verified",
                      "publisher"));

    QJsonObject policy = release_.value("publisherPolicy").toObject();
    policy.insert("mode", "development");
    // The program is still the altered one, yet the answer is about the pin: the policy is judged
    // before the signature.
    patchOperation({{"release", patched(release_, {{"publisherPolicy", policy}})}});
    EXPECT_EQ(
        installer({"publisher"}).line,
        failure("bootstrap-required", "Qualified publisher certificate pin required", "publisher"));
}

TEST_F(InstallerTest, StagedTreesAreVerifiedAgainstTheirSeals) {
    // The expected version, commit and target go to the extraction on standard input.
    const ProbeRun extracted =
        probe({"archive", "extract", artifactPath(), path("app.hlu-op-1-candidate")},
              compact(QJsonObject{{"version", "1.2.0"},
                                  {"sourceCommit", release_.value("sourceCommit")},
                                  {"target", release_.value("target")}}));
    ASSERT_EQ(extracted.line, orv::test::kEmptyResult);
    ASSERT_EQ(probe({"stage", path("profile"), path("profile.hlu-op-1-backup"), "profile"}).line,
              orv::test::kEmptyResult);
    const QString appSeal = resultText(probe({"seal", path("app"), "application"}));
    const QString profileSeal =
        resultText(probe({"seal", path("profile.hlu-op-1-backup"), "profile"}));
    // A failed seal run would give an empty text, which this length check catches before it lands
    // in the operation.
    ASSERT_EQ(appSeal.size(), 64);
    patchOperation({{"appSeal", appSeal}, {"profileSeal", profileSeal}});
    EXPECT_EQ(installer({"staged"}).line, success({QJsonObject{}}));

    // The application seal is checked where the installed tree is: in its backup once renamed.
    ASSERT_TRUE(QFile::rename(path("app"), path("app.hlu-op-1-backup")));
    EXPECT_EQ(installer({"staged"}).line, success({QJsonObject{}}));

    // The application seal still matches, so the changed profile backup alone causes the refusal.
    // It asks for recovery, unlike the verification-failed of the verify step.
    writeFile("profile.hlu-op-1-backup/printers.sqlite", "printerz");
    EXPECT_EQ(installer({"staged"}).line, failure("recovery-required", kFailed, "staged"));
}

}  // namespace
