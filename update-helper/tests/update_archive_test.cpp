/*
 * Builds tar archives, hands them with an expected build to the probe's "archive extract" and
 * "archive verify" commands, and compares the complete output line and the tree left on disk.
 * SetUp lays out a small source tree; its files are hashed into a manifest that goes into the
 * archive as the first member. Tests then alter one detail of the archive, the manifest or the
 * extracted tree and expect a particular refusal. Checks of a changed tree need a successful
 * extraction first, and extraction needs a destination that does not exist yet.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include "tests/support/peer_env.h"
#include "update-helper/tests/helper_tree_fixture.h"

namespace {

using orv::test::errorLine;
using orv::test::kEmptyResult;
using orv::test::ProbeRun;

// The answer to a malformed archive, and to a manifest or tree that disagrees with it.
const QByteArray kInvalid =
    errorLine("verification-failed", "Local update archive operation failed");
// Same message under another code: here the destination is at fault, not the archive.
const QByteArray kInstallFailed =
    errorLine("install-failed", "Local update archive operation failed");
// Used both for the manifest and for the request, so the two agree unless a test passes another
// build.
const QJsonObject kBuild{
    {"version", "2.0.0"}, {"sourceCommit", QString(40, 'a')}, {"target", "linux-x64"}};

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Hex digits come out in lower case, and the manifest is accepted only in that form.
QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Good archives come from GNU tar over a source tree, bad ones from the test's own ustar writer.
class UpdateArchiveTest : public orv::test::HelperTreeTest {
protected:
    // The tree mixes executable and plain files, a hidden directory and an empty one, so that
    // modes, hidden names and directories without files are all covered.
    void SetUp() override {
        HelperTreeTest::SetUp();
        makeDirectory("src");
        makeDirectory("src/bin");
        writeFile("src/bin/orv-collector", "#!/bin/sh\necho collector\n", 0755);
        makeDirectory("src/lib");
        // Not a multiple of the 512-byte tar block: 150000 bytes fill 292 blocks and 496 bytes of
        // the next, leaving 16 bytes of padding.
        writeFile("src/lib/liba.so.1", QByteArray(150000, 'l'), 0644);
        makeDirectory("src/.config");
        writeFile("src/.config/x", "settings", 0600);
        // Reaches the archive as a member but not the manifest, which lists regular files only.
        makeDirectory("src/empty");
    }

    // One manifest entry; size and hash come from the same bytes, so they cannot disagree by
    // accident.
    static QJsonObject fileEntry(const QString& name, const QByteArray& content) {
        return {{"path", name},
                {"type", "file"},
                {"size", content.size()},
                {"sha256", sha256(content)}};
    }

    // Reads the files back from disk, so the hashes describe what tar will pack.
    QJsonArray sourceEntries() const {
        QJsonArray entries;
        for (const char* name : kFiles)
            entries.append(fileEntry(name, readAll(path("src/") + name)));
        return entries;
    }

    static QJsonObject manifest(const QJsonArray& entries, const QJsonObject& build = kBuild) {
        return {{"build", build}, {"entries", entries}};
    }

    // GNU tar of update-manifest.json and the members, named as given, manifest first.
    QString tarArchive(const QString& name, const QJsonObject& manifestObject,
                       const QStringList& members, const QString& format = "ustar") const {
        // Written into the source directory because tar runs there and takes member names relative
        // to it.
        writeFile("src/update-manifest.json", compact(manifestObject));
        const QString archive = path(name);
        QProcess tar;
        tar.setWorkingDirectory(path("src"));
        // Fixed numeric owners keep the headers the same whichever user runs the test.
        tar.start("tar", QStringList{"--format=" + format, "--owner=0", "--group=0",
                                     "--numeric-owner", "-cf", archive, "update-manifest.json"} +
                             members);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(tar.waitForFinished(60000));
        EXPECT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().constData();
        // Removed again so that the source tree can itself be verified against an archive, as the
        // symbolic link test does.
        QFile::remove(path("src/update-manifest.json"));
        return archive;
    }

    QString goodArchive(const QString& name = "good.tar") const {
        return tarArchive(name, manifest(sourceEntries()), kMembers);
    }

    // The writer's archive of the members, after a manifest of their regular files unless the
    // first member is given.
    QString writtenArchive(const QString& name, QJsonArray members, bool withManifest = true,
                           const QJsonObject& end = {}) const {
        // When false, the caller's first member takes the manifest's place and nothing is put
        // before it.
        if (withManifest) {
            QJsonArray entries;
            for (const QJsonValue& member : members) {
                const QJsonObject object = member.toObject();
                // A member without a type counts as a regular file, "0"; directories, "5", get no
                // manifest entry.
                if (object.value("type").toString("0") != "0") continue;
                entries.append(fileEntry(object.value("name").toString(),
                                         object.value("data").toString().toUtf8()));
            }
            members.prepend(QJsonObject{{"name", "update-manifest.json"},
                                        {"data", QString::fromUtf8(compact(manifest(entries)))}});
        }
        // Starts from the options for the archive's end, such as "zeroBlocks" or "trailer", and
        // adds the members to them.
        QJsonObject layout = end;
        layout.insert("members", members);
        const QString archive = path(name);
        QProcess python;
        python.start("/usr/bin/python3",
                     {orv::test::sourcePath("update-helper/tests/ustar_writer.py"), archive});
        EXPECT_TRUE(python.waitForStarted(10000));
        python.write(compact(layout));
        // The channel closes once the pending JSON has been written, which gives the writer its
        // end of input.
        python.closeWriteChannel();
        EXPECT_TRUE(python.waitForFinished(120000));
        EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
        return archive;
    }

    // The wrapper is a command line to run the probe under; one test passes strace.
    static ProbeRun extract(const QString& archive, const QString& destination,
                            const QStringList& wrapper = {}) {
        return probe({"archive", "extract", archive, destination}, compact(kBuild), wrapper);
    }
    static ProbeRun verify(const QString& archive, const QString& directory) {
        return probe({"archive", "verify", archive, directory}, compact(kBuild));
    }

    // Regular files only, in the order of the manifest entries.
    static constexpr const char* kFiles[] = {"bin/orv-collector", "lib/liba.so.1", ".config/x"};
    // Parents such as "bin" are not named, so extraction has to create them without a member of
    // their own.
    const QStringList kMembers{"bin/orv-collector", "lib/liba.so.1", ".config/x", "empty"};
};

TEST_F(UpdateArchiveTest, ExtractsAPrivateTreeThatVerifiesAndReachesTheDisk) {
    const QString archive = goodArchive();
    const QString tree = path("tree");
    const QString strace = QStandardPaths::findExecutable("strace");
    const QString trace = path("trace.txt");
    // "-f" follows child processes and "-y" prints the path behind each descriptor, which the
    // parsing below depends on.
    const ProbeRun extracted = extract(
        archive, tree,
        strace.isEmpty() ? QStringList{}
                         : QStringList{strace, "-f", "-y", "-e", "trace=fsync", "-o", trace});
    ASSERT_EQ(extracted.line, kEmptyResult);
    for (const char* directory : {"", "/bin", "/lib", "/.config", "/empty"}) {
        EXPECT_EQ(modeOf(tree + directory), 0700u) << directory;
    }
    // Only the owner's rights survive, and the execute bit decides between two modes: 0755 becomes
    // 0700, 0644 becomes 0600.
    EXPECT_EQ(modeOf(tree + "/bin/orv-collector"), 0700u);
    EXPECT_EQ(modeOf(tree + "/lib/liba.so.1"), 0600u);
    EXPECT_EQ(modeOf(tree + "/.config/x"), 0600u);
    for (const char* name : kFiles) {
        EXPECT_EQ(readAll(tree + "/" + name), readAll(path("src/") + name)) << name;
    }
    EXPECT_FALSE(QFileInfo::exists(tree + "/update-manifest.json"));
    EXPECT_EQ(verify(archive, tree).line, kEmptyResult);

    // Placed after the checks of the tree, so those run even where strace is not installed.
    if (strace.isEmpty()) GTEST_SKIP() << "strace is missing: scripts/setup.sh installs it";
    // The paths given a barrier, in order; each directory's last one comes after everything
    // below it, and the destination's parent comes last.
    QStringList synced;
    for (const QString& line : QString::fromUtf8(readAll(trace)).split('\n')) {
        const qsizetype open = line.indexOf("fsync(");
        // Keeps calls that returned 0 on the same line; failed or unfinished ones prove nothing
        // about the disk.
        if (open < 0 || !line.trimmed().endsWith("= 0")) continue;
        // From "fsync(7</r/tree/bin>) = 0" this takes the text between "<" and ">)", that is
        // "/r/tree/bin".
        const qsizetype from = line.indexOf('<', open) + 1;
        synced.append(line.mid(from, line.indexOf(">)", from) - from));
    }
    ASSERT_FALSE(synced.isEmpty());
    // The parent holds the name of the new tree, so syncing it last makes the tree appear only
    // after its contents are stored.
    EXPECT_EQ(synced.last(), root_);
    for (const char* directory : {"", "/bin", "/lib", "/.config", "/empty"}) {
        const QString dir = tree + directory;
        // A directory may be synced more than once; only its last barrier has to follow everything
        // below it.
        const qsizetype last = synced.lastIndexOf(dir);
        ASSERT_GE(last, 0) << qPrintable(dir) << " never reached the disk";
        for (qsizetype i = last + 1; i < synced.size(); ++i) {
            // The added slash keeps a sibling whose name merely begins the same from counting as a
            // child.
            EXPECT_FALSE(synced[i].startsWith(dir + "/"))
                << qPrintable(synced[i]) << " after " << qPrintable(dir);
        }
    }
    for (const char* name : kFiles) EXPECT_TRUE(synced.contains(tree + "/" + name)) << name;
}

// Each row breaks one rule. Besides the refusal, the destination must still be absent, which also
// leaves it free for the next row.
TEST_F(UpdateArchiveTest, MalformedArchivesAreRefusedBeforeAnythingIsMade) {
    const QJsonObject file{{"name", "bin/app"}, {"data", "app"}};
    const QJsonObject directory{{"name", "bin/"}, {"type", "5"}, {"mode", 0755}};
    const QJsonObject otherBuild{
        {"version", "2.0.0"}, {"sourceCommit", QString(40, 'b')}, {"target", "linux-x64"}};
    const struct {
        const char* name;
        // A function, so each archive is built only when its row is reached.
        std::function<QString()> make;
    } cases[] = {
        {"GNU magic",
         [&] { return tarArchive("gnu.tar", manifest(sourceEntries()), kMembers, "gnu"); }},
        {"setuid mode",
         [&] {
             QJsonObject setuid = file;
             setuid.insert("mode", 04755);
             return writtenArchive("setuid.tar", {setuid});
         }},
        {"Bin beside bin",
         [&] {
             // The two names differ only in case and would be the same directory on a file system
             // that ignores case.
             return writtenArchive("case.tar",
                                   {directory, QJsonObject{{"name", "Bin"}, {"type", "5"}}});
         }},
        {"file a, then a/b",
         [&] {
             // A regular file cannot also be the parent directory of a later member.
             return writtenArchive("ancestor.tar", {QJsonObject{{"name", "a"}, {"data", "a"}},
                                                    QJsonObject{{"name", "a/b"}, {"data", "b"}}});
         }},
        {"checksum off by one",
         [&] {
             QJsonObject off = file;
             off.insert("checksumDelta", 1);
             return writtenArchive("checksum.tar", {directory, off});
         }},
        {"one zero block",
         [&] {
             // A tar archive ends with two zero blocks, so a single one is a cut-off end.
             return writtenArchive("short-end.tar", {file}, true, {{"zeroBlocks", 1}});
         }},
        {"non-zero byte after the end",
         [&] {
             // The trailer is hexadecimal: 200 zero digits make 100 zero bytes, and "01" adds one
             // byte that is not zero.
             return writtenArchive("tail.tar", {file}, true,
                                   {{"trailer", QString(200, '0') + "01"}});
         }},
        {"another sourceCommit",
         [&] { return tarArchive("commit.tar", manifest(sourceEntries(), otherBuild), kMembers); }},
        {"Update-Manifest.json first",
         [&] {
             // The name differs from the expected one only in case, so the match must be exact.
             return writtenArchive(
                 "manifest-name.tar",
                 {QJsonObject{{"name", "Update-Manifest.json"},
                              {"data", QString::fromUtf8(compact(manifest({})))}}},
                 false);
         }},
    };
    for (const auto& row : cases) {
        const QString archive = row.make();
        EXPECT_EQ(extract(archive, path("tree")).line, kInvalid) << row.name;
        EXPECT_FALSE(QFileInfo::exists(path("tree"))) << row.name;
    }

    // The counterpart to the rows above: the same file member with a correct end and zero padding
    // is accepted, so their refusals come from the altered detail.
    const QString padded =
        writtenArchive("padded.tar", {file}, true, {{"trailer", QString(200, '0')}});
    EXPECT_EQ(extract(padded, path("tree")).line, kEmptyResult) << "two zero blocks and 100 bytes";
    EXPECT_EQ(readAll(path("tree/bin/app")), "app");
}

TEST_F(UpdateArchiveTest, ManifestMustAgreeWithTheMembersExactly) {
    const QString good = goodArchive();
    // Gives verify a sound tree, so that its refusals below can only come from the manifest.
    ASSERT_EQ(extract(good, path("tree")).line, kEmptyResult);
    QJsonArray missing = sourceEntries();
    // Drops lib/liba.so.1 from the manifest while the archive still contains it.
    missing.removeAt(1);
    QJsonArray upper = sourceEntries();
    QJsonObject entry = upper[0].toObject();
    // The same hash value in upper case, refused because the text is compared as written.
    entry.insert("sha256", entry.value("sha256").toString().toUpper());
    upper[0] = entry;
    for (const auto& [name, entries] :
         {std::pair{"missing.tar", missing}, std::pair{"upper.tar", upper}}) {
        const QString archive = tarArchive(name, manifest(entries), kMembers);
        // A fresh destination for each archive; an existing one would be answered with the
        // install-failed line.
        EXPECT_EQ(extract(archive, path(QString("other-") + name)).line, kInvalid) << name;
        EXPECT_EQ(verify(archive, path("tree")).line, kInvalid) << name;
    }
}

TEST_F(UpdateArchiveTest, SymbolicLinkMembersHaveTheirOwnRefusal) {
    // The link is not in the manifest either, so the expected message also shows that links are
    // reported before that disagreement.
    ASSERT_EQ(::symlink("orv-collector", QFile::encodeName(path("src/bin/current")).constData()),
              0);
    const QString archive =
        tarArchive("link.tar", manifest(sourceEntries()), QStringList(kMembers) << "bin/current");
    const QByteArray refused =
        errorLine("verification-failed", "Update archives cannot contain symbolic links");
    EXPECT_EQ(extract(archive, path("tree")).line, refused);
    // Verified against the source tree, which does contain the link, since the refused extraction
    // left no tree.
    EXPECT_EQ(verify(archive, path("src")).line, refused);
}

// Even an empty existing directory is refused, and nothing may have been put into it.
TEST_F(UpdateArchiveTest, ExtractsOnlyIntoANewDirectory) {
    makeDirectory("tree");
    EXPECT_EQ(extract(goodArchive(), path("tree")).line, kInstallFailed);
    EXPECT_EQ(QDir(path("tree")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
}

// Each change is undone before the next, so every refusal has one cause; the accepted run in
// between confirms that the tree is whole again.
TEST_F(UpdateArchiveTest, VerificationFindsAnythingTheArchiveLacks) {
    const QString archive = goodArchive();
    const QString tree = path("tree");
    ASSERT_EQ(extract(archive, tree).line, kEmptyResult);
    writeFile("tree/lib/.stray", "");
    EXPECT_EQ(verify(archive, tree).line, kInvalid) << "hidden stray file";
    ASSERT_TRUE(QFile::remove(tree + "/lib/.stray"));
    makeDirectory("tree/empty/more");
    EXPECT_EQ(verify(archive, tree).line, kInvalid) << "extra empty directory";
    ASSERT_TRUE(QDir().rmdir(tree + "/empty/more"));
    EXPECT_EQ(verify(archive, tree).line, kEmptyResult);
    // Takes away the execute bit that the archive's 0755 calls for. Contents still match, so this
    // difference has its own message.
    ASSERT_EQ(::chmod(QFile::encodeName(tree + "/bin/orv-collector").constData(), 0600), 0);
    EXPECT_EQ(verify(archive, tree).line,
              errorLine("verification-failed",
                        "Extracted file executable permission differs from archive mode"));
}

TEST_F(UpdateArchiveTest, FiftyThousandMembersAtMost) {
    QJsonArray directories;
    const QString tree = memoryBackedDirectory();
    // 49999 directories and the manifest make exactly 50000 members. Each directory is also made
    // on disk, as verification compares both sides.
    for (int i = 0; i < 49999; ++i) {
        const QString name = "d" + QString::number(i);
        directories.append(QJsonObject{{"name", name + "/"}, {"type", "5"}, {"mode", 0700}});
        ASSERT_EQ(::mkdir(QFile::encodeName(tree + "/" + name).constData(), 0700), 0);
    }
    EXPECT_EQ(verify(writtenArchive("limit.tar", directories), tree).line, kEmptyResult);
    // Brings the archive to 50001 members, one more than is accepted.
    directories.append(QJsonObject{{"name", "one-more/"}, {"type", "5"}});
    EXPECT_EQ(verify(writtenArchive("over.tar", directories), path("missing")).line, kInvalid)
        << "refused before the directory is read";
}

}  // namespace
