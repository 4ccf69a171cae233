// The window's shell and its one look, in process: the light and dark schemes from a fake portal,
// the failure dialog, keyboard navigation, and the life of the connection to a real collector.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableWidget>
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
    // A ratio of 2 asks for up to 48 by 48 pixels, so strokes are wide enough to have a middle.
    // Their smoothed edges are blended and would not equal the colour exactly.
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
        // One style sheet application to the watched widget sends it one such event, which makes
        // the count a count of applications.
        if (event->type() == QEvent::StyleChange) ++count;
        // False passes the event on, so the watched widget still restyles itself.
        return false;
    }
};

// Shows the page, and the tab within it, that hold the widget.
void reveal(QWidget* window, QWidget* widget) {
    // Climbs from the widget to the window and acts at each parent that is a stack. Inner tabs are
    // therefore chosen before the outer page.
    for (QWidget* child = widget; child != nullptr && child != window;
         child = child->parentWidget()) {
        auto* stack = qobject_cast<QStackedWidget*>(child->parentWidget());
        if (stack == nullptr) continue;
        // A QTabWidget keeps its pages in a stack of its own, so a stack whose parent is a
        // QTabWidget means that the child is one of its tabs.
        if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget())) {
            tabs->setCurrentWidget(child);
        } else if (stack->objectName() == "mainPages") {
            // Relies on the button numbers matching the page positions: a child at index 5 is
            // shown by clicking nav5.
            const QString nav = QStringLiteral("nav%1").arg(stack->indexOf(child));
            window->findChild<QPushButton*>(nav)->click();
        }
    }
}

QWidget* focused() { return QApplication::focusWidget(); }

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    // Each channel is turned from its sRGB value into linear light before weighting. Black gives 0
    // and white gives 1.
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    const double first = luminance(a) + 0.05;
    const double second = luminance(b) + 0.05;
    // Larger over smaller, so the order of the arguments does not matter. Black and white give
    // 1.05 / 0.05 = 21, and equal colours give 1.
    return std::max(first, second) / std::min(first, second);
}

// The most any pixel of the area stands out from the one just left of it, outside.
double standsOut(const QImage& image, const QRect& area) {
    const QColor around = image.pixelColor(area.left() - 2, area.center().y());
    // 1 is the ratio of equal colours and the lowest possible, so an area that blends in
    // completely returns 1.
    double most = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // A single pixel decides the result, which lets a thin frame or tick count even when
            // the rest of the area matches the page.
            most = std::max(most, contrast(image.pixelColor(x, y), around));
        }
    }
    return most;
}

// The portal is checked once for the suite and is shared by its tests. Each test may change the
// scheme, and TearDown sets it back to 0 so that the next one starts from the same look.
class ShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SchemePortal::instance().ready()); }
    void TearDown() override { SchemePortal::instance().set(0); }
};

TEST_F(ShellTest, StyleSheetsAndColoursFollowTheScheme) {
    // The sample mixes what the adaptation must tell apart: white as a hex value, as a background
    // and as a text colour, plus upper case colours with and without a different dark value.
    const QString sample =
        "a { color: #FFFFFF; background: white; border: 1px solid #2766DC; "
        "color: white; x: #A53C32 }";
    // In the light scheme the text comes back untouched, letter case included.
    EXPECT_EQ(orv::adaptStyleSheet(sample), sample);
    EXPECT_EQ(orv::themeColor("#A53C32"), QColor("#a53c32"));

    SchemePortal::instance().set(1);
    // White becomes #222a35 as a background or when written in hex, but "color: white" stays, so
    // text on coloured surfaces remains readable. #2766DC keeps its value and only changes to
    // lower case.
    EXPECT_EQ(orv::adaptStyleSheet(sample),
              "a { color: #222a35; background: #222a35; border: 1px solid #2766dc; "
              "color: white; x: #ffaaa1 }");
    EXPECT_EQ(orv::themeColor("#A53C32"), QColor("#ffaaa1"));
    // A colour without an entry in the map is returned as it is.
    EXPECT_EQ(orv::themeColor("#123456"), QColor("#123456"));
    // Pins the size of the map, so adding or removing an entry means changing this number too.
    EXPECT_EQ(orv::darkColorMap().size(), 38);
}

TEST_F(ShellTest, WindowLookInBothSchemesAndOneReapplicationPerChange) {
    // Set before the window exists, so the first checks cover a window built in the dark scheme
    // and the later ones a window that changes while open.
    SchemePortal::instance().set(1);
    // The client is never connected here; the look must not depend on a collector.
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
    // Run once per scheme. It compares the window's own palette with the application's, since
    // dialogs and other top-level widgets take their colours from the latter.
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
        // A path in a style sheet can name a missing resource without any failure, so the image is
        // loaded to show that it exists.
        EXPECT_FALSE(QImage(QStringLiteral(":/theme/up-%1.xpm").arg(arrows)).isNull());
    };
    checkLook("#161b22", "#9ab4d8", "dark");
    EXPECT_TRUE(window.styleSheet().contains("QWidget#sidebar { background: #1b222c;"));
    orv::test::saveScreenshot(&window, "shell-dark");

    StyleChanges changes;
    window.installEventFilter(&changes);
    orv::applyAppearance(&window);  // a second application connects nothing more
    // Zeroed after the extra application above, so that only the events of the coming scheme
    // change are counted.
    changes.count = 0;
    SchemePortal::instance().set(2);
    // Were the second application to connect to the scheme's changes again, the sheet would be
    // applied twice and the count would be 2.
    EXPECT_EQ(changes.count, 1);
    checkLook("#f6f7f9", "#47729c", "light");
    EXPECT_TRUE(window.styleSheet().contains("QWidget#sidebar { background: #eef1f5;"));
    orv::test::saveScreenshot(&window, "shell-light");

    // Every page has its button and its place in the stack.
    ASSERT_NE(nav(1), nullptr);
    EXPECT_EQ(nav(1)->text(), "Cloud sync");
    ASSERT_NE(nav(2), nullptr);
    EXPECT_EQ(nav(2)->text(), "Reports");
    // Eight pages, matching the buttons nav0 to nav7.
    EXPECT_EQ(window.findChild<QStackedWidget*>("mainPages")->count(), 8);
}

TEST_F(ShellTest, OperationErrorsAreShownOnceAtATime) {
    QWidget parent;
    parent.show();
    // Counts the visible boxes only, because a closed one may still be a child of the parent.
    const auto boxes = [&] {
        int visible = 0;
        for (QMessageBox* box : parent.findChildren<QMessageBox*>("operationError")) {
            visible += box->isVisible();
        }
        return visible;
    };
    // A message of nothing but white space opens no box.
    orv::showOperationError(&parent, "Operation failed", "  \t");
    EXPECT_EQ(boxes(), 0);
    orv::showOperationError(&parent, "Operation failed", "Printer was removed");
    // The same title and message as a box still open adds no second one.
    orv::showOperationError(&parent, "Operation failed", "Printer was removed");
    EXPECT_EQ(boxes(), 1);
    auto* box = parent.findChild<QMessageBox*>("operationError");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    // Plain text keeps markup inside an error message from being interpreted.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    orv::showOperationError(&parent, "Other title", "Printer was removed");
    orv::showOperationError(&parent, "Operation failed", "Another message");
    // A different title or a different message is enough for a box of its own: the first one, the
    // other title and the other message make three.
    EXPECT_EQ(boxes(), 3);
}

TEST_F(ShellTest, KeyboardReachesThePagesBeforeAnyConnection) {
    orv::IpcClient client;
    orv::MainWindow window(client);
    window.show();
    window.activateWindow();
    // Without an active window there is no focus widget, and the key steps below would have
    // nowhere to go.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* discovery = window.findChild<QPushButton*>("nav3");
    ASSERT_NE(discovery, nullptr);
    // Tab reaches the one navigation group; the arrow keys move within it.
    const auto onNavigation = [] {
        // The navigation buttons carry a "navigation" property. On other widgets the property is
        // missing, which reads as false.
        return QApplication::focusWidget() != nullptr &&
               QApplication::focusWidget()->property("navigation").toBool();
    };
    // The limit of 40 ends the loop when Tab never gets there; the assertion after it then fails
    // instead of the test hanging.
    for (int step = 0; step < 40 && !onNavigation(); ++step) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window,
                        Qt::Key_Tab);
    }
    ASSERT_TRUE(onNavigation());
    // Eight steps are enough to pass each of the eight buttons once.
    for (int step = 0; step < 8 && QApplication::focusWidget() != discovery; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    }
    ASSERT_EQ(QApplication::focusWidget(), discovery);
    // Space presses the focused button, as it would for somebody without a mouse.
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

TEST_F(ShellTest, TabLeavesEveryTableAndTheRecipientsBox) {
    orv::IpcClient client;
    orv::MainWindow window(client);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QList<QTableView*> tables = window.findChildren<QTableView*>();
    // Guards the loop below, which would pass without checking a thing if no tables were found.
    ASSERT_GE(tables.size(), 6);
    for (QTableView* table : tables) {
        // Without a collector the lists are empty: rows of the test's own.
        if (auto* widget = qobject_cast<QTableWidget*>(table); widget && widget->rowCount() == 0) {
            // Three rows leave room for the Down key to move from row 0 to row 1.
            widget->setRowCount(3);
            for (int row = 0; row < 3; ++row) {
                for (int column = 0; column < widget->columnCount(); ++column) {
                    // The table takes ownership of the items, so they are not deleted here.
                    widget->setItem(row, column, new QTableWidgetItem("cell"));
                }
            }
        }
        // Views over a model of their own cannot be filled this way, and without rows there is no
        // cell to move between.
        if (table->model()->rowCount() == 0) continue;
        // The heading of the first column tells which table failed.
        SCOPED_TRACE(table->model()->headerData(0, Qt::Horizontal).toString().toStdString());
        reveal(&window, table);
        // A disabled widget takes no focus, and without a collector a page may keep its table
        // disabled.
        table->setEnabled(true);
        table->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(focused(), table);
        table->setCurrentIndex(table->model()->index(0, 0));
        QTest::keyClick(table, Qt::Key_Down);
        EXPECT_EQ(table->currentIndex().row(), 1);
        // By default a QTableView uses Tab to walk through its cells, which would trap keyboard
        // users in a long list.
        QTest::keyClick(table, Qt::Key_Tab);
        EXPECT_NE(focused(), table);
        ASSERT_NE(focused(), nullptr);
        // Sent to whichever widget Tab reached: going back must return to the table, and going
        // back once more must leave it on the other side.
        QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(focused(), table);
        QTest::keyClick(table, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_NE(focused(), table);
    }

    auto* recipients = window.findChild<QPlainTextEdit*>("emailRecipients");
    reveal(&window, recipients);
    recipients->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focused(), recipients);
    QTest::keyClicks(recipients, "ops@example.org");
    QTest::keyClick(recipients, Qt::Key_Tab);
    EXPECT_NE(focused(), recipients);
    // A QPlainTextEdit normally inserts a tab character, so the unchanged text shows that the key
    // only moved the focus.
    EXPECT_EQ(recipients->toPlainText(), "ops@example.org");
    QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), recipients);
    // Return still starts a new address.
    QTest::keyClick(recipients, Qt::Key_Return);
    QTest::keyClicks(recipients, "desk@example.org");
    EXPECT_EQ(recipients->toPlainText(), "ops@example.org\ndesk@example.org");
}

TEST_F(ShellTest, DarkCheckBoxesStandOutFromThePage) {
    orv::IpcClient client;
    orv::MainWindow window(client);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Boxes on the page itself (Email) and inside a group (Settings), ticked and not; and the
    // ticks of a table's rows.
    auto* table = window.findChild<QTableWidget*>("cloudBindings");
    // No collector fills this table here, so the test supplies one row with a tick box.
    table->setRowCount(1);
    auto* item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    // The table owns the item from here on. The pointer stays usable below as long as the row
    // does.
    table->setItem(0, 0, item);
    table->setEnabled(true);
    const char* const boxes[] = {"emailEnabled", "emailEventUnreachable", "loginStartup",
                                 "smtpClearPassword", "cloudEnabled"};
    const QStringList pictured{"emailEnabled", "loginStartup", "cloudEnabled"};
    for (int scheme : {1, 0}) {
        SchemePortal::instance().set(scheme);
        for (const char* name : boxes) {
            SCOPED_TRACE(std::string(name) + (scheme ? " dark" : " light"));
            auto* box = window.findChild<QCheckBox*>(name);
            ASSERT_NE(box, nullptr);
            reveal(&window, box);
            // Enabled by hand, since a disabled box is drawn differently and the page may disable
            // it without a connection.
            box->setEnabled(true);
            // Lets the pending layout and style work finish before the box is measured and drawn.
            orv::test::drainEvents();
            // Both states are measured: the frame has to stand out when the box is empty, and the
            // box as a whole when it is ticked.
            for (bool checked : {false, true}) {
                box->setChecked(checked);
                if (checked && box->objectName() == "loginStartup") {
                    orv::test::saveScreenshot(
                        box, QStringLiteral("check-box-ticked-%1").arg(scheme ? "dark" : "light"));
                }
                // The style is asked where it draws the indicator, so that the label's text is not
                // measured in its place.
                QStyleOptionButton option;
                option.initFrom(box);
                const QRect indicator =
                    box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
                const QImage image = box->grab().toImage();
                // WCAG's figure for the parts of controls; the light scheme's own frame is the
                // platform's and lighter (left as it is).
                if (scheme == 1) {
                    EXPECT_GE(standsOut(image, indicator), 3.0) << checked;
                }
                // The window is pictured only with the box unticked and only for the chosen names,
                // which gives one picture per name and scheme.
                if (checked || !pictured.contains(box->objectName())) continue;
                orv::test::saveScreenshot(
                    &window,
                    QStringLiteral("check-boxes-%1-%2").arg(name, scheme ? "dark" : "light"));
            }
        }
        reveal(&window, table);
        orv::test::drainEvents();
        // The item's rectangle is in viewport coordinates. That is why the viewport is grabbed and
        // not the table, whose headers would shift everything.
        const QRect cell = table->visualItemRect(item);
        const QImage image = table->viewport()->grab().toImage();
        if (scheme == 1) {
            // The inset of 4 pixels keeps the grid lines out, and the right half of the cell is
            // dropped because the tick box is drawn on the left.
            EXPECT_GE(standsOut(image, cell.adjusted(4, 4, -cell.width() / 2, -4)), 3.0);
        }
        orv::test::saveScreenshot(
            table, QStringLiteral("check-boxes-table-%1").arg(scheme ? "dark" : "light"));
    }
}

TEST_F(ShellTest, WhatStopsTheConnectionShowsInTheStatusBar) {
    CollectorSession session;
    // No collector was started, so the window itself has to explain why it cannot connect.
    session.openWindowOnly();
    EXPECT_EQ(session.status(),
              "Start the native collector before opening settings. Private collector data or "
              "peer ownership could not be verified");

    // A private directory without the collector's key.
    CollectorSession keyless;
    ASSERT_TRUE(QDir().mkdir(keyless.sandbox.dataDirectory()));
    // Only the owner gets access, so that the missing key and not the directory's permissions is
    // what stops the connection.
    QFile::setPermissions(keyless.sandbox.dataDirectory(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    keyless.openWindowOnly();
    EXPECT_TRUE(keyless.status().endsWith(" Check secure storage and app signing."))
        << qPrintable(keyless.status());
    // The text before the advice may vary, but there must be some.
    EXPECT_GT(keyless.status().size(), QString(" Check secure storage and app signing.").size());
    EXPECT_FALSE(keyless.client->isReady());
}

TEST_F(ShellTest, ConnectionLifeInTheStatusBar) {
    CollectorSession session;
    ASSERT_TRUE(session.startCollector());
    ASSERT_TRUE(session.openWindow());
    EXPECT_EQ(session.status(), "Connected to the local collector");

    // Emitted by hand on the client, as if the collector had sent it. This tests the window's
    // reaction without a real storage failure.
    emit session.client->notification("storage.changed",
                                      {{"error", "A reading could not be saved"}});
    // Shown once the connection message has had its time.
    EXPECT_TRUE(waitUntil([&] { return session.status() == "A reading could not be saved"; }))
        << session.status().toStdString();
    emit session.client->notification("storage.changed", {});
    // An event without an error clears the message at once, so there is no wait.
    EXPECT_EQ(session.status(), "");

    orv::showOperationError(session.window.get(), "Operation failed", "Something");
    auto* box = session.window->findChild<QMessageBox*>("operationError");
    ASSERT_NE(box, nullptr);
    // The pointer turns null when the box is deleted, so the last check accepts both a closed box
    // and a deleted one.
    const QPointer<QMessageBox> guard(box);
    session.collector.reset();  // killed
    // The client learns of the collector's end through the event loop, so the loss has to be
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return !session.client->isReady(); }));
    EXPECT_EQ(session.status(), "Collector disconnected. Reopen settings to reconnect.");
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
}

}  // namespace

#include "shell_test.moc"
