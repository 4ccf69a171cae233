// The Updates page in process: over a scripted collector of the test's own (what it asks and when,
// and how it shows each kind of status), and over a real collector without an installation.
#include <gtest/gtest.h>

#include <optional>

#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include "core/build_info.h"
#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/tests/ipc_test_support.h"
#include "settings-ui/tests/settings_fixture.h"
#include "settings-ui/updates_panel.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// The panel's own labels, top to bottom: summary, phase, release details, message, explanation.
struct PanelView {
    // Looks the widgets up once and keeps plain pointers, which are valid only as long as the
    // panel lives. The labels go by position, so a label added or moved on the page changes what
    // these indexes mean.
    explicit PanelView(QWidget* panel) {
        auto* scroll = panel->findChild<QScrollArea*>();
        // Direct children only, so that labels nested inside other boxes on the page do not shift
        // the positions.
        const auto labels = scroll->widget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
        summary = labels.at(0);
        phase = labels.at(1);
        details = labels.at(2);
        message = labels.at(3);
        explanation = labels.at(4);
        releases = scroll->widget()->findChild<QComboBox*>();
        check = panel->findChild<QPushButton*>("checkUpdates");
        approve = panel->findChild<QPushButton*>("approveUpdate");
        cancel = panel->findChild<QPushButton*>("cancelUpdate");
    }
    QLabel* summary;
    QLabel* phase;
    QLabel* details;
    QLabel* message;
    QLabel* explanation;
    QComboBox* releases;
    QPushButton* check;
    QPushButton* approve;
    QPushButton* cancel;
};

// Expected whenever the status does not follow the Cloud automatically.
const QString kApproval =
    "Approval downloads and installs this exact release. Settings will close and Harborlamp will "
    "restart.";
// Expected in place of the approval text when the status carries a cloudFollow object with the
// mode "automatic".
const QString kFollowing =
    "Automatically follows your Cloud server. A qualified matching Linux package and trusted "
    "helper are required.";

// A collector of the test's own: answers the update methods with the status it is given (or the
// error), logs every request, and can hold a check's answer back.
class ScriptedCollector {
public:
    // Listens first and then registers the handlers. They capture this, so the object has to stay
    // where it is while the server runs.
    ScriptedCollector() {
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(server.listen(scratch.dataDirectory(), key).ok());
        for (const char* method : {"updates.status", "updates.check"}) {
            server.handle(method, [this, method](const QJsonObject& params, auto reply) {
                // Logged before the answer is decided, so a request counts as received even while
                // its answer is held back.
                log.append({QString(method), params});
                if (holdCheck && QString(method) == "updates.check") {
                    // The reply is kept, and the request stays open until the test calls it.
                    held = reply;
                    return;
                }
                // A set failure wins over the status, for both methods, until it is cleared.
                if (failure) {
                    reply(*failure);
                } else {
                    reply(status);
                }
            });
        }
        for (const char* method : {"updates.approve", "updates.cancel"}) {
            server.handle(method, [this, method](const QJsonObject& params, auto reply) {
                log.append({QString(method), params});
                // Only an id comes back, so the panel has to ask for the status to learn what
                // changed.
                reply(QJsonObject{{"id", "op_1"}});
            });
        }
    }
    int count(const QString& method) const {
        int found = 0;
        for (const auto& entry : log) found += entry.first == method;
        return found;
    }

    // The scratch directory and the key are declared before the server, so both exist when it
    // starts to listen and outlive it at the end.
    orv::test::IpcScratch scratch;
    orv::SecureBytes key = orv::test::randomKey();
    orv::IpcServer server;
    QJsonObject status;
    std::optional<orv::Error> failure;
    bool holdCheck = false;
    orv::IpcServer::Reply held;
    // Kept in the order of arrival, which lets a test check which request came first.
    QList<QPair<QString, QJsonObject>> log;
};

class UpdatesPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The client gets a copy of the key; the collector keeps its own.
        ASSERT_TRUE(
            client.connectTo(collector.scratch.dataDirectory(), orv::SecureBytes(collector.key))
                .ok());
        ASSERT_TRUE(waitUntil([&] { return client.isReady(); }));
        panel = std::make_unique<orv::UpdatesPanel>(client);
        panel->resize(700, 600);
        panel->show();
        // The show asks for the first status.
        ASSERT_TRUE(waitUntil([&] { return collector.count("updates.status") == 1; }));
        // The view can only be filled once the panel has built its widgets.
        view.emplace(panel.get());
        ASSERT_TRUE(waitUntil([&] { return view->check->isEnabled(); }));
        // The request made by showing the panel is dropped, so counts in the tests start at 0.
        collector.log.clear();
    }
    // The status shown as the answer of one more request.
    void show(const QJsonObject& status) {
        // Set before the request, because the handler answers with whatever is stored when the
        // request arrives.
        collector.status = status;
        const int before = collector.count("updates.status");
        // Calls the panel's refresh directly, which spares the tests the wait for a timer.
        panel->refreshTick();
        ASSERT_EQ(collector.count("updates.status"), before);  // sent, not yet received
        // Two steps: first the request has arrived, then the check button is enabled again, which
        // is taken as the sign that the answer has been shown.
        ASSERT_TRUE(waitUntil([&] { return collector.count("updates.status") == before + 1; }));
        ASSERT_TRUE(waitUntil([&] { return view->check->isEnabled(); }));
    }
    // Lets at least the time go by, with the event loop running.
    static void pass(int ms) {
        // The condition is never true, so the wait lasts its full time while events are still
        // handled.
        waitUntil([] { return false; }, ms);
    }

    // Declared in the order of dependence: the panel is destroyed before its client, and the
    // client before the collector it is connected to.
    ScriptedCollector collector;
    orv::IpcClient client;
    std::unique_ptr<orv::UpdatesPanel> panel;
    std::optional<PanelView> view;
};

TEST_F(UpdatesPanelTest, EventsWithinTheRefreshWindowLeadToOneRequest) {
    // Three events in a row must be gathered into a single request, and the printers event must
    // not add another.
    for (int i = 0; i < 3; ++i) collector.server.broadcast("updates.changed", {});
    collector.server.broadcast("printers.changed", {});
    ASSERT_TRUE(waitUntil([&] { return collector.count("updates.status") == 1; }));
    // Long enough for a second request to show up if one had been scheduled.
    pass(400);
    EXPECT_EQ(collector.count("updates.status"), 1);

    // An event while a check is out: one request, 100 ms after the check's answer at the earliest.
    collector.holdCheck = true;
    view->check->click();
    EXPECT_FALSE(view->check->isEnabled());
    // A stored reply shows that the check has arrived and is now waiting for its answer.
    ASSERT_TRUE(waitUntil([&] { return bool(collector.held); }));
    collector.server.broadcast("updates.changed", {});
    pass(300);
    // Still 1: the event is remembered while the check is out, but not acted on.
    EXPECT_EQ(collector.count("updates.status"), 1);
    QElapsedTimer sinceAnswer;
    // Started before the answer is sent, so the time measured can only be longer than the panel's
    // own delay.
    sinceAnswer.start();
    collector.held(collector.status);
    ASSERT_TRUE(waitUntil([&] { return collector.count("updates.status") == 2; }));
    // 95 and not 100, because a coarse Qt timer may fire up to 5 percent early.
    EXPECT_GE(sinceAnswer.elapsed(), 95);
    pass(300);
    EXPECT_EQ(collector.count("updates.status"), 2);

    // Hidden, nothing is sent; the next show sends one request.
    panel->hide();
    collector.server.broadcast("updates.changed", {});
    pass(300);
    EXPECT_EQ(collector.count("updates.status"), 2);
    panel->show();
    // Showing the panel asks for the status by itself, and the event missed while hidden adds no
    // second request.
    ASSERT_TRUE(waitUntil([&] { return collector.count("updates.status") == 3; }));
    pass(300);
    EXPECT_EQ(collector.count("updates.status"), 3);
}

TEST_F(UpdatesPanelTest, StatusesAsShown) {
    // The empty status of a collector that reported nothing.
    EXPECT_EQ(view->phase->text(), "idle");
    // Missing members leave their line empty, except for the last check, which reads "Never".
    EXPECT_EQ(view->summary->text(),
              "Installed: \nTarget: \nReporting: \nChannel: \nLast check: Never");
    EXPECT_EQ(view->explanation->text(), kApproval);
    EXPECT_FALSE(view->approve->isEnabled());
    EXPECT_FALSE(view->cancel->isEnabled());

    // Built from local time, so the expected text is the same in any time zone.
    const qint64 checked = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)).toMSecsSinceEpoch();
    struct Case {
        const char* name;
        QJsonObject status;
        QString phase;
        QString summary;
    };
    const QJsonObject installed{{"version", "1.2.3"}};
    // Zero bytes received is still shown as progress, and large numbers get no separators.
    // Progress is shown only while downloading, so "verifying" stands alone. A last check of 0 or
    // -5 counts as none.
    const Case cases[] = {
        {"downloading",
         {{"operation",
           QJsonObject{{"phase", "downloading"}, {"target", QJsonObject{{"version", "1.3.0"}}}}},
          {"progress", QJsonObject{{"received", 0}, {"total", 10}}},
          {"installed", installed},
          {"reporting", "active"},
          {"channel", "stable"},
          {"lastCheck", checked}},
         "downloading — 0 / 10 bytes",
         "Installed: 1.2.3\nTarget: 1.3.0\nReporting: active\nChannel: stable\nLast check: "
         "2026-03-04T05:06:07"},
        {"large download",
         {{"operation", QJsonObject{{"phase", "downloading"}}},
          {"progress", QJsonObject{{"received", 1048576}, {"total", 52428800}}}},
         "downloading — 1048576 / 52428800 bytes",
         "Installed: \nTarget: \nReporting: \nChannel: \nLast check: Never"},
        {"other phase with progress",
         {{"operation", QJsonObject{{"phase", "verifying"}}},
          {"progress", QJsonObject{{"received", 5}, {"total", 10}}},
          {"lastCheck", -5}},
         "verifying",
         "Installed: \nTarget: \nReporting: \nChannel: \nLast check: Never"},
        {"no last check",
         {{"lastCheck", 0}},
         "idle",
         "Installed: \nTarget: \nReporting: \nChannel: \nLast check: Never"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each status replaces the one before completely: the channel "stable" of the first case
        // must be gone in the second.
        ASSERT_NO_FATAL_FAILURE(show(c.status));
        EXPECT_EQ(view->phase->text(), c.phase);
        EXPECT_EQ(view->summary->text(), c.summary);
        EXPECT_EQ(view->explanation->text(), kApproval);
    }

    // Releases: the eligible ones listed, the others explained under the error code.
    const QJsonObject eligible{{"id", "r-1"},
                               {"version", "1.3.0"},
                               {"eligible", true},
                               {"sha256", QString(64, 'a')},
                               {"notes", "Faster polling"}};
    const QJsonObject ineligible{
        {"id", "r-2"}, {"version", "9.0.0"}, {"eligible", false}, {"reason", "Agent too old"}};
    // The ineligible release comes first in the array, so the list cannot pass by simply taking
    // the first entry.
    ASSERT_NO_FATAL_FAILURE(show({{"errorCode", "metadata-stale"},
                                  {"available", QJsonArray{ineligible, eligible}},
                                  {"canCancel", true}}));
    // The error code has the first line, and each ineligible release follows as its version and
    // reason.
    EXPECT_EQ(view->message->text(), "metadata-stale\n9.0.0: Agent too old");
    ASSERT_EQ(view->releases->count(), 1);
    EXPECT_EQ(view->releases->itemText(0), "1.3.0");
    EXPECT_EQ(view->details->text(),
              "Release: r-1\nSHA-256: " + QString(64, 'a') + "\nFaster polling");
    // Approval needs an eligible release to choose, while cancelling depends on canCancel.
    EXPECT_TRUE(view->approve->isEnabled());
    EXPECT_TRUE(view->cancel->isEnabled());
    orv::test::saveScreenshot(panel.get(), "updates-releases");
    // Long members are cut.
    const QJsonObject lengthy{
        {"version", QString(150, '1')}, {"reason", QString(300, 'r')}, {"eligible", false}};
    ASSERT_NO_FATAL_FAILURE(show({{"available", QJsonArray{lengthy}}}));
    // The version is cut from 150 to 100 characters and the reason from 300 to 256. The text
    // starts with a line break because there is no error code.
    EXPECT_EQ(view->message->text(), "\n" + QString(100, '1') + ": " + QString(256, 'r'));
    EXPECT_EQ(view->releases->count(), 0);
    // With no release to choose, the headings stay and their values are empty.
    EXPECT_EQ(view->details->text(), "Release: \nSHA-256: \n");
    EXPECT_FALSE(view->approve->isEnabled());
    EXPECT_FALSE(view->cancel->isEnabled());

    // Following the cloud: its phase and reason, its versions, and nothing to approve.
    const std::pair<const char*, const char*> reasons[] = {
        {"upgrade-required", "Upgrade required: install the trusted helper bootstrap"},
        {"matching-release-unavailable", "Matching Linux package unavailable"},
        {"matching-release-ambiguous", "Matching Linux package is ambiguous"},
        {"cloud-version-behind",
         "Cloud version is behind this Collector; automatic downgrade blocked"},
        {"health-pending", "Installed health has not been verified"},
        {"installed-channel-unverified", "Installed release channel has not been verified"},
        {"channel-mismatch", "Installed release channel differs from Cloud"},
        {"cloud-target-unavailable", "Waiting for authorized Cloud contact"},
        {"stale-cloud-follow-target", "Cloud contact expired"},
        {"recovery-required", "Recovery required"},
        {"something-new", "something-new"},
    };
    // Known reasons are shown as sentences. The last pair stands for a code the panel does not
    // know, which is shown as it came.
    for (const auto& [reason, text] : reasons) {
        SCOPED_TRACE(reason);
        ASSERT_NO_FATAL_FAILURE(show({{"available", QJsonArray{eligible}},
                                      {"cloudFollow", QJsonObject{{"mode", "automatic"},
                                                                  {"phase", "waiting"},
                                                                  {"reason", reason},
                                                                  {"currentVersion", "1.2.3"},
                                                                  {"desiredVersion", "1.3.0"},
                                                                  {"lastContact", checked}}}}));
        EXPECT_EQ(view->phase->text(), QString("waiting — ") + text);
    }
    // The checks from here on still look at the status of the loop's last round.
    EXPECT_EQ(view->summary->text(),
              "Collector version: 1.2.3\nCloud version: 1.3.0\nLast contact: 2026-03-04T05:06:07");
    EXPECT_EQ(view->explanation->text(), kFollowing);
    // The list is filled but hidden, and an eligible release does not enable approval while the
    // Cloud decides the version.
    EXPECT_EQ(view->releases->count(), 1);
    EXPECT_FALSE(view->releases->isVisible());
    EXPECT_FALSE(view->details->isVisible());
    EXPECT_FALSE(view->approve->isEnabled());
    // A null version and a missing one both read "Unknown". Without a reason the phase stands
    // alone, with no dash after it.
    ASSERT_NO_FATAL_FAILURE(show({{"cloudFollow", QJsonObject{{"mode", "automatic"},
                                                              {"phase", "following"},
                                                              {"desiredVersion", QJsonValue()}}}}));
    EXPECT_EQ(view->phase->text(), "following");
    EXPECT_EQ(view->summary->text(),
              "Collector version: Unknown\nCloud version: Unknown\nLast contact: Never");
    // Another mode brings the manual view back, including the widgets hidden before.
    ASSERT_NO_FATAL_FAILURE(show({{"cloudFollow", QJsonObject{{"mode", "standalone"}}}}));
    EXPECT_TRUE(view->releases->isVisible());
    EXPECT_TRUE(view->details->isVisible());
    EXPECT_EQ(view->explanation->text(), kApproval);

    // A failed request shows only its code, cut, and keeps the status shown.
    ASSERT_NO_FATAL_FAILURE(show({{"available", QJsonArray{eligible}}}));
    // The code is 70 characters long, to be cut to 64, and the error's message must not appear at
    // all.
    collector.failure = orv::Error{QString(70, 'c'), "Not shown"};
    view->check->click();
    ASSERT_TRUE(waitUntil([&] { return view->check->isEnabled(); }));
    EXPECT_EQ(view->message->text(), "Update unavailable: " + QString(64, 'c'));
    EXPECT_EQ(view->releases->count(), 1);
    EXPECT_TRUE(view->approve->isEnabled());
}

TEST_F(UpdatesPanelTest, ApprovalAndCancellationSendExactlyTheirMembers) {
    const QJsonObject release{{"id", "r-1"},
                              {"version", "1.3.0"},
                              {"eligible", true},
                              {"sha256", QString(64, 'b')},
                              {"size", 5}};
    // The size and version are there to show that they are not sent along. The operation op_7 is
    // the one the cancellation has to name.
    ASSERT_NO_FATAL_FAILURE(show({{"available", QJsonArray{release}},
                                  {"operation", QJsonObject{{"id", "op_7"}, {"phase", "approved"}}},
                                  {"canCancel", true}}));
    // Drops the status request made by show(), so the first entry is the approval itself.
    collector.log.clear();
    view->approve->click();
    // The answer asks for a fresh status.
    ASSERT_TRUE(waitUntil([&] { return collector.count("updates.status") == 1; }));
    ASSERT_EQ(collector.log.first().first, "updates.approve");
    const QJsonObject approval = collector.log.first().second;
    // A QJsonObject returns its keys sorted, so this is the exact set of members in alphabetical
    // order; an extra one would fail.
    EXPECT_EQ(approval.keys(), (QStringList{"releaseId", "requestId", "sha256"}));
    EXPECT_EQ(approval["releaseId"], "r-1");
    EXPECT_EQ(approval["sha256"], QString(64, 'b'));
    // A lower case UUID without braces, in groups of 8, 4, 4, 4 and 12 digits.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
                    .match(approval["requestId"].toString())
                    .hasMatch());
    // The fresh status has to be shown before the next click, since a disabled button ignores it.
    ASSERT_TRUE(waitUntil([&] { return view->cancel->isEnabled(); }));

    collector.log.clear();
    view->cancel->click();
    ASSERT_TRUE(waitUntil([&] { return collector.count("updates.status") == 1; }));
    ASSERT_EQ(collector.log.first().first, "updates.cancel");
    // The id comes from the status, op_7, and not from the answer to the approval, which said
    // op_1.
    EXPECT_EQ(collector.log.first().second, (QJsonObject{{"operationId", "op_7"}}));
}

TEST_F(UpdatesPanelTest, DisconnectionDisablesEveryButton) {
    // The status first gives approval and cancelling what they need to be enabled, so that the
    // disconnection is what disables them.
    ASSERT_NO_FATAL_FAILURE(
        show({{"available",
               QJsonArray{QJsonObject{{"id", "r-1"}, {"version", "1.3.0"}, {"eligible", true}}}},
              {"canCancel", true}}));
    // Closes the collector's end; the client notices through the event loop.
    collector.server.close();
    ASSERT_TRUE(waitUntil([&] { return !client.isReady(); }));
    EXPECT_EQ(view->message->text(),
              "Collector disconnected. An approved update continues independently.");
    EXPECT_FALSE(view->check->isEnabled());
    EXPECT_FALSE(view->approve->isEnabled());
    EXPECT_FALSE(view->cancel->isEnabled());
    // The last status stays.
    EXPECT_EQ(view->releases->count(), 1);
}

// The page in the window over a real collector that has no installation record.
TEST(UpdatesPageTest, WithoutAnInstallationRecord) {
    // This test has no fixture, so it checks the portal itself and has to restore the scheme
    // before it ends.
    ASSERT_TRUE(SchemePortal::instance().ready());
    CollectorSession session;
    ASSERT_TRUE(session.startCollector());
    ASSERT_TRUE(session.openWindow());
    session.window->findChild<QPushButton*>("nav7")->click();
    auto* panel = session.window->findChild<orv::UpdatesPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(session.window->findChild<QStackedWidget*>("mainPages")->currentWidget(), panel);
    // The same view as over the scripted collector, here on the panel inside the real window.
    const PanelView view(panel);
    // The installer download box comes first.
    EXPECT_EQ(panel->findChild<QScrollArea*>()->widget()->layout()->itemAt(0)->widget(),
              panel->findChild<QWidget*>("installerDownloadPanel"));
    // Here the code stands alone, because it comes inside a status that was answered normally.
    ASSERT_TRUE(waitUntil([&] { return view.message->text() == "bootstrap-required"; }));
    const QString version = QString::fromLatin1(orv::build_info::version);
    EXPECT_EQ(view.phase->text(), "idle");
    // Without a record the installed version is the one built into the program, and reporting is
    // "unavailable".
    EXPECT_EQ(view.summary->text(), "Installed: " + version +
                                        "\nTarget: \nReporting: unavailable\nChannel: \nLast "
                                        "check: Never");
    EXPECT_TRUE(view.phase->isVisible());
    EXPECT_FALSE(view.approve->isEnabled());
    EXPECT_FALSE(view.cancel->isEnabled());
    orv::test::saveScreenshot(session.window.get(), "updates-light");
    SchemePortal::instance().set(1);
    orv::test::saveScreenshot(session.window.get(), "updates-dark");
    SchemePortal::instance().set(0);

    view.check->click();
    // The same code now comes as the error of a failed check, which puts "Update unavailable: " in
    // front of it.
    ASSERT_TRUE(waitUntil(
        [&] { return view.message->text() == "Update unavailable: bootstrap-required"; }));
    // A failed check must leave the button usable for another try.
    EXPECT_TRUE(view.check->isEnabled());
}

}  // namespace
