// The printer editor over a real collector and the setup peer's printer (snmpsim on port 161 of a
// loopback address of its own): detection, saving, renaming and every way a detection ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "settings-ui/printer_editor.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::peerValue;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// Each test gets its own collector and window, while the printer peer runs outside and is only
// looked up. A peer that reports itself unavailable skips the test; one that reports nothing at
// all fails it.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString unavailable = peerValue("setup-printer", "SETUP_UNAVAILABLE");
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        host = peerValue("setup-printer", "SETUP_HOST");
        ASSERT_FALSE(host.isEmpty()) << "setup printer peer not running";
        ASSERT_TRUE(SchemePortal::instance().ready());
        ASSERT_TRUE(session.startCollector());
        ASSERT_TRUE(session.openWindow());
    }
    void TearDown() override { SchemePortal::instance().set(0); }

    // Waits for an editor that is on screen, not merely created. The result is null if none has
    // turned up when the wait runs out, so callers check it.
    orv::PrinterEditor* openedEditor() {
        orv::PrinterEditor* editor = nullptr;
        waitUntil([&] {
            editor = session.window->findChild<orv::PrinterEditor*>();
            return editor != nullptr && editor->isVisible();
        });
        return editor;
    }
    // Looks a child up by type and object name together; a wrong type or name gives null, which
    // text() would dereference.
    template <typename T>
    T* in(QWidget* parent, const char* name) {
        return parent->findChild<T*>(QLatin1String(name));
    }
    QString text(QWidget* editor, const char* label) { return in<QLabel>(editor, label)->text(); }
    QPushButton* fleetButton(const char* name) {
        return in<QPushButton>(session.window.get(), name);
    }
    // Detects at the address now in the editor's field; true once the result is held.
    bool detected(orv::PrinterEditor* editor) {
        in<QPushButton>(editor, "detectPrinter")->click();
        // No events run between the click and this line, so the click handler itself must set the
        // text.
        EXPECT_EQ(text(editor, "printerSetupResult"), "Checking printer…");
        // The brand label fills only on success, so a failed detection ends as false after the
        // full 30 seconds.
        return waitUntil([&] { return !text(editor, "detectedBrandModel").isEmpty(); }, 30000);
    }
    QJsonArray printers() {
        return session.request("printers.list").value().value("items").toArray();
    }

    CollectorSession session;
    QString host;
};

// Goes the whole way through the window's own button: open, detect, save, and see the printer
// selected in the fleet table.
TEST_F(EditorTest, AddByDetection) {
    fleetButton("addPrinter")->click();
    orv::PrinterEditor* editor = openedEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->windowTitle(), "Add printer");
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    auto* save = in<QPushButton>(editor, "addDetectedPrinter");
    auto* reference = in<QLineEdit>(editor, "printerReferenceId");
    EXPECT_EQ(reference->accessibleName(), "Printer ID");
    in<QLineEdit>(editor, "printerHost")->setText(host);
    reference->setText("MFP-001");
    // Address and ID are both filled in here; what still keeps saving off is the detection.
    EXPECT_FALSE(save->isEnabled());
    orv::test::saveScreenshot(editor, "editor-before-light");
    ASSERT_TRUE(detected(editor));
    EXPECT_EQ(text(editor, "printerSetupResult"),
              "Health: available · Supplies: available\nCounters: available");
    ASSERT_TRUE(save->isEnabled());
    orv::test::saveScreenshot(editor, "editor-detected-light");
    SchemePortal::instance().set(1);
    orv::test::saveScreenshot(editor, "editor-detected-dark");
    SchemePortal::instance().set(0);

    // An ID of blanks or with a tab keeps saving off.
    for (const char* bad : {"   ", "MFP\t1"}) {
        reference->setText(bad);
        EXPECT_FALSE(save->isEnabled()) << bad;
    }
    reference->setText("MFP-001");
    // No second detection was made, so this also shows that editing the ID leaves the held one
    // alone.
    ASSERT_TRUE(save->isEnabled());

    // Return in the ID field has to save just as the button would; the closed editor and the
    // stored printer below prove it.
    QTest::keyClick(reference, Qt::Key_Return);
    ASSERT_TRUE(
        waitUntil([&] { return session.window->findChild<orv::PrinterEditor*>() == nullptr; }));
    const QJsonArray list = printers();
    ASSERT_EQ(list.size(), 1);
    const QJsonObject stored = list.first().toObject();
    EXPECT_EQ(stored.value("automaticSetup"), true);
    EXPECT_EQ(stored.value("referenceId"), "MFP-001");
    EXPECT_EQ(stored.value("host"), host);
    // The saved printer is selected when the page reloads.
    auto* table = in<QTableView>(session.window.get(), "printerTable");
    // An invalid index has row -1, so this does not pass before something is selected.
    ASSERT_TRUE(waitUntil([&] { return table->currentIndex().row() == 0; }));
}

// The cases share one editor and run in a fixed order: each new detection starts from the state
// the last case left, and the collector goes last because nothing can be detected without it.
TEST_F(EditorTest, EveryWayADetectionEnds) {
    // The editor lives on the stack although it has a parent. It is destroyed at the end of the
    // test, before the fixture's window, and so leaves the parent's child list in time not to be
    // deleted twice.
    orv::PrinterEditor editor(*session.client, 0, {}, session.window.get());
    editor.show();
    auto* hostField = in<QLineEdit>(&editor, "printerHost");
    auto* save = in<QPushButton>(&editor, "addDetectedPrinter");
    in<QLineEdit>(&editor, "printerReferenceId")->setText("MFP-002");
    hostField->setText(host);

    // Typing after a detection cancels it at the collector.
    ASSERT_TRUE(detected(&editor));
    ASSERT_TRUE(save->isEnabled());
    // The id has to be kept before the edit, since the collector is asked about it afterwards.
    const QString dropped = editor.heldDetection();
    ASSERT_FALSE(dropped.isEmpty());
    hostField->setText(host + " ");
    // The field ends on the very address that was detected, and still the detection does not come
    // back.
    hostField->setText(host);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(text(&editor, "detectedBrandModel"), "");
    EXPECT_EQ(session
                  .request("printers.addDetected",
                           {{"generation", 0}, {"host", host}, {"detectionId", dropped}})
                  .error()
                  .code,
              "detection-expired");

    // The five minutes, by the validity timer's tick.
    ASSERT_TRUE(detected(&editor));
    // Calling the tick by hand spares the test the real wait.
    editor.validityTick();
    EXPECT_EQ(text(&editor, "printerSetupResult"), "Detection expired. Detect the printer again.");
    EXPECT_FALSE(save->isEnabled());

    // A silent address.
    hostField->setText("127.0.0.254");
    in<QPushButton>(&editor, "detectPrinter")->click();
    ASSERT_TRUE(waitUntil([&] { return !text(&editor, "editorError").isEmpty(); }, 30000));
    EXPECT_EQ(text(&editor, "editorError"),
              "Could not detect this printer. Check the address and connection, or ask your "
              "administrator to update printer access.");
    EXPECT_EQ(text(&editor, "printerSetupResult"), "Printer not connected");
    // The failure is told twice, in the editor's own label and in this box, and the box must not
    // block, or the wait above would never have returned.
    auto* failure = editor.findChild<QMessageBox*>("operationError");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->windowTitle(), "Printer detection failed");
    failure->close();

    // The collector gone: the editor says so.
    session.collector.reset();
    // The client learns of the loss through its event loop, so the texts are read only after it
    // reports that it is not ready.
    ASSERT_TRUE(waitUntil([&] { return !session.client->isReady(); }));
    EXPECT_EQ(text(&editor, "editorError"), "Collector disconnected. Reopen this window to retry.");
    EXPECT_FALSE(in<QPushButton>(&editor, "detectPrinter")->isEnabled());
}

TEST_F(EditorTest, EditRenamesOrNeedsADetection) {
    ASSERT_TRUE(session.savePrinter("p1", "Front desk", host, 161, "public", false));
    // Reads the printer from the collector at every call, so the checks see what was really stored
    // and not what an editor shows.
    const auto stored = [&] {
        return session.request("printers.get", {{"id", "p1"}}).value().value("config").toObject();
    };
    const QJsonObject config = stored();

    // A new name alone renames, without a detection.
    {
        // Each editor has a block of its own, so it is gone before the next is filled from the
        // newly stored config.
        orv::PrinterEditor editor(*session.client, 0, config, session.window.get());
        editor.show();
        EXPECT_EQ(editor.windowTitle(), "Edit printer");
        auto* save = in<QPushButton>(&editor, "addDetectedPrinter");
        EXPECT_EQ(save->text(), "Save changes");
        in<QLineEdit>(&editor, "printerReferenceId")->setText("REF-1");
        in<QLineEdit>(&editor, "printerName")->setText("Lobby");
        // The address is still the stored one, which is why saving is on with nothing detected.
        ASSERT_TRUE(save->isEnabled());
        QString savedId;
        QObject::connect(&editor, &orv::PrinterEditor::saved,
                         [&](const QString& id) { savedId = id; });
        save->click();
        ASSERT_TRUE(waitUntil([&] { return !savedId.isEmpty(); }));
        EXPECT_EQ(savedId, "p1");
    }
    EXPECT_EQ(stored().value("name"), "Lobby");
    EXPECT_EQ(stored().value("referenceId"), "REF-1");

    // A cleared name keeps the stored one.
    {
        orv::PrinterEditor editor(*session.client, 0, stored(), session.window.get());
        editor.show();
        // Saving stays possible with the name empty, and the name sent by the first editor must
        // survive.
        in<QLineEdit>(&editor, "printerName")->clear();
        bool saved = false;
        QObject::connect(&editor, &orv::PrinterEditor::saved, [&] { saved = true; });
        in<QPushButton>(&editor, "addDetectedPrinter")->click();
        ASSERT_TRUE(waitUntil([&] { return saved; }));
    }
    EXPECT_EQ(stored().value("name"), "Lobby");

    // A new address needs a detection, made for this printer, and saves it as detected.
    {
        orv::PrinterEditor editor(*session.client, 0, stored(), session.window.get());
        editor.show();
        auto* save = in<QPushButton>(&editor, "addDetectedPrinter");
        auto* hostField = in<QLineEdit>(&editor, "printerHost");
        hostField->setText(host.toUpper() + " ");  // the same host ignoring case and blanks
        EXPECT_TRUE(save->isEnabled());
        hostField->setText("127.0.0.253");
        EXPECT_FALSE(save->isEnabled());
        // Only the peer's address has a printer to answer, so the field returns there for the
        // detection.
        hostField->setText(host);
        ASSERT_TRUE(detected(&editor));
        ASSERT_TRUE(save->isEnabled());
        bool saved = false;
        QObject::connect(&editor, &orv::PrinterEditor::saved, [&] { saved = true; });
        save->click();
        ASSERT_TRUE(waitUntil([&] { return saved; }));
    }
    // Even at the address already stored, a held detection is what gets saved, and the name is
    // kept alongside it.
    EXPECT_EQ(stored().value("automaticSetup"), true);
    EXPECT_EQ(stored().value("name"), "Lobby");
}

}  // namespace
