/*
 * Runs one collector process per test in its own sandbox and gives the test two ways to reach it.
 * Calls go through short-lived `--request` processes that exchange JSON, while a long-lived IPC
 * client in the test process gathers event names into a shared list. Setup, teardown and restart
 * all rest on the same start and stop pair. The sandbox and the fake cloud outlive a stop, so a
 * restarted collector finds the data directory its predecessor left, and events not yet taken
 * carry over too.
 */
#pragma once

// The real collector against the fake cloud service, trusted through the test CA in the system
// store: orv-collector --request for the calls, and a local client watching the events as the
// settings window does.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv::test {

inline QString iso(const QDateTime& moment) { return moment.toUTC().toString(Qt::ISODateWithMs); }

class CollectorCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString unavailable = test::testCaUnavailable();
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
        ASSERT_TRUE(start());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp skipped or failed, so there may be no
        // collector to stop; a test that already stopped it also ends here.
        if (!collector) return;
        EXPECT_EQ(stop(), 0);
    }

    bool start() {
        collector = std::make_unique<RunningCollector>(sandbox);
        if (!collector->waitReady()) return false;
        // The client runs in the test process, so that process's environment must name the
        // sandbox's directories as well.
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            qputenv(name, sandbox.environment().value(name).toUtf8());
        auto key = loadIpcKey(sandbox.dataDirectory(), false);
        if (!key.ok()) return false;
        client = std::make_unique<IpcClient>();
        bool ready = false;
        QObject::connect(client.get(), &IpcClient::ready, [&] { ready = true; });
        // Connected before connectTo, so nothing announced early is missed. Payloads and other
        // event names are dropped, which keeps the list to what the tests compare.
        QObject::connect(client.get(), &IpcClient::notification,
                         [this](const QString& event, const QJsonObject&) {
                             if (event.startsWith("cloud.") || event == "access.changed")
                                 events.append(event);
                         });
        return client->connectTo(sandbox.dataDirectory(), SecureBytes(key.value())).ok() &&
               waitUntil([&] { return ready; });
    }
    // Needs a running collector. Clearing the pointer afterwards is what lets TearDown tell that
    // nothing is left to stop.
    int stop() {
        client.reset();
        const int code = collector->terminate();
        collector.reset();
        return code;
    }
    // A stop and a start; the session check of the start has been answered on return.
    void restart(qsizetype checksBefore) {
        ASSERT_EQ(stop(), 0);
        ASSERT_TRUE(start());
        // Pass the number of session requests logged before the restart: with 2, the wait ends
        // once a third arrives. A negative count skips the wait.
        if (checksBefore < 0) return;
        EXPECT_TRUE(waitUntil(
            [&] { return cloud.requests("GET /api/collector-session").size() > checksBefore; }));
        // The predicate never holds, so this is a plain 500 ms pause for the collector to act on
        // the answer.
        waitUntil([] { return false; }, 500);
    }

    QJsonObject request(const QString& method, const QJsonObject& params = {}) const {
        const auto run = sandbox.run({"--request", method, "--data-dir", sandbox.dataDirectory()},
                                     QJsonDocument(params).toJson(QJsonDocument::Compact));
        return onlyLine(run.out);
    }
    // An error reply fails the test without ending it and yields an empty object.
    QJsonObject result(const QString& method, const QJsonObject& params = {}) const {
        const QJsonObject reply = request(method, params);
        EXPECT_TRUE(reply.contains("result"))
            << method.toStdString() << " " << QJsonDocument(reply).toJson().constData();
        return reply.value("result").toObject();
    }
    // A successful reply gives an empty code and message, so comparing with an expected error
    // fails.
    Error failure(const QString& method, const QJsonObject& params = {}) const {
        const QJsonObject error = request(method, params).value("error").toObject();
        return {error.value("code").toString(), error.value("message").toString()};
    }
    QJsonObject login(const QString& username = "u") const {
        return {{"generation", 0},
                {"serverUrl", cloud.url().toString() + "/"},
                {"username", username},
                {"password", "p"}};
    }
    bool authenticated() const { return result("cloud.state").value("authenticated").toBool(); }
    // Printer "p1" on the snmpsim fixture over v2c.
    static QJsonObject printerConfig(int printerPort) {
        return {{"id", "p1"},
                {"name", "Front desk"},
                {"host", "127.0.0.1"},
                {"port", printerPort},
                {"version", "2c"}};
    }
    // What enrolment starts from: printer "p1" saved and a signed-in session.
    void saveSnmpsimPrinterAndSignIn() {
        snmpsimPort = peerValue("snmpsim", "SNMPSIM_PORT").toInt();
        // toInt gives 0 for a missing or non-numeric value.
        ASSERT_GT(snmpsimPort, 0) << "the snmpsim fixture is not running";
        ASSERT_EQ(result("printers.save",
                         {{"generation", 0},
                          {"config", printerConfig(snmpsimPort)},
                          {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                      .value("id"),
                  "p1");
        ASSERT_FALSE(result("cloud.login", login()).isEmpty());
    }
    // The events since the last take, with a moment for late ones to arrive.
    QStringList takeEvents() {
        waitUntil([] { return false; }, 500);
        // Empties the list, so each event is handed out once; call it before an action to discard
        // earlier ones.
        return std::exchange(events, {});
    }
    void sqlite(const QString& database, const QString& sql) const {
        QProcess shell;
        shell.start("sqlite3", {sandbox.dataDirectory() + "/" + database, sql});
        // Also fails when sqlite3 cannot be started.
        ASSERT_TRUE(shell.waitForFinished(10000));
        ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
    }

    // Members are destroyed in reverse order: the client and collector go before the sandbox and
    // cloud they use.
    FakeCloud cloud;
    CollectorSandbox sandbox;
    std::unique_ptr<RunningCollector> collector;
    std::unique_ptr<IpcClient> client;
    QStringList events;
    int snmpsimPort = 0;
};

}  // namespace orv::test
