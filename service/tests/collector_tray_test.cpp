// The collector program on a desktop of the test's own: a private session bus with a tray host,
// a settings library beside the program that reports how the settings window was started, and a
// local client that hears the collector's events.
#include <gtest/gtest.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "tests/support/collector_process.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::waitUntil;

TEST(CollectorTray, MenuOpensTheSettingsAndQuitEndsTheCollectorAfterTellingItsClients) {
    orv::test::CollectorSandbox sandbox;
    orv::test::PrivateBus session;
    orv::test::PrivateBus system;
    ASSERT_FALSE(session.address().isEmpty());
    ASSERT_FALSE(system.address().isEmpty());
    // The tray host is up on the private bus before the collector starts, so the collector has a
    // host to register with and the later wait for "registered" can be answered.
    orv::test::DesktopFake watcher("watcher", session.address());
    ASSERT_TRUE(watcher.ready());

    const QString bin = sandbox.root() + "/bin";
    ASSERT_TRUE(QDir().mkpath(bin));
    // The program runs from a copy, so the stub settings library can lie beside it and the
    // argument list checked below names this path.
    const QString program = bin + "/orv-collector";
    ASSERT_TRUE(QFile::copy(orv::test::collectorProgram(), program));
    ASSERT_TRUE(QFile::copy(ORV_SETTINGS_LIBRARY_STUB, bin + "/liborv-settings-ui.so"));
    const QString report = sandbox.root() + "/settings-report";
    QProcessEnvironment environment = sandbox.environment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", session.address());
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    environment.insert("ORV_STUB_REPORT", report);

    const QString data = sandbox.dataDirectory();
    orv::test::RunningCollector collector(sandbox, {"--data-dir", data}, environment, program);
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
    const QJsonObject item = watcher.next("registered");
    ASSERT_FALSE(item.isEmpty());
    EXPECT_EQ(item.value("properties").toObject().value("ToolTip").toObject().value("value"),
              QJsonArray({"", QJsonArray(), "ORV Harborlamp", ""}));

    // This process as the settings window: the same homes, so the same key and endpoint.
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        // This changes the environment of the test process itself. It has to come before the key
        // is loaded and the client connects, because both calls are given only the data directory.
        qputenv(name, environment.value(name).toUtf8());
    }
    auto key = orv::loadIpcKey(data, false);
    ASSERT_TRUE(key.ok()) << qPrintable(key.error().message);
    orv::IpcClient client;
    QStringList events;
    bool ready = false;
    // Both handlers are in place before connectTo, so no signal of the connection can be missed.
    QObject::connect(&client, &orv::IpcClient::ready, [&] { ready = true; });
    QObject::connect(&client, &orv::IpcClient::notification,
                     [&](const QString& event, const QJsonObject&) { events.append(event); });
    ASSERT_TRUE(client.connectTo(data, orv::SecureBytes(key.value())).ok());
    ASSERT_TRUE(waitUntil([&] { return ready; }));

    watcher.send("click 1");
    ASSERT_FALSE(watcher.next("done").isEmpty());
    // A report that does not exist yet reads as an empty string, so the wait below treats "not
    // written" and "still empty" alike.
    const auto reported = [&] {
        QFile file(report);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    ASSERT_TRUE(waitUntil([&] { return !reported().isEmpty(); }));
    // The settings window gets the collector's own arguments: argc=3 counts the program,
    // --data-dir and the directory, and the entry after them is the closing null.
    EXPECT_EQ(reported(),
              "application=0 argc=3 [" + program + "] [--data-dir] [" + data + "] [null]\n");

    // Entry 1 opened the settings; entry 3 is the one that quits.
    watcher.send("click 3");
    ASSERT_FALSE(watcher.next("done").isEmpty());
    EXPECT_EQ(collector.waitForExit(), 0) << collector.err().constData();
    // The client must have heard of the stop exactly once by the time the process has ended.
    EXPECT_EQ(events.count("runtime.stopping"), 1);
    EXPECT_EQ(collector.err(), "");
}

}  // namespace
