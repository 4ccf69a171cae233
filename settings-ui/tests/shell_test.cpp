// The window's shell and its one look, in process: the light and dark schemes from a fake portal,
// the failure dialog, keyboard navigation, and the life of the connection to a real collector.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "core/ipc_client.h"
#include "settings-ui/appearance.h"
#include "settings-ui/main_window.h"
#include "settings-ui/operation_error.h"
#include "settings-ui/tests/settings_fixture.h"
#include "settings-ui/theme_colors.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// Whether the icon has a fully opaque pixel of exactly that colour (the middle of its strokes).
bool iconDrawnIn(const QIcon& icon, const QColor& colour) {
    const QImage image = icon.pixmap(QSize(24, 24), 2.0).toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour) return true;
        }
    }
    return false;
}

// Counts the style sheet re-applications a widget goes through.
class StyleChanges : public QObject {
    Q_OBJECT

public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::StyleChange) ++count;
        return false;
    }
};

class ShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SchemePortal::instance().ready()); }
    void TearDown() override { SchemePortal::instance().set(0); }
};

TEST_F(ShellTest, StyleSheetsAndColoursFollowTheScheme) {
    const QString sample =
        "a { color: #FFFFFF; background: white; border: 1px solid #2766DC; "
        "color: white; x: #A53C32 }";
    EXPECT_EQ(orv::adaptStyleSheet(sample), sample);
    EXPECT_EQ(orv::themeColor("#A53C32"), QColor("#a53c32"));

    SchemePortal::instance().set(1);
    EXPECT_EQ(orv::adaptStyleSheet(sample),
              "a { color: #222a35; background: #222a35; border: 1px solid #2766dc; "
              "color: white; x: #ffaaa1 }");
    EXPECT_EQ(orv::themeColor("#A53C32"), QColor("#ffaaa1"));
    EXPECT_EQ(orv::themeColor("#123456"), QColor("#123456"));
    EXPECT_EQ(orv::darkColorMap().size(), 38);
}

TEST_F(ShellTest, WindowLookInBothSchemesAndOneReapplicationPerChange) {
    SchemePortal::instance().set(1);
    orv::IpcClient client;
    orv::MainWindow window(client);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), "ORV Harborlamp");
    EXPECT_EQ(window.size(), QSize(1240, 840));
    EXPECT_EQ(window.minimumSize(), QSize(1020, 700));
    EXPECT_EQ(window.windowIcon().pixmap(256, 256).size(), QSize(256, 256));

    const auto nav = [&](int index) {
        return window.findChild<QPushButton*>(QStringLiteral("nav%1").arg(index));
    };
    const auto checkLook = [&](const char* windowColour, const char* iconColour,
                               const char* arrows) {
        EXPECT_EQ(window.palette().color(QPalette::Window), QColor(windowColour));
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(windowColour));
        for (int index : {0, 2, 3, 4, 5, 6, 7}) {
            ASSERT_NE(nav(index), nullptr);
            EXPECT_TRUE(iconDrawnIn(nav(index)->icon(), QColor(iconColour))) << index;
        }
        EXPECT_TRUE(window.styleSheet().contains(
            QStringLiteral("url(:/theme/down-%1.xpm)").arg(QLatin1String(arrows))));
        EXPECT_FALSE(QImage(QStringLiteral(":/theme/up-%1.xpm").arg(arrows)).isNull());
    };
    checkLook("#161b22", "#9ab4d8", "dark");
    EXPECT_TRUE(window.styleSheet().contains("QWidget#sidebar { background: #1b222c;"));
    orv::test::saveScreenshot(&window, "shell-dark");

    StyleChanges changes;
    window.installEventFilter(&changes);
    orv::applyAppearance(&window);  // a second application connects nothing more
    changes.count = 0;
    SchemePortal::instance().set(2);
    EXPECT_EQ(changes.count, 1);
    checkLook("#f6f7f9", "#47729c", "light");
    EXPECT_TRUE(window.styleSheet().contains("QWidget#sidebar { background: #eef1f5;"));
    orv::test::saveScreenshot(&window, "shell-light");

    // Every page has its button and its place in the stack.
    ASSERT_NE(nav(1), nullptr);
    EXPECT_EQ(nav(1)->text(), "Cloud sync");
    ASSERT_NE(nav(2), nullptr);
    EXPECT_EQ(nav(2)->text(), "Reports");
    EXPECT_EQ(window.findChild<QStackedWidget*>("mainPages")->count(), 8);
}

TEST_F(ShellTest, OperationErrorsAreShownOnceAtATime) {
    QWidget parent;
    parent.show();
    const auto boxes = [&] {
        int visible = 0;
        for (QMessageBox* box : parent.findChildren<QMessageBox*>("operationError")) {
            visible += box->isVisible();
        }
        return visible;
    };
    orv::showOperationError(&parent, "Operation failed", "  \t");
    EXPECT_EQ(boxes(), 0);
    orv::showOperationError(&parent, "Operation failed", "Printer was removed");
    orv::showOperationError(&parent, "Operation failed", "Printer was removed");
    EXPECT_EQ(boxes(), 1);
    auto* box = parent.findChild<QMessageBox*>("operationError");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    orv::showOperationError(&parent, "Other title", "Printer was removed");
    orv::showOperationError(&parent, "Operation failed", "Another message");
    EXPECT_EQ(boxes(), 3);
}

TEST_F(ShellTest, KeyboardReachesThePagesBeforeAnyConnection) {
    orv::IpcClient client;
    orv::MainWindow window(client);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* discovery = window.findChild<QPushButton*>("nav3");
    ASSERT_NE(discovery, nullptr);
    // Tab reaches the one navigation group; the arrow keys move within it.
    const auto onNavigation = [] {
        return QApplication::focusWidget() != nullptr &&
               QApplication::focusWidget()->property("navigation").toBool();
    };
    for (int step = 0; step < 40 && !onNavigation(); ++step) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window,
                        Qt::Key_Tab);
    }
    ASSERT_TRUE(onNavigation());
    for (int step = 0; step < 8 && QApplication::focusWidget() != discovery; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    }
    ASSERT_EQ(QApplication::focusWidget(), discovery);
    QTest::keyClick(discovery, Qt::Key_Space);
    EXPECT_EQ(window.findChild<QStackedWidget*>("mainPages")->currentIndex(), 3);
    EXPECT_EQ(window.findChild<QLabel*>("pageTitle")->text(), "Discover printers");
    EXPECT_EQ(window.findChild<QLabel*>("pageSubtitle")->text(),
              "Find nearby printers and add them to your fleet.");
    for (int index : {0, 3, 4, 5, 6, 7}) {
        EXPECT_TRUE(
            window.findChild<QPushButton*>(QStringLiteral("nav%1").arg(index))->isEnabled());
    }
}

TEST_F(ShellTest, WhatStopsTheConnectionShowsInTheStatusBar) {
    CollectorSession session;
    session.openWindowOnly();
    EXPECT_EQ(session.status(),
              "Start the native collector before opening settings. Private collector data or "
              "peer ownership could not be verified");

    // A private directory without the collector's key.
    CollectorSession keyless;
    ASSERT_TRUE(QDir().mkdir(keyless.sandbox.dataDirectory()));
    QFile::setPermissions(keyless.sandbox.dataDirectory(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    keyless.openWindowOnly();
    EXPECT_TRUE(keyless.status().endsWith(" Check secure storage and app signing."))
        << qPrintable(keyless.status());
    EXPECT_GT(keyless.status().size(), QString(" Check secure storage and app signing.").size());
    EXPECT_FALSE(keyless.client->isReady());
}

TEST_F(ShellTest, ConnectionLifeInTheStatusBar) {
    CollectorSession session;
    ASSERT_TRUE(session.startCollector());
    ASSERT_TRUE(session.openWindow());
    EXPECT_EQ(session.status(), "Connected to the local collector");

    emit session.client->notification("storage.changed",
                                      {{"error", "A reading could not be saved"}});
    // Shown once the connection message has had its time.
    EXPECT_TRUE(waitUntil([&] { return session.status() == "A reading could not be saved"; }))
        << session.status().toStdString();
    emit session.client->notification("storage.changed", {});
    EXPECT_EQ(session.status(), "");

    orv::showOperationError(session.window.get(), "Operation failed", "Something");
    auto* box = session.window->findChild<QMessageBox*>("operationError");
    ASSERT_NE(box, nullptr);
    const QPointer<QMessageBox> guard(box);
    session.collector.reset();  // killed
    ASSERT_TRUE(waitUntil([&] { return !session.client->isReady(); }));
    EXPECT_EQ(session.status(), "Collector disconnected. Reopen settings to reconnect.");
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
}

}  // namespace

#include "shell_test.moc"
