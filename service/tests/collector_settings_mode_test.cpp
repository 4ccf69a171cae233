// "--settings" first hands over to the settings library found beside the program, and only there.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "tests/support/collector_process.h"
#include "tests/support/wait.h"

namespace {

using orv::test::collectorProgram;
using orv::test::CollectorSandbox;
using orv::test::RunningCollector;

constexpr char kLibraryMessage[] = "Native settings module could not load\n";

// A copy of the program in a directory of the test's own, where the library may be put.
class SettingsModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = sandbox_.root() + "/bin";
        ASSERT_TRUE(QDir().mkpath(bin_));
        ASSERT_TRUE(QFile::copy(collectorProgram(), program()));
    }
    QString program() const { return bin_ + "/orv-collector"; }
    QString library() const { return bin_ + "/liborv-settings-ui.so"; }
    orv::test::ProgramRun settings(const QStringList& rest) {
        return sandbox_.run(program(), QStringList{"--settings"} + rest, {},
                            sandbox_.environment());
    }

    CollectorSandbox sandbox_;
    QString bin_;
};

TEST_F(SettingsModeTest, HandsTheRemainingArgumentsToTheLibrary) {
    ASSERT_TRUE(QFile::copy(ORV_SETTINGS_LIBRARY_STUB, library()));
    const auto run = settings({"--data-dir", "/x", "--open"});
    EXPECT_EQ(run.exitCode, 7) << run.err.constData();
    EXPECT_EQ(
        run.out,
        ("application=0 argc=4 [" + program() + "] [--data-dir] [/x] [--open] [null]\n").toUtf8());
    EXPECT_EQ(run.err, "");
}

TEST_F(SettingsModeTest, RefusesALibraryItCannotTrust) {
    // None beside the program: a library of that name elsewhere on the loader's path is not used.
    QProcessEnvironment environment = sandbox_.environment();
    const QString elsewhere = sandbox_.root() + "/lib";
    QDir().mkpath(elsewhere);
    ASSERT_TRUE(QFile::copy(ORV_SETTINGS_LIBRARY_STUB, elsewhere + "/liborv-settings-ui.so"));
    environment.insert("LD_LIBRARY_PATH", elsewhere);
    auto run = sandbox_.run(program(), {"--settings"}, {}, environment);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kLibraryMessage);

    ASSERT_TRUE(QFile::copy(ORV_SETTINGS_LIBRARY_STUB, library()));
    const auto owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const auto permissions : {owner | QFile::WriteGroup, owner | QFile::WriteOther}) {
        ASSERT_TRUE(QFile::setPermissions(library(), permissions));
        run = settings({});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, kLibraryMessage);
    }

    // A link is not the file itself, even when it points at a good one.
    ASSERT_TRUE(QFile::setPermissions(library(), owner));
    ASSERT_TRUE(QFile::rename(library(), bin_ + "/real.so"));
    ASSERT_TRUE(QFile::link(bin_ + "/real.so", library()));
    run = settings({});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, kLibraryMessage);

    // A file without the entry point.
    QFile::remove(library());
    ASSERT_TRUE(QFile::copy(ORV_EMPTY_LIBRARY, library()));
    run = settings({});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, kLibraryMessage);
}

// The service started with --open opens the settings once its event loop runs: the settings
// process is this program again, in settings mode, for the same data directory.
TEST_F(SettingsModeTest, OpenStartsTheSettingsProcessOnceRunning) {
    ASSERT_TRUE(QFile::copy(ORV_SETTINGS_LIBRARY_STUB, library()));
    const QString report = sandbox_.root() + "/settings-report";
    QProcessEnvironment environment = sandbox_.environment();
    environment.insert("ORV_STUB_REPORT", report);
    const QString data = sandbox_.dataDirectory();
    RunningCollector collector(sandbox_, {"--headless", "--open", "--data-dir", data}, environment,
                               program());
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
    EXPECT_EQ(collector.out(), "{\"ready\":true,\"native\":true}\n");
    const auto reported = [&] {
        QFile file(report);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    ASSERT_TRUE(orv::test::waitUntil([&] { return !reported().isEmpty(); }));
    EXPECT_EQ(
        reported(),
        ("application=0 argc=3 [" + program() + "] [--data-dir] [" + data + "] [null]\n").toUtf8());
    EXPECT_EQ(collector.terminate(), 0);
}

}  // namespace
