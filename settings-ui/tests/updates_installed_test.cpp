// The Updates page in process over an installed collector, run as the test user, with the fake
// update server as its trust origin (trusted through the test CA in the system store): a check
// that lists the signed catalog, an approval handed to a stub update helper, and a cancellation.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "settings-ui/updates_panel.h"
#include "tests/support/installed_collector_fixture.h"
#include "tests/support/wait.h"

namespace {

using orv::test::RunningCollector;
using orv::test::waitUntil;

// Runs the panel against a separate collector process. SetUp prepares the server and a key, each
// test publishes its releases, and open() then starts the collector, connects a client and shows
// the panel. Publishing and scripting come before open(), so the server is ready before the first
// check.
class UpdatesInstalledTest : public orv::test::InstalledCollectorTest {
protected:
    void SetUp() override {
        InstalledCollectorTest::SetUp();
        // A failed assertion in the base SetUp only leaves that function, so its outcome has to be
        // asked for here.
        if (HasFatalFailure()) return;
        // A non-empty answer is the reason why this machine cannot run the test, and it becomes
        // the skip message.
        if (const QString why = roadUnavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
        keys = orv::test::makeKeys({"k1"});
        ASSERT_EQ(keys.size(), 1);
    }
    void TearDown() override {
        // The panel was built on a reference to the client, so it goes first. The collector may be
        // null when a test stopped early or has already released it.
        panel.reset();
        client.reset();
        if (collector) collector->terminate();
    }
    // The collector started over the record and the stub helper, and the panel over a client of
    // its own, shown.
    void open() {
        // The record is written with the same key that the tests publish with, and with the
        // server's origin. Both files are in place before the collector starts.
        writeRecord(keys[0], server.origin().toString());
        writeStubHelper();
        collector = std::make_unique<RunningCollector>(
            sandbox_, QStringList{"--headless", "--data-dir", data()}, sandbox_.environment(),
            program_);
        ASSERT_TRUE(collector->waitReady(30000)) << collector->err().toStdString();
        const QProcessEnvironment environment = sandbox_.environment();
        // The client lives in this process, so the process takes over the collector's directories;
        // otherwise the two would look in different places.
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            qputenv(name, environment.value(name).toUtf8());
        }
        auto key = orv::loadIpcKey(data(), false);
        ASSERT_TRUE(key.ok());
        client = std::make_unique<orv::IpcClient>();
        // Connected before the connection is opened, so that no event is missed.
        QObject::connect(client.get(), &orv::IpcClient::notification,
                         [this](const QString& event) { events.append(event); });
        // The key is moved into the client and must not be used from the result afterwards.
        ASSERT_TRUE(client->connectTo(data(), std::move(key.value())).ok());
        ASSERT_TRUE(waitUntil([&] { return client->isReady(); }));
        panel = std::make_unique<orv::UpdatesPanel>(*client);
        panel->resize(800, 700);
        panel->show();
        // These labels are found by position among the direct children, so a label inserted before
        // them shifts the indexes used below.
        const auto labels = panel->findChild<QScrollArea*>()->widget()->findChildren<QLabel*>(
            Qt::FindDirectChildrenOnly);
        details = labels.at(2);
        message = labels.at(3);
        phase = panel->findChild<QLabel*>("updateState");
        releases = panel->findChild<QComboBox*>();
        check = panel->findChild<QPushButton*>("checkUpdates");
        approve = panel->findChild<QPushButton*>("approveUpdate");
        cancel = panel->findChild<QPushButton*>("cancelUpdate");
        ASSERT_TRUE(waitUntil([&] { return check->isEnabled(); }));
    }
    // "Check for updates" and its answer shown.
    void checkNow() {
        check->click();
        // Confirms that the check is under way; without this the next wait could pass at once on
        // the old state.
        ASSERT_FALSE(check->isEnabled());
        ASSERT_TRUE(waitUntil([&] { return check->isEnabled(); }, 30000));
    }

    orv::test::UpdateServer server;
    QList<orv::test::PeerKey> keys;
    // Members are destroyed in reverse order, which takes the panel before the client and the
    // client before the collector.
    std::unique_ptr<RunningCollector> collector;
    std::unique_ptr<orv::IpcClient> client;
    std::unique_ptr<orv::UpdatesPanel> panel;
    QStringList events;
    QLabel* details = nullptr;
    QLabel* message = nullptr;
    QLabel* phase = nullptr;
    QComboBox* releases = nullptr;
    QPushButton* check = nullptr;
    QPushButton* approve = nullptr;
    QPushButton* cancel = nullptr;
};

TEST_F(UpdatesInstalledTest, CheckListsTheCatalogAndApprovalHandsOver) {
    // The second release is not newer than the installed build.
    const Published published =
        publish(server, keys[0], {{"notes", "Steadier polling"}},
                {orv::test::peerRelease({{"id", "r-0"}, {"version", "0.1.0"}, {"sequence", 1}})});
    // Slow enough to be seen downloading.
    server.script(published.artifact.path,
                  {{"trickle", QJsonObject{{"bytes", 65536}, {"interval", 0.3}}}}, 1);
    // A fatal failure inside open() ends only open(), so this wrapper is needed to end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(checkNow());

    // Two releases were published, but only the newer one can be chosen; the other appears in the
    // message with its reason.
    ASSERT_EQ(releases->count(), 1);
    EXPECT_EQ(releases->itemText(0), published.release["version"].toString());
    EXPECT_EQ(details->text(), "Release: " + published.release["id"].toString() + "\nSHA-256: " +
                                   published.artifact.sha256 + "\nSteadier polling");
    // The first line is the place of the error code, empty here, and the second explains release
    // 0.1.0.
    const QStringList lines = message->text().split('\n');
    ASSERT_EQ(lines.size(), 2) << message->text().toStdString();
    EXPECT_EQ(lines[0], "");
    EXPECT_TRUE(lines[1].startsWith("0.1.0: ")) << lines[1].toStdString();
    // Some reason must follow the version, but its wording is left open.
    EXPECT_GT(lines[1].size(), QString("0.1.0: ").size());
    EXPECT_TRUE(approve->isEnabled());

    approve->click();
    // The number received depends on timing, so any digits match; the total must be the artifact's
    // exact size.
    const QRegularExpression downloading("^downloading — \\d+ / " +
                                         QString::number(published.artifact.size) + " bytes$");
    EXPECT_TRUE(waitUntil([&] { return downloading.match(phase->text()).hasMatch(); }, 20000))
        << phase->text().toStdString();
    // The collector ends by itself with code 0 after the download, without being told to by the
    // test.
    EXPECT_EQ(collector->waitForExit(30000), 0) << collector->err().toStdString();
    // The entry point ends the window on this event.
    EXPECT_TRUE(events.contains("runtime.stopping"));
    // The helper is a process of its own, so its trace may appear only after the collector has
    // gone.
    ASSERT_TRUE(waitUntil([&] { return !helperRun().isEmpty(); }));
    QFile record(state_ + "/operation.json");
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const QJsonObject operation = QJsonDocument::fromJson(record.readAll()).object();
    EXPECT_EQ(operation["release"].toObject()["id"], published.release["id"]);
    // The helper is given just the operation's id, which must be the one in the record on disk.
    EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", operation["id"].toString()}));
    ASSERT_TRUE(waitUntil([&] { return !client->isReady(); }));
    EXPECT_EQ(message->text(),
              "Collector disconnected. An approved update continues independently.");
    // The process has already ended, so it is released here and TearDown does not terminate it
    // again.
    collector.reset();
}

TEST_F(UpdatesInstalledTest, CancelDuringASlowDownload) {
    const Published published = publish(server, keys[0]);
    // Small pieces with half a second between them leave time to cancel before the download ends.
    server.script(published.artifact.path,
                  {{"trickle", QJsonObject{{"bytes", 4096}, {"interval", 0.5}}}}, 1);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(checkNow());
    ASSERT_EQ(releases->count(), 1);
    approve->click();
    // A click on a disabled button does nothing, so the cancellation has to be offered first.
    ASSERT_TRUE(waitUntil([&] { return cancel->isEnabled(); }, 20000));
    EXPECT_TRUE(phase->text().startsWith("downloading")) << phase->text().toStdString();
    cancel->click();
    ASSERT_TRUE(waitUntil([&] { return phase->text() == "cancelled"; }, 20000))
        << phase->text().toStdString();
    EXPECT_FALSE(cancel->isEnabled());
    // A cancelled download must never reach the helper.
    EXPECT_TRUE(helperRun().isEmpty());
    // Cancelling leaves the collector running, so it is stopped here and has to exit cleanly.
    EXPECT_EQ(collector->terminate(), 0);
    collector.reset();
}

}  // namespace
