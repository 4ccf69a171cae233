// The discovery panel in the network namespace of tests/peers/netns-printers.sh (a /30 with two
// printers), with the collector and this window inside: a scan, adding a found printer, stopping,
// and what the end of a settings session leaves running at the collector.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "settings-ui/discovery_panel.h"
#include "settings-ui/printer_editor.h"
#include "settings-ui/settings_session.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// Silent on-link addresses: a /24 on the namespace's dummy interface, where nothing answers.
constexpr char kSilentAddress[] = "10.213.9.1/24";
// A /24 has 256 addresses less network and broadcast, so 254 are left to scan; StopDiscovery waits
// for that total in the status text.
constexpr char kSilentRange[] = "10.213.9.0/24";

// SetUp leaves each test with a running collector, an open window and the discovery page in front.
// Both ends are reached through session: the window by its widgets, the collector by
// session.request().
class DiscoveryNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString unavailable = qEnvironmentVariable("ORV_NETNS_UNAVAILABLE");
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        subnet = qEnvironmentVariable("ORV_NETNS_SUBNET");
        hp = qEnvironmentVariable("ORV_NETNS_HP");
        pantum = qEnvironmentVariable("ORV_NETNS_PANTUM");
        ASSERT_FALSE(subnet.isEmpty() || hp.isEmpty() || pantum.isEmpty());
        ASSERT_TRUE(SchemePortal::instance().ready());
        ASSERT_TRUE(session.startCollector());
        ASSERT_TRUE(session.openWindow());
        // The window owns the panel, so this pointer dangles once a test gives the window away.
        panel = session.window->findChild<orv::DiscoveryPanel*>();
        ASSERT_NE(panel, nullptr);
        session.window->findChild<QPushButton*>("nav3")->click();
        ASSERT_TRUE(waitUntil([&] { return start()->isEnabled(); }));
    }
    // The portal is shared by the whole process, so the scheme goes back to 0 even when a test
    // breaks off while it is 1.
    void TearDown() override { SchemePortal::instance().set(0); }

    // Finds a button by its exact visible text, ellipsis character included, and gives null when
    // none matches.
    QPushButton* button(const QString& text) {
        for (QPushButton* candidate : panel->findChildren<QPushButton*>()) {
            if (candidate->text() == text) return candidate;
        }
        return nullptr;
    }
    QPushButton* start() { return panel->findChild<QPushButton*>("startDiscovery"); }
    QLineEdit* range() { return panel->findChild<QLineEdit*>("discoveryCidr"); }
    QTableWidget* table() { return panel->findChild<QTableWidget*>(); }
    QString status() {
        for (QLabel* label : panel->findChildren<QLabel*>()) {
            // Labels start out as Qt::AutoText, so the explicit plain format is what tells the
            // status line from the panel's other labels.
            if (label->textFormat() == Qt::PlainText) return label->text();
        }
        return {};
    }
    bool silentRange() {
        // With "replace" the command also succeeds when the address is already set, so both tests
        // that need it can run in one namespace.
        return QProcess::execute("ip", {"addr", "replace", kSilentAddress, "dev", "orv0"}) == 0;
    }
    bool collectorScanning() {
        return session.request("discovery.state").value().value("running").toBool();
    }

    CollectorSession session;
    orv::DiscoveryPanel* panel = nullptr;
    QString subnet;
    QString hp;
    QString pantum;
};

TEST_F(DiscoveryNetnsTest, ScanAndAddAFoundPrinter) {
    // The HP answers only its own community, which the scan knows from the stored printer.
    ASSERT_TRUE(session.savePrinter("front-hp", "Front desk", hp, 161, "office-ro", false));
    auto* fleet = session.window->findChild<QTableView*>("printerTable");
    EXPECT_EQ(range()->text(), subnet);
    start()->click();
    // A /30 holds four addresses, two of them usable by hosts, hence "2 of 2".
    ASSERT_TRUE(waitUntil(
        [&] { return status() == "2 of 2 addresses checked · 2 printers found · finished"; },
        20000))
        << qPrintable(status());
    ASSERT_EQ(table()->rowCount(), 2);
    orv::test::saveScreenshot(session.window.get(), "discovery-finished-light");
    SchemePortal::instance().set(1);
    orv::test::saveScreenshot(session.window.get(), "discovery-finished-dark");
    SchemePortal::instance().set(0);
    // Finished: further ticks send nothing and change nothing.
    panel->pollTick();
    ASSERT_TRUE(session.settle());
    EXPECT_EQ(status(), "2 of 2 addresses checked · 2 printers found · finished");

    // The two rows are accepted in either order; with exactly two of them, a first row that is not
    // the Pantum puts it in row 1.
    const int pantumRow = table()->item(0, 0)->text() == pantum ? 0 : 1;
    auto* add = button("Add selected printer…");
    EXPECT_FALSE(add->isEnabled());
    table()->selectRow(pantumRow);
    ASSERT_TRUE(add->isEnabled());
    int added = 0;
    QObject::connect(panel, &orv::DiscoveryPanel::printerAdded, [&] { ++added; });

    // Cancel emits nothing.
    add->click();
    auto* editor = panel->findChild<orv::PrinterEditor*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->windowTitle(), "Add discovered printer");
    EXPECT_EQ(editor->findChild<QLineEdit*>("printerName")->text(),
              table()->item(pantumRow, 1)->text());
    editor->reject();
    // The closed editor must be gone before the next click, or findChild could return it in place
    // of the new one.
    ASSERT_TRUE(waitUntil([&] { return panel->findChild<orv::PrinterEditor*>() == nullptr; }));
    EXPECT_EQ(added, 0);

    add->click();
    editor = panel->findChild<orv::PrinterEditor*>();
    ASSERT_NE(editor, nullptr);
    editor->findChild<QLineEdit*>("printerReferenceId")->setText("PANTUM-1");
    editor->findChild<QPushButton*>("detectPrinter")->click();
    auto* save = editor->findChild<QPushButton*>("addDetectedPrinter");
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }, 30000));
    save->click();
    ASSERT_TRUE(waitUntil([&] { return added == 1; }, 10000));
    // The fleet table shows the stored HP and the printer just added.
    ASSERT_TRUE(waitUntil([&] { return fleet->model()->rowCount() == 2; }));
    // Settling before the count is read again would bring out a second printerAdded for the same
    // save.
    ASSERT_TRUE(session.settle());
    EXPECT_EQ(added, 1);
}

TEST_F(DiscoveryNetnsTest, StopDiscovery) {
    ASSERT_TRUE(silentRange());
    range()->setText(kSilentRange);
    start()->click();
    auto* stop = button("Stop discovery");
    ASSERT_TRUE(waitUntil([&] { return stop->isEnabled(); }));
    // Waiting for reported progress makes sure the stop lands in a scan that is under way.
    ASSERT_TRUE(waitUntil([&] { return status().contains("of 254 addresses checked"); }));
    stop->click();
    // Read straight after the click with no wait, so the panel has to set this text itself.
    EXPECT_EQ(status(), "Discovery stopped");
    // The panel's text says nothing about the collector, which is therefore asked directly.
    ASSERT_TRUE(waitUntil([&] { return !collectorScanning(); }, 2000));
    panel->pollTick();  // a late tick sends nothing
    ASSERT_TRUE(session.settle());
    EXPECT_EQ(status(), "Discovery stopped");
    EXPECT_TRUE(start()->isEnabled());
}

TEST_F(DiscoveryNetnsTest, EndingTheSessionStopsTheScan) {
    ASSERT_TRUE(silentRange());
    range()->setText(kSilentRange);
    start()->click();
    ASSERT_TRUE(waitUntil([&] { return button("Stop discovery")->isEnabled(); }));
    // Without this check the wait for a stopped scan below would also pass if none had ever
    // started.
    ASSERT_TRUE(collectorScanning());
    // Window and client are moved away here, so panel and the helpers built on it are unusable
    // from now on; collectorScanning() still works because it asks through session.
    orv::endSettingsSession(std::move(session.window), std::move(session.client));
    EXPECT_TRUE(waitUntil([&] { return !collectorScanning(); }, 1000));
}

TEST_F(DiscoveryNetnsTest, EndingTheSessionDropsAHeldDetection) {
    auto* editor = new orv::PrinterEditor(*session.client, 0, {}, session.window.get());
    editor->show();
    editor->findChild<QLineEdit*>("printerHost")->setText(pantum);
    editor->findChild<QPushButton*>("detectPrinter")->click();
    ASSERT_TRUE(waitUntil([&] { return !editor->heldDetection().isEmpty(); }, 30000));
    // Copied now because the editor is a child of the window and ends with it.
    const QString held = editor->heldDetection();
    orv::endSettingsSession(std::move(session.window), std::move(session.client));
    // Generation and host are those the detection was made with, which leaves the dropped
    // detection as the reason for the refusal.
    const auto added = session.request(
        "printers.addDetected", {{"generation", 0}, {"host", pantum}, {"detectionId", held}});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().code, "detection-expired");
}

}  // namespace
