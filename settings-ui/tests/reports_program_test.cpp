// The Reports page of orv-collector --settings as the user runs it, on the tests' X server beside
// a real headless collector, saving its exports onto a volume that fills up (a small tmpfs of the
// test's own). Full to the last block, or with room for only part of the file, the page says the
// export failed, the file of that name saved earlier stays byte for byte and no temporary file is
// left; with room for the file it is saved. The window is used through the preloaded window
// driver.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "settings-ui/tests/driven_window.h"
#include "tests/support/collector_process.h"
#include "tests/support/peer_env.h"
#include "tests/support/small_volume.h"
#include "tests/support/wait.h"

namespace {

using orv::test::DrivenWindow;
using orv::test::SmallVolume;
using orv::test::waitUntil;

// The unit for the space left on the volume, and the size a saved export has to exceed for the
// one-page case to be a real shortage.
constexpr qint64 kPage = 4096;

// The marker keeps a file that can't be opened apart from an empty one, so a comparison fails with
// a readable value.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Runs two programs on one data directory: the headless collector, which does the work, and the
// settings program, whose window is operated by commands to the preloaded driver. The test has no
// access to the widgets; it sees labels, enabled states and the files on the volume.
class ReportsProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the volume can't be set up the test is skipped, not failed. TearDown runs even
        // then, with no collector made.
        if (const QString why = SmallVolume::unavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        ASSERT_TRUE(volume.error().isEmpty()) << volume.error().toStdString();
        display = orv::test::peerValue("xvfb", "XVFB_DISPLAY");
        ASSERT_FALSE(display.isEmpty()) << "the xvfb peer did not start";
        collector = std::make_unique<orv::test::RunningCollector>(
            sandbox, QStringList{"--headless", "--data-dir", sandbox.dataDirectory()},
            sandbox.environment());
        // The collector has to be ready first: the insert below writes to its database and needs
        // the printers table.
        ASSERT_TRUE(collector->waitReady()) << collector->err().constData();
        // Printers enough for exports of a few pages, below Qt's write buffer of 16 KiB, where a
        // buffered save file reports every write done.
        QProcess sqlite;
        sqlite.start("sqlite3",
                     {sandbox.dataDirectory() + "/printers.sqlite",
                      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<100) "
                      "INSERT INTO printers(id,config) SELECT printf('q%03d',x),json_object('id',"
                      "printf('q%03d',x),'name',printf('Branch %03d',x),'host','192.0.2.'||x,"
                      "'port',161,'version','2c') FROM n"});
        ASSERT_TRUE(sqlite.waitForFinished(10000) && sqlite.exitCode() == 0)
            << sqlite.readAllStandardError().constData();

        QProcessEnvironment environment = sandbox.environment();
        environment.insert("DISPLAY", display);
        environment.insert("ORV_WINDOW_DRIVER", window.directory());
        // Set in the environment of the settings program alone, so the collector and sqlite3 run
        // without the driver.
        environment.insert("LD_PRELOAD", ORV_WINDOW_PRELOAD);
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(orv::test::collectorProgram(),
                      {"--settings", "--data-dir", sandbox.dataDirectory()});
        ASSERT_TRUE(program.waitForStarted(10000));
        // The wait also ends when the program exits. A crash at startup is then reported at once
        // with its exit code, not as a timeout.
        ASSERT_TRUE(waitUntil(
            [&] { return program.state() == QProcess::NotRunning || window.enabled("nav2"); }));
        ASSERT_EQ(program.state(), QProcess::Running)
            << "the settings program ended with " << program.exitCode();
        ASSERT_TRUE(window.command("click nav2"));
        // The save button becomes enabled when the page can work with the collector, so the tests
        // may click from here on.
        ASSERT_TRUE(waitUntil([&] { return window.enabled("saveBackup"); }));
    }
    void TearDown() override {
        // The window is asked to close and is killed if it hasn't ended after 10 seconds. The
        // collector goes last, so the program doesn't lose it while closing.
        if (program.state() != QProcess::NotRunning) {
            window.command("close");
            if (!program.waitForFinished(10000)) program.kill();
        }
        if (collector) collector->terminate();
    }

    // Has to stay above the window, whose initialiser takes its directory from the sandbox;
    // members are initialised in the order of declaration.
    orv::test::CollectorSandbox sandbox;
    // 256 KiB: small enough to be filled up quickly for each case.
    SmallVolume volume{256 * 1024};
    QString display;
    std::unique_ptr<orv::test::RunningCollector> collector;
    DrivenWindow window{sandbox.root() + "/driver"};
    QProcess program;
};

TEST_F(ReportsProgramTest, AnExportThatDoesNotFitKeepsTheEarlierFile) {
    struct Export {
        const char* button;
        const char* name;
    };
    const Export exports[] = {{"saveBackup", "harborlamp-backup.json"},
                              {"exportFleet", "harborlamp-fleet.csv"}};
    struct Fill {
        const char* name;
        qint64 room;
        bool fits;
    };
    // The room in bytes is 0, 4096 and 16384. The exports have to be larger than the second and no
    // larger than the third, which the number of seeded printers provides for.
    const Fill fills[] = {{"full to the last block", 0, false},
                          {"room for a page", kPage, false},
                          {"room for the file", 4 * kPage, true}};
    for (const Export& e : exports) {
        const QString folder = volume.path() + "/" + e.button;
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const Fill& fill : fills) {
            SCOPED_TRACE(std::string(e.button) + ", " + fill.name);
            const QString path = folder + "/" + e.name;
            const QByteArray earlier = QByteArray("saved earlier: ") + e.name;
            // Gives back the space taken by the previous case. Without it the earlier file could
            // not be written onto a full volume.
            ASSERT_TRUE(volume.release());
            {
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                ASSERT_EQ(file.write(earlier), earlier.size());
            }
            // Has to follow the writing of the earlier file, as that takes space too.
            ASSERT_TRUE(volume.fill(fill.room));
            // Tells the driver which path to give the save dialog; it must come before the click
            // that opens the dialog.
            ASSERT_TRUE(window.command("save " + path));
            ASSERT_TRUE(window.command(QStringLiteral("click ") + e.button));
            const QString status = fill.fits ? QStringLiteral("Saved ") + e.name
                                             : QStringLiteral("Export write failed");
            ASSERT_TRUE(waitUntil([&] { return window.label("reportStatus") == status; }, 30000))
                << window.label("reportStatus").toStdString();
            // Hidden files are listed too, since a leftover temporary file could be one. Joined
            // into one string, the list equals the name when there is exactly that file.
            EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).join(", ").toStdString(),
                      e.name);
            if (fill.fits) {
                const QByteArray saved = readAll(path);
                // More than 4096 bytes proves that the case with room for one page really was too
                // small for this file.
                EXPECT_GT(saved.size(), kPage);
                EXPECT_TRUE(saved.contains("Branch 040")) << saved.left(200).constData();
            } else {
                // The old content must be complete, so a failed save may neither truncate the file
                // nor write into it.
                EXPECT_EQ(readAll(path), earlier);
            }
            // One picture is enough: of the six cases it is taken for the backup on the full
            // volume.
            if (!fill.fits && fill.room == 0 && e.button == QLatin1String("saveBackup")) {
                QDir().mkpath("screenshots");
                ASSERT_TRUE(window.command("show reportStatus"));
                ASSERT_TRUE(window.command("shot " + QDir::currentPath() +
                                           "/screenshots/reports-export-full-disk.png"));
            }
        }
    }
}

}  // namespace
