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

#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/installer_server.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

using orv::test::waitUntil;

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

class InstallerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "port 443 and a private /etc/hosts need root";
        }
        if (const QString why = orv::test::testCaUnavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        display = orv::test::peerValue("xvfb", "XVFB_DISPLAY");
        ASSERT_FALSE(display.isEmpty()) << "the xvfb peer did not start";
        driver = sandbox.root() + "/driver";
        ASSERT_TRUE(QDir().mkpath(driver));
    }
    // Sends one command to the window driver and waits until it was taken.
    void command(const QString& line) {
        ASSERT_TRUE(writeFile(driver + "/command.part", line.toUtf8()));
        ASSERT_TRUE(QFile::rename(driver + "/command.part", driver + "/command"));
        ASSERT_TRUE(waitUntil([&] { return !QFile::exists(driver + "/command"); }, 10000))
            << line.toStdString();
    }
    QJsonObject state() const {
        QFile file(driver + "/state.json");
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }
    // The installer download box's status line.
    QString status() const { return state()["installer"].toArray().at(2).toString(); }

    orv::test::CollectorSandbox sandbox;
    QString display;
    QString driver;
};

TEST_F(InstallerProgramTest, DownloadedIntoTheUsersFolderAndItsFolderShown) {
    auto* random = QRandomGenerator::global();
    const QString address = QString("127.%1.%2.%3")
                                .arg(100 + random->bounded(100))
                                .arg(random->bounded(256))
                                .arg(1 + random->bounded(250));
    orv::test::InstallerServer server(orv::test::InstallerServer::Certificate::Trusted, address,
                                      443);
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    QByteArray installer(3 << 20, '\0');
    for (char& byte : installer) byte = char(random->bounded(256));
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
    const QString installerPath = "/collector/9.8.7/Harborlamp-Setup-9.8.7.run";
    ASSERT_TRUE(writeFile(sandbox.root() + "/served", installer));
    server.route(installerPath, {{"file", sandbox.root() + "/served"}});
    server.route("/collector/latest.json",
                 {{"json", QJsonObject{{"version", "9.8.7"},
                                       {"fileName", "Harborlamp-Setup-9.8.7.run"},
                                       {"sha256", sha},
                                       {"platform", "linux-x64"},
                                       {"size", installer.size()}}}});

    QProcessEnvironment environment = sandbox.environment();
    const QString downloads = sandbox.root() + "/Fetched";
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
    environment.insert("ORV_WINDOW_DRIVER", driver);

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    // No collector runs: the box works without one. Only the settings program gets the driver,
    // not the commands that prepare its namespace.
    program.start("unshare", {"--mount", "sh", "-c",
                              "mount --bind \"$0\" /etc/hosts && preload=\"$1\" && shift && "
                              "exec env LD_PRELOAD=\"$preload\" \"$@\"",
                              hosts, ORV_WINDOW_PRELOAD, orv::test::collectorProgram(),
                              "--settings", "--data-dir", sandbox.root() + "/absent"});
    ASSERT_TRUE(program.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] {
        return program.state() == QProcess::NotRunning ||
               state()["buttons"].toObject().contains("nav7");
    }));
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the settings program ended with " << program.exitCode();
    command("click nav7");
    const QString installed = QString("Installed: ") + ORV_VERSION;
    EXPECT_EQ(status(), installed);
    command("click checkInstallerDownload");
    ASSERT_TRUE(waitUntil([&] { return status() == installed + " | Latest installer: 9.8.7"; }))
        << status().toStdString();
    command("click downloadInstaller");
    const QString saved = downloads + "/Harborlamp/Harborlamp-Setup-9.8.7.run";
    ASSERT_TRUE(waitUntil(
        [&] {
            return status() == installed +
                                   " | Latest installer: 9.8.7\nVerified SHA-256. Saved "
                                   "to: " +
                                   saved;
        },
        30000))
        << status().toStdString();
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);
    EXPECT_EQ(file.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_EQ(QDir(downloads + "/Harborlamp").entryList(QDir::Files | QDir::Hidden),
              QStringList{"Harborlamp-Setup-9.8.7.run"});
    QStringList paths;
    for (const QJsonValue& request : server.requests()) paths << request["path"].toString();
    EXPECT_EQ(paths, (QStringList{"/collector/latest.json", installerPath}));

    // The desktop is asked to show the folder, never to open the file.
    command("click openDownloadedInstaller");
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(sandbox.root() + "/opened"); }, 10000));
    QFile opened(sandbox.root() + "/opened");
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    const QList<QByteArray> argv = opened.readAll().split('\0');
    ASSERT_GE(argv.size(), 2);
    EXPECT_EQ(argv[1], QUrl::fromLocalFile(downloads + "/Harborlamp").toEncoded());

    command("close");
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
