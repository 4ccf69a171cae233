// The collector in service mode and the command-line requests sent to it, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>

#include "tests/support/collector_process.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::onlyLine;
using orv::test::RunningCollector;

// Runs the collector as a separate process in a throwaway sandbox and judges it by what a user can
// observe: exit codes, the two output streams and the files left on disk. The tests follow one
// pattern: start a collector, wait for its ready line, send requests through short-lived second
// processes, then terminate it and inspect what remains. Waiting comes first because a request can
// only be answered by a running collector. A refused start reports its error on standard error,
// while a command-line request reports its error on standard output, so the stream a test reads is
// part of what it checks.
constexpr char kReadyLine[] = "{\"ready\":true,\"native\":true}\n";

// A missing "error" or "code" yields an empty string, so a successful answer fails the comparison
// at the caller instead of crashing the test.
QString errorCode(const QByteArray& output) {
    return onlyLine(output).value("error").toObject().value("code").toString();
}

// Qt reports the current user's rights in separate User bits beside the Owner bits. They are
// masked out so that a result can be compared exactly with a set of Owner, Group and Other flags.
QFile::Permissions permissionsOf(const QString& path) {
    return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

TEST(CollectorServiceMode, StartsOnceOnAFreshDirectoryAndEndsCleanlyOnTerm) {
    // The inner block limits the first collector's lifetime, so the start after it shows that the
    // same directory can be used again.
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    {
        RunningCollector collector(sandbox);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        EXPECT_EQ(collector.out(), kReadyLine);
        for (const char* file : {"printers.sqlite", "cloud.sqlite"}) {
            EXPECT_EQ(permissionsOf(data + "/" + file), QFile::ReadOwner | QFile::WriteOwner)
                << file;
        }
        EXPECT_TRUE(QFileInfo(data + "/collector.lock").isFile());
        EXPECT_TRUE(QFileInfo(data + "/ipc-credentials").isDir());

        // Without --open a second start is a plain failure: exit code 1, the error on standard
        // error and nothing on standard output.
        const auto second = sandbox.run({"--headless", "--data-dir", data});
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(errorCode(second.err), "already-running") << second.err.constData();

        // With --open the second start hands the request to the first one and ends with its
        // answer, on standard output like every command-line request.
        const auto open = sandbox.run({"--headless", "--open", "--data-dir", data});
        EXPECT_EQ(open.exitCode, 0) << open.out.constData() << open.err.constData();
        EXPECT_EQ(onlyLine(open.out), QJsonObject({{"result", QJsonObject{{"opened", true}}}}));
        EXPECT_EQ(open.err, "");

        EXPECT_EQ(collector.terminate(), 0);
        // The output is compared again after the end: neither the rejected start, the --open
        // request nor the shutdown may have added anything to the ready line.
        EXPECT_EQ(collector.out(), kReadyLine);
        EXPECT_EQ(collector.err(), "");
    }
    // The lock went with it.
    RunningCollector next(sandbox);
    EXPECT_TRUE(next.waitReady());
    EXPECT_EQ(next.out(), kReadyLine);
    EXPECT_EQ(next.terminate(), 0);
}

TEST(CollectorServiceMode, RequestsToTheRunningCollector) {
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    const QStringList info = {"--data-dir", data, "--request", "runtime.info"};
    RunningCollector collector(sandbox);
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();

    // Empty input and input of nothing but white space both count as a request without parameters,
    // not as invalid JSON.
    for (const QByteArray& blank : {QByteArray(), QByteArray(" \n\t\n")}) {
        const auto run = sandbox.run(info, blank);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData();
        EXPECT_TRUE(onlyLine(run.out).value("result").isObject()) << run.out.constData();
        EXPECT_EQ(run.err, "");
    }

    const auto unknown = sandbox.run({"--data-dir", data, "--request", "no.such"}, "{}");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(errorCode(unknown.out), "method-not-allowed") << unknown.out.constData();

    // Exactly 1 MiB of parameters goes out; one byte more is refused before any connection.
    QByteArray params = "{}" + QByteArray(1'048'574, ' ');
    const auto largest = sandbox.run(info, params);
    // Only the first 200 bytes go into the failure message, which keeps an unexpectedly large
    // answer out of the log.
    EXPECT_EQ(largest.exitCode, 0) << largest.out.left(200).constData();
    EXPECT_TRUE(onlyLine(largest.out).contains("result"));
    params.append(' ');
    const auto over = sandbox.run(info, params);
    EXPECT_EQ(over.exitCode, 1);
    EXPECT_EQ(onlyLine(over.out),
              QJsonObject({{"error", QJsonObject{{"code", "input"},
                                                 {"message", "Local request exceeds 1 MiB"}}}}));

    // Parameters must be a complete JSON object: an array, a truncated object and a bare number
    // all get the same message.
    for (const QByteArray& bad : {QByteArray("[]"), QByteArray("{\"a\":"), QByteArray("1")}) {
        const auto run = sandbox.run(info, bad);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(onlyLine(run.out).value("error").toObject().value("message"),
                  "Invalid JSON request parameters")
            << bad.constData();
        EXPECT_EQ(run.err, "");
    }

    // This must succeed before going on, because the next request is meant to find no collector.
    // The data directory still exists then, which gives "disconnected" rather than the
    // "local-ownership" of a request whose default directory was never made.
    ASSERT_EQ(collector.terminate(), 0);
    const auto gone = sandbox.run(info);
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(errorCode(gone.out), "disconnected") << gone.out.constData();
    EXPECT_EQ(gone.err, "");
}

TEST(CollectorServiceMode, DataDirectoryRule) {
    CollectorSandbox sandbox;
    const QString root = sandbox.root();
    ASSERT_TRUE(QDir().mkdir(root + "/relative"));
    // The mode is set explicitly because mkdir leaves it to the umask of whoever runs the tests.
    QFile::setPermissions(root + "/relative",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The environment value goes into ORV_DATA_DIR even when it is empty, so an empty string here
    // means set but empty, not unset.
    struct Case {
        QStringList arguments;
        QString environment;
        QString expected;
    };
    // In order: the argument wins over the environment, an empty argument falls back to the
    // environment, with neither given the default below the data home is used, and a relative
    // argument ends up below the sandbox root. The lock file shows which directory was really
    // taken.
    const Case cases[] = {
        {{"--data-dir", root + "/given"}, root + "/ignored", root + "/given"},
        {{"--data-dir", ""}, root + "/from-env", root + "/from-env"},
        {{}, "", root + "/share/ORV Harborlamp Native"},
        {{"--data-dir", "relative/./d"}, "", root + "/relative/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        QProcessEnvironment environment = sandbox.environment();
        environment.insert("ORV_DATA_DIR", c.environment);
        RunningCollector collector(sandbox, QStringList{"--headless"} + c.arguments, environment);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        EXPECT_TRUE(QFileInfo(c.expected + "/collector.lock").isFile());
        EXPECT_EQ(collector.terminate(), 0);
    }
    // The losing directory must not even be created, so a collector that prepared both places
    // would fail here.
    EXPECT_FALSE(QFileInfo::exists(root + "/ignored"));
}

// Every file of the directory with its content.
QMap<QString, QByteArray> filesIn(const QString& directory) {
    QMap<QString, QByteArray> files;
    // Hidden files are included, subdirectories are not entered, and a directory that does not
    // exist gives an empty map.
    for (const QFileInfo& entry : QDir(directory).entryInfoList(QDir::Files | QDir::Hidden)) {
        QFile file(entry.filePath());
        // An unreadable file is recorded as "?" instead of being left out, so losing access to it
        // still shows up when two snapshots are compared.
        files.insert(entry.fileName(), file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    return files;
}

TEST(CollectorServiceMode, RemovingAnUnknownPrinterLeavesEveryCredentialAlone) {
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    RunningCollector collector(sandbox);
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
    // Each call is a process of its own, with the parameters on its standard input. An error
    // answer has no "result" and comes back as an empty object, which the callers' comparisons
    // then reject.
    const auto request = [&](const char* method, const QJsonObject& params) {
        const auto run = sandbox.run({"--data-dir", data, "--request", method},
                                     QJsonDocument(params).toJson(QJsonDocument::Compact));
        return onlyLine(run.out).value("result").toObject();
    };
    const QJsonObject saved =
        request("printers.save",
                {{"generation", 0},
                 {"config", QJsonObject{{"id", "p1"},
                                        {"name", "Front desk"},
                                        {"host", "127.0.0.2"},
                                        {"port", 161},
                                        {"version", "2c"}}},
                 {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}});
    // Everything below depends on the credential having been stored on disk; in another mode there
    // might be no entry to protect.
    ASSERT_EQ(saved.value("credentialMode"), "persistent");
    QProcess shell;
    // The reference is read straight from the database with the sqlite3 command-line tool, which
    // must be installed: if it cannot start, the wait returns false and the test stops.
    shell.start("sqlite3", {data + "/printers.sqlite",
                            "SELECT reference FROM native_credentials WHERE printerId='p1'"});
    ASSERT_TRUE(shell.waitForFinished(10000));
    const QString reference = QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
    // An empty result, as when no row matches, stops the test here. Otherwise the second id below
    // would be an empty string and would not exercise the reference at all.
    ASSERT_TRUE(reference.startsWith("printer_")) << reference.toStdString();
    const QMap<QString, QByteArray> stored = filesIn(data + "/credentials");
    // Exactly one entry must exist, or the later comparisons could pass by matching two empty
    // snapshots.
    ASSERT_EQ(stored.keys().filter(".dpapi").size(), 1);

    // Neither an id nobody uses nor one that is the saved printer's reference touches its entry.
    for (const QString& id : {QString("ghost"), reference}) {
        SCOPED_TRACE(id.toStdString());
        // Removing an id that does not exist is answered just like a real removal, so the answer
        // alone cannot show whether anything was touched. The snapshot comparison after it does
        // that.
        EXPECT_EQ(request("printers.remove", {{"generation", 0}, {"id", id}}),
                  (QJsonObject{{"removed", true}, {"credentialCleanupPending", false}}));
        EXPECT_EQ(filesIn(data + "/credentials"), stored);
    }
    EXPECT_EQ(request("printers.get", {{"id", "p1"}}).value("credentialMode"), "persistent");
    EXPECT_EQ(request("printers.remove", {{"generation", 0}, {"id", "p1"}}),
              (QJsonObject{{"removed", true}, {"credentialCleanupPending", false}}));
    // The real removal has to change the directory, which proves that the snapshots can detect a
    // lost credential.
    EXPECT_NE(filesIn(data + "/credentials"), stored);
    EXPECT_EQ(collector.terminate(), 0);
}

// Missing parents are created too, but only the last level gets the private mode. A failed
// assertion leaves just this helper, not the test that called it.
void makePrivate(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(CollectorServiceMode, FreshAccountGetsItsDefaultDataHome) {
    CollectorSandbox sandbox;
    const QString root = sandbox.root();
    const QString home = root + "/home";
    const QString name = "/ORV Harborlamp Native";
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    struct Case {
        QString dataHome;  // empty: unset
        QStringList arguments;
        QString made;  // empty: the collector refuses to start and makes nothing
    };
    // The first two cases create missing levels below the home directory. The third is refused
    // because the data home lies outside it, the fourth although it lies inside: an explicit
    // --data-dir does not get its missing parent made.
    const Case cases[] = {
        {"", {}, home + "/.local/share"},
        {home + "/deep/er/share", {}, home + "/deep/er/share"},
        {root + "/outside/share", {}, ""},
        {"", {"--data-dir", home + "/given/data"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataHome.toStdString() + " " + c.arguments.join(' ').toStdString());
        QProcessEnvironment environment = sandbox.environment();
        environment.remove("XDG_DATA_HOME");
        if (!c.dataHome.isEmpty()) environment.insert("XDG_DATA_HOME", c.dataHome);
        if (c.made.isEmpty()) {
            const auto run = sandbox.run(orv::test::collectorProgram(),
                                         QStringList{"--headless"} + c.arguments, {}, environment);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(errorCode(run.err), "local-ownership") << run.err.constData();
            // The Hidden flag matters: a stray .local would otherwise go unnoticed. The check also
            // relies on the home directory being empty when each case begins.
            EXPECT_EQ(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                      QStringList());
            EXPECT_FALSE(QFileInfo::exists(root + "/outside"));
            continue;
        }
        // A request finds no collector and makes nothing.
        const auto request = sandbox.run(orv::test::collectorProgram(),
                                         {"--request", "runtime.info"}, {}, environment);
        EXPECT_EQ(request.exitCode, 1);
        EXPECT_EQ(errorCode(request.out), "local-ownership") << request.out.constData();
        EXPECT_FALSE(QFileInfo::exists(c.made));

        RunningCollector collector(sandbox, {"--headless"}, environment);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        EXPECT_EQ(collector.out(), kReadyLine);
        EXPECT_TRUE(QFileInfo(c.made + name + "/collector.lock").isFile());
        // Walks up from the data home to just below the home directory, checking each level on the
        // way. For deep/er/share that is share, er and deep. The loop ends only because the path
        // lies below home, so a case that creates a directory elsewhere must not reach it.
        for (QString level = c.made; level != home; level = QFileInfo(level).path()) {
            EXPECT_EQ(permissionsOf(level), owner) << level.toStdString();
        }
        EXPECT_EQ(collector.terminate(), 0);
        // Puts back an empty, private home directory, so that the next case again starts without
        // any of the levels.
        QDir(home).removeRecursively();
        makePrivate(home);
    }

    // A level that is a link is not followed: nothing is made where it leads.
    makePrivate(root + "/elsewhere");
    // The default data home is .local/share, so the link stands at the first level the collector
    // would otherwise have to create.
    ASSERT_TRUE(QFile::link(root + "/elsewhere", home + "/.local"));
    QProcessEnvironment environment = sandbox.environment();
    environment.remove("XDG_DATA_HOME");
    const auto linked = sandbox.run(orv::test::collectorProgram(), {"--headless"}, {}, environment);
    EXPECT_EQ(linked.exitCode, 1);
    EXPECT_EQ(errorCode(linked.err), "local-ownership") << linked.err.constData();
    EXPECT_TRUE(QDir(root + "/elsewhere").isEmpty());
}

TEST(CollectorServiceMode, ASquattedTemporaryNameMovesTheEndpointToTheCache) {
    CollectorSandbox sandbox;
    const QString root = sandbox.root();
    const QString data = sandbox.dataDirectory();
    const QString temporary = root + "/tmp";
    // Private and sticky, as a temporary directory of one's own would be.
    ASSERT_TRUE(QDir().mkpath(temporary));
    // Qt's permission flags have no sticky bit, hence the direct chmod call.
    ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01700), 0);
    QProcessEnvironment environment = sandbox.environment();
    // Without a runtime directory the endpoint goes below TMPDIR, under a name built from the
    // effective user id. The test builds the same name so that it can occupy it first.
    environment.remove("XDG_RUNTIME_DIR");
    environment.insert("TMPDIR", temporary);
    const QString name = temporary + "/orv-harborlamp-" + QString::number(::geteuid());
    const QString cache = root + "/home/.cache/orv-harborlamp-runtime";
    makePrivate(root + "/elsewhere");

    // The label is more than a trace text: the checks after the run compare it to tell what should
    // still be found under the name, so changing one means changing both.
    struct Case {
        const char* squat;
        std::function<bool()> make;
        QString endpointIn;
    };
    // With the name free the collector uses it. The open directory can be read and entered by
    // others. The link leads to a directory that is private in itself, so being a link is enough
    // to be passed over.
    const Case cases[] = {
        {"none", [] { return true; }, name},
        {"open directory",
         [&] {
             return QDir().mkdir(name) &&
                    QFile::setPermissions(name, QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ReadOther |
                                                    QFile::ExeOther);
         },
         cache},
        {"link to a private directory", [&] { return QFile::link(root + "/elsewhere", name); },
         cache},
        {"file",
         [&] {
             QFile file(name);
             return file.open(QIODevice::WriteOnly);
         },
         cache},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.squat);
        ASSERT_TRUE(c.make());
        RunningCollector collector(sandbox, {"--headless", "--data-dir", data}, environment);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        EXPECT_EQ(collector.out(), kReadyLine);
        // Sockets are listed only with the System filter. The last three cases share the cache
        // directory, and even there exactly one endpoint may be present.
        EXPECT_EQ(QDir(c.endpointIn).entryList({"orv-harborlamp-native-*"}, QDir::System).size(),
                  1);
        // The request gets the same environment but no hint about the endpoint, so it has to
        // arrive at the same fallback directory by itself.
        const auto run =
            sandbox.run(orv::test::collectorProgram(),
                        {"--data-dir", data, "--request", "runtime.info"}, {}, environment);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData();
        EXPECT_TRUE(onlyLine(run.out).value("result").isObject()) << run.out.constData();
        EXPECT_EQ(collector.terminate(), 0);
        // The squat is left as it was found.
        const QFileInfo squat(name);
        EXPECT_EQ(squat.isFile(), QString(c.squat) == "file");
        EXPECT_EQ(squat.isSymLink(), QString(c.squat) == "link to a private directory");
        // A link or file is removed by itself; a recursive removal through the link would work on
        // the directory it leads to. Either way the name is free again for the next case.
        if (squat.isSymLink() || squat.isFile()) {
            QFile::remove(name);
        } else {
            QDir(name).removeRecursively();
        }
    }
}

TEST(CollectorServiceMode, KilledRunsLeaveNoEmptyCrashRecords) {
    CollectorSandbox sandbox;
    const QString reports = sandbox.dataDirectory() + "/crash-reports";
    const auto records = [&](const QString& process) {
        return QDir(reports + "/" + process).entryList({"*.crash"}, QDir::Files);
    };
    // Each collector goes out of scope without terminate(), so none of the three gets the orderly
    // end that the last one below does.
    for (int run = 0; run < 3; ++run) {
        RunningCollector killed(sandbox);
        ASSERT_TRUE(killed.waitReady()) << killed.err().constData();
    }
    // A record that holds a crash stays, and so does what another process keeps.
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    };
    // The directory already exists from the runs above; opening a file for writing would not
    // create it.
    write(reports + "/collector/crashed.crash", "{\"signal\":11}\n");
    makePrivate(reports + "/settings");
    // This record is empty as well, but it sits in another process's directory, which the
    // collector's clean-up must leave alone.
    write(reports + "/settings/other.crash", "");

    RunningCollector collector(sandbox);
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
    const QStringList running = records("collector");
    // The two are the crash record written above and the running collector's own. Leftovers from
    // the three killed runs would raise the count, up to five.
    ASSERT_EQ(running.size(), 2) << running.join(' ').toStdString();
    EXPECT_TRUE(running.contains("crashed.crash"));
    EXPECT_EQ(records("settings"), QStringList{"other.crash"});
    EXPECT_EQ(collector.terminate(), 0);
    // An orderly end removes the collector's own record too, leaving only the one with content.
    EXPECT_EQ(records("collector"), QStringList{"crashed.crash"});
}

TEST(CollectorServiceMode, RefusesStoreFilesOthersCouldReachBeforeOpeningThem) {
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    {
        // A complete first run creates the store files with acceptable modes, so each refusal
        // below has a single known cause.
        RunningCollector first(sandbox);
        ASSERT_TRUE(first.waitReady());
        ASSERT_EQ(first.terminate(), 0);
    }
    // A failed read gives an empty array, which the assertion after it catches; otherwise the
    // final comparison would have nothing meaningful to compare with.
    const QByteArray printers = [&] {
        QFile file(data + "/printers.sqlite");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    ASSERT_FALSE(printers.isEmpty());

    const auto refused = [&](const char* what) {
        const auto run = sandbox.run({"--headless", "--data-dir", data});
        EXPECT_EQ(run.exitCode, 1) << what;
        EXPECT_EQ(errorCode(run.err), "local-ownership") << what << run.err.constData();
        EXPECT_EQ(run.out, "") << what;
    };
    QFile::setPermissions(data + "/cloud.sqlite",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    refused("group-readable cloud database");
    // Each obstacle is undone before the next is set up, or a later refusal could still come from
    // the earlier one.
    QFile::setPermissions(data + "/cloud.sqlite", QFile::ReadOwner | QFile::WriteOwner);

    // A hard link leaves the file's mode unchanged and lies outside the data directory, so only
    // the link count can give the second name away.
    ASSERT_EQ(::link(QFile::encodeName(data + "/printers.sqlite").constData(),
                     QFile::encodeName(sandbox.root() + "/second-name").constData()),
              0);
    refused("printers database with a second name");
    QFile::remove(sandbox.root() + "/second-name");

    // The link points at a file that is acceptable by itself and stands where SQLite keeps its
    // write-ahead log, so the companion files are covered as well as the databases.
    ASSERT_TRUE(QFile::link(data + "/printers.sqlite", data + "/printers.sqlite-wal"));
    refused("write-ahead log that is a link");
    QFile::remove(data + "/printers.sqlite-wal");

    // Nothing was opened or changed on the way.
    QFile file(data + "/printers.sqlite");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), printers);
}

}  // namespace
