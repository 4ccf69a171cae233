// The installer download of orv-collector --settings as the user runs it, on an X server of the
// tests' own: the window's own installer host, mapped by a private /etc/hosts in a mount namespace
// of the program's own to the installer download server on port 443 of a loopback address, whose
// certificate the per-run test CA in the system store signed. The window is used through the
// preloaded window driver; a stand-in for xdg-open records what the desktop is asked to open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "settings-ui/tests/driven_window.h"
#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/installer_server.h"
#include "tests/support/peer_env.h"
#include "tests/support/small_volume.h"
#include "tests/support/wait.h"

namespace {

using orv::test::DrivenWindow;
using orv::test::SmallVolume;
using orv::test::waitUntil;

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (char& byte : bytes) byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

class InstallerProgramTest : public ::testing::Test {
protected:
    static constexpr const char* kInstallerPath = "/collector/9.8.7/Harborlamp-Setup-9.8.7.run";

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "port 443 and a private /etc/hosts need root";
        }
        if (const QString why = orv::test::testCaUnavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        display = orv::test::peerValue("xvfb", "XVFB_DISPLAY");
        ASSERT_FALSE(display.isEmpty()) << "the xvfb peer did not start";
    }
    void TearDown() override {
        if (program.state() == QProcess::NotRunning) return;
        window.command("close");
        if (!program.waitForFinished(10000)) program.kill();
    }

    // The installer download server on port 443 of a loopback address of its own, serving the
    // installer under kInstallerPath and a feed naming it.
    void serve(const QByteArray& bytes) {
        auto* random = QRandomGenerator::global();
        address = QString("127.%1.%2.%3")
                      .arg(100 + random->bounded(100))
                      .arg(random->bounded(256))
                      .arg(1 + random->bounded(250));
        server = std::make_unique<orv::test::InstallerServer>(
            orv::test::InstallerServer::Certificate::Trusted, address, 443);
        ASSERT_TRUE(server->error().isEmpty()) << server->error().toStdString();
        installer = bytes;
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
        ASSERT_TRUE(writeFile(sandbox.root() + "/served", installer));
        server->route(kInstallerPath, {{"file", sandbox.root() + "/served"}});
        server->route("/collector/latest.json",
                      {{"json", QJsonObject{{"version", "9.8.7"},
                                            {"fileName", "Harborlamp-Setup-9.8.7.run"},
                                            {"sha256", sha},
                                            {"platform", "linux-x64"},
                                            {"size", installer.size()}}}});
    }

    // The settings program with the user's download folder there, on its Updates page.
    void start(const QString& downloads) {
        QProcessEnvironment environment = sandbox.environment();
        const QString configHome = environment.value("XDG_CONFIG_HOME");
        ASSERT_TRUE(QDir().mkpath(configHome));
        ASSERT_TRUE(writeFile(configHome + "/user-dirs.dirs",
                              "XDG_DOWNLOAD_DIR=\"" + downloads.toUtf8() + "\"\n"));
        const QString bin = sandbox.root() + "/bin";
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(
            QFile::link(orv::test::sourcePath("tests/peers/record-argv.sh"), bin + "/xdg-open"));
        const QString hosts = sandbox.root() + "/hosts";
        ASSERT_TRUE(
            writeFile(hosts, address.toUtf8() + " " ORV_INSTALLER_HOST "\n127.0.0.1 localhost\n"));
        environment.insert("DISPLAY", display);
        environment.insert("PATH", bin + ":" + environment.value("PATH", "/usr/bin:/bin"));
        environment.insert("ORV_ARGV_RECORD", sandbox.root() + "/opened");
        environment.insert("ORV_WINDOW_DRIVER", window.directory());

        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        // No collector runs: the box works without one. Only the settings program gets the
        // driver, not the commands that prepare its namespace.
        program.start("unshare", {"--mount", "sh", "-c",
                                  "mount --bind \"$0\" /etc/hosts && preload=\"$1\" && shift && "
                                  "exec env LD_PRELOAD=\"$preload\" \"$@\"",
                                  hosts, ORV_WINDOW_PRELOAD, orv::test::collectorProgram(),
                                  "--settings", "--data-dir", sandbox.root() + "/absent"});
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] {
            return program.state() == QProcess::NotRunning ||
                   window.state()["buttons"].toObject().contains("nav7");
        }));
        ASSERT_EQ(program.state(), QProcess::Running)
            << "the settings program ended with " << program.exitCode();
        ASSERT_TRUE(window.command("click nav7"));
        EXPECT_EQ(status(), installed());
        ASSERT_TRUE(window.command("click checkInstallerDownload"));
        ASSERT_TRUE(waitUntil([&] { return status() == latest(); })) << status().toStdString();
    }

    // The installer download box's status line.
    QString status() const { return window.state()["installer"].toArray().at(2).toString(); }
    static QString installed() { return QString("Installed: ") + ORV_VERSION; }
    static QString latest() { return installed() + " | Latest installer: 9.8.7"; }

    orv::test::CollectorSandbox sandbox;
    QString display;
    DrivenWindow window{sandbox.root() + "/driver"};
    QString address;
    std::unique_ptr<orv::test::InstallerServer> server;
    QByteArray installer;
    QProcess program;
};

TEST_F(InstallerProgramTest, DownloadedIntoTheUsersFolderAndItsFolderShown) {
    ASSERT_NO_FATAL_FAILURE(serve(randomBytes(3 << 20)));
    const QString downloads = sandbox.root() + "/Fetched";
    ASSERT_NO_FATAL_FAILURE(start(downloads));
    ASSERT_TRUE(window.command("click downloadInstaller"));
    const QString saved = downloads + "/Harborlamp/Harborlamp-Setup-9.8.7.run";
    ASSERT_TRUE(waitUntil(
        [&] { return status() == latest() + "\nVerified SHA-256. Saved to: " + saved; }, 30000))
        << status().toStdString();
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);
    EXPECT_EQ(file.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_EQ(QDir(downloads + "/Harborlamp").entryList(QDir::Files | QDir::Hidden),
              QStringList{"Harborlamp-Setup-9.8.7.run"});
    QStringList paths;
    for (const QJsonValue& request : server->requests()) paths << request["path"].toString();
    EXPECT_EQ(paths, (QStringList{"/collector/latest.json", kInstallerPath}));

    // The desktop is asked to show the folder, never to open the file.
    ASSERT_TRUE(window.command("click openDownloadedInstaller"));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(sandbox.root() + "/opened"); }, 10000));
    QFile opened(sandbox.root() + "/opened");
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    const QList<QByteArray> argv = opened.readAll().split('\0');
    ASSERT_GE(argv.size(), 2);
    EXPECT_EQ(argv[1], QUrl::fromLocalFile(downloads + "/Harborlamp").toEncoded());

    ASSERT_TRUE(window.command("close"));
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0);
}

// A download folder on a volume that fills up: the download fails with its own line, never
// reports the installer saved, and leaves the installer of that name downloaded earlier as it was;
// with room for the installer it is saved.
TEST_F(InstallerProgramTest, AFullDownloadFolderKeepsTheEarlierInstaller) {
    if (const QString why = SmallVolume::unavailable(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    SmallVolume volume(256 * 1024);
    ASSERT_TRUE(volume.error().isEmpty()) << volume.error().toStdString();
    // Below Qt's write buffer of 16 KiB, where a buffered save file reports every write done.
    ASSERT_NO_FATAL_FAILURE(serve(randomBytes(12000)));
    const QString downloads = volume.path() + "/Fetched";
    const QString folder = downloads + "/Harborlamp";
    const QString saved = folder + "/Harborlamp-Setup-9.8.7.run";
    const QByteArray earlier = randomBytes(500);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(writeFile(saved, earlier));
    ASSERT_NO_FATAL_FAILURE(start(downloads));

    const QString failed =
        latest() + "\nInstaller size or disk write failed. The incomplete download was discarded.";
    struct Case {
        const char* name;
        qint64 room;
        QString status;
    };
    const Case cases[] = {
        {"full to the last block", 0, failed},
        {"room for a page", 4096, failed},
        {"room for the installer", 3 * 4096, latest() + "\nVerified SHA-256. Saved to: " + saved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(volume.release());
        ASSERT_TRUE(volume.fill(c.room));
        ASSERT_TRUE(window.command("click downloadInstaller"));
        ASSERT_TRUE(waitUntil([&] { return status() == c.status; }, 30000))
            << status().toStdString();
        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll() == installer, c.status != failed);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).join(", ").toStdString(),
                  "Harborlamp-Setup-9.8.7.run");
        if (c.status == failed) {
            file.seek(0);
            EXPECT_EQ(file.readAll(), earlier);
        }
    }
}

}  // namespace
