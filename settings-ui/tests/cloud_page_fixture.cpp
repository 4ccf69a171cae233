/*
 * Brings up the settings window's cloud page over a running collector and a fake cloud, and gives
 * the tests helpers that press its controls and wait for the outcome. SetUp finds the page and
 * counts its stateChanged signals in `states`, which takeStates returns and zeroes. typeSignIn
 * only presses the button, while signIn builds on it, waits for the printer-support request and
 * then empties the counter, so a test counts its own replies from zero.
 */
#include "settings-ui/tests/cloud_page_fixture.h"

#include <QApplication>
#include <QGuiApplication>

#include "tests/support/wait.h"

namespace orv::test {

void CloudPageTest::SetUp() {
    const QString unavailable = testCaUnavailable();
    if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
    ASSERT_TRUE(SchemePortal::instance().ready());
    ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
    ASSERT_TRUE(session.startCollector());
    session.openWindowOnly();
    page = session.window->findChild<CloudSettings*>(QStringLiteral("cloudPage"));
    ASSERT_NE(page, nullptr);
    QObject::connect(page, &CloudSettings::stateChanged, [this] { ++states; });
    // Ready and the generation read (the fleet's Add button follows it).
    ASSERT_TRUE(waitLong([&] {
        return session.client->isReady() &&
               session.window->findChild<QPushButton*>(QStringLiteral("addPrinter"))->isEnabled();
    }));
    session.window->findChild<QPushButton*>(QStringLiteral("nav1"))->click();
}

void CloudPageTest::TearDown() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(widget) != nullptr) widget->close();
    }
    // The portal is one shared instance, so a scheme set by one test would otherwise carry over
    // into the next.
    SchemePortal::instance().set(0);
}

QPushButton* CloudPageTest::button(const QString& text) const {
    for (QPushButton* candidate : page->findChildren<QPushButton*>()) {
        if (candidate->text() == text) return candidate;
    }
    return nullptr;
}

QStringList CloudPageTest::customerNames() const {
    QStringList names;
    for (int index = 0; index < customers()->count(); ++index) {
        names << customers()->itemText(index);
    }
    return names;
}

QString CloudPageTest::takeDialog(const QString& title) {
    QString text;
    waitLong([&] {
        // Hidden boxes are passed over, because a closed one can remain a child of the window for
        // a while.
        for (auto* box : session.window->findChildren<QMessageBox*>("operationError")) {
            if (box->isVisible() && box->windowTitle() == title) {
                text = box->text();
                box->close();
                return true;
            }
        }
        return false;
    });
    return text;
}

void CloudPageTest::typeSignIn(const QString& username) {
    serverField()->setText(cloud.url().toString());
    find<QLineEdit>("cloudUsername")->setText(username);
    find<QLineEdit>("cloudPassword")->setText("p");
    find<QPushButton>("cloudLogin")->click();
}

void CloudPageTest::signIn(const QString& username) {
    // Counted before the press, so that a request from an earlier sign-in cannot end the wait.
    const qsizetype prepared = cloud.requests("POST /api/printer-support/catalog").size();
    typeSignIn(username);
    ASSERT_TRUE(waitLong([&] {
        return cloud.requests("POST /api/printer-support/catalog").size() > prepared &&
               find<QPushButton>("cloudLogin")->isEnabled();
    }));
    ASSERT_EQ(find<QPushButton>("cloudLogin")->text(), "Change account");
    takeStates();
}

void CloudPageTest::screenshot(const QString& name, QWidget* widget) const {
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    saveScreenshot(widget != nullptr ? widget : session.window.get(), x11 ? name + "-xvfb" : name);
}

int CloudPageTest::takeStates(int expected) {
    waitLong([&] { return states >= expected; });
    // The condition never holds, so this uses up the whole 700 ms; a surplus reply arriving
    // meanwhile turns an expected 1 into 2.
    waitLong([] { return false; }, 700);
    return std::exchange(states, 0);
}

}  // namespace orv::test
