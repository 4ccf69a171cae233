// orv-collector --settings as the user runs it, on an X server of the tests' own, beside a real
// headless collector.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include "tests/support/collector_process.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::ProgramRun;
using orv::test::RunningCollector;
using orv::test::waitUntil;

// Googletest builds a new fixture for each test, so no test sees another's sandbox. Within a test,
// the collector, the settings runs and the requests share one data directory and one display.
class SettingsProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = orv::test::peerValue("xvfb", "XVFB_DISPLAY");
        ASSERT_FALSE(display_.isEmpty()) << "the xvfb peer did not start";
    }
    // The collector gets the display too, although it runs headless, because runtime.showSettings
    // makes it open a settings window.
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = sandbox_.environment();
        environment.insert("DISPLAY", display_);
        return environment;
    }
    // Runs the program to its end; elapsedMs, when given, receives the time from before the launch
    // until after the exit.
    ProgramRun settings(const QStringList& arguments, qint64* elapsedMs = nullptr) {
        QElapsedTimer timer;
        timer.start();
        ProgramRun run = sandbox_.run(orv::test::collectorProgram(),
                                      QStringList{"--settings"} + arguments, {}, environment());
        if (elapsedMs != nullptr) *elapsedMs = timer.elapsed();
        return run;
    }
    QStringList smoke(const char* option) {
        return {"--data-dir", sandbox_.dataDirectory(), QString::fromLatin1(option)};
    }
    std::unique_ptr<RunningCollector> startCollector() {
        auto collector = std::make_unique<RunningCollector>(
            sandbox_, QStringList{"--headless", "--data-dir", sandbox_.dataDirectory()},
            environment());
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. A collector that never got ready is still returned, with the failure recorded.
        EXPECT_TRUE(collector->waitReady()) << collector->err().constData();
        return collector;
    }
    // Sends the request through a separate run of the collector program. Output that isn't a JSON
    // object gives an empty one, so a polling caller sees the key missing and tries again.
    QJsonObject request(const QString& method) {
        const ProgramRun run = sandbox_.run(
            orv::test::collectorProgram(),
            {"--request", method, "--data-dir", sandbox_.dataDirectory()}, "{}", environment());
        return QJsonDocument::fromJson(run.out).object();
    }
    // The X server's top-level windows named exactly so, as "<width>x<height>" each.
    QStringList windowsNamed(const QString& name) {
        QProcess info;
        info.setProcessEnvironment(environment());
        info.start("xwininfo", {"-root", "-tree"});
        info.waitForFinished(5000);
        QStringList sizes;
        // The quotes around the escaped name keep longer titles from matching. A line such as "ORV
        // Harborlamp": ("a" "b")  1240x840+0+0 yields 1240x840; the plus sign after the size ends
        // the capture before the position.
        const QRegularExpression line("\"" + QRegularExpression::escape(name) +
                                      "\": \\(.*\\)\\s+(\\d+x\\d+)\\+");
        for (const QString& text : QString::fromUtf8(info.readAllStandardOutput()).split('\n')) {
            const auto match = line.match(text);
            if (match.hasMatch()) sizes << match.captured(1);
        }
        return sizes;
    }

    CollectorSandbox sandbox_;
    QString display_;
};

TEST_F(SettingsProgramTest, VersionAndHelp) {
    // The collector's own answer is compared as well as the literal text, so the two programs
    // can't drift apart in the version they report.
    const ProgramRun collectorVersion = sandbox_.run({"--version"});
    const ProgramRun version = settings({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, collectorVersion.out);
    EXPECT_EQ(version.out, "ORV Harborlamp native " ORV_VERSION "\n");
    EXPECT_EQ(version.err, "");
    // Asking for the version, and below for the help, must leave no such directory behind in the
    // sandbox.
    EXPECT_FALSE(QFileInfo::exists(sandbox_.root() + "/share/ORV Harborlamp Native"));

    const ProgramRun help = settings({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.out);
    for (const char* line : {"--data-dir <directory>  Native collector data directory",
                             "--smoke-updates         Development update setup/access check",
                             "--smoke-close           Development window lifecycle check",
                             "--smoke-ready           Development authenticated settings check",
                             "--smoke-stay            Development persistent settings check"}) {
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line << "\n" << qPrintable(text);
    }
    EXPECT_FALSE(QFileInfo::exists(sandbox_.root() + "/share/ORV Harborlamp Native"));
}

TEST_F(SettingsProgramTest, DevelopmentChecksBesideACollector) {
    auto collector = startCollector();
    qint64 elapsed = 0;
    const ProgramRun ready = settings(smoke("--smoke-ready"), &elapsed);
    EXPECT_EQ(ready.exitCode, 0) << ready.err.constData();
    EXPECT_EQ(ready.out, "{\"uiReady\":true}\n");
    // Upper bounds here only tell an end from a hang: far above the usual time, for busy and
    // sanitized builds.
    EXPECT_LT(elapsed, 30000);
    EXPECT_TRUE(QFileInfo(sandbox_.dataDirectory() + "/crash-reports/settings").isDir());
    // The collector has to go on answering after the settings program beside it has ended.
    EXPECT_TRUE(request("runtime.info").contains("result"));

    const ProgramRun updates = settings(smoke("--smoke-updates"));
    EXPECT_EQ(updates.exitCode, 0) << updates.err.constData();
    EXPECT_EQ(updates.out, "{\"monitorEnabled\":true,\"updatesVisible\":true}\n");

    const ProgramRun close = settings(smoke("--smoke-close"), &elapsed);
    EXPECT_EQ(close.exitCode, 0);
    EXPECT_EQ(close.out, "");
    EXPECT_LT(elapsed, 30000);
}

TEST_F(SettingsProgramTest, TheCollectorsOwnWindowStaysPrimary) {
    auto collector = startCollector();
    // An opened reply doesn't show that the window is up, so the test waits first for the
    // collector to report the UI connected and then for the X server to list the window.
    EXPECT_EQ(request("runtime.showSettings").value("result").toObject(),
              (QJsonObject{{"opened", true}}));
    ASSERT_TRUE(waitUntil(
        [&] {
            // While the reply lacks uiConnected, the value is undefined and compares unequal to
            // true, so the wait goes on.
            return request("runtime.info").value("result").toObject().value("uiConnected") == true;
        },
        10000));
    ASSERT_TRUE(waitUntil([&] { return !windowsNamed("ORV Harborlamp").isEmpty(); }));
    EXPECT_EQ(windowsNamed("ORV Harborlamp"), QStringList{"1240x840"});

    // A second window is refused; the first comes forward and stays.
    const ProgramRun second = settings(smoke("--smoke-ready"));
    EXPECT_EQ(second.exitCode, 0);
    // The exit code is 0 for an accepted window as well; only the missing uiReady line shows that
    // this one was refused.
    EXPECT_EQ(second.out, "");
    // The X server drops the ended program's windows in its own time.
    EXPECT_TRUE(waitUntil([&] { return windowsNamed("ORV Harborlamp").size() == 1; }));
    // The size is checked again, so the window that remains must still have the dimensions it had
    // before the second start.
    EXPECT_EQ(windowsNamed("ORV Harborlamp"), QStringList{"1240x840"});

    // The reply isn't looked at. What counts is that the collector exits with 0 and that its
    // window goes away with it.
    request("runtime.quit");
    EXPECT_EQ(collector->waitForExit(), 0);
    EXPECT_TRUE(waitUntil([&] { return windowsNamed("ORV Harborlamp").isEmpty(); }));
}

TEST_F(SettingsProgramTest, WithoutACollector) {
    // The directory is made by hand because no collector runs in this test. The mode mkdir gives
    // depends on the umask, so the next call sets it to owner only, 0700.
    ASSERT_TRUE(QDir().mkdir(sandbox_.dataDirectory()));
    QFile::setPermissions(sandbox_.dataDirectory(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // With no collector to reach, both checks must end with code 2 and print nothing. The lower
    // bound of 5000 ms proves that they wait for a collector before giving up, and the upper bound
    // that they do give up.
    for (const char* option : {"--smoke-ready", "--smoke-updates"}) {
        qint64 elapsed = 0;
        const ProgramRun run = settings(smoke(option), &elapsed);
        EXPECT_EQ(run.exitCode, 2) << option;
        EXPECT_EQ(run.out, "") << option;
        EXPECT_GE(elapsed, 5000) << option;
        EXPECT_LT(elapsed, 30000) << option;
    }
    qint64 elapsed = 0;
    // The window lifecycle check needs no collector and so succeeds here. Taking at least 150 ms
    // shows that it didn't return at once.
    const ProgramRun close = settings(smoke("--smoke-close"), &elapsed);
    EXPECT_EQ(close.exitCode, 0);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 30000);
}

}  // namespace
