// The settings page in process over a real headless collector, and the discovery range rule.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTest>

#include "settings-ui/discovery_range.h"
#include "settings-ui/main_window.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// Expected ranges are never wider than a /24 and exist only for private IPv4 addresses; an empty
// string means no range is offered.
TEST(DiscoveryRange, AnInterfaceAddressGivesItsNetwork) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"10.20.30.40", 16, "10.20.30.0/24"},
        {"192.168.1.77", 28, "192.168.1.64/28"},
        {"172.16.5.9", 24, "172.16.5.0/24"},
        {"172.31.255.1", 32, "172.31.255.1/32"},
        {"10.213.7.5", 30, "10.213.7.4/30"},
        {"172.32.0.1", 24, ""},
        {"8.8.8.8", 24, ""},
        {"192.169.1.1", 24, ""},
        {"192.168.1.1", 33, ""},
        {"::1", 64, ""},
    };
    for (const auto& [address, prefix, expected] : cases) {
        EXPECT_EQ(orv::discoveryRangeFor(QHostAddress(QString(address)), prefix), expected)
            << address << "/" << prefix;
    }
}

class SettingsPageTest : public ::testing::Test {
protected:
    // The order matters: the window needs a running collector to connect to. The wait for the save
    // button lets the tests read the fields straight away.
    void SetUp() override {
        ASSERT_TRUE(SchemePortal::instance().ready());
        ASSERT_TRUE(session.startCollector());
        ASSERT_TRUE(session.openWindow());
        ASSERT_TRUE(waitUntil([&] { return save()->isEnabled(); }));
    }
    // The portal is one instance shared by the whole process, so the scheme is put back here even
    // when a test stops early at a failed assertion.
    void TearDown() override { SchemePortal::instance().set(0); }
    template <typename T>
    T* find(const char* name) {
        return session.window->findChild<T*>(QLatin1String(name));
    }
    // Found by its caption, so this text has to change together with the page's.
    QPushButton* save() {
        for (QPushButton* button : session.window->findChildren<QPushButton*>()) {
            if (button->text() == "Save settings") return button;
        }
        return nullptr;
    }
    // Recognised by its "%" suffix; the first such spin box is taken.
    QSpinBox* threshold() {
        for (QSpinBox* box : session.window->findChildren<QSpinBox*>()) {
            if (box->suffix() == "%") return box;
        }
        return nullptr;
    }
    // Asks the collector itself, so the tests compare what was stored and not what the widgets
    // show.
    QJsonObject stored() { return session.request("settings.get").value(); }

    CollectorSession session;
};

TEST_F(SettingsPageTest, FreshCollectorAndASave) {
    auto* interval = find<QSpinBox>("pollInterval");
    auto* background = find<QCheckBox>("backgroundMonitoring");
    auto* login = find<QCheckBox>("loginStartup");
    auto* notifications = find<QCheckBox>("printerNotifications");
    // The login box is waited for separately, because the save button being enabled does not say
    // that this box is ready.
    ASSERT_TRUE(waitUntil([&] { return login->isEnabled(); }));
    EXPECT_EQ(interval->value(), 1800);
    EXPECT_EQ(threshold()->value(), 20);
    EXPECT_TRUE(background->isChecked());
    EXPECT_FALSE(login->isChecked());
    EXPECT_TRUE(notifications->isChecked());
    EXPECT_FALSE(notifications->isEnabled());  // headless: no notifications
    session.window->findChild<QPushButton*>("nav5")->click();
    orv::test::saveScreenshot(session.window.get(), "settings-light");
    SchemePortal::instance().set(1);
    orv::test::saveScreenshot(session.window.get(), "settings-dark");
    SchemePortal::instance().set(0);

    interval->setValue(900);
    login->setChecked(true);
    save()->click();
    // The click returns before the event loop has run again, so the answer cannot have been
    // handled yet.
    EXPECT_FALSE(save()->isEnabled());  // while the save is out
    ASSERT_TRUE(waitUntil([&] { return session.status() == "Settings saved"; }));
    EXPECT_TRUE(save()->isEnabled());
    EXPECT_EQ(stored().value("intervalSeconds"), 900);
    EXPECT_EQ(stored().value("startAtLogin"), true);
    // Saving the login setting must also leave exactly one desktop entry in the sandbox's
    // autostart directory.
    EXPECT_EQ(QDir(session.sandbox.root() + "/config/autostart").entryList({"*.desktop"}).size(),
              1);
}

TEST_F(SettingsPageTest, ThresholdFollowsTheCollector) {
    auto* table = find<QTableView>("printerTable");
    threshold()->setValue(10);
    save()->click();
    ASSERT_TRUE(waitUntil([&] { return table->property("lowTonerPercent") == 10; }));
    EXPECT_EQ(stored().value("lowTonerPercent"), 10);
    // Another client's change arrives through "settings.changed".
    ASSERT_TRUE(session
                    .request("settings.save", {{"generation", 0},
                                               {"settings", QJsonObject{{"intervalSeconds", 60},
                                                                        {"lowTonerPercent", 35}}}})
                    .ok());
    // Nobody touched the fields here: 35 and 60 can only come from the other client's save. Once
    // the threshold shows 35, the interval and the table's property must already agree.
    ASSERT_TRUE(waitUntil([&] { return threshold()->value() == 35; }));
    EXPECT_EQ(find<QSpinBox>("pollInterval")->value(), 60);
    EXPECT_EQ(table->property("lowTonerPercent"), 35);
}

TEST_F(SettingsPageTest, QuitStopsTheCollector) {
    bool stopping = false;
    // Connected before the click so that the event cannot be missed; the |= keeps the flag set
    // when other events follow.
    QObject::connect(session.client.get(), &orv::IpcClient::notification,
                     [&](const QString& event) { stopping |= event == "runtime.stopping"; });
    find<QPushButton>("quitHarborlamp")->click();
    ASSERT_TRUE(waitUntil([&] { return stopping; }));
    EXPECT_EQ(session.collector->waitForExit(), 0);
}

}  // namespace
