// The Access page in process over a real headless collector: signed out, signed in and enrolled
// through the collector against the fake cloud service (trusted through the test CA in the
// system store), an unreadable cloud state, the shortcuts and the lost connection.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>

#include "core/build_info.h"
#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/tests/ipc_test_support.h"
#include "settings-ui/access_setup.h"
#include "settings-ui/tests/settings_fixture.h"
#include "settings-ui/updates_panel.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::SchemePortal;
using orv::test::waitUntil;

const QString kSignIn = "Sign in to your Cloud account to connect this collector.";

// Each test starts with its own collector and an open window on the Access page, already showing
// the signed-out state. The widget pointers belong to the window in session and are valid only
// while it exists.
class AccessPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SchemePortal::instance().ready());
        ASSERT_TRUE(session.startCollector());
        ASSERT_TRUE(session.openWindow());
        page = session.window->findChild<orv::AccessSetup*>("accessPage");
        ASSERT_NE(page, nullptr);
        status = page->findChild<QLabel*>("accessStatus");
        cloudLogin = page->findChild<QPushButton*>("accessCloudLogin");
        updates = page->findChild<QPushButton*>("setupUpdates");
        ASSERT_TRUE(status && cloudLogin && updates);
        // The error label is the last of the page's labels.
        error = page->findChildren<QLabel*>().last();
        session.window->findChild<QPushButton*>("nav6")->click();
        // Waits for the first answer to be shown, so the tests do not begin while the page is
        // still empty.
        ASSERT_TRUE(waitUntil([&] { return status->text() == kSignIn; }));
    }
    // The portal is a shared instance, so a test that stops halfway in the dark scheme must not
    // pass it on to the next one.
    void TearDown() override { SchemePortal::instance().set(0); }
    // Sends a request beside the page's own and returns the reply. A failure is recorded with its
    // message and gives an empty object, so the test goes on; error() is read only when the reply
    // has failed.
    QJsonObject result(const QString& method, const QJsonObject& params = {}) {
        const auto reply = session.request(method, params);
        EXPECT_TRUE(reply.ok()) << method.toStdString() << ": "
                                << (reply.ok() ? "" : reply.error().message.toStdString());
        return reply.ok() ? reply.value() : QJsonObject();
    }

    CollectorSession session;
    orv::AccessSetup* page = nullptr;
    QLabel* status = nullptr;
    QLabel* error = nullptr;
    QPushButton* cloudLogin = nullptr;
    QPushButton* updates = nullptr;
};

TEST_F(AccessPageTest, TheLatestAnswerWinsAndEveryOneIsPassedOn) {
    EXPECT_TRUE(cloudLogin->isEnabled());
    EXPECT_EQ(cloudLogin->property("primary"), true);
    // Nothing of the opening burst was refused.
    EXPECT_EQ(error->text(), "");
    EXPECT_FALSE(session.status().contains("Too many pending"));
    orv::test::saveScreenshot(session.window.get(), "access-light");
    SchemePortal::instance().set(1);
    orv::test::saveScreenshot(session.window.get(), "access-dark");
    SchemePortal::instance().set(0);

    // The spies are created after the page has opened, so they count only what the notifications
    // below cause.
    QSignalSpy states(page, &orv::AccessSetup::stateChanged);
    QSignalSpy ready(page, &orv::AccessSetup::accessReady);
    // Emits the client's signal directly, without the collector sending anything. Three
    // notifications in a row must end in one stateChanged, for the latest answer alone.
    emit session.client->notification("access.changed", {});
    emit session.client->notification("cloud.changed", {});
    emit session.client->notification("Access.changed", {});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    // The condition cannot become true, so this only lets time pass. A surplus second answer gets
    // the chance to arrive before the count is checked again.
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(states.size(), 1);
    EXPECT_EQ(ready.size(), 1);
    const QJsonObject state = states.first().first().value<QJsonObject>();
    // Compares the whole object with a fresh access.state reply, which shows that the page passes
    // the answer on without dropping or changing keys.
    EXPECT_EQ(state, result("access.state"));
    EXPECT_EQ(status->text(), kSignIn);
}

TEST_F(AccessPageTest, SignInAndEnrolmentThroughTheCollector) {
    // The collector accepts the fake cloud only through the test CA, so where that is unavailable
    // the test is skipped rather than failed.
    const QString unavailable = orv::test::testCaUnavailable();
    if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
    orv::test::FakeCloud cloud;
    ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
    // A missing value converts to 0, which the next check turns into a readable message instead of
    // a later failure to reach the printer.
    const int printerPort = orv::test::peerValue("snmpsim", "SNMPSIM_PORT").toInt();
    ASSERT_GT(printerPort, 0) << "the snmpsim fixture is not running";

    result("cloud.login", {{"generation", 0},
                           {"serverUrl", cloud.url().toString()},
                           {"username", "u"},
                           {"password", "p"}});
    ASSERT_TRUE(waitUntil(
        [&] { return status->text() == "Cloud login verified. Add printers to get started."; }));
    // The printer must be saved before enrolment, because the binding below refers to it by its
    // local id p1.
    ASSERT_TRUE(session.savePrinter("p1", "Front desk", "127.0.0.1", printerPort, "public", false));
    // Enrolment sends the generation read just now from cloud.state, not the 0 that the login
    // used.
    const qint64 generation = result("cloud.state").value("generation").toInteger();
    result("cloud.enroll",
           {{"generation", generation},
            {"customerId", "c1"},
            {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}}}});
    ASSERT_TRUE(waitUntil([&] {
        return status->text() == "Cloud account connected. Local monitoring is available.";
    }));
    orv::test::saveScreenshot(session.window.get(), "access-connected");

    // Registered without an installation, the Updates page shows the cloud-follow form.
    updates->click();
    auto* panel = session.window->findChild<orv::UpdatesPanel*>();
    ASSERT_EQ(session.window->findChild<QStackedWidget*>("mainPages")->currentWidget(), panel);
    auto* phase = panel->findChild<QLabel*>("updateState");
    ASSERT_TRUE(waitUntil([&] {
        return phase->text() == "waiting — Upgrade required: install the trusted helper bootstrap";
    }));
    // Only direct children are taken, so labels nested in other widgets do not shift the positions
    // 0 and 2 used below.
    const auto labels = panel->findChild<QScrollArea*>()->widget()->findChildren<QLabel*>(
        Qt::FindDirectChildrenOnly);
    EXPECT_EQ(labels.at(0)->text(), "Collector version: " + QString(orv::build_info::version) +
                                        "\nCloud version: Unknown\nLast contact: Never");
    EXPECT_FALSE(labels.at(2)->isVisible());
    EXPECT_FALSE(panel->findChild<QComboBox*>()->isVisible());
    // With the helper still to be installed there is nothing to approve, so the button has to be
    // disabled.
    EXPECT_FALSE(panel->findChild<QPushButton*>("approveUpdate")->isEnabled());
    orv::test::saveScreenshot(session.window.get(), "updates-cloud-follow");
}

TEST_F(AccessPageTest, UnreadableCloudStateShortcutsAndTheLostConnection) {
    // Writes an array into the stored state while the collector is running. It is valid JSON but
    // not an object, and INSERT OR REPLACE works whether or not row 1 exists.
    QProcess sqlite;
    sqlite.start("sqlite3", {session.sandbox.dataDirectory() + "/cloud.sqlite",
                             "INSERT OR REPLACE INTO cloud_state(id,value) VALUES(1,'[1]')"});
    // This also fails if the sqlite3 tool cannot be started, in which case there is no exit code
    // worth checking.
    ASSERT_TRUE(sqlite.waitForFinished(10000));
    ASSERT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().toStdString();
    // The write went past the collector, so the notification is raised by hand to make the page
    // ask again.
    emit session.client->notification("access.changed", {});
    // The failure is added as a second line; the sign-in prompt stays, since the collector is
    // still not connected to an account.
    ASSERT_TRUE(waitUntil([&] {
        return status->text() == kSignIn +
                                     "\nCloud settings could not be read. Contact your operator "
                                     "to repair local storage.";
    }));

    // "Cloud login" opens the cloud page with the focus in its server name.
    QSignalSpy login(page, &orv::AccessSetup::requestCloudLogin);
    cloudLogin->click();
    EXPECT_EQ(login.size(), 1);
    auto* pages = session.window->findChild<QStackedWidget*>("mainPages");
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_EQ(session.window->findChild<QLabel*>("pageTitle")->text(), "Cloud sync");
    EXPECT_EQ(session.window->focusWidget(), session.window->findChild<QWidget*>("serverUrl"));
    updates->click();
    EXPECT_EQ(pages->currentIndex(), 7);
    EXPECT_EQ(session.window->findChild<QLabel*>("pageTitle")->text(), "Updates");
    // Goes back to the Access page, so the disconnect is seen, and the screenshot taken, with that
    // page in front.
    session.window->findChild<QPushButton*>("nav6")->click();

    // New spies, so that answers from before the disconnect are not counted.
    QSignalSpy states(page, &orv::AccessSetup::stateChanged);
    QSignalSpy ready(page, &orv::AccessSetup::accessReady);
    session.collector.reset();  // killed
    ASSERT_TRUE(waitUntil(
        [&] { return status->text() == "Collector disconnected. Reopen the app to reconnect."; }));
    EXPECT_FALSE(cloudLogin->isEnabled());
    // The Updates shortcut must survive the lost connection; the click at the end shows that it
    // still changes the page.
    EXPECT_TRUE(updates->isEnabled());
    // The number of states is not fixed, but last() needs at least one, so this has to stop the
    // test if there is none.
    ASSERT_GE(states.size(), 1);
    const QJsonObject cleared = states.last().first().value<QJsonObject>();
    // A missing key gives an undefined value, which is not equal to false, so this also checks
    // that each flag is present.
    for (const char* flag :
         {"canMonitor", "canConfigure", "cloudAuthenticated", "managedMonitoring"}) {
        EXPECT_EQ(cleared.value(flag), false) << flag;
    }
    EXPECT_EQ(cleared.value("setupRequired"), true);
    EXPECT_TRUE(cleared.contains("error"));
    // The cleared state is reported through stateChanged alone; accessReady must not follow a
    // disconnect.
    EXPECT_EQ(ready.size(), 0);
    orv::test::saveScreenshot(session.window.get(), "access-disconnected");
    updates->click();
    EXPECT_EQ(pages->currentIndex(), 7);
}

// Over a collector of the test's own that answers access.state as scripted.
TEST(AccessPageScripted, AFailureClearsTheFlagsAndItsMessageStays) {
    orv::test::IpcScratch scratch;
    const orv::SecureBytes key = orv::test::randomKey();
    orv::IpcServer server;
    // The server gets a copy of the key, because the client needs the same bytes to connect below.
    ASSERT_TRUE(server.listen(scratch.dataDirectory(), orv::SecureBytes(key)).ok());
    // One answer per request, in order: a success that carries an error text, a failed request,
    // and a success without one.
    QList<orv::Result<QJsonObject>> answers{
        QJsonObject{{"managedMonitoring", true}, {"canMonitor", true}, {"error", "Unreadable."}},
        orv::Error{"corrupt-data", "Cloud state is damaged"},
        QJsonObject{{"cloudAuthenticated", true}, {"canMonitor", false}},
    };
    server.handle("access.state", [&](const QJsonObject&, const orv::IpcServer::Reply& reply) {
        // A request beyond the script gets an empty object, since takeFirst() must not be called
        // on an empty list.
        reply(answers.isEmpty() ? orv::Result<QJsonObject>(QJsonObject()) : answers.takeFirst());
    });
    orv::IpcClient client;
    ASSERT_TRUE(client.connectTo(scratch.dataDirectory(), orv::SecureBytes(key)).ok());
    ASSERT_TRUE(waitUntil([&] { return client.isReady(); }));

    // The page is created once the client is ready, and the spies directly after it, before the
    // event loop can deliver the first reply.
    orv::AccessSetup page(client);
    QSignalSpy states(&page, &orv::AccessSetup::stateChanged);
    QSignalSpy ready(&page, &orv::AccessSetup::accessReady);
    auto* status = page.findChild<QLabel*>("accessStatus");
    QLabel* error = page.findChildren<QLabel*>().last();
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    // managedMonitoring selects the first line, and the error text inside the successful answer
    // becomes the second.
    EXPECT_EQ(status->text(),
              "Cloud account connected. Local monitoring is available.\nUnreadable.");
    EXPECT_EQ(ready.size(), 1);

    // Sent by the server over the real connection, unlike the signals emitted by hand in the tests
    // above.
    server.broadcast("access.changed", {});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
    // The failure resets the status to the sign-in prompt but keeps "Unreadable." from the answer
    // before. Its own message goes to the separate error label.
    EXPECT_EQ(status->text(), kSignIn + "\nUnreadable.");
    EXPECT_EQ(error->text(), "Cloud state is damaged");
    const QJsonObject cleared = states.last().first().value<QJsonObject>();
    // Compares the whole object: the four flags are false, setupRequired is true, and the earlier
    // error text is carried over rather than replaced by the failure's.
    EXPECT_EQ(cleared, (QJsonObject{{"managedMonitoring", false},
                                    {"canMonitor", false},
                                    {"canConfigure", false},
                                    {"cloudAuthenticated", false},
                                    {"setupRequired", true},
                                    {"error", "Unreadable."}}));
    EXPECT_EQ(ready.size(), 1);

    // A later answer replaces the state but not the failure's message.
    server.broadcast("cloud.changed", {});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 3; }));
    EXPECT_EQ(status->text(), "Cloud login verified. Add printers to get started.");
    EXPECT_EQ(error->text(), "Cloud state is damaged");
    // Still 1: the last answer has canMonitor false and brings no accessReady, while the first,
    // with canMonitor true, did.
    EXPECT_EQ(ready.size(), 1);
}

}  // namespace
