/*
 * Drives the helper's probe program over small trees and checks its one-line answers for renaming,
 * staging, sealing, hashing, flushing, holding and removing. Staged copies are checked by sealing
 * source and copy and comparing both with a seal computed separately in Python, so a mistake the
 * probe makes on both sides still shows. Refusals are matched by their full error line, and the
 * tests then look at the disk to see what was left in place. The fixture's path, writeFile,
 * makeDirectory and makeLink build the trees; the hold test starts the probe itself, because that
 * process must stay alive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "update-helper/tests/helper_tree_fixture.h"

namespace {

using orv::test::errorLine;
using orv::test::kEmptyResult;
using orv::test::ProbeRun;

// Several refusals below share this message and differ only in their code, so the tests match the
// complete line.
const QByteArray kOperationFailed = errorLine("install-failed", "Local update operation failed");

// The seal as the test's own independent reading of the rule: one compact [path, value] line per
// entry, in UTF-16 order.
const char* const kPythonSeal = R"(
import hashlib, json, os, stat, sys
root, profile = sys.argv[1], sys.argv[2] == 'profile'
paths = []
for folder, directories, files in os.walk(root):
    paths += [os.path.join(folder, name) for name in directories + files]
paths.sort(key=lambda p: p.encode('utf-16-be'))
seal = hashlib.sha256()
for p in paths:
    rel = os.path.relpath(p, root)
    if profile and rel == 'collector.lock':
        continue
    mode = os.lstat(p).st_mode
    if stat.S_ISLNK(mode):
        value = 'link:' + os.path.relpath(os.path.realpath(p), root)
    elif stat.S_ISDIR(mode):
        value = 'directory'
    else:
        bits = (16384 if mode & 0o400 else 0) + (8192 if mode & 0o200 else 0) + \
               (4096 if mode & 0o100 else 0)
        value = 'file:%s:%d' % (hashlib.sha256(open(p, 'rb').read()).hexdigest(), bits)
    line = json.dumps([rel, value], separators=(',', ':'), ensure_ascii=False)
    seal.update(line.encode() + b'\n')
print(seal.hexdigest())
)";

class FileTreeTest : public orv::test::HelperTreeTest {
protected:
    // The script counts only the owner's bits: 0400 gives 16384, 0200 gives 8192 and 0100 gives
    // 4096. Modes 0640 and 0600 therefore both give 24576, and 0700 gives 28672. Links are tested
    // before directories, so a link to a directory is recorded as a link and not walked.
    static QString pythonSeal(const QString& root, const char* kind) {
        QProcess python;
        python.start("/usr/bin/python3", {"-c", kPythonSeal, root, kind});
        // An empty string stands for a script that did not start or finish; it cannot equal a
        // 64-digit seal, so the comparison fails.
        if (!python.waitForFinished(60000)) return {};
        return QString::fromLatin1(python.readAllStandardOutput().trimmed());
    }

    static QString seal(const QString& root, const char* kind) {
        return resultText(probe({"seal", root, kind}));
    }

    // A profile with everything a copy must keep or leave out.
    void makeProfile(const QString& name) const {
        makeDirectory(name);
        writeFile(name + "/collector.lock", "");
        // The group-read bit is there to be dropped: the copy must come out as 0600.
        writeFile(name + "/printers.sqlite", QByteArray(200000, 'p'), 0640);
        writeFile(name + "/.hidden", "hidden", 0600);
        makeDirectory(name + "/.config");
        writeFile(name + "/.config/settings", "readonly", 0400);
        makeDirectory(name + "/bin");
        writeFile(name + "/bin/run", "#!/bin/sh\n", 0700);
        // Shares its name with the lock at the top but lies deeper, so it is ordinary content that
        // has to be copied and sealed.
        writeFile(name + "/bin/collector.lock", "nested", 0600);
        // No file leads to this directory, so a copy that created directories only for the files
        // in them would lose it.
        makeDirectory(name + "/empty");
    }

    // A copy of a real program that the test user owns and may run.
    QString copyProgram(const QString& name) const {
        const QString program = path(name);
        // sleep suits both uses: with 60 it keeps running until killed, and with 0 it exits at
        // once.
        EXPECT_TRUE(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
        EXPECT_EQ(::chmod(QFile::encodeName(program).constData(), 0700), 0);
        return program;
    }

    // The errno of starting the program, 0 when it started.
    static int spawnError(const QString& program) {
        const QByteArray native = QFile::encodeName(program);
        char* const argv[] = {const_cast<char*>(native.constData()), const_cast<char*>("0"),
                              nullptr};
        pid_t pid = 0;
        // posix_spawn returns the error number itself instead of setting errno, so the result can
        // be compared with ETXTBSY directly.
        const int error = ::posix_spawn(&pid, native.constData(), nullptr, nullptr, argv, environ);
        if (error == 0) {
            // Waits for the child, so no zombie remains and the program is no longer running when
            // the caller goes on.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        return error;
    }
};

TEST_F(FileTreeTest, RenameNeverReplacesAndSyncsBothParents) {
    makeDirectory("a");
    makeDirectory("a/tree");
    writeFile("a/tree/x", "x");
    makeDirectory("b");
    makeDirectory("b/tree");
    writeFile("b/tree/y", "y");
    // The destination holds a file, so even a plain rename would refuse it. That is why the second
    // half reads the flag from a system call trace.
    const ProbeRun onto = probe({"rename", path("a/tree"), path("b/tree")});
    EXPECT_EQ(onto.exitCode, 1);
    EXPECT_EQ(onto.line, errorLine("local-ownership", "Local installation ownership unavailable"));
    EXPECT_EQ(readAll(path("a/tree/x")), "x");
    EXPECT_EQ(readAll(path("b/tree/y")), "y");
    EXPECT_FALSE(QFileInfo::exists(path("b/tree/x")));

    const QString strace = QStandardPaths::findExecutable("strace");
    // The refusal above has already been checked by now; only the traced half is skipped.
    if (strace.isEmpty()) GTEST_SKIP() << "strace is missing: scripts/setup.sh installs it";
    makeDirectory("c");
    const QString trace = path("trace.txt");
    // With -y strace prints the path behind each descriptor, which is what lets an fsync be
    // matched to a directory below. The -f option also follows threads and child processes.
    const ProbeRun moved = probe({"rename", path("a/tree"), path("c/moved")}, {},
                                 {strace, "-f", "-y", "-e", "trace=renameat2,fsync", "-o", trace});
    EXPECT_EQ(moved.line, kEmptyResult);
    EXPECT_EQ(readAll(path("c/moved/x")), "x");
    EXPECT_FALSE(QFileInfo::exists(path("a/tree")));

    // One rename that may not replace, and after it a barrier on each parent.
    const QStringList lines = QString::fromUtf8(readAll(trace)).split('\n');
    qsizetype renames = 0;
    qsizetype renamedAt = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].contains("renameat2(")) continue;
        ++renames;
        renamedAt = i;
        EXPECT_TRUE(lines[i].contains("RENAME_NOREPLACE")) << qPrintable(lines[i]);
        EXPECT_TRUE(lines[i].contains(path("c/moved"))) << qPrintable(lines[i]);
        EXPECT_TRUE(lines[i].trimmed().endsWith("= 0")) << qPrintable(lines[i]);
    }
    ASSERT_EQ(renames, 1) << qPrintable(lines.join('\n'));
    // Both parents matter: a lost its entry and c gained one, and each directory has to reach the
    // disk for the move to survive a crash.
    for (const QString& parent : {path("a"), path("c")}) {
        bool synced = false;
        // Starts after the rename, since a sync made before it would not cover the changed
        // entries.
        for (qsizetype i = renamedAt + 1; i < lines.size(); ++i) {
            // The closing bracket right after the path makes the match exact: a sync of something
            // inside the parent does not count.
            synced |= lines[i].contains("fsync(") && lines[i].contains("<" + parent + ">)") &&
                      lines[i].trimmed().endsWith("= 0");
        }
        EXPECT_TRUE(synced) << qPrintable(parent) << "\n" << qPrintable(lines.join('\n'));
    }
}

TEST_F(FileTreeTest, StagedProfileKeepsOwnerBitsAndSealsLikeItsSource) {
    makeProfile("profile");
    const ProbeRun staged = probe({"stage", path("profile"), path("copy"), "profile"});
    ASSERT_EQ(staged.line, kEmptyResult);
    EXPECT_FALSE(QFileInfo::exists(path("copy/collector.lock")));
    // The copy grows under the .partial name and must not leave it behind once it is complete.
    EXPECT_FALSE(QFileInfo::exists(path("copy.partial")));
    EXPECT_EQ(modeOf(path("copy")), 0700u);
    // Only the owner's bits survive: 0640 becomes 0600, while 0400 and 0700 stay as they are.
    const struct {
        const char* name;
        mode_t mode;
    } files[] = {{"printers.sqlite", 0600},
                 {".hidden", 0600},
                 {".config/settings", 0400},
                 {"bin/run", 0700},
                 {"bin/collector.lock", 0600}};
    for (const auto& file : files) {
        EXPECT_EQ(modeOf(path("copy/") + file.name), file.mode) << file.name;
        EXPECT_EQ(readAll(path("copy/") + file.name), readAll(path("profile/") + file.name))
            << file.name;
    }
    EXPECT_TRUE(QFileInfo(path("copy/empty")).isDir());

    const QString sourceSeal = seal(path("profile"), "profile");
    // Checks the length first, so that the comparisons below cannot pass on two empty or failed
    // results.
    EXPECT_EQ(sourceSeal.size(), 64);
    // The seals agree although the source still has its top-level lock and a group-readable file:
    // the seal leaves out the lock and ignores group bits.
    EXPECT_EQ(seal(path("copy"), "profile"), sourceSeal);
    EXPECT_EQ(pythonSeal(path("profile"), "profile"), sourceSeal);
    EXPECT_EQ(pythonSeal(path("copy"), "profile"), sourceSeal);

    // A second copy onto the same destination is refused.
    EXPECT_EQ(probe({"stage", path("profile"), path("copy"), "profile"}).line, kOperationFailed);
}

TEST_F(FileTreeTest, ProfileLinkFailsUntilRemovedAndTheNextCopyClearsThePartialTree) {
    makeProfile("profile");
    // The link points to a file in the same directory, so it is refused for being a link at all,
    // not for leaving the tree.
    const QString link = makeLink("profile/bin/elsewhere", "run");
    const ProbeRun refused = probe({"stage", path("profile"), path("copy"), "profile"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.line, errorLine("local-ownership", "Profile links are not supported"));
    // A refused copy never appears under its final name, so whoever finds copy can take it as
    // complete.
    EXPECT_FALSE(QFileInfo::exists(path("copy")));
    EXPECT_TRUE(QFileInfo::exists(path("copy.partial"))) << "kept for the next copy to clear";
    EXPECT_EQ(probe({"seal", path("profile"), "profile"}).line,
              errorLine("local-ownership", "Local update operation failed"));

    ASSERT_TRUE(QFile::remove(link));
    // The retry has to clear the leftover partial tree by itself; nothing here removes it first.
    EXPECT_EQ(probe({"stage", path("profile"), path("copy"), "profile"}).line, kEmptyResult);
    EXPECT_FALSE(QFileInfo::exists(path("copy.partial")));
    EXPECT_EQ(seal(path("copy"), "profile"), seal(path("profile"), "profile"));
}

TEST_F(FileTreeTest, ApplicationLinksStayInsideTheirTree) {
    makeDirectory("app");
    makeDirectory("app/lib");
    writeFile("app/lib/x", "library", 0700);
    makeDirectory("app/bin");
    makeLink("app/bin/current", "../lib/x");
    // Resolves to the root of the tree, which still counts as inside.
    makeLink("app/bin/top", "..");
    ASSERT_EQ(probe({"stage", path("app"), path("copy"), "application"}).line, kEmptyResult);
    // The copied link must lead into the copy. Pointing back to app would tie the copy to a tree
    // that may be moved or removed.
    EXPECT_EQ(QFileInfo(path("copy/bin/current")).symLinkTarget(), path("copy/lib/x"));
    EXPECT_EQ(QFileInfo(path("copy/bin/current")).canonicalFilePath(), path("copy/lib/x"));
    EXPECT_EQ(QFileInfo(path("copy/bin/top")).canonicalFilePath(), path("copy"));
    const QString appSeal = seal(path("app"), "application");
    // Links are sealed by their resolved path relative to the root, here lib/x and a single dot
    // for the root itself, so the same tree seals alike in both places.
    EXPECT_EQ(seal(path("copy"), "application"), appSeal);
    EXPECT_EQ(pythonSeal(path("app"), "application"), appSeal);

    // A sibling whose name differs only in letter case is another directory here.
    makeDirectory("App");
    makeDirectory("App/bin");
    // An absolute link from App into app: a check that ignored letter case would take it for a
    // link inside the tree.
    makeLink("App/bin/current", path("app/lib/x"));
    EXPECT_EQ(probe({"stage", path("App"), path("Copy"), "application"}).line,
              errorLine("local-ownership", "Application link escapes installation"));
    EXPECT_EQ(probe({"seal", path("App"), "application"}).line,
              errorLine("local-ownership", "Local update operation failed"));
    makeDirectory("dangling");
    // There is no target to resolve, so nothing shows that the link stays inside, and it is
    // refused like one that escapes.
    makeLink("dangling/gone", "missing");
    EXPECT_EQ(probe({"stage", path("dangling"), path("Copy2"), "application"}).line,
              errorLine("local-ownership", "Application link escapes installation"));
}

TEST_F(FileTreeTest, DanglingLinkCountsAsAPresentDestination) {
    makeProfile("profile");
    // QFileInfo::exists follows links and would report this destination as absent, so the stage
    // step has to notice the link itself.
    makeLink("copy", path("nowhere"));
    EXPECT_EQ(probe({"stage", path("profile"), path("copy"), "profile"}).line, kOperationFailed);
    // Nothing may be created through the link either.
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));
}

TEST_F(FileTreeTest, SealFollowsContentBitsAndLinksButNotTheProfileLock) {
    // The worked example: a directory bin holding a.txt that its owner may read and write.
    makeDirectory("example");
    makeDirectory("example/bin");
    writeFile("example/bin/a.txt", "text", 0600);
    const QByteArray digest = QCryptographicHash::hash("text", QCryptographicHash::Sha256).toHex();
    // Mode 0600 gives 16384 + 8192 = 24576. The directory's line has no bits, and bin sorts before
    // bin/a.txt because it is a prefix of it.
    const QByteArray lines = R"(["bin","directory"])"
                             "\n"
                             R"(["bin/a.txt","file:)" +
                             digest +
                             R"(:24576"])"
                             "\n";
    EXPECT_EQ(seal(path("example"), "application"),
              QCryptographicHash::hash(lines, QCryptographicHash::Sha256).toHex());
    makeDirectory("empty");
    // The root adds no line of its own, so an empty tree seals to the hash of no bytes.
    EXPECT_EQ(seal(path("empty"), "application"),
              QCryptographicHash::hash("", QCryptographicHash::Sha256).toHex());

    makeDirectory("app");
    writeFile("app/run", "program", 0600);
    writeFile("app/a", "a");
    writeFile("app/b", "b");
    makeLink("app/current", "a");
    const QString before = seal(path("app"), "application");
    ASSERT_EQ(before.size(), 64);
    // Adds 4096 to the file's bits, from 24576 to 28672, with the content unchanged.
    ASSERT_EQ(::chmod(QFile::encodeName(path("app/run")).constData(), 0700), 0);
    EXPECT_NE(seal(path("app"), "application"), before) << "owner-execute bit";
    ASSERT_EQ(::chmod(QFile::encodeName(path("app/run")).constData(), 0600), 0);
    // The mode is back and so is the seal, although both chmod calls changed the file's status
    // time: timestamps play no part.
    EXPECT_EQ(seal(path("app"), "application"), before);
    ASSERT_TRUE(QFile::remove(path("app/current")));
    makeLink("app/current", "b");
    EXPECT_NE(seal(path("app"), "application"), before) << "link target";

    makeProfile("profile");
    const QString profileSeal = seal(path("profile"), "profile");
    writeFile("profile/collector.lock", "held by another run");
    EXPECT_EQ(seal(path("profile"), "profile"), profileSeal);
    writeFile("profile/bin/collector.lock", "changed");
    EXPECT_NE(seal(path("profile"), "profile"), profileSeal)
        << "only the top-level lock is left out";
}

TEST_F(FileTreeTest, SealTakesAtMostOneHundredThousandEntries) {
    // A hundred thousand files are created and then read twice, which would be slow on a disk.
    const QString big = memoryBackedDirectory();
    // 400 directories of 249 files each: 100,000 entries.
    for (int d = 0; d < 400; ++d) {
        const QByteArray directory = QFile::encodeName(big + "/d" + QString::number(d));
        ASSERT_EQ(::mkdir(directory.constData(), 0700), 0);
        for (int f = 0; f < 249; ++f) {
            const QByteArray file = directory + "/f" + QByteArray::number(f);
            // O_EXCL makes a name that already exists an error, so the number of entries is exact;
            // the test depends on hitting the limit precisely.
            const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    const ProbeRun sealed = probe({"seal", big, "application"});
    EXPECT_EQ(sealed.exitCode, 0) << sealed.line.constData();
    EXPECT_EQ(resultText(sealed).size(), 64);
    // Entry 100,001 is an empty directory: directories count towards the limit just as files do.
    ASSERT_EQ(::mkdir(QFile::encodeName(big + "/one-more").constData(), 0700), 0);
    EXPECT_EQ(probe({"seal", big, "application"}).line,
              errorLine("recovery-required", "Local update operation failed"));
}

TEST_F(FileTreeTest, HashChecksTheSizeWhenAsked) {
    const QString file = writeFile("artifact", QByteArray(70000, 'a'));
    const QByteArray expected =
        QCryptographicHash::hash(QByteArray(70000, 'a'), QCryptographicHash::Sha256).toHex();
    // A size of -1 asks for the hash without a size check.
    EXPECT_EQ(resultText(probe({"hash", file, "-1"})), expected);
    EXPECT_EQ(resultText(probe({"hash", file, "70000"})), expected);
    // One byte more than the file holds, so the size alone causes the refusal.
    EXPECT_EQ(probe({"hash", file, "70001"}).line,
              errorLine("verification-failed", "Local update operation failed"));
    EXPECT_EQ(probe({"hash", path("missing"), "-1"}).line,
              errorLine("local-ownership", "Local installation ownership unavailable"));
    // Without the size the probe refuses its arguments before it looks at the file.
    const ProbeRun wrong = probe({"hash", file});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.line, errorLine("invalid-request", "Invalid probe arguments"));
}

TEST_F(FileTreeTest, FlushesDirectoriesAndRunningPrograms) {
    makeDirectory("tree");
    EXPECT_EQ(probe({"flush", path("tree"), "directory"}).line, kEmptyResult);
    const QString program = copyProgram("program");
    QProcess running;
    running.start(program, {"60"});
    ASSERT_TRUE(running.waitForStarted(10000));
    // Linux refuses to open a running program for writing, so this passes only if the flush works
    // without write access.
    EXPECT_EQ(probe({"flush", program, "file"}).line, kEmptyResult);
    running.kill();
    running.waitForFinished(10000);
    EXPECT_EQ(probe({"flush", path("missing"), "file"}).line,
              errorLine("install-failed", "Durability barrier failed; elevation is not attempted"));
}

TEST_F(FileTreeTest, HeldProgramCannotStartAndARunningOneCannotBeHeld) {
    const QString program = copyProgram("orv-collector");
    {
        // The block ends this process before the hold below begins; while it runs, the program
        // cannot be held.
        QProcess running;
        running.start(program, {"60"});
        ASSERT_TRUE(running.waitForStarted(10000));
        const ProbeRun refused = probe({"hold-executable", program});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.line, errorLine("recovery-required",
                                          "Close Collector before retrying data recovery; the "
                                          "current profile is preserved."));
        running.kill();
        running.waitForFinished(10000);
    }

    QProcess holder;
    // Started directly and not through probe(), because the hold lasts only as long as this
    // process, which keeps it until its input is closed.
    holder.start(ORV_HELPER_PROBE, {"hold-executable", program});
    ASSERT_TRUE(holder.waitForStarted(10000));
    // The result line says that the hold is in place; trying to start the program any earlier
    // would race with it.
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    EXPECT_EQ(holder.readLine().trimmed(), kEmptyResult);
    const int whileHeld = spawnError(program);
    EXPECT_EQ(whileHeld, ETXTBSY);
    EXPECT_STREQ(std::strerror(whileHeld), "Text file busy");

    // Closing the input ends the hold. The probe then exits normally, and the program must start
    // again.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(30000));
    EXPECT_EQ(holder.exitCode(), 0);
    EXPECT_EQ(spawnError(program), 0);

    EXPECT_EQ(probe({"hold-executable", path("missing")}).line,
              errorLine("local-ownership", "Local installation ownership unavailable"));
}

TEST_F(FileTreeTest, RemoveTakesLinksButNeverTheirTargets) {
    const QString outside = writeFile("outside.txt", "keep");
    makeDirectory("tree");
    makeDirectory("tree/.nested");
    writeFile("tree/.nested/.file", "x");
    makeLink("tree/.nested/out", outside);
    // A link to a directory within the tree must be unlinked and not entered.
    makeLink("tree/to-dir", path("tree/.nested"));
    // A read-only file does not stop the removal: unlinking needs write permission on the
    // directory, not on the file.
    writeFile("tree/file", "y", 0400);
    EXPECT_EQ(probe({"remove", path("tree")}).line, kEmptyResult);
    EXPECT_FALSE(QFileInfo::exists(path("tree")));
    EXPECT_EQ(readAll(outside), "keep");
    // A missing tree counts as success, so a removal can be repeated.
    EXPECT_EQ(probe({"remove", path("tree")}).line, kEmptyResult) << "nothing to remove";
}

}  // namespace
