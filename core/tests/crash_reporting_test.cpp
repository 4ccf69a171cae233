/*
 * Exercises the crash reporter inside this process through its entry points, and in spawned
 * children that really die. The fixture gives each test a fresh private data directory and records
 * Qt log lines in messages_, so a test can tell a silent refusal from a warning. One reporter
 * serves the whole process, so each test has to leave it closed for the next one. Children are
 * needed because a fatal signal ends the process that takes it; the parent then judges the wait
 * status and the files under crash-reports.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

#include "core/crash_reporting.h"

// The child test copies this environment entry by entry, so the child runs with the parent's
// settings and the marker added.
extern char** environ;

// Readable failure output for strings and string lists.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace {

using orv::CrashReporter;

// Compared as a whole, so a path or error text added to the warning would fail the test.
const QString kWarning = "Native crash reporting could not be initialized.";

// Qt's message handler is a plain function without user data, so it reaches the running fixture's
// list through this pointer. It is null outside a test, and messages are then dropped.
std::vector<std::pair<QtMsgType, QString>>* capturedMessages = nullptr;
void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (capturedMessages != nullptr) capturedMessages->emplace_back(type, text);
}

// Path bytes for the system calls. The result is a temporary, so constData() on it is valid only
// within the same full expression.
QByteArray native(const QString& path) { return QFile::encodeName(path); }

// lstat reports a symbolic link's own mode and not its target's. The mask keeps the setuid, setgid
// and sticky bits too, so a comparison with 0600 is exact. If lstat fails, the expectation fails
// and the zeroed struct gives 0.
mode_t modeOf(const QString& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(native(path).constData(), &status), 0) << qPrintable(path);
    return status.st_mode & 07777;
}

// Hidden and system entries are listed as well, so a stray dotfile or broken link makes a count
// wrong. A directory that does not exist gives an empty list.
QStringList entries(const QString& directory, const QString& pattern = "*") {
    return QDir(directory).entryList(
        {pattern}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Content that is not a JSON object gives an empty object, so the caller's checks on its members
// fail instead of this helper.
QJsonObject readObject(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Raises the soft limit to the hard one, which needs no privilege. Without this, a shell that
// already sets the limit to 0 would let the core dump checks pass whatever the reporter does.
void allowCoreDumps() {
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    core.rlim_cur = core.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
}

// The release gains a plus sign and the commit only when there is a commit. The version ending in
// "-test" is expected as local-test and "1.2.3-Test" as production, so the case of the suffix
// counts.
TEST(CrashReportOptions, ReleaseAndEnvironmentFollowTheBuild) {
    const QString commit = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        QString version;
        QString commit;
        QString release;
        QString environment;
    };
    const std::vector<Case> cases = {
        {"0.5.24-sandbox-fix-test", "", "orv-harborlamp@0.5.24-sandbox-fix-test", "local-test"},
        {"1.2.3", commit, "orv-harborlamp@1.2.3+" + commit, "production"},
        {"1.2.3-Test", "", "orv-harborlamp@1.2.3-Test", "production"},
    };
    for (const Case& c : cases) {
        const orv::CrashReportOptions options =
            orv::crashReportOptions("/d/crash-reports/collector", c.version, c.commit);
        EXPECT_EQ(options.release, c.release);
        EXPECT_EQ(options.environment, c.environment) << qPrintable(c.version);
        EXPECT_EQ(options.databasePath, "/d/crash-reports/collector");
        EXPECT_EQ(options.sampleRate, 0.01);
        EXPECT_FALSE(options.autoSessionTracking);
        EXPECT_EQ(options.maxBreadcrumbs, 0);
        EXPECT_EQ(options.shutdownTimeoutMs, 1000);
        ASSERT_TRUE(options.beforeSend);
        // Calls the hook itself, which shows that the options carry the scrubbing: the user goes
        // and the level stays.
        EXPECT_EQ(options.beforeSend({{"user", "u"}, {"level", "error"}}),
                  (QJsonObject{{"level", "error"}}));
    }
    // With only a path given, version and commit come from the build. An empty commit must drop
    // the plus sign too, so the release then ends with the version.
    const QString built = QStringLiteral(ORV_SOURCE_COMMIT);
    EXPECT_EQ(orv::crashReportOptions("/d").release,
              "orv-harborlamp@" ORV_VERSION + (built.isEmpty() ? QString() : "+" + built));
}

// The result is compared with the whole original object, so this also fails if scrubbing removes
// too much: the tags and the "os" context have to survive.
TEST(ScrubCrashEvent, DropsPersonalAndHostMembersOnly) {
    const QJsonObject kept{{"message", "m"},
                           {"level", "error"},
                           {"tags", QJsonObject{{"process", "collector"}}},
                           {"contexts", QJsonObject{{"os", "Linux"}}}};
    QJsonObject event = kept;
    event.insert("user", QJsonObject{{"ip_address", "192.0.2.1"}});
    event.insert("request", QJsonObject{{"url", "https://example.invalid/"}});
    event.insert("extra", QJsonObject{{"key", "value"}});
    event.insert("server_name", "workstation");
    EXPECT_EQ(orv::scrubCrashEvent(event), kept);
}

// A whole-object comparison: an added member fails it, and the host has to be present as empty
// text, not left out.
TEST(CrashReportingInfo, DescribesTheLocalReporter) {
    EXPECT_EQ(orv::crashReportingInfo(), (QJsonObject{{"sdk", "orv-local-crash-reporter"},
                                                      {"version", ORV_VERSION},
                                                      {"backend", "signal-handler"},
                                                      {"sampleRate", 0.01},
                                                      {"automaticSessions", false},
                                                      {"personalContext", false},
                                                      {"host", ""}}));
}

// Runs as the unprivileged test user: root would pass the permission checks and the write refusal.
class CrashReportingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u)
            << "crash reporting tests must run as the unprivileged test user";
        ASSERT_TRUE(temp_.isValid());
        // The temporary directory may itself lie behind a symbolic link. Resolving it here keeps
        // links out of the paths, so only the linked-data case hands one over.
        base_ = QDir(temp_.path()).canonicalPath();
        data_ = makeDirectory("data");
        capturedMessages = &messages_;
        previousHandler_ = qInstallMessageHandler(captureMessage);
    }
    // The old handler goes back before the pointer is cleared. Closing by flag ends what the test
    // started, and closing the instance covers a reporter that the flag does not account for.
    // GoogleTest runs this even when SetUp stops at an assertion; previousHandler_ is then null,
    // which gives Qt its default handler.
    void TearDown() override {
        qInstallMessageHandler(previousHandler_);
        capturedMessages = nullptr;
        orv::closeCrashReporting(started_);
        CrashReporter::instance().close();
    }

    // Makes one level only, so the parent must exist. The umask can cut the mode given to mkdir,
    // so chmod sets the exact one: 0750 stays 0750 even under a umask of 077.
    QString makeDirectory(const QString& relative, mode_t mode = 0700) const {
        const QString full = base_ + "/" + relative;
        EXPECT_EQ(::mkdir(native(full).constData(), 0700), 0) << qPrintable(full);
        EXPECT_EQ(::chmod(native(full).constData(), mode), 0);
        return full;
    }
    QString reports(const QString& data, const QString& process = "collector") const {
        return data + "/crash-reports/" + process;
    }

    QTemporaryDir temp_;
    QString base_;
    QString data_;
    // Passed by reference to the entry points: a start sets it and a close clears it. Only the
    // flag that started the reporter can report or close through them.
    bool started_ = false;
    std::vector<std::pair<QtMsgType, QString>> messages_;
    QtMessageHandler previousHandler_ = nullptr;
};

// The record file exists from the start, empty, and a clean close removes it. A .crash file with
// content therefore means that the process died.
TEST_F(CrashReportingTest, StartsOnceAndACleanCloseLeavesNoRecord) {
    allowCoreDumps();
    ASSERT_TRUE(orv::initializeCrashReporting(started_, data_, "collector"));
    EXPECT_TRUE(started_);
    EXPECT_EQ(modeOf(data_ + "/crash-reports"), 0700u);
    EXPECT_EQ(modeOf(reports(data_)), 0700u);
    const QStringList records = entries(reports(data_));
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records.first().endsWith(".crash"));
    EXPECT_EQ(modeOf(reports(data_) + "/" + records.first()), 0600u);
    EXPECT_EQ(QFileInfo(reports(data_) + "/" + records.first()).size(), 0);
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u) << "a core dump would hold the process's secrets";

    // Neither the same entry point again nor another one in the same process starts a second time.
    bool other = false;
    EXPECT_FALSE(orv::initializeCrashReporting(started_, data_, "collector"));
    EXPECT_FALSE(orv::initializeCrashReporting(other, data_, "settings"));
    EXPECT_FALSE(other);
    EXPECT_FALSE(QFileInfo::exists(reports(data_, "settings")));
    // A flag that did not start the reporter neither reports nor closes.
    orv::reportUnexpectedFailure(other);
    orv::closeCrashReporting(other);
    EXPECT_TRUE(CrashReporter::instance().isEnabled());
    // The unchanged listing shows that both calls with the other flag did nothing: no event file
    // was added and the empty record is still there.
    EXPECT_EQ(entries(reports(data_)), records);

    orv::closeCrashReporting(started_);
    EXPECT_FALSE(started_);
    EXPECT_FALSE(CrashReporter::instance().isEnabled());
    EXPECT_TRUE(entries(reports(data_)).isEmpty());
    // Once means once at a time: after a close, the same flag can start the reporter again.
    // TearDown closes this second run.
    EXPECT_TRUE(orv::initializeCrashReporting(started_, data_, "collector"));
    EXPECT_TRUE(messages_.empty());
}

// Covers both ways to an event, the fixed failure report and captureEvent with a caller's own
// members. The caller's event_id is a path leading out of the directory. Each file must be named
// after the id inside it, and a file name holds no slash, so the reporter has to replace that id.
TEST_F(CrashReportingTest, ReportedFailureBecomesOneScrubbedEvent) {
    ASSERT_TRUE(orv::initializeCrashReporting(started_, data_, "collector"));
    orv::reportUnexpectedFailure(started_);
    const QString otherId = CrashReporter::instance().captureEvent(
        {{"message", "other"},
         {"event_id", "../../escape"},
         {"user", QJsonObject{{"ip_address", "192.0.2.1"}}},
         {"request", QJsonObject{{"url", "https://example.invalid/"}}},
         {"extra", QJsonObject{{"key", "value"}}},
         {"server_name", "workstation"},
         {"tags", QJsonObject{{"phase", "startup"}}}});
    ASSERT_FALSE(otherId.isEmpty());

    const QStringList events = entries(reports(data_), "*.json");
    ASSERT_EQ(events.size(), 2);
    const QString release = orv::crashReportOptions("").release;
    const QString environment = orv::crashReportOptions("").environment;
    for (const QString& name : events) {
        const QString path = reports(data_) + "/" + name;
        EXPECT_EQ(modeOf(path), 0600u);
        const QJsonObject event = readObject(path);
        EXPECT_EQ(event.value("event_id").toString() + ".json", name);
        EXPECT_EQ(event.value("release").toString(), release);
        EXPECT_EQ(event.value("environment").toString(), environment);
        EXPECT_TRUE(QDateTime::fromString(event.value("timestamp").toString(), Qt::ISODateWithMs)
                        .isValid());
        for (const char* key : {"user", "request", "extra", "server_name"})
            EXPECT_FALSE(event.contains(key)) << key;
        // The caller's tags are joined with the reporter's own: "phase" given here ends up beside
        // "process". The fixed message, level and logger belong to the other event, so the loop
        // moves on.
        if (event.value("event_id").toString() == otherId) {
            EXPECT_EQ(event.value("tags").toObject(),
                      (QJsonObject{{"process", "collector"}, {"phase", "startup"}}));
            continue;
        }
        EXPECT_EQ(event.value("message").toString(), "Unexpected collector failure");
        EXPECT_EQ(event.value("level").toString(), "error");
        EXPECT_EQ(event.value("logger").toString(), "harborlamp");
        EXPECT_EQ(event.value("tags").toObject(), (QJsonObject{{"process", "collector"}}));
    }
    EXPECT_TRUE(messages_.empty());
}

// Each case breaks one precondition, and the call must then leave the flag, the instance and the
// directory as they were. Nothing is logged either, unlike the set-up failure in the next test,
// which comes after these checks.
TEST_F(CrashReportingTest, RefusalsStartNothingAndLogNothing) {
    struct Case {
        const char* what;
        std::function<QString()> dataDirectory;  // the place where nothing may appear
        QString passed;                          // what the entry point hands over, if different
        QString process;
    };
    const std::vector<Case> cases = {
        {"capitalised name", [&] { return makeDirectory("a"); }, "", "Collector"},
        {"another program", [&] { return makeDirectory("b"); }, "", "updater"},
        {"empty name", [&] { return makeDirectory("c"); }, "", ""},
        {"group-readable data", [&] { return makeDirectory("d", 0750); }, "", "collector"},
        {"linked data",
         [&] {
             // The link is handed over but the real directory is returned as the place to look,
             // since a reporter that followed the link would create its files there.
             const QString real = makeDirectory("e");
             EXPECT_EQ(::symlink(native(real).constData(), native(base_ + "/e-link").constData()),
                       0);
             return real;
         },
         base_ + "/e-link", "collector"},
        {"missing data", [&] { return base_ + "/f"; }, "", "collector"},
        {"relative data", [&] { return makeDirectory("g"); }, "g", "settings"},
        {"data where nothing can be made", [&] { return makeDirectory("h", 0500); }, "",
         "collector"},
    };
    for (const Case& c : cases) {
        const QString place = c.dataDirectory();
        bool started = false;
        EXPECT_FALSE(orv::initializeCrashReporting(started, c.passed.isEmpty() ? place : c.passed,
                                                   c.process))
            << c.what;
        EXPECT_FALSE(started) << c.what;
        EXPECT_FALSE(CrashReporter::instance().isEnabled()) << c.what;
        EXPECT_FALSE(QFileInfo::exists(place + "/crash-reports")) << c.what;
    }
    EXPECT_TRUE(messages_.empty());
}

// The data directory is in order and both report directories exist, but nothing can be created in
// the inner one at 0500. So the start gets past the quiet refusals and fails while setting up, the
// one failure here that warns.
TEST_F(CrashReportingTest, HandlerThatCannotBeSetUpWarnsOnce) {
    makeDirectory("data/crash-reports");
    makeDirectory("data/crash-reports/collector", 0500);
    EXPECT_FALSE(orv::initializeCrashReporting(started_, data_, "collector"));
    EXPECT_FALSE(started_);
    EXPECT_FALSE(CrashReporter::instance().isEnabled());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_.front().first, QtWarningMsg);
    EXPECT_EQ(messages_.front().second, kWarning);
    EXPECT_TRUE(entries(reports(data_)).isEmpty());

    // Nothing half-installed is left behind: once writable, it starts.
    ASSERT_EQ(::chmod(native(reports(data_)).constData(), 0700), 0);
    EXPECT_TRUE(orv::initializeCrashReporting(started_, data_, "collector"));
    // Still the one message from the failed attempt; a successful start adds none.
    EXPECT_EQ(messages_.size(), 1u);
}

// Each case ends a real child in a different way. A crash must still show up as death by its
// signal, not as an exit code, so that the parent process sees the true cause. The "exit" case is
// the control: its clean close leaves no .crash file, yet one .json, because the child reports a
// failure before it acts.
TEST_F(CrashReportingTest, CrashingChildLeavesOneRecordAndDiesByItsSignal) {
    struct Case {
        const char* action;
        const char* process;
        int signal;  // 0: a clean exit
    };
    // The stack overflow case leaves no room on the normal stack, so its record can only be
    // written by a handler that runs on an alternate one.
    const std::vector<Case> cases = {
        {"raise-segv", "collector", SIGSEGV},
        {"null-write", "collector", SIGSEGV},
        {"stack-overflow", "collector", SIGSEGV},
        {"abort", "settings", SIGABRT},
        {"exit", "collector", 0},
    };
    // With a pattern that starts with a pipe sign, Linux hands the dump to a program and does not
    // apply the core size limit. The core flag then says nothing about the reporter, so it is
    // checked only when dumps go to a file. An unreadable pattern skips the check too.
    QFile pattern("/proc/sys/kernel/core_pattern");
    const bool dumpsToFile =
        pattern.open(QIODevice::ReadOnly) && !pattern.readAll().startsWith('|');
    const QString release = orv::crashReportOptions("").release;
    const QString environment = orv::crashReportOptions("").environment;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const QString data = makeDirectory(QString("child-") + c.action);
        // Random for each child, so finding it in a file cannot be chance. The child holds it as
        // its secret while it crashes.
        const QByteArray marker = "orv-marker-" + QUuid::createUuid().toByteArray(QUuid::Id128);
        // First in the list because glibc's getenv returns the first match; an ORV_TEST_MARKER
        // inherited from the parent cannot hide it.
        QByteArrayList variables{"ORV_TEST_MARKER=" + marker};
        for (char** variable = environ; *variable != nullptr; ++variable)
            variables.append(*variable);
        // posix_spawn takes arrays of writable pointers ended by null. These point into the byte
        // arrays, which must stay alive and unchanged until the spawn returns.
        std::vector<char*> envp;
        for (QByteArray& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        QByteArray program(ORV_CRASH_CHILD);
        QByteArray dataArgument = native(data);
        QByteArray process(c.process);
        QByteArray action(c.action);
        char* argv[] = {program.data(), dataArgument.data(), process.data(), action.data(),
                        nullptr};

        // A reporter that left core dumps on would leave a core file beside the child.
        allowCoreDumps();
        posix_spawn_file_actions_t actions;
        ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
        // Applies in the child alone, before the program is loaded, so a core file with a relative
        // name would land in the data directory, where the listing below finds it. A relative
        // program path would be resolved from there as well.
        ASSERT_EQ(posix_spawn_file_actions_addchdir_np(&actions, native(data).constData()), 0);
        pid_t child = 0;
        const int spawned =
            posix_spawn(&child, program.constData(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        if (c.signal == 0) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            // WTERMSIG means something only for a child killed by a signal, so this has to stop
            // the test when it fails.
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
            if (dumpsToFile) {
                EXPECT_FALSE(WCOREDUMP(status));
            }
        }
        const QString directory = reports(data, c.process);
        const QStringList records = entries(directory, "*.crash");
        // Stops the test on a wrong count, because records.first() below needs an entry.
        ASSERT_EQ(records.size(), c.signal == 0 ? 0 : 1);
        EXPECT_EQ(entries(directory, "*.json").size(), 1);
        // Nothing but the report directory may appear, which also rules out a core file left in
        // the child's working directory.
        EXPECT_EQ(entries(data), QStringList{"crash-reports"});
        if (c.signal != 0) {
            const QString path = directory + "/" + records.first();
            EXPECT_EQ(modeOf(path), 0600u);
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray text = file.readAll();
            // The record is one complete line of JSON: a write cut short would lack the closing
            // brace and newline, and a second record would add a newline.
            EXPECT_TRUE(text.endsWith("}\n")) << text.constData();
            EXPECT_EQ(text.count('\n'), 1);
            const QJsonObject record = QJsonDocument::fromJson(text).object();
            EXPECT_EQ(record.value("signal").toInt(), c.signal);
            EXPECT_EQ(record.value("pid").toInt(), child);
            const QDateTime time =
                QDateTime::fromString(record.value("time").toString(), Qt::ISODateWithMs);
            EXPECT_TRUE(time.isValid()) << text.constData();
            // Catches a local time written as if it were UTC: two hours of offset would give 7200
            // seconds.
            EXPECT_LT(qAbs(time.secsTo(QDateTime::currentDateTimeUtc())), 60);
            EXPECT_EQ(record.value("release").toString(), release);
            EXPECT_EQ(record.value("environment").toString(), environment);
            EXPECT_EQ(record.value("tags").toObject(), (QJsonObject{{"process", c.process}}));
        }
        // Searches the events as well as the crash record, hidden files included, since the secret
        // must not reach any of them.
        QDirIterator it(data, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(file.fileName());
            EXPECT_FALSE(file.readAll().contains(marker)) << qPrintable(file.fileName());
        }
    }
}

}  // namespace
