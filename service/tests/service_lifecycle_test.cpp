// The service with the lifecycle attached: the platform's shell on buses of the test's own, with
// fake desktop services, and printers answered by the snmpsim peer.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "monitoring/monitor.h"
#include "service/lifecycle.h"
#include "service/platform/autostart_entry.h"
#include "service/platform/desktop_shell.h"
#include "service/tests/recording_cloud.h"
#include "service/tests/service_fixture.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/peer_env.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_printers.h"

namespace orv::test {
namespace {

// Passes SNMP datagrams between the collector and a printer until it is told to go silent, so
// that a printer that has answered stops answering.
class UdpRelay {
public:
    // Both sockets bind to port 0 on loopback, so the system picks two free ports. The collector
    // talks to front_, and back_ is the address the printer sees and answers. The forwarding runs
    // in readyRead handlers, so datagrams move while this thread processes events.
    UdpRelay(const QString& host, quint16 port) : printer_(host), printerPort_(port) {
        front_.bind(QHostAddress::LocalHost, 0);
        back_.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&front_, &QUdpSocket::readyRead, [this] {
            while (front_.hasPendingDatagrams()) {
                const QNetworkDatagram request = front_.receiveDatagram();
                // The datagram has been taken off the socket before this check, so a request made
                // during silence is lost, not held back and delivered once silent is false again.
                if (silent) continue;
                client_ = request.senderAddress();
                clientPort_ = request.senderPort();
                back_.writeDatagram(request.data(), printer_, printerPort_);
            }
        });
        QObject::connect(&back_, &QUdpSocket::readyRead, [this] {
            while (back_.hasPendingDatagrams()) {
                const QNetworkDatagram answer = back_.receiveDatagram();
                if (!silent) front_.writeDatagram(answer.data(), client_, clientPort_);
            }
        });
    }

    quint16 port() const { return front_.localPort(); }
    bool silent = false;

private:
    QHostAddress printer_;
    quint16 printerPort_;
    QUdpSocket front_;
    QUdpSocket back_;
    QHostAddress client_;
    quint16 clientPort_ = 0;
};

class ServiceLifecycleTest : public ::testing::Test, public ServiceFixture {
protected:
    // The bus addresses go into the process environment before a test builds the desktop shell, so
    // the shell finds the private buses in place of the user's own. A missing peer or bus ends the
    // test here, before its body runs.
    void SetUp() override {
        host = peerValue("snmpsim", "SNMPSIM_HOST");
        port = peerValue("snmpsim", "SNMPSIM_PORT").toInt();
        ASSERT_GT(port, 0) << "snmpsim peer not running";
        ASSERT_FALSE(session_.address().isEmpty());
        ASSERT_FALSE(system_.address().isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", session_.address().toUtf8());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address().toUtf8());
        // A silent printer fails its poll within a second instead of the product's 20.
        adapter = std::make_unique<SnmpClient>(std::chrono::milliseconds(1500));
    }

    // Tests create the fakes they need before startCollector, so the desktop services are there
    // when the shell looks for them. EXPECT is used because ASSERT needs a function returning
    // void.
    std::unique_ptr<DesktopFake> fake(const QString& role, const PrivateBus& bus) {
        auto peer = std::make_unique<DesktopFake>(role, bus.address());
        EXPECT_TRUE(peer->ready()) << qPrintable(role);
        return peer;
    }

    // The service and the lifecycle built, attached and started as the entry point does.
    void startCollector(std::shared_ptr<CloudParts> parts = {}, PollingAdapter* through = nullptr) {
        service = makeService(std::move(parts), through);
        expectOk(service->initialize());
        lifecycle = std::make_unique<Lifecycle>(
            *ipc, createDesktopShell(scratch.dataDirectory(), true), scratch.dataDirectory());
        service->attachLifecycle(lifecycle.get());
        // The lifecycle starts with the stored settings, so a test that wants others saves them
        // before calling this, as the silent printer test does.
        lifecycle->start(expectOk(repository->settings()));
        service->start();
    }

    void TearDown() override {
        // The lifecycle goes before the service, and both go while the buses and the fixture's
        // server still exist.
        lifecycle.reset();
        service.reset();
    }

    // Counts stored rows, so a poll counts once its result is in the database, whether the printer
    // answered or not. The id is pasted into the SQL as it is and must hold no quote.
    int snapshots(const QString& id) {
        return shell("printers.sqlite",
                     QString("SELECT COUNT(*) FROM snapshots WHERE printerId='%1'").arg(id))
            .toInt();
    }

    QString host;
    int port = 0;
    PrivateBus session_;
    PrivateBus system_;
    std::unique_ptr<CollectorService> service;
    std::unique_ptr<Lifecycle> lifecycle;
};

// Snapshot counts pace this test: 1 after the start, 2 silent with notifications off, 3 answering
// again, 4 and 5 silent with them on. Waiting for the count ends one poll before the relay is
// switched for the next.
TEST_F(ServiceLifecycleTest, PrinterGoingSilentIsNotifiedOnceWhileNotificationsAreOn) {
    auto notifications = fake("notifications", session_);
    auto watcher = fake("watcher", session_);
    UdpRelay relay(host, port);
    // The name is 100 characters long: 20 before the run of n and 80 in it. The notice's summary
    // keeps the first 63, which is the 20 with their tags and ampersand unescaped, then 43 n.
    const QString name = "<b>Front desk</b> & " + QString(80, 'n');
    expectOk(
        credentials->write("printer_p1", SecureBytes(R"({"version":"2c","community":"public"})")));
    QJsonObject config = printerConfig("p1", "127.0.0.1", relay.port());
    config.insert("name", name);
    expectOk(repository->savePrinter(config, "printer_p1"));
    // Half an hour between polls keeps scheduled ones out of the test, so the snapshots after the
    // first come from the refreshes.
    const QJsonObject quiet{
        {"intervalSeconds", 1800}, {"lowTonerPercent", 0}, {"notifications", false}};
    expectOk(repository->saveSettings(quiet));
    startCollector();
    ASSERT_FALSE(watcher->next("registered").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return snapshots("p1") == 1; }, 10000));

    // Silent while notifications are off: the alert is kept, nobody is told.
    const auto refresh = [&](int expected) {
        // This stands in for a user's click in the tray menu and leads to one poll. A failing
        // ASSERT leaves just the lambda, and the test goes on.
        watcher->send("click 2");
        ASSERT_FALSE(watcher->next("done").isEmpty());
        ASSERT_TRUE(waitUntil([&] { return snapshots("p1") == expected; }, 10000));
    };
    relay.silent = true;
    refresh(2);
    EXPECT_TRUE(expectOk(repository->alertState("p1")).contains("offline"));

    // Back, then silent again with notifications on: one notice, however often it is polled.
    relay.silent = false;
    // A good reading has to come between the two silences, so that the second one counts as a new
    // outage and not as the offline alert already kept.
    refresh(3);
    QJsonObject loud = quiet;
    loud.insert("notifications", true);
    // The new settings go through the lifecycle, with storing them as a callback, so the running
    // lifecycle learns of the switch without a restart.
    expectOk(lifecycle->saveSettings(loud, [&] { return repository->saveSettings(loud); }));
    relay.silent = true;
    refresh(4);
    refresh(5);

    const QJsonObject shown = notifications->next("notify");
    EXPECT_EQ(shown.value("summary").toString(), name.left(63));
    EXPECT_EQ(shown.value("body").toString(),
              QString("Printer is unreachable through SNMP").toHtmlEscaped());
    EXPECT_EQ(notifications->records().count(), 2);  // "ready" and the one notice
}

TEST_F(ServiceLifecycleTest, WakingUpPollsEveryPrinter) {
    auto login = fake("login1", system_);
    addPrinter("p1", host, port);
    addPrinter("p2", host, port);
    startCollector();
    ASSERT_TRUE(waitUntil([&] { return snapshots("p1") == 1 && snapshots("p2") == 1; }, 10000));

    login->send("sleep");
    login->send("wake");
    EXPECT_TRUE(waitUntil([&] { return snapshots("p1") == 2 && snapshots("p2") == 2; }, 10000));
}

TEST_F(ServiceLifecycleTest, ResumeAndClockReachThePartsOnlyWhileStarted) {
    auto parts = std::make_shared<RecordingCloud>();
    startCollector(parts, &recorder);
    const Monitor& monitor = partOf<Monitor>(*service);
    // A round over no printers closes at once, so each poll of every printer opens one.
    auto roundsOpened = [&, seen = 0]() mutable {
        drainEvents();
        const int rounds = monitor.stats().value("rounds").toInt();
        // Gives the rounds since the previous call and moves the mark: with 3 seen and 4 now, it
        // returns 1 and the next call counts from 4. The lambda is mutable because seen lives in
        // it.
        return rounds - std::exchange(seen, rounds);
    };

    const struct {
        const char* phase;
        bool started;
    } phases[] = {{"started", true}, {"stopped", false}, {"started again", true}};
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.phase);
        phase.started ? service->start() : service->stop();
        parts->log.take();
        // Called for its side effect: a round that the start opens is counted here and does not
        // show in the checks below.
        roundsOpened();

        emit lifecycle->resumed();
        EXPECT_EQ(parts->log.take(),
                  phase.started ? QStringList{"sync reschedule"} : QStringList());
        EXPECT_EQ(roundsOpened(), phase.started ? 1 : 0);
        emit lifecycle->clockChanged();
        EXPECT_EQ(parts->log.take(),
                  phase.started ? QStringList{"sync reschedule"} : QStringList());
        EXPECT_EQ(roundsOpened(), 0);
        // The tray's refresh is passed on whatever the state; a stopped monitor ignores it.
        emit lifecycle->refreshRequested();
        EXPECT_EQ(roundsOpened(), phase.started ? 1 : 0);
        EXPECT_EQ(parts->log.take(), QStringList());
    }
}

TEST_F(ServiceLifecycleTest, SettingsSaveRegistersStartAtLoginOrStoresNothing) {
    auto watcher = fake("watcher", session_);
    auto parts = std::make_shared<RecordingCloud>();
    startCollector(parts, &recorder);
    ASSERT_FALSE(watcher->next("registered").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return lifecycle->status().value("trayAvailable").toBool(); }));
    const QString entry = scratch.root() + "/config/autostart/" +
                          loginRegistrationName(scratch.dataDirectory()) + ".desktop";
    const auto save = [&](int interval, bool startAtLogin) {
        return call("settings.save", {{"generation", 0},
                                      {"settings", QJsonObject{{"intervalSeconds", interval},
                                                               {"lowTonerPercent", 20},
                                                               {"startAtLogin", startAtLogin}}}});
    };

    EXPECT_EQ(expectOk(save(60, true)).value("startAtLogin"), true);
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_EQ(expectOk(save(60, false)).value("startAtLogin"), false);
    EXPECT_FALSE(QFile::exists(entry));
    // Waiting for both announcements fixes the number that the last check compares, so one from
    // the refused save would make three.
    ASSERT_TRUE(waitUntil([&] { return events("settings.changed").size() == 2; }));

    // The entry cannot be written: nothing is stored, applied or announced.
    const QString blocked = scratch.root() + "/blocked";
    ASSERT_TRUE(QDir().mkpath(blocked));
    // A plain file in the place of the autostart directory stops the entry from being written,
    // also for a root user, whom permission bits would not stop.
    QFile blocker(blocked + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QJsonObject stored = expectOk(call("settings.get"));
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    // The service runs in this process, so it sees the changed variable. The old value is put back
    // before the next ASSERT, which could leave the test with the blocked directory still set.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocked));
    const auto refused = save(120, true);
    qputenv("XDG_CONFIG_HOME", config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "startup");
    EXPECT_EQ(expectOk(call("settings.get")), stored);
    EXPECT_EQ(partOf<Monitor>(*service).interval(), 60000);
    EXPECT_FALSE(QFile::exists(entry));

    // runtime.info carries the lifecycle's view of the desktop.
    const QJsonObject info = expectOk(call("runtime.info"));
    EXPECT_EQ(info.value("startupSupported"), true);
    EXPECT_EQ(info.value("trayAvailable"), true);
    EXPECT_EQ(info.value("notificationsSupported"), true);
    EXPECT_EQ(info.value("uiConnected"), false);
    EXPECT_EQ(info.value("native"), true);
    EXPECT_EQ(events("settings.changed").size(), 2);
}

}  // namespace
}  // namespace orv::test
