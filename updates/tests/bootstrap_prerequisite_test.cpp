// The bootstrap prerequisite over a real helper directory: stub programs (shell scripts that
// answer --runtime-info and note each run outside the directory) signed with the pinned test key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "updates/installation/bootstrap_prerequisite.h"
#include "updates/installation/owned_file_hash.h"
#include "updates/tests/metadata_peer.h"

namespace {

using namespace orv::updates;

// The single error that checkBootstrapPrerequisite() is expected to give for every failure,
// whichever check found it.
const orv::Error kUpgradeRequired{"upgrade-required", "Verified guarded helper required"};
// The error that verifyHelperRuntime() and hashOwnedFile() raise themselves when called directly.
// The tests of check() expect kUpgradeRequired in its place.
const orv::Error kPrerequisiteFailed{"bootstrap-required",
                                     "One-time updater bootstrap prerequisite failed"};

// Writes no trailing newline, so the size of the result is the exact number of bytes a stub
// prints. The tests of the 8,192-byte bound rely on that.
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Runs as the unprivileged test user, so the ownership checks mean something.
class BootstrapPrerequisiteTest : public ::testing::Test {
public:
    // The keys are made once and shared by the tests of the suite: keys_[0] is the one whose pin
    // goes into the configuration, keys_[1] signs files that must be refused.
    static void SetUpTestSuite() { keys_ = orv::test::makeKeys({"publisher", "other"}); }
    static void TearDownTestSuite() { keys_.clear(); }

protected:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "ownership checks must run as the unprivileged test user";
        ASSERT_EQ(keys_.size(), 2);
        ASSERT_TRUE(temp_.isValid());
        // The canonical path holds no symbolic links, so a link met by a check is one that a test
        // made.
        const QString base = QDir(temp_.path()).canonicalPath();
        keyFile_ = base + "/publisher.pem";
        otherKeyFile_ = base + "/other.pem";
        writeFile(keyFile_, keys_[0].privatePem.toUtf8());
        writeFile(otherKeyFile_, keys_[1].privatePem.toUtf8());
        // tool() gives an empty answer when the program could not run, so the prefix check below
        // also catches a missing signing tool.
        pin_ = tool({"pin", keyFile_});
        ASSERT_TRUE(pin_.startsWith("sha256:"));
        fresh();
    }

    // A new case directory with a complete, signed and described helper runtime.
    void fresh() {
        // The counter gives case0 from SetUp(), then case1 and so on. Earlier case directories
        // stay in place until temp_ goes, and each new one starts without a run log.
        root_ = QDir(temp_.path()).canonicalPath() + QString("/case%1").arg(cases_++);
        helper_ = root_ + "/helper";
        // The log is a sibling of the helper directory because an unlisted file inside it would
        // itself fail the check, as the "unlisted log file" case shows.
        log_ = root_ + "/runs.log";
        ASSERT_TRUE(QDir().mkpath(helper_));
        // Set explicitly so that the access rights do not depend on the umask of the test run.
        for (const QString& directory : {root_, helper_})
            QFile::setPermissions(directory,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        expected_ = {{"product", "orv"},
                     {"version", "2.1.0"},
                     {"sourceCommit", QString(40, 'c')},
                     {"sequence", 21}};
        config_ = InstallerConfig{};
        config_.helperDirectory = helper_;
        config_.publisherIdentity = QString::fromLatin1(pin_);
        config_.channel = "stable";
        config_.installed = expected_;
        // expected_ stays at the four members a program reports as its build. The digest and the
        // agent version belong to the installed record alone, so they are added after the copy.
        config_.installed.insert("digest", QString(64, 'd'));
        config_.installed.insert("agentVersion", "1.1.0");
        // Must come before the calls of put() below, which collect the new listing here; paths of
        // the previous case would otherwise be listed too.
        paths_.clear();
        helperAnswer_ = {{"helperProtocol", "1.1.0"}, {"build", expected_}};
        program("orv-update-helper", helperAnswer_);
        program("orv-update-bootstrap", {{"build", expected_}});
        program("orv-settings", {});
        put("lib/libQt6Core.so.6", QByteArray(70000, 'q'), false);
        // Left unsigned on purpose: a qt.conf directly in the helper directory passes without a
        // signature, while one in a subdirectory is refused.
        put("qt.conf", "[Paths]\nPrefix=.\n", false, false);
        // Comes last because it records size, hash and mode of the files as they are now. A test
        // that later replaces a listed file has to call describe() again, unless the mismatch is
        // what it tests.
        describe();
    }

    // A failed ASSERT leaves just this function; the caller carries on with its next statement.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Gives the trimmed standard output and does not look at the exit code, so callers judge
    // success by the text. The wait ends after 30 seconds.
    static QByteArray tool(const QStringList& arguments) {
        QProcess process;
        process.start(ORV_PUBLISHER_SIGN, arguments);
        process.waitForFinished(30000);
        return process.readAllStandardOutput().trimmed();
    }

    // A file of the helper directory, signed with `key` (the pinned one by default) unless told.
    void put(const QString& path, const QByteArray& content, bool executable, bool sign = true,
             const QString& key = {}) {
        const QString full = helper_ + "/" + path;
        QDir().mkpath(QFileInfo(full).absolutePath());
        // Restricts the directory directly above the file; for a path without a slash that is the
        // helper directory itself.
        QFile::setPermissions(QFileInfo(full).absolutePath(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(full, content);
        QFile::setPermissions(full, QFile::ReadOwner | QFile::WriteOwner |
                                        (executable ? QFile::ExeOwner : QFile::Permissions()));
        if (sign) {
            EXPECT_EQ(tool({"sign", key.isEmpty() ? keyFile_ : key, full}), R"({"result":{}})");
        }
        // Replacing a file keeps its single entry, so putting a program a second time does not
        // list it twice.
        if (!paths_.contains(path)) paths_.append(path);
    }

    // A stub that notes its run and answers --runtime-info; `before` runs first.
    void program(const QString& name, const QJsonObject& answer, const QByteArray& before = {},
                 const QString& key = {}) {
        // The run is noted before anything else, so a stub whose `before` part exits early or
        // hangs still shows up in runs().
        QByteArray script = "#!/bin/sh\necho " + name.toUtf8() + " >> '" + log_.toUtf8() + "'\n";
        script += before;
        // printf '%s' prints the JSON as it is, without a newline. The answer stands in single
        // quotes, so it must not contain one itself.
        script += "printf '%s' '" + compact(answer) + "'\nexit 0\n";
        put(name, script, true, true, key);
    }

    // Takes every value except the path from the disk, so the entry is right for the file at the
    // moment of the call. The hash is lowercase hex.
    QJsonObject entry(const QString& path) const {
        QFile file(helper_ + "/" + path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        return {
            {"path", path},
            {"type", "file"},
            {"executable", QFileInfo(file.fileName()).permission(QFile::ExeOwner)},
            {"size", content.size()},
            {"sha256", QString::fromLatin1(
                           QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())}};
    }

    // The listing the description should hold: the build without its "product", and the files in
    // the order they were first put.
    QJsonObject runtime() const {
        QJsonArray files;
        for (const QString& path : paths_) files.append(entry(path));
        return {{"build", QJsonObject{{"version", expected_.value("version")},
                                      {"sourceCommit", expected_.value("sourceCommit")},
                                      {"sequence", expected_.value("sequence")}}},
                {"files", files}};
    }

    // helper-runtime.json is written directly and not through put(), so it does not appear in its
    // own listing. Taking the whole object lets a case write a malformed description.
    void describe(const QJsonObject& file) const {
        writeFile(helper_ + "/helper-runtime.json", compact(file));
    }
    void describe() const {
        describe({{"schema", 1}, {"helperProtocol", "1.1.0"}, {"runtime", runtime()}});
    }
    // The description with one more entry.
    void describeWith(const QJsonObject& extra) const {
        QJsonObject described = runtime();
        QJsonArray files = described.value("files").toArray();
        files.append(extra);
        described.insert("files", files);
        describe({{"schema", 1}, {"helperProtocol", "1.1.0"}, {"runtime", described}});
    }

    // One program name per run, in the order of the runs. A log that does not exist means that no
    // stub ran, which gives an empty list.
    QStringList runs() const {
        QFile file(log_);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Uses the real platform, so the stubs are started as processes, and reads config_ at the time
    // of the call, so a test can change it beforehand.
    orv::Result<QJsonObject> check() {
        BootstrapPlatform platform;
        return checkBootstrapPrerequisite(config_, platform);
    }

    static inline QList<orv::test::PeerKey> keys_;
    // Belongs to one test: the directory and its cases are removed with the fixture object.
    QTemporaryDir temp_;
    int cases_ = 0;
    QString keyFile_;
    QString otherKeyFile_;
    QByteArray pin_;
    QString root_;
    QString helper_;
    QString log_;
    QJsonObject expected_;
    QJsonObject helperAnswer_;
    InstallerConfig config_;
    QStringList paths_;
};

// installation.json is not listed and still accepted. The expected runs fix the order too: the
// helper is asked for its build, then the bootstrap program, then the helper again for its
// protocol. orv-settings is checked but not started.
TEST_F(BootstrapPrerequisiteTest, SoundHelperRuntimePasses) {
    writeFile(helper_ + "/installation.json", "{}");
    const auto result = check();
    ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
    EXPECT_EQ(result.value(), (QJsonObject{{"helperProtocol", "1.1.0"}, {"build", expected_}}));
    EXPECT_EQ(runs(),
              (QStringList{"orv-update-helper", "orv-update-bootstrap", "orv-update-helper"}));
}

TEST_F(BootstrapPrerequisiteTest, EveryFailureIsOneUpgradeError) {
    // Read once from the first case directory; the cases below change copies of it.
    const QJsonObject lib = entry("lib/libQt6Core.so.6");
    // Makes a change that lists one more entry under the given path. The inner function captures
    // by value because it runs in the loop, long after this call and its parameter are gone.
    const auto withPath = [&](const char* path) {
        return [this, lib, path] {
            QJsonObject changed = lib;
            changed.insert("path", path);
            describeWith(changed);
        };
    };
    // Takes a double so that a fraction can be written as well. 512 MiB is 536870912 bytes, so the
    // case with 536870913 is one byte over.
    const auto withSize = [&](double size) {
        return [this, lib, size] {
            QJsonObject changed = lib;
            changed.insert("path", "extra.bin");
            changed.insert("size", size);
            describeWith(changed);
        };
    };
    // The empty "pad" goes in first so that its name and quotes are counted. The answer is then
    // 151 bytes long, and 8193 - 151 = 8042 letters bring it to exactly 8,193 bytes.
    const QJsonObject bigAnswer = [&] {
        QJsonObject answer = helperAnswer_;
        answer.insert("pad", "");
        answer.insert("pad", QString(8193 - compact(answer).size(), 'x'));
        return answer;
    }();
    // The name appears in the trace of a failed expectation; the change is applied to a fresh,
    // sound directory.
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"agent version 1.0.0", [&] { config_.installed.insert("agentVersion", "1.0.0"); }},
        {"no helper-runtime.json", [&] { QFile::remove(helper_ + "/helper-runtime.json"); }},
        {"extra member",
         [&] {
             describe(
                 {{"schema", 1}, {"helperProtocol", "1.1.0"}, {"runtime", runtime()}, {"x", 1}});
         }},
        {"schema 2",
         [&] {
             describe({{"schema", 2}, {"helperProtocol", "1.1.0"}, {"runtime", runtime()}});
         }},
        {"protocol 1.0.0",
         [&] {
             describe({{"schema", 1}, {"helperProtocol", "1.0.0"}, {"runtime", runtime()}});
         }},
        {"unlisted log file", [&] { writeFile(helper_ + "/update.log", "started\n"); }},
        {"unlisted hidden file", [&] { writeFile(helper_ + "/lib/.state", "x"); }},
        {"empty subdirectory", [&] { QDir().mkdir(helper_ + "/cache"); }},
        {"UPDATER-SETUP.txt beside", [&] { writeFile(helper_ + "/UPDATER-SETUP.txt", "x"); }},
        {"listed file missing", [&] { QFile::remove(helper_ + "/lib/libQt6Core.so.6"); }},
        {"paths differing in case", withPath("LIB/libQt6Core.so.6")},
        {"doubled slash", withPath("lib//libQt6Core.so.6")},
        {"leading slash", withPath("/lib/x")},
        {"dot segment", withPath("./lib/x")},
        {"dot-dot segment", withPath("lib/../x")},
        {"backslash", withPath("lib\\x")},
        {"colon", withPath("lib:x")},
        {"reserved name", withPath("installation.json")},
        {"size 1.5", withSize(1.5)},
        {"negative size", withSize(-1)},
        {"size over the bound", withSize(536870913)},
        {"sizes adding up over the bound",
         [&] {
             QJsonObject first = lib;
             first.insert("path", "a.bin");
             first.insert("size", 268435456);
             QJsonObject second = first;
             second.insert("path", "b.bin");
             // With lib at s bytes, the three entries add up to s + 268435456 + (268435457 - s) =
             // 536870913, although each is well below the bound alone. The other listed files only
             // add to that.
             second.insert("size", 268435457 - lib.value("size").toInteger());
             QJsonObject described = runtime();
             QJsonArray files = described.value("files").toArray();
             files.append(first);
             files.append(second);
             described.insert("files", files);
             describe({{"schema", 1}, {"helperProtocol", "1.1.0"}, {"runtime", described}});
         }},
        {"unsigned qt.conf in a subdirectory",
         [&] {
             // Listed correctly by the describe() that follows, so the missing signature is what
             // remains wrong.
             put("plugins/qt.conf", "[Paths]\n", false, false);
             describe();
         }},
        {"program listed as not executable",
         [&] {
             QJsonObject described = runtime();
             QJsonArray files = described.value("files").toArray();
             for (qsizetype i = 0; i < files.size(); ++i) {
                 QJsonObject file = files.at(i).toObject();
                 if (file.value("path") == QJsonValue("orv-settings")) {
                     // toObject() gives a copy, so the changed entry has to be put back with
                     // replace(). The file on disk keeps its executable bit, and the listing
                     // contradicts it.
                     file.insert("executable", false);
                     files.replace(i, file);
                 }
             }
             described.insert("files", files);
             describe({{"schema", 1}, {"helperProtocol", "1.1.0"}, {"runtime", described}});
         }},
        {"content changed after the listing",
         [&] { writeFile(helper_ + "/qt.conf", "[Paths]\nPrefix=/\n"); }},
        {"file signed by another key",
         [&] {
             // Same path and content, and describe() lists the file as it now is, so the signer is
             // the difference that counts.
             put("lib/libQt6Core.so.6", QByteArray(70000, 'q'), false, true, otherKeyFile_);
             describe();
         }},
        {"symbolic link", [&] { QFile::link(helper_ + "/qt.conf", helper_ + "/linked.conf"); }},
        {"helper answers 8,193 bytes",
         [&] {
             // The changed script is signed and listed anew; without describe() the old hash would
             // fail the check before the answer mattered.
             program("orv-update-helper", bigAnswer);
             describe();
         }},
        {"helper exits 1",
         [&] {
             program("orv-update-helper", helperAnswer_, "exit 1\n");
             describe();
         }},
        {"helper reports protocol 1.0.0",
         [&] {
             program("orv-update-helper", {{"helperProtocol", "1.0.0"}, {"build", expected_}});
             describe();
         }},
        {"helper reports one build member more",
         [&] {
             // The build must match exactly: the four expected members are all present and right,
             // and the fifth makes it fail.
             QJsonObject build = expected_;
             build.insert("extra", 1);
             program("orv-update-helper", {{"helperProtocol", "1.1.0"}, {"build", build}});
             describe();
         }},
        {"bootstrap reports another build",
         [&] {
             QJsonObject build = expected_;
             // The helper still reports sequence 21, so the two programs disagree and the
             // bootstrap program is the one that is wrong.
             build.insert("sequence", 22);
             program("orv-update-bootstrap", {{"build", build}});
             describe();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous change, including one to config_, so the cases do not depend on
        // their order.
        fresh();
        c.change();
        const auto result = check();
        EXPECT_FALSE(result.ok());
        // error() is read just for a failed result; an unexpected success has already been
        // reported above.
        if (!result.ok()) {
            EXPECT_EQ(result.error(), kUpgradeRequired);
        }
    }

    // The agent version is checked before anything is read or run.
    fresh();
    config_.installed.insert("agentVersion", "1.0.0");
    EXPECT_FALSE(check().ok());
    // An empty log shows that the refusal came before any stub was started.
    EXPECT_TRUE(runs().isEmpty());

    // 8,192 bytes of answer are still within the bound.
    fresh();
    QJsonObject fitting = bigAnswer;
    // One letter less gives 8,192 bytes. The check passes although "pad" is an unknown member, so
    // extra members beside "build" are accepted in the helper's answer, unlike in
    // helper-runtime.json.
    fitting.insert("pad", fitting.value("pad").toString().chopped(1));
    program("orv-update-helper", fitting);
    describe();
    EXPECT_TRUE(check().ok());
}

// A helper that keeps running after it started is not waited for past its time.
TEST_F(BootstrapPrerequisiteTest, SlowHelperIsKilled) {
    // Only the second run, the one that reads the protocol, hangs.
    program(
        "orv-update-helper", helperAnswer_,
        "[ \"$(grep -c orv-update-helper '" + log_.toUtf8() + "')\" -ge 2 ] && exec sleep 30\n");
    // Lists the new script. It notes its run before counting, so the first run counts 1 and
    // answers, and the second counts 2 and sleeps. With exec the sleep takes the place of the
    // shell, so ending that process ends the sleep.
    describe();
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(check().error(), kUpgradeRequired);
    // Well below the 30 seconds of the sleep, so the helper was not waited for to its end; the
    // lower bound shows it was given at least 5 seconds.
    EXPECT_LT(elapsed.elapsed(), 9000);
    EXPECT_GE(elapsed.elapsed(), 5000);
}

// The directory check on its own reports which check failed; a source directory may hold the
// setup notes but no installation files.
TEST_F(BootstrapPrerequisiteTest, DirectoryCheckErrors) {
    // verifyHelperRuntime() reports by throwing; this turns the outcome into a value, with nullopt
    // for a pass. The listing is taken from the disk on each call, so changes made through put()
    // need no describe() here.
    const auto verify = [&](bool helperMode) -> std::optional<orv::Error> {
        BootstrapPlatform platform;
        // Without these two members the installed record is the build that the programs must
        // report.
        QJsonObject expected = config_.installed;
        expected.remove("digest");
        expected.remove("agentVersion");
        try {
            verifyHelperRuntime(runtime(), helper_, config_, platform, expected, helperMode);
        } catch (const orv::Error& error) {
            return error;
        }
        return std::nullopt;
    };
    QFile::remove(helper_ + "/helper-runtime.json");
    writeFile(helper_ + "/UPDATER-SETUP.txt", "Run the bootstrap.\n");
    EXPECT_EQ(verify(false), std::nullopt);
    EXPECT_EQ(verify(true), kPrerequisiteFailed);
    writeFile(helper_ + "/installation.json", "{}");
    // The same file is accepted in an installed helper directory, as SoundHelperRuntimePasses
    // shows.
    EXPECT_EQ(verify(false), kPrerequisiteFailed);

    // Clears away the setup notes and installation.json, which would otherwise be what fails.
    fresh();
    QFile::remove(helper_ + "/helper-runtime.json");
    QFile::link(helper_ + "/qt.conf", helper_ + "/linked.conf");
    EXPECT_EQ(verify(true),
              (orv::Error{"local-ownership", "Local installation ownership unavailable"}));

    fresh();
    QFile::remove(helper_ + "/helper-runtime.json");
    put("lib/libQt6Core.so.6", QByteArray(70000, 'q'), false, true, otherKeyFile_);
    // value_or() turns an unexpected pass into a plain mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(verify(true).value_or(orv::Error{}).code, "verification-failed");

    fresh();
    QFile::remove(helper_ + "/helper-runtime.json");
    // The files are signed and listed correctly, so the check gets as far as running the program,
    // and its exit code decides.
    program("orv-update-bootstrap", {{"build", expected_}}, "exit 1\n");
    EXPECT_EQ(verify(true),
              (orv::Error{"bootstrap-required", "Installed collector identity unavailable"}));
}

TEST_F(BootstrapPrerequisiteTest, HashOfOwnedFiles) {
    const QString file = root_ + "/content";
    writeFile(file, QByteArray(200000, 'h'));
    // The limit is inclusive: 200,000 bytes pass with a limit of 200000 and fail with 199999
    // below.
    EXPECT_EQ(
        hashOwnedFile(file, 200000),
        QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(200000, 'h'), QCryptographicHash::Sha256).toHex()));
    writeFile(root_ + "/empty", "");
    // The SHA-256 of no bytes at all: an empty file is valid, even with a limit of 0.
    EXPECT_EQ(hashOwnedFile(root_ + "/empty", 0).toStdString(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto failure = [](const QString& path, qint64 limit) {
        try {
            hashOwnedFile(path, limit);
        } catch (const orv::Error& error) {
            return error;
        }
        return orv::Error{};
    };
    EXPECT_EQ(failure(file, 199999), kPrerequisiteFailed);
    // The target is a file that was hashed successfully above, so the refusal is due to the link
    // itself.
    QFile::link(file, root_ + "/link");
    EXPECT_EQ(failure(root_ + "/link", 200000).code, "local-ownership");
    EXPECT_EQ(failure(root_ + "/missing", 200000).code, "local-ownership");
}

// The platform is asked directly, without the directory check, so replaced stubs need no new
// description.
TEST_F(BootstrapPrerequisiteTest, ProgramAnswers) {
    BootstrapPlatform platform;
    const QString helper = helper_ + "/orv-update-helper";
    EXPECT_EQ(platform.helperRuntimeInfo(helper).value(), helperAnswer_);
    EXPECT_EQ(platform.programBuild(helper).value(), expected_);
    program("orv-update-helper", {{"helperProtocol", "1.1.0"}});
    // An answer without "build" is not an error here; it gives an empty object, which leaves the
    // comparison with the expected build to the caller.
    EXPECT_EQ(platform.programBuild(helper).value(), QJsonObject());
    program("orv-update-helper", helperAnswer_, "exit 3\n");
    // The same failed run gives a different error depending on the question: the helper runtime
    // here, the collector identity below.
    EXPECT_EQ(platform.helperRuntimeInfo(helper).error(),
              (orv::Error{"upgrade-required", "Helper runtime unavailable"}));
    EXPECT_EQ(platform.programBuild(helper).error(),
              (orv::Error{"bootstrap-required", "Installed collector identity unavailable"}));
    // A program that does not exist gets the same code as one that fails.
    EXPECT_EQ(platform.programBuild(helper_ + "/absent").error().code, "bootstrap-required");
}

}  // namespace
