// The fleet page in process over a real collector with snmpsim printers: pages of the printer
// list, the inspector's three tabs, refresh and removal, the row painting, names that do not fit
// the card, and the keyboard through the page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "settings-ui/fleet_delegate.h"
#include "settings-ui/printer_model.h"
#include "settings-ui/printer_status.h"
#include "settings-ui/reading_value.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::drainEvents;
using orv::test::peerValue;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// Puts the snapshot under the key where printerStatusText and printerStatusColor look for it. A
// row without that key counts as a printer that has not been read yet.
QJsonObject row(const QJsonObject& snapshot) { return {{"name", "P"}, {"snapshot", snapshot}}; }
// One reading as the snapshot holds it. The last status case builds its object by hand instead, to
// leave the value out.
QJsonObject status(const QString& value, const QString& availability) {
    return {{"value", value}, {"availability", availability}};
}

// Checks the text and colour functions on their own, from tables and without a window.
// FleetPageTest later looks for the same colours in the painted cells and style sheets.
TEST(FleetPresentation, StatusSupplyAndTimeTexts) {
    ASSERT_TRUE(SchemePortal::instance().ready());
    struct Case {
        QJsonObject row;
        QString text;
        QString colour;
    };
    // The first row has no snapshot, so its own "reachable" does not count. Being unreachable wins
    // over an available status, and a snapshot that does not say "reachable" is taken as offline.
    // A failed reading keeps its value with "stale" added, while an unsupported one drops the
    // value altogether.
    const Case cases[] = {
        {{{"reachable", true}}, "Awaiting reading", "#596574"},
        {row({{"reachable", false}, {"status", status("idle", "available")}}),
         "Offline · last known", "#a53c32"},
        {row({{"status", status("idle", "available")}}), "Offline · last known", "#a53c32"},
        {row({{"reachable", true}, {"status", status("Idle", "available")}}), "Idle", "#17664b"},
        {row({{"reachable", true}, {"status", status("printing", "available")}}), "Printing",
         "#17664b"},
        {row({{"reachable", true}, {"status", status("sleep", "available")}}), "Sleep", "#91590c"},
        {row({{"reachable", true}, {"status", status("sleep", "failed")}}), "Sleep · stale",
         "#596574"},
        {row({{"reachable", true}, {"status", status("idle", "unsupported")}}),
         "Status unavailable", "#596574"},
        {row({{"reachable", true}, {"status", QJsonObject{{"availability", "available"}}}}),
         "Unknown", "#91590c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(orv::printerStatusText(c.row), c.text);
        EXPECT_EQ(orv::printerStatusColor(c.row), QColor(c.colour));
    }
    // The colour goes by a word inside the description, whatever its case, so "MAGENTA" and
    // "yellow ink" are both recognised. "Drum" names no colour and shares the one of black.
    const std::pair<const char*, const char*> supplies[] = {{"Cyan Toner", "#00899f"},
                                                            {"MAGENTA", "#ad427d"},
                                                            {"yellow ink", "#b48b13"},
                                                            {"Black Toner", "#3e4b5c"},
                                                            {"Drum", "#3e4b5c"}};
    for (const auto& [description, colour] : supplies) {
        EXPECT_EQ(orv::supplyColor({{"description", description}}), QColor(colour)) << description;
    }

    // The test's own zone and locale: TZ=UTC, English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // Berlin is one hour ahead of UTC on this March day, so 14:05 becomes 3:05 PM CET. A zone that
    // does not exist falls back to the local one, here UTC. An empty time and one that is no ISO
    // date give the same "Not yet recorded".
    const std::tuple<const char*, const char*, const char*> times[] = {
        {"2026-03-03T14:05:09.120Z", "", "3 Mar, 2:05 PM UTC"},
        {"2026-03-03T14:05:09.120Z", "Europe/Berlin", "3 Mar, 3:05 PM CET"},
        {"2026-03-03T14:05:09.120Z", "Nowhere/Invalid", "3 Mar, 2:05 PM UTC"},
        {"", "Europe/Berlin", "Not yet recorded"},
        {"yesterday", "", "Not yet recorded"},
    };
    // Compared without regard to case, so that the locale data may write the day half as "pm" or
    // "PM".
    for (const auto& [iso, zone, expected] : times) {
        EXPECT_EQ(orv::formatTimestamp(iso, zone).toLower(), QString(expected).toLower()) << iso;
    }
    EXPECT_EQ(orv::formatReadingValue(true), "Yes");
    EXPECT_EQ(orv::formatReadingValue(1234.5), "1234.5");
    EXPECT_EQ(orv::formatReadingValue(QJsonValue::Null), "Unavailable");
    // An array gives an empty text rather than "Unavailable". In the inspector's tree the supplies
    // and counters lines have such an empty value, with their entries as children below.
    EXPECT_EQ(orv::formatReadingValue(QJsonArray{1}), "");
}

// Each test gets a new session and follows the same order: start the collector, save printers,
// open the window. The helpers below search session.window, so they can be used only once
// openWindow has succeeded.
class FleetPageTest : public ::testing::Test {
protected:
    // The default locale is set again here because the expected texts, such as "48,211
    // impressions", depend on its digit grouping and each test must hold when run alone.
    void SetUp() override {
        ASSERT_TRUE(SchemePortal::instance().ready());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        agentHost = peerValue("snmpsim", "SNMPSIM_HOST");
        // toInt gives 0 for a missing or unreadable port, which the assertion after it turns into
        // a clear message.
        agentPort = peerValue("snmpsim", "SNMPSIM_PORT").toInt();
        ASSERT_GT(agentPort, 0) << "snmpsim peer not running";
    }
    // The portal is one object for the whole process, so the light scheme is restored even when a
    // test stopped at an assertion in the dark one.
    void TearDown() override { SchemePortal::instance().set(0); }

    template <typename T>
    T* find(const char* name) {
        return session.window->findChild<T*>(QLatin1String(name));
    }
    // Finds a button by its exact caption, so a change of wording on the page has to be made in
    // these tests as well. Null when there is no such button.
    QPushButton* button(const QString& text) {
        for (QPushButton* candidate : session.window->findChildren<QPushButton*>()) {
            if (candidate->text() == text) return candidate;
        }
        return nullptr;
    }
    QTableView* table() { return find<QTableView>("printerTable"); }
    // The fleet page's own: the cloud page counts its local printers alike.
    QString pageCount() {
        QWidget* fleet = session.window->findChild<QStackedWidget*>("mainPages")->widget(0);
        for (QLabel* label : fleet->findChildren<QLabel*>()) {
            if (label->text().endsWith("printers on this page")) return label->text();
        }
        return {};
    }
    // The label text of the inspector's overview with that object name, first match.
    QStringList labels(const char* objectName) {
        QStringList texts;
        for (QLabel* label :
             find<QWidget>("printerOverview")->findChildren<QLabel*>(QLatin1String(objectName))) {
            texts << label->text();
        }
        return texts;
    }
    // An enabled Edit button shows that the page has taken the selection. It says nothing about
    // the inspector, and it may still be on from an earlier row, so tests that read the inspector
    // also wait for its title.
    bool selectRow(int index) {
        table()->selectRow(index);
        return waitUntil([&] { return button("Edit")->isEnabled(); });
    }
    // Takes one picture per scheme and tab, six for three tabs. It ends on the first tab in the
    // light scheme, because the checks that follow a call go on reading light colours.
    void screenshots(const QString& name) {
        auto* inspector = find<QTabWidget>("printerInspector");
        for (int scheme : {0, 1}) {
            SchemePortal::instance().set(scheme);
            for (int tab = 0; tab < inspector->count(); ++tab) {
                inspector->setCurrentIndex(tab);
                // Lets the newly shown tab lay itself out and paint before it is grabbed.
                drainEvents();
                orv::test::saveScreenshot(session.window.get(),
                                          QStringLiteral("fleet-%1-tab%2-%3")
                                              .arg(name)
                                              .arg(tab)
                                              .arg(scheme ? "dark" : "light"));
            }
        }
        inspector->setCurrentIndex(0);
        SchemePortal::instance().set(0);
    }
    // Answers the question box that is about to open with the button.
    void answerNextQuestion(QMessageBox::StandardButton answer, QString* text) {
        QTimer::singleShot(200, [answer, text] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // With no message box up the text stays as it was, and the caller's comparison shows
            // it.
            if (box == nullptr) return;
            *text = box->windowTitle() + "|" + box->text();
            box->button(answer)->click();
        });
    }

    CollectorSession session;
    QString agentHost;
    int agentPort = 0;
};

TEST_F(FleetPageTest, EmptyCollector) {
    ASSERT_TRUE(session.startCollector());
    ASSERT_TRUE(session.openWindow());
    ASSERT_TRUE(waitUntil([&] { return !pageCount().isEmpty(); }));
    EXPECT_EQ(pageCount(), "0 printers on this page");
    // The note is reached through the parent it shares with the details tree, as the first label
    // found there. The polled printer test reads the same label with another text.
    auto* note = session.window->findChild<QTreeWidget*>("printerDetails")
                     ->parentWidget()
                     ->findChild<QLabel*>();
    EXPECT_EQ(note->text(), "No printers yet. Add a printer or use Discovery to get started.");
    // An empty list is first and last page at once, so neither pager button is on. Of the actions,
    // those that need a selected printer are off and the others stay on.
    EXPECT_FALSE(button("Previous page")->isEnabled());
    EXPECT_FALSE(button("Next page")->isEnabled());
    EXPECT_TRUE(button("Add printer")->isEnabled());
    EXPECT_TRUE(button("Refresh all")->isEnabled());
    EXPECT_FALSE(button("Edit")->isEnabled());
    EXPECT_FALSE(button("Remove")->isEnabled());
    screenshots("empty");
}

// 120 printers make pages of 50, 50 and 20. The test walks to the last page and back, checking the
// pager buttons at both ends.
TEST_F(FleetPageTest, PagesOfFifty) {
    ASSERT_TRUE(session.startCollector());
    for (int i = 0; i < 120; ++i) {
        // The ids are padded, p000 to p119, so their order as text is also their numeric order.
        // The names are not: sorted as plain text, "Printer 100" would come before "Printer 2",
        // and the first names expected below would not hold.
        ASSERT_TRUE(session.savePrinter(QStringLiteral("p%1").arg(i, 3, 10, QChar('0')),
                                        QStringLiteral("Printer %1").arg(i), "127.0.1.1", 2000 + i,
                                        "public", false));
    }
    ASSERT_TRUE(session.openWindow());
    auto* next = button("Next page");
    auto* previous = button("Previous page");
    // The row count alone cannot tell page 1 from page 2, as both hold 50, so the first name is
    // compared too. The label under the table must agree with the model at the same moment.
    const auto rowsAre = [&](int rows, const QString& first) {
        return waitUntil([&] {
            return table()->model()->rowCount() == rows &&
                   table()->model()->index(0, orv::PrinterModel::NameColumn).data().toString() ==
                       first &&
                   pageCount() == QStringLiteral("%1 printers on this page").arg(rows);
        });
    };
    ASSERT_TRUE(rowsAre(50, "Printer 0"));
    EXPECT_FALSE(previous->isEnabled());
    ASSERT_TRUE(next->isEnabled());
    next->click();
    ASSERT_TRUE(rowsAre(50, "Printer 50"));
    // rowsAre does not look at the buttons, so the test waits for this one before clicking: a
    // click on a disabled button does nothing.
    ASSERT_TRUE(waitUntil([&] { return next->isEnabled(); }));
    next->click();
    ASSERT_TRUE(rowsAre(20, "Printer 100"));
    EXPECT_FALSE(next->isEnabled());
    ASSERT_TRUE(previous->isEnabled());
    previous->click();
    ASSERT_TRUE(rowsAre(50, "Printer 50"));
    ASSERT_TRUE(waitUntil([&] { return previous->isEnabled(); }));
    previous->click();
    ASSERT_TRUE(rowsAre(50, "Printer 0"));
    EXPECT_FALSE(previous->isEnabled());
    previous->click();  // disabled on page 1: nothing happens
    // Without this pause the check below could pass before an unwanted page change had arrived.
    ASSERT_TRUE(session.settle());
    EXPECT_EQ(table()->model()->index(0, orv::PrinterModel::NameColumn).data().toString(),
              "Printer 0");
}

// Follows one polled printer through the places that show it: the overview, the tree of readings
// and the painted table cells. The same values are expected in each, in that place's own form.
TEST_F(FleetPageTest, PolledPrinterInTheInspectorAndTheRow) {
    ASSERT_TRUE(session.startCollector());
    ASSERT_TRUE(session.savePrinter("colour", "Colour room", agentHost, agentPort, "colour", true));
    ASSERT_TRUE(session.openWindow());
    ASSERT_TRUE(waitUntil([&] { return table()->model()->rowCount() == 1; }));
    ASSERT_TRUE(selectRow(0));
    ASSERT_TRUE(waitUntil([&] { return labels("inspectorTitle") == QStringList{"Colour room"}; }));

    const QString subtitle = labels("secondaryText").value(0);
    const QStringList lines = subtitle.split('\n');
    ASSERT_EQ(lines.size(), 3) << qPrintable(subtitle);
    // The snapshot is fetched from the collector itself, so the model name on the page is compared
    // with the stored reading and not with a full copy of it in the test.
    const QJsonObject snapshot =
        session.request("printers.get", {{"id", "colour"}}).value().value("snapshot").toObject();
    const QString model = snapshot.value("model").toObject().value("value").toString();
    EXPECT_TRUE(model.startsWith("Colour MFP 400")) << qPrintable(model);
    EXPECT_EQ(lines[0], model + " · " + agentHost);
    EXPECT_EQ(lines[1], "Serial: CLR4000777");
    EXPECT_TRUE(lines[2].startsWith("Last checked: ")) << qPrintable(lines[2]);
    // This is the text formatTimestamp gives without a time, so the line before would accept it
    // too.
    EXPECT_NE(lines[2], "Last checked: Not yet recorded");
    EXPECT_EQ(labels("healthStatus"), QStringList{"Idle"});
    // Names and values alternate: Total, Mono (this printer counts one marker) and Colour, which
    // was never read.
    EXPECT_EQ(labels("counterSummary"),
              (QStringList{"Total", "48,211 impressions", "Mono", "48,211 impressions", "Colour",
                           "Unavailable"}));
    // Supplies: 20 % is at the threshold, 21 % is not, the yellow one has no level.
    const QStringList supplyTexts = labels("secondaryText");
    EXPECT_TRUE(supplyTexts.contains("20% · Low")) << qPrintable(supplyTexts.join('|'));
    EXPECT_TRUE(supplyTexts.contains("21%"));
    EXPECT_TRUE(supplyTexts.contains("55%"));
    EXPECT_TRUE(supplyTexts.contains("Unknown"));
    // Walks the labels themselves, since labels() returns only texts and the colour sits in the
    // style sheet. The supply at the threshold is red; the one a single percent above it has no
    // style of its own.
    for (QLabel* label : find<QWidget>("printerOverview")->findChildren<QLabel*>()) {
        if (label->text() == "20% · Low") {
            EXPECT_TRUE(label->styleSheet().contains("#a53c32"));
        } else if (label->text() == "21%") {
            EXPECT_TRUE(label->styleSheet().isEmpty());
        }
    }

    // Every reading of the snapshot.
    auto* tree = find<QTreeWidget>("printerDetails");
    QStringList readings;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        readings << tree->topLevelItem(i)->text(0) + "=" + tree->topLevelItem(i)->text(1);
    }
    // Only the first eight lines are compared, so further readings may follow. The lookups of
    // items 6 and 7 below depend on this order. Counts stand here without the digit grouping the
    // overview uses.
    EXPECT_EQ(readings.mid(0, 8),
              (QStringList{"Model=" + model, "Serial number=CLR4000777", "Status=Idle",
                           "Colour count=Unavailable", "Mono count=48211 impressions",
                           "Total count=48211 impressions", "supplies=", "counters="}));
    QTreeWidgetItem* supplies = tree->topLevelItem(6);
    ASSERT_EQ(supplies->childCount(), 4);
    EXPECT_EQ(supplies->child(0)->text(0) + " " + supplies->child(0)->text(1), "Black Toner 20%");
    EXPECT_EQ(supplies->child(3)->text(1), "Unknown");
    QTreeWidgetItem* counterGroup = tree->topLevelItem(7);
    ASSERT_GT(counterGroup->childCount(), 0);
    EXPECT_EQ(counterGroup->child(0)->text(0), "1.1");
    // The third column joins the reading's availability and its time.
    EXPECT_TRUE(tree->topLevelItem(0)->text(2).startsWith("available · "));
    auto* note = tree->parentWidget()->findChild<QLabel*>();
    EXPECT_EQ(note->text(), "Credentials are protected by your operating system.");

    // The row as painted, into an image of its own.
    auto* delegate = qobject_cast<orv::FleetDelegate*>(table()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    // Calls the delegate directly on a white image the size of one cell, so the pixel positions
    // checked below do not depend on the window's layout. The model index is the real one, and the
    // option takes font, palette and state from the table.
    const auto paintCell = [&](int column, int width) {
        QImage image(width, 66, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.initFrom(table());
        option.rect = QRect(0, 0, width, 66);
        option.widget = table();
        delegate->paint(&painter, option, table()->model()->index(0, column));
        // Ended by hand, because the return hands the image over before the painter's destructor
        // would run.
        painter.end();
        return image;
    };
    const QImage statusCell = paintCell(orv::PrinterModel::StatusColumn, 200);
    // 33 is the middle of the 66 px row. The colour is the one that printerStatusColor gives for
    // "Idle" in the first test.
    EXPECT_EQ(statusCell.pixelColor(11, 33), QColor("#17664b"));
    // 416 px less 8 px on either side leaves the 400 px of content. With gaps of 12 px the cells
    // start 103 px apart, at 8, 111, 214 and 317.
    const QImage suppliesCell = paintCell(orv::PrinterModel::SuppliesColumn, 416);
    // Four cells of (400 - 36) / 4 = 91 px; the bars lie 10 px above the content's bottom.
    const int barY = 66 - 7 - 10 + 2;
    // Counts the pixels of exactly this colour on one line of the cell. They need not lie next to
    // each other.
    const auto runOf = [&](int left, const QColor& colour) {
        int length = 0;
        for (int x = left; x < left + 91; ++x) length += suppliesCell.pixelColor(x, barY) == colour;
        return length;
    };
    // In whole pixels the fills are 18, 19 and 50 of 91. The tolerance of 3 leaves room for edge
    // pixels of a blended colour. The first two lengths are too close to be told apart, but each
    // is looked for in its own colour and cell.
    EXPECT_NEAR(runOf(8, QColor("#3e4b5c")), 91 * 20 / 100, 3);
    EXPECT_NEAR(runOf(8 + 103, QColor("#00899f")), 91 * 21 / 100, 3);
    EXPECT_NEAR(runOf(8 + 206, QColor("#ad427d")), 91 * 55 / 100, 3);
    EXPECT_GT(runOf(8 + 309, QColor("#e2e7ed")), 80);  // no level: the empty track only
    // Looks at the lines above the bars, where the text is. Smoothed text has few pixels of the
    // pure colour, so the checks ask whether there are any and not how many.
    const auto inks = [](const QImage& image, int left, const QColor& colour) {
        int found = 0;
        for (int y = 7; y < 30; ++y) {
            for (int x = left; x < left + 91; ++x) found += image.pixelColor(x, y) == colour;
        }
        return found;
    };
    const QColor red("#a53c32");
    EXPECT_GT(inks(suppliesCell, 8, red), 0);
    EXPECT_EQ(inks(suppliesCell, 8 + 103, red), 0);
    // Shows that the cyan cell does have text, so the absence of red just before is not that of an
    // empty cell.
    EXPECT_GT(inks(suppliesCell, 8 + 103, QColor("#354356")), 0);
    screenshots("polled");

    // The view's threshold decides: at 21 the cyan toner is marked too.
    table()->setProperty("lowTonerPercent", 21);
    EXPECT_GT(inks(paintCell(4, 416), 8 + 103, red), 0);
}

// Writes 60 events straight into the database and reads them back through the page as 50 and 10.
TEST_F(FleetPageTest, FaultHistoryPages) {
    ASSERT_TRUE(session.startCollector());
    ASSERT_TRUE(session.savePrinter("p1", "Lobby", "127.0.1.1", 3001, "public", false));
    // The rows are inserted while no collector runs. The printer is saved before that, so it
    // already exists when the events refer to its id.
    session.stopCollector();
    QStringList inserts;
    for (int i = 1; i <= 60; ++i) {
        // The seconds are i modulo 60, so event 60 has the earliest time of all, 00:00:00, and is
        // still expected at the top; the order is not that of the times alone. It is also the one
        // event without resolvedAt, which the page shows as "Active".
        inserts << QStringLiteral(
                       "INSERT INTO events(printerId,source,key,message,severity,"
                       "firstSeen,lastSeen,resolvedAt) VALUES('p1','snmp','k%1',"
                       "'Event %1','warning','2026-01-01T00:00:%2.000Z',"
                       "'2026-01-01T00:00:%2.000Z',%3);")
                       .arg(i)
                       .arg(i % 60, 2, 10, QChar('0'))
                       .arg(i == 60 ? "NULL" : "'2026-01-02T00:00:00.000Z'");
    }
    ASSERT_TRUE(session.sql(inserts.join(' ')));
    ASSERT_TRUE(session.startCollector());
    ASSERT_TRUE(session.openWindow());
    ASSERT_TRUE(waitUntil([&] { return table()->model()->rowCount() == 1; }));
    ASSERT_TRUE(selectRow(0));
    // The history table is recognised by its four columns. Another table with as many in this
    // window would make the choice ambiguous.
    QTableWidget* history = nullptr;
    for (QTableWidget* candidate : session.window->findChildren<QTableWidget*>()) {
        if (candidate->columnCount() == 4) history = candidate;
    }
    ASSERT_NE(history, nullptr);
    ASSERT_TRUE(waitUntil([&] { return history->rowCount() == 50; }));
    EXPECT_EQ(history->item(0, 0)->text(), "Event 60");
    EXPECT_EQ(history->item(0, 1)->text(), "warning");
    EXPECT_EQ(history->item(0, 3)->text(), "Active");
    EXPECT_EQ(history->item(1, 3)->text(), "2026-01-02T00:00:00.000Z");
    auto* older = button("Older events");
    ASSERT_TRUE(waitUntil([&] { return older->isEnabled(); }));
    older->click();
    // The older events replace the page instead of being added to it. The first page held events
    // 60 to 11, so event 10 comes next, and nothing older than event 1 is left to ask for.
    ASSERT_TRUE(waitUntil([&] { return history->rowCount() == 10; }));
    EXPECT_EQ(history->item(0, 0)->text(), "Event 10");
    EXPECT_FALSE(older->isEnabled());
}

// Takes a printer from its first reading through the loss of its agent to its removal, with a
// second printer on the shared agent beside it.
TEST_F(FleetPageTest, OfflineRefreshEventsAndRemoval) {
    // An agent of this test's own, so that it can be stopped.
    QTemporaryDir state;
    const QString script = orv::test::sourcePath("tests/peers/snmpsim.sh");
    ASSERT_EQ(QProcess::execute(script, {"start", state.path()}), 0);
    // Reads one value from the KEY=value lines the script leaves in its state folder. A missing
    // key gives an empty text, which becomes port 0 and stops the test at the assertion below.
    const auto ownPeer = [&](const QString& key) {
        QFile env(state.path() + "/env");
        env.open(QIODevice::ReadOnly);
        for (const QByteArray& line : env.readAll().split('\n')) {
            if (line.startsWith(key.toUtf8() + "=")) return QString(line.mid(key.size() + 1));
        }
        return QString();
    };
    const int ownPort = ownPeer("SNMPSIM_PORT").toInt();
    ASSERT_GT(ownPort, 0);

    ASSERT_TRUE(session.startCollector());
    // The name looks like markup on purpose: it has to appear as typed.
    ASSERT_TRUE(session.savePrinter("a", "<b>Lobby</b>", agentHost, ownPort, "colour", true));
    ASSERT_TRUE(session.savePrinter("b", "Second", agentHost, agentPort, "public", true));
    ASSERT_TRUE(session.openWindow());
    ASSERT_TRUE(waitUntil([&] { return table()->model()->rowCount() == 2; }));
    ASSERT_TRUE(selectRow(0));
    ASSERT_TRUE(waitUntil([&] { return labels("inspectorTitle") == QStringList{"<b>Lobby</b>"}; }));
    // text() returns the tags whether or not the label interprets them, so the title comparison
    // alone would not notice bold text. The format has to be checked as well.
    EXPECT_EQ(find<QWidget>("printerOverview")->findChild<QLabel*>("inspectorTitle")->textFormat(),
              Qt::PlainText);

    QProcess::execute(script, {"stop", state.path()});
    button("Refresh selected")->click();
    // The status line says only that the refresh is queued. Its outcome arrives later, and an SNMP
    // request without an answer has to time out first, hence the 30 seconds below.
    ASSERT_TRUE(waitUntil([&] { return session.status() == "Printer refresh queued"; }));
    ASSERT_TRUE(waitUntil(
        [&] {
            return table()->model()->index(0, orv::PrinterModel::StatusColumn).data().toString() ==
                   "Offline · last known";
        },
        30000));
    // Waits a second time because the inspector may be filled after the table's row.
    ASSERT_TRUE(
        waitUntil([&] { return labels("healthStatus") == QStringList{"Offline · last known"}; }));
    EXPECT_TRUE(find<QLabel>("healthStatus")->styleSheet().contains("#a53c32"));
    EXPECT_TRUE(labels("sectionTitle").contains("Supplies · last known reading"));
    // The last values stay on show and are marked as old. The colour count was never read, so it
    // has no last known value and gets no such mark.
    EXPECT_EQ(labels("counterSummary").value(1), "48,211 impressions · last known");
    EXPECT_EQ(labels("counterSummary").value(5), "Unavailable");
    EXPECT_TRUE(table()
                    ->model()
                    ->index(0, orv::PrinterModel::SuppliesColumn)
                    .data()
                    .toString()
                    .startsWith("Black Toner 20%"));
    screenshots("offline");

    // Events: another printer's change refreshes its row only; one without id changes nothing.
    emit session.client->notification("printer.changed", {});
    emit session.client->notification("printer.changed", {{"id", "b"}});
    EXPECT_EQ(labels("inspectorTitle"), QStringList{"<b>Lobby</b>"});

    // Removal asks first; No sends nothing.
    QString asked;
    // Set up before the click, as the box blocks it. By the time click() returns the box has been
    // answered and its text is in `asked`.
    answerNextQuestion(QMessageBox::No, &asked);
    button("Remove")->click();
    EXPECT_EQ(asked, "Remove printer|Remove this printer and its locally stored readings?");
    ASSERT_TRUE(session.settle());
    // Asks the collector and not the table, which would look the same until it was next refreshed.
    EXPECT_EQ(session.request("printers.list").value().value("items").toArray().size(), 2);
    answerNextQuestion(QMessageBox::Yes, &asked);
    button("Remove")->click();
    ASSERT_TRUE(waitUntil([&] { return table()->model()->rowCount() == 1; }));
    // The selection does not move on to the remaining printer, so a second click on Remove cannot
    // hit it.
    EXPECT_EQ(labels("inspectorTitle"), QStringList{"Select a printer"});
    EXPECT_EQ(session.request("printers.list").value().value("items").toArray().size(), 1);
    EXPECT_FALSE(button("Remove")->isEnabled());
}

// The inspector must not grow wider than its scroll area for a name with nowhere to break. Two
// such names are tried, one for each writing direction, then an ordinary one at the smallest
// window size.
TEST_F(FleetPageTest, NamesWithoutBreaksStayInsideTheCard) {
    ASSERT_TRUE(session.startCollector());
    const QString unbroken(120, QChar('L'));
    // Right to left, without a space.
    const QString rightToLeft = QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D").repeated(30);
    ASSERT_TRUE(session.savePrinter("long", unbroken, agentHost, agentPort, "colour", true));
    ASSERT_TRUE(session.savePrinter("rtl", rightToLeft, "127.0.1.1", 3001, "public", false));
    const QString words =
        "Reception desk printer on the second floor of the north building beside the lifts";
    ASSERT_TRUE(session.savePrinter("words", words, "127.0.1.2", 3002, "public", false));
    ASSERT_TRUE(session.openWindow());
    ASSERT_TRUE(waitUntil([&] { return table()->model()->rowCount() == 3; }));
    auto* overview = find<QWidget>("printerOverview");
    // A scroll area puts its content inside a viewport, so the area itself is two parents up.
    auto* scroll = qobject_cast<QScrollArea*>(overview->parentWidget()->parentWidget());
    ASSERT_NE(scroll, nullptr);
    auto* title = overview->findChild<QLabel*>("inspectorTitle");
    // Maps the widget into the viewport and asks for its whole rectangle, so being cut off at the
    // bottom fails as well as at the side.
    const auto inside = [&](QWidget* widget) {
        return QRect(QPoint(0, 0), scroll->viewport()->size())
            .contains(QRect(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size()));
    };
    for (const auto& [row, name] : {std::pair{0, unbroken}, std::pair{1, rightToLeft}}) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(selectRow(row));
        ASSERT_TRUE(waitUntil([&] { return title->text() == name; }));
        // The text is set before the layout has followed it, and sizes read too early would be
        // those of the name before.
        drainEvents();
        // A maximum of 0 means that there is nothing to scroll to sideways.
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
        EXPECT_LE(overview->width(), scroll->viewport()->width());
        // The whole name on more lines than one, beside the status.
        EXPECT_GT(title->height(), title->fontMetrics().height() * 3 / 2);
        EXPECT_TRUE(inside(title));
        EXPECT_TRUE(inside(find<QLabel>("healthStatus")));
        EXPECT_FALSE(find<QLabel>("healthStatus")->text().isEmpty());
        // The first printer is the one on the simulated colour agent, so its counters have values
        // that must fit beside the long name.
        if (row == 0) {
            EXPECT_EQ(labels("counterSummary").value(1), "48,211 impressions");
        }
        for (QLabel* label : overview->findChildren<QLabel*>()) {
            // Hidden labels are left out, since their geometry need not be up to date. The title
            // has been checked above.
            if (label->isVisible() && label->objectName() != "inspectorTitle") {
                EXPECT_TRUE(inside(label)) << label->text().toStdString();
            }
        }
        for (int scheme : {0, 1}) {
            SchemePortal::instance().set(scheme);
            orv::test::saveScreenshot(
                session.window.get(),
                QStringLiteral("fleet-unbroken-name-%1-%2")
                    .arg(row == 0 ? "ltr" : "rtl", scheme ? "dark" : "light"));
        }
        SchemePortal::instance().set(0);
    }
    // An ordinary name still breaks between its words, in a window of the least size.
    session.window->resize(session.window->minimumSize());
    ASSERT_TRUE(selectRow(2));
    ASSERT_TRUE(waitUntil([&] { return title->text() == words; }));
    drainEvents();
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_TRUE(inside(title));
    orv::test::saveScreenshot(session.window.get(), "fleet-words-name");
}

// The table must be one stop in the tab order and not one for each cell, which is what Tab does
// inside a table view by default.
TEST_F(FleetPageTest, TabMovesThroughThePageAndOutOfTheTable) {
    ASSERT_TRUE(session.startCollector());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(session.savePrinter(QStringLiteral("p%1").arg(i),
                                        QStringLiteral("Desk %1").arg(i), "127.0.1.1", 3001 + i,
                                        "public", false));
    }
    ASSERT_TRUE(session.openWindow());
    session.window->activateWindow();
    // Without an active window no widget has the keyboard focus, and the keys below would prove
    // nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(session.window.get()));
    ASSERT_TRUE(waitUntil([&] { return table()->model()->rowCount() == 3; }));
    // A row is selected first because disabled buttons are skipped by Tab, and Edit is off without
    // a selection.
    ASSERT_TRUE(selectRow(0));

    // Round the window both ways from the table: through it once, out to the card, the pager and
    // the navigation, and back.
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
        // The list holds the widgets the focus passed before it was back at the table, and is
        // empty if it never came back. The table itself may not appear in it, as that would mean a
        // second stop there.
        const QList<QWidget*> passed = orv::test::tabRound(table(), backwards);
        ASSERT_FALSE(passed.isEmpty()) << "the focus never came back";
        EXPECT_FALSE(passed.contains(table()));
        EXPECT_TRUE(passed.contains(button("Edit")));
        EXPECT_TRUE(passed.contains(button("Refresh all")));
        // A tab widget takes the keyboard focus through its tab bar, so that is what must be
        // looked for.
        EXPECT_TRUE(passed.contains(find<QTabWidget>("printerInspector")->tabBar()));
        bool navigation = false;
        for (QWidget* each : passed) navigation |= each->property("navigation").toBool();
        EXPECT_TRUE(navigation);
    }
    // Tab out of the table and Shift+Tab back in; inside it the arrows move between rows.
    table()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(table(), Qt::Key_Tab);
    QWidget* after = QApplication::focusWidget();
    ASSERT_NE(after, table());
    // Qt reports Shift+Tab as a key of its own, Key_Backtab, so Key_Tab with the modifier would
    // not be the same event.
    QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), table());
    QTest::keyClick(table(), Qt::Key_Down);
    EXPECT_EQ(table()->currentIndex().row(), 1);
    // The arrow moves the selection along with the current cell, so the inspector has to follow to
    // the second printer.
    ASSERT_TRUE(waitUntil([&] { return labels("inspectorTitle") == QStringList{"Desk 1"}; }));
    QTest::keyClick(table(), Qt::Key_Up);
    EXPECT_EQ(table()->currentIndex().row(), 0);
}

}  // namespace
