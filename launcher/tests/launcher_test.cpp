// The built orv-settings, copied into trees of the test's own beside recording stand-ins for the
// update helper and the collector; and once beside the built collector itself.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "launcher/paths.h"
#include "launcher/trust.h"
#include "tests/support/collector_process.h"

namespace {

struct Start {
    QString program;
    QStringList arguments;
    QStringList streams;
    QString others;
};

// `finished` means a normal exit within the time limit; the exit code says little without it.
struct LauncherRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Also false when the tool is not installed, which lets callers skip a test that depends on it.
bool runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// QTemporaryDir does not create the parents of its template, so the base has to exist before dir_
// is built from it.
QString treeTemplate() {
    QDir().mkpath(ORV_LAUNCHER_TEST_BASE);
    return QStringLiteral(ORV_LAUNCHER_TEST_BASE "/launcher-XXXXXX");
}

// Trees under the build directory: every ancestor of a helper must be the user's or root's and
// writable by nobody else, which the shared temporary directory is not.
class LauncherTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Resolves links first, because a symbolic link among the ancestors is itself a reason for
        // the launcher to refuse the helper.
        root_ = QDir(dir_.path()).canonicalPath();
        if (!orv::isTrustedPath(root_.toStdString())) {
            GTEST_SKIP() << qPrintable(root_) << " has an ancestor another user may change";
        }
        // The directory comes before the copies: QFile::copy does not create it.
        makeDirectory("app");
        install(ORV_SETTINGS_LAUNCHER, "app/orv-settings");
        install(ORV_STANDIN, "app/orv-collector");
    }

    QString path(const QString& relative) const { return root_ + "/" + relative; }
    void makeDirectory(const QString& relative) {
        QString walked = root_;
        for (const QString& part : relative.split('/')) {
            walked += "/" + part;
            ASSERT_TRUE(QDir().mkpath(walked));
            // Sets the mode on each level walked and not just the last one. A umask that leaves
            // group write on would otherwise get the helper refused in tests that expect it to
            // run.
            ASSERT_EQ(::chmod(QFile::encodeName(walked).constData(), 0755), 0);
        }
    }
    // A copy and not a link: the launcher finds its directory through /proc/self/exe, which would
    // lead from a link back to the build tree. QFile::copy does not overwrite, so the target must
    // not exist yet.
    void install(const QString& from, const QString& relative) {
        ASSERT_TRUE(QFile::copy(from, path(relative))) << qPrintable(relative);
        ASSERT_EQ(::chmod(QFile::encodeName(path(relative)).constData(), 0755), 0);
    }
    void write(const QString& relative, const QByteArray& text) {
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    void exitWith(const QString& program, const QByteArray& code) {
        write(program + ".exit", code);
    }
    // An installed updater under LOCALAPPDATA (root/local) whose helper is a stand-in.
    void installUpdater() {
        makeDirectory(kUpdater);
        write(kUpdater + "/installation.json", "{}");
        install(ORV_STANDIN, kUpdater + "/orv-update-helper");
    }

    // Starts from an empty environment, so neither the HOME nor the LOCALAPPDATA of the person
    // running the tests can lead the launcher to a real updater.
    QProcessEnvironment environment(bool withLocal = true) const {
        QProcessEnvironment environment;
        environment.insert("PATH", qEnvironmentVariable("PATH"));
        environment.insert("ORV_STANDIN_RECORD", path("record"));
        if (withLocal) environment.insert("LOCALAPPDATA", path("local"));
        return environment;
    }
    // The launcher with its standard streams on files of the tree, and one more descriptor left
    // open for its children to inherit, which they must not.
    // As another user when one is given (root only).
    LauncherRun launch(const QString& launcher, const QStringList& arguments,
                       const QProcessEnvironment& environment, const passwd* user = nullptr) {
        // The input file has to exist before QProcess can open it for the child.
        write("in", "");
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(root_);
        process.setStandardInputFile(path("in"));
        process.setStandardOutputFile(path("out"));
        process.setStandardErrorFile(path("err"));
        // Worked out before the start, since the modifier runs between fork and exec, where
        // looking up such values is best avoided.
        const uid_t uid = user != nullptr ? user->pw_uid : ::geteuid();
        const gid_t gid = user != nullptr ? user->pw_gid : ::getegid();
        // F_DUPFD makes a copy at 20 or above that stays open across exec, unlike one made with
        // the close-on-exec variant. This is the descriptor that `others` would show if a child
        // inherited it.
        process.setChildProcessModifier([user, uid, gid] {
            ::fcntl(0, F_DUPFD, 20);
            if (user == nullptr) return;
            // The order matters: once the user id is given up, the process may no longer change
            // its groups. A failure ends the child with 120 before the launcher starts, so the
            // test does not go on as root.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(120);
            }
        });
        process.start(path(launcher), arguments);
        LauncherRun run;
        run.finished =
            process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit;
        // A launcher that hangs is killed after the minute, and the second wait collects it before
        // its exit code and output are read.
        if (!run.finished) process.kill();
        process.waitForFinished(5000);
        run.exitCode = process.exitCode();
        run.out = readAll(path("out"));
        run.err = readAll(path("err"));
        return run;
    }
    LauncherRun launch(const QStringList& arguments, bool withLocal = true) {
        return launch("app/orv-settings", arguments, environment(withLocal));
    }
    QList<Start> starts() const {
        QList<Start> starts;
        for (const QString& line : QString::fromUtf8(readAll(path("record"))).split('\n')) {
            // Takes all that follows the first blank, so an argument with blanks of its own stays
            // whole and an empty one is kept as an empty text.
            const QString value = line.section(' ', 1);
            if (line.startsWith("start ")) starts.append(Start{value, {}, {}, {}});
            // Lines before the first start belong to no entry; last() on an empty list would be
            // invalid.
            if (starts.isEmpty()) continue;
            if (line.startsWith("arg ")) starts.last().arguments << value;
            if (line.startsWith("stream")) starts.last().streams << value;
            if (line.startsWith("others ")) starts.last().others = value;
        }
        return starts;
    }
    QStringList nullStreams() const { return {"/dev/null", "/dev/null", "/dev/null"}; }
    QStringList ownStreams() const { return {path("in"), path("out"), path("err")}; }

    // Has to lie under "local", the directory that environment() hands out as LOCALAPPDATA.
    const QString kUpdater = "local/ORVHarborlamp/updater";
    QTemporaryDir dir_{treeTemplate()};
    QString root_;
};

TEST_F(LauncherTest, LinksOnlyTheCAndCppRuntimes) {
    QProcess readelf;
    readelf.start("readelf", {"-d", ORV_SETTINGS_LAUNCHER});
    ASSERT_TRUE(readelf.waitForFinished(30000));
    QStringList needed;
    for (const QString& line : QString::fromUtf8(readelf.readAllStandardOutput()).split('\n')) {
        // Takes the text between the brackets: a line ending in "[libc.so.6]" gives "libc.so.6".
        if (line.contains("(NEEDED)")) needed << line.section('[', 1).section(']', 0, 0);
    }
    // The order in the file depends on how the program was linked, and the comparison below is
    // exact.
    needed.sort();
#ifdef ORV_SANITIZE
    // A sanitizer build needs its own runtimes as well; they are taken out so that both kinds of
    // build meet the same expectation.
    needed.removeIf([](const QString& name) {
        return name.startsWith("libasan.so") || name.startsWith("libubsan.so");
    });
#endif
    // An exact list, so a Qt library or any other new dependency of the launcher fails here.
    EXPECT_EQ(needed, (QStringList{"libc.so.6", "libstdc++.so.6"}));
}

// With no updater the collector runs alone and its code 7 is the launcher's. Quotes, blanks and an
// empty argument must arrive unchanged, as no shell is in between, and "--versionx" is not
// "--version", so the mode stays "--open".
TEST_F(LauncherTest, WithoutAnUpdaterOpensThroughTheCollectorOnNullStreams) {
    exitWith("app/orv-collector", "7");
    const LauncherRun run = launch({"a \"b\" c", "--versionx", ""});
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const QList<Start> started = starts();
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0].program, "orv-collector");
    EXPECT_EQ(started[0].arguments, (QStringList{"--open", "a \"b\" c", "--versionx", ""}));
    EXPECT_EQ(started[0].streams, nullStreams());
    EXPECT_EQ(started[0].others, "");
}

TEST_F(LauncherTest, SettingsModeArgumentsKeepTheLaunchersStreams) {
    // "--version" counts at any place in the list. "--smoke" lacks the final hyphen of the prefix
    // and "--help=1" is no exact match, so both go through "--open", as does an empty list.
    const struct {
        QStringList arguments;
        bool settings;
    } cases[] = {
        {{"--smoke-x"}, true}, {{"--data-dir", "D", "--version"}, true},
        {{"--help"}, true},    {{"--smoke"}, false},
        {{"--help=1"}, false}, {{}, false},
    };
    for (const auto& c : cases) {
        // The record grows from run to run, so without this the second case would see two starts.
        QFile::remove(path("record"));
        const LauncherRun run = launch(c.arguments);
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_EQ(run.exitCode, 0);
        const QList<Start> started = starts();
        ASSERT_EQ(started.size(), 1);
        EXPECT_EQ(started[0].arguments,
                  QStringList{c.settings ? "--settings" : "--open"} + c.arguments);
        // In settings mode the child has the very files given to the launcher; otherwise the
        // launcher's output files stay untouched.
        EXPECT_EQ(started[0].streams, c.settings ? ownStreams() : nullStreams());
        EXPECT_EQ(started[0].others, "");
    }
}

TEST_F(LauncherTest, WithoutAnyUpdaterRootTheCollectorStartsDirectly) {
    // An updater under the usual roots, none of which is set.
    makeDirectory("home/.local/share/ORVHarborlamp/updater");
    write("home/.local/share/ORVHarborlamp/updater/installation.json", "{}");
    // Run without LOCALAPPDATA, and HOME is not set either, so the updater written under "home" is
    // not looked up and just the collector starts.
    const LauncherRun run = launch({"--smoke-ready"}, false);
    EXPECT_EQ(run.exitCode, 0);
    const QList<Start> started = starts();
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0].program, "orv-collector");
    EXPECT_EQ(started[0].arguments, (QStringList{"--settings", "--smoke-ready"}));
}

// The helper has no ".exit" file and ends with 0, which lets the launcher go on; the result is
// then the collector's 3.
TEST_F(LauncherTest, AnInstalledUpdaterRecoversFirst) {
    installUpdater();
    exitWith("app/orv-collector", "3");
    const LauncherRun run = launch({"--data-dir", "D"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out + run.err, "");
    const QList<Start> started = starts();
    ASSERT_EQ(started.size(), 2);
    EXPECT_EQ(started[0].program, "orv-update-helper");
    // The launcher's own arguments go to the collector and not to the helper.
    EXPECT_EQ(started[0].arguments, QStringList{"--recover"});
    EXPECT_EQ(started[0].streams, nullStreams());
    EXPECT_EQ(started[0].others, "");
    EXPECT_EQ(started[1].program, "orv-collector");
    EXPECT_EQ(started[1].arguments, (QStringList{"--open", "--data-dir", "D"}));
}

// The helper's 2 and 5 are passed on as they are, while an end by signal has no code and becomes
// the launcher's own 2. After each of them the collector must stay unstarted.
TEST_F(LauncherTest, AFailedRecoveryEndsWithItsCodeAndNoCollector) {
    installUpdater();
    for (const char* code : {"2", "5", "signal"}) {
        SCOPED_TRACE(code);
        QFile::remove(path("record"));
        exitWith(kUpdater + "/orv-update-helper", code);
        const LauncherRun run = launch({"--smoke-ready"});
        EXPECT_EQ(run.exitCode, QByteArray(code) == "5" ? 5 : 2);
        EXPECT_EQ(run.out + run.err, "");
        const QList<Start> started = starts();
        ASSERT_EQ(started.size(), 1);
        EXPECT_EQ(started[0].program, "orv-update-helper");
    }
}

TEST_F(LauncherTest, InsideTheUpdaterOnlyTheHelperLaunches) {
    installUpdater();
    install(ORV_SETTINGS_LAUNCHER, kUpdater + "/orv-settings");
    install(ORV_STANDIN, kUpdater + "/orv-collector");
    for (const char* code : {"0", "4"}) {
        SCOPED_TRACE(code);
        QFile::remove(path("record"));
        exitWith(kUpdater + "/orv-update-helper", code);
        // Found beside the launcher, whatever the roots say.
        const LauncherRun run =
            launch(kUpdater + "/orv-settings", {"--version", "--smoke-ready"}, environment(false));
        EXPECT_EQ(run.exitCode, QByteArray(code).toInt());
        const QList<Start> started = starts();
        ASSERT_EQ(started.size(), 1);
        EXPECT_EQ(started[0].program, "orv-update-helper");
        // Neither "--version" nor "--smoke-ready" is handed to the helper.
        EXPECT_EQ(started[0].arguments, QStringList{"--launch"});
        EXPECT_EQ(started[0].streams, nullStreams());
    }
}

TEST_F(LauncherTest, AnUntrustedHelperStartsNothing) {
    // Each case builds a sound updater and then changes one thing about it, so a refusal can be
    // put down to that change.
    const struct {
        const char* name;
        std::function<void(LauncherTest&)> prepare;
        bool needsRoot;
    } cases[] = {
        {"group-writable updater directory",
         [](LauncherTest& t) { ::chmod(QFile::encodeName(t.path(t.kUpdater)).constData(), 0775); },
         false},
        {"sticky other-writable ancestor",
         [](LauncherTest& t) { ::chmod(QFile::encodeName(t.path("local")).constData(), 01777); },
         false},
        {"ancestor whose access list gives another user write, hidden by the mask",
         [](LauncherTest& t) {
             // With an access list the mode's group bits hold its mask. The chmod to 0755 that
             // follows therefore cuts the entry to read and search, and the mode looks harmless
             // while the entry still names write.
             ASSERT_TRUE(runTool("setfacl", {"-m", "u:nobody:rwx", t.path("local")}));
             ::chmod(QFile::encodeName(t.path("local")).constData(), 0755);
         },
         false},
        {"helper owned by another user",
         [](LauncherTest& t) {
             // The mode stays 0755, so the owner is the one thing that differs.
             ASSERT_EQ(
                 ::chown(QFile::encodeName(t.path(t.kUpdater + "/orv-update-helper")).constData(),
                         65534, 65534),
                 0);
         },
         true},
        {"helper reached through a symbolic link",
         [](LauncherTest& t) {
             // The target is a proper executable with the right owner and mode, so the link alone
             // is what gets refused.
             t.install(ORV_STANDIN, "real-helper");
             QFile::remove(t.path(t.kUpdater + "/orv-update-helper"));
             ASSERT_TRUE(
                 QFile::link(t.path("real-helper"), t.path(t.kUpdater + "/orv-update-helper")));
         },
         false},
        {"ancestor reached through a symbolic link",
         [](LauncherTest& t) {
             // The whole directory moves away and a link takes its place: the helper file itself
             // is unchanged, but the way to it now leads through a link.
             ASSERT_TRUE(QDir().rename(t.path("local/ORVHarborlamp"), t.path("moved")));
             ASSERT_TRUE(QFile::link(t.path("moved"), t.path("local/ORVHarborlamp")));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips just this case, so the others still run for an ordinary user.
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped: " << c.name << ": giving a file to another user needs root\n";
            continue;
        }
        // Builds the tree anew for each case: earlier damage must not carry over, and install()
        // fails where a file already exists.
        QDir(path("local")).removeRecursively();
        QFile::remove(path("record"));
        installUpdater();
        c.prepare(*this);
        const LauncherRun run = launch({"--smoke-ready"});
        // 2 with no start recorded means that the launcher itself refused, before the helper or
        // the collector ran.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_TRUE(starts().isEmpty());
        // The updater is installed all the same: the launcher never falls back to the collector.
        ASSERT_TRUE(QFile::exists(path(kUpdater + "/installation.json")));
    }
}

// A default access list gives no access to the directory itself; it is the pattern for entries
// created there later. The helper is installed before it is set and so does not take it over.
TEST_F(LauncherTest, ADefaultAccessListAloneKeepsTheHelperTrusted) {
    installUpdater();
    if (!runTool("setfacl", {"-d", "-m", "u:nobody:rwx", path(kUpdater)})) {
        GTEST_SKIP() << "this file system takes no access lists";
    }
    const LauncherRun run = launch({});
    EXPECT_EQ(run.exitCode, 0);
    const QList<Start> started = starts();
    // Both programs ran, so the helper was accepted and the recovery went on to the collector.
    ASSERT_EQ(started.size(), 2);
    EXPECT_EQ(started[0].arguments, QStringList{"--recover"});
    EXPECT_EQ(started[1].arguments, QStringList{"--open"});
}

// Root's own tools leave access-list entries for root's user and group, which stand for the
// system and its administrators: for an unprivileged user they keep the helper trusted, while an
// entry for anyone else still refuses it.
TEST_F(LauncherTest, RootsAccessListEntriesKeepTheHelperTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the launcher as the test user needs root";
    // The result points to storage that a later lookup may overwrite, so no other user lookup
    // should come between here and its last use.
    const passwd* user = ::getpwnam("orvtest");
    if (user == nullptr) GTEST_SKIP() << "the unprivileged test user orvtest is missing";
    // The user must reach the tree: the base of the trees is root's, and only others' search
    // bit is added.
    struct stat base {};
    ASSERT_EQ(::stat(ORV_LAUNCHER_TEST_BASE, &base), 0);
    // The mask drops the file-type bits that stat() reports; the permissions the base already had
    // are kept.
    ASSERT_EQ(::chmod(ORV_LAUNCHER_TEST_BASE, (base.st_mode & 07777) | S_IXOTH), 0);
    const QString helper = kUpdater + "/orv-update-helper";
    // `entries` pairs a path in the tree with the list given to setfacl. In "g::rwx" the empty
    // name stands for the owning group, whose write the launcher must notice even though an entry
    // for root is there too.
    const struct {
        const char* name;
        QList<QPair<QString, QString>> entries;
        bool trusted;
    } cases[] = {
        {"root's user on the helper and its directory",
         {{helper, "u:root:rwx"}, {kUpdater, "u:root:rwx"}},
         true},
        {"root's group on the directory and an ancestor",
         {{kUpdater, "g:root:rwx"}, {"local", "u:root:rwx,g:root:rwx"}},
         true},
        {"another user beside root's", {{kUpdater, "u:root:rwx,u:nobody:rwx"}}, false},
        {"another group beside root's", {{helper, "g:root:rwx,g:nogroup:w"}}, false},
        {"the owning group's own write behind root's entry",
         {{"local", "u:root:rwx,g::rwx"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("local")).removeRecursively();
        QFile::remove(path("record"));
        installUpdater();
        for (const QString& owned :
             {QString(), QString("local"), QString("local/ORVHarborlamp"), kUpdater, helper}) {
            ASSERT_EQ(::chown(QFile::encodeName(owned.isEmpty() ? root_ : path(owned)).constData(),
                              user->pw_uid, user->pw_gid),
                      0);
        }
        for (const auto& [relative, entries] : c.entries) {
            // Also ends the whole test where setfacl is missing, since no case can be set up
            // without it.
            if (!runTool("setfacl", {"-m", entries, path(relative)})) {
                GTEST_SKIP() << "this file system takes no access lists";
            }
        }
        const LauncherRun run = launch("app/orv-settings", {"--smoke-ready"}, environment(), user);
        EXPECT_EQ(run.out + run.err, "");
        QStringList started;
        for (const Start& start : starts()) {
            // One text per start, the program and its arguments; trimmed() removes the blank left
            // when there are none.
            started << (start.program + " " + start.arguments.join(' ')).trimmed();
        }
        if (c.trusted) {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(started, (QStringList{"orv-update-helper --recover",
                                            "orv-collector --settings "
                                            "--smoke-ready"}));
        } else {
            // The refusal shows as the launcher's own 2 and an empty record: not even the helper
            // was started.
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(started, QStringList());
        }
    }
}

// The one recorded start shows that the collector did run, so the 2 comes from the way it ended
// and not from a failed start.
TEST_F(LauncherTest, ACollectorEndedByASignalEndsWithTwo) {
    exitWith("app/orv-collector", "signal");
    const LauncherRun run = launch({"--smoke-ready"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(starts().size(), 1);
}

// Here nothing can be started at all. The launcher still prints no message, and the code is all
// that a caller gets.
TEST_F(LauncherTest, AMissingCollectorEndsWithTwo) {
    QFile::remove(path("app/orv-collector"));
    const LauncherRun run = launch({});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out + run.err, "");
}

// Trailing and doubled separators count as one, so "/a/b/" gives "/a". The root is its own parent,
// however many slashes spell it, and a relative name of one component has none.
TEST(LauncherPaths, ParentPath) {
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {{"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a//b", "/a"}, {"/a", "/"},
                 {"/", "/"},         {"///", "/"},    {"a", ""},       {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(orv::parentPath(c.path), c.parent) << c.path;
}

// The built launcher beside the built collector and its settings library, no updater anywhere.
class LauncherBesideTheCollector : public ::testing::Test {
protected:
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = sandbox_.environment();
        // Lets the Qt programs run on machines without a display.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        return environment;
    }
    // Runs the launcher from where it was built, not from a copy, because its own directory
    // decides which collector it starts.
    orv::test::ProgramRun launch(const QStringList& arguments) {
        return sandbox_.run(ORV_SETTINGS_LAUNCHER, arguments, {}, environment());
    }
    QStringList dataDir() const { return {"--data-dir", sandbox_.dataDirectory()}; }

    orv::test::CollectorSandbox sandbox_;
};

TEST_F(LauncherBesideTheCollector, OpensTheSettingsOfTheRunningCollector) {
    // Settings mode needs no running collector, and it keeps the streams, so the collector's
    // version line comes out through the launcher.
    const orv::test::ProgramRun version = launch({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "ORV Harborlamp native " ORV_VERSION "\n");

    orv::test::RunningCollector collector(sandbox_, QStringList{"--headless"} + dataDir(),
                                          environment());
    // The calls below talk to this collector over the same data directory, so it has to be ready
    // before the first of them.
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
    // "--smoke-ready" selects settings mode, which is why the answer can be read from the
    // launcher's output.
    const orv::test::ProgramRun ready = launch(dataDir() << "--smoke-ready");
    EXPECT_EQ(ready.exitCode, 0) << ready.err.constData();
    EXPECT_EQ(ready.out, "{\"uiReady\":true}\n");

    // Without such an argument the launcher uses "--open" on null streams, so success shows in the
    // exit code alone and the output has to be empty.
    const orv::test::ProgramRun open = launch(dataDir());
    EXPECT_TRUE(open.finished);
    EXPECT_EQ(open.exitCode, 0) << open.err.constData();
    EXPECT_EQ(open.out + open.err, "");
    // The collector was still running after both launches and ends in order when asked to.
    EXPECT_EQ(collector.terminate(), 0);
}

}  // namespace
