// The SMTP form and the Email page against a collector scripted in this process: the exact
// requests they send, and answers a real collector never gives.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include "settings-ui/delivery_state.h"
#include "settings-ui/email_notifications.h"
#include "settings-ui/smtp_settings.h"
#include "settings-ui/tests/scripted_collector.h"
#include "tests/support/wait.h"

namespace {

using orv::test::drainEvents;
using orv::test::waitUntil;

// The settings as the collector would send them. Tests use the same object as the reply and, with
// single parts replaced, as the config a save must send, so an unexpected change in any other
// field shows up as a difference.
QJsonObject storedSettings(qint64 generation = 7) {
    return {{"smtp", QJsonObject{{"host", "mail.example.test"},
                                 {"port", 587},
                                 {"security", "starttls"},
                                 {"username", "mailer"},
                                 {"senderName", "Fleet"},
                                 {"senderEmail", "alerts@example.test"}}},
            {"preferences", QJsonObject{{"enabled", true},
                                        {"recipients", QJsonArray{"ops@example.test"}},
                                        {"events", QJsonArray{"unreachable"}}}},
            {"generation", generation},
            {"passwordStatus", "persistent"},
            {"delivery",
             QJsonObject{{"busy", false}, {"paused", false}, {"error", ""}, {"testState", ""}}},
            {"lowTonerPercent", 15}};
}

// QJsonObject hands its keys out sorted, so the expected lists are alphabetical whatever order the
// form inserted them in.
QStringList keys(const QJsonObject& object) { return object.keys(); }

// The replies are set before the connection is made and before a derived fixture builds its
// widget, so the first load already finds its answers.
class ScriptedFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        collector.answer("email.get", storedSettings());
        collector.answer(
            "email.history",
            QJsonObject{{"rows", QJsonArray()}, {"nextCursor", 0}, {"overflowCount", 0}});
        ASSERT_TRUE(collector.connect());
    }
    template <typename T>
    T* find(QWidget* parent, const char* name) {
        return parent->findChild<T*>(QLatin1String(name));
    }

    orv::test::ScriptedCollector collector;
};

class SmtpFormTest : public ScriptedFormTest {
protected:
    void SetUp() override {
        ScriptedFormTest::SetUp();
        form = std::make_unique<orv::SmtpSettings>(collector.client);
        form->show();
        // Save becomes enabled once the first reply has filled the form. Tests rely on this:
        // exactly one email.get has been received when they begin.
        ASSERT_TRUE(waitUntil([&] { return save()->isEnabled(); }));
    }
    QPushButton* save() { return find<QPushButton>(form.get(), "smtpSave"); }
    QSpinBox* port() { return find<QSpinBox>(form.get(), "smtpPort"); }
    QComboBox* security() { return find<QComboBox>(form.get(), "smtpSecurity"); }
    QLineEdit* password() { return find<QLineEdit>(form.get(), "smtpPassword"); }
    QString notice() { return find<QLabel>(form.get(), "smtpNotice")->text(); }
    // Saves and answers the params the collector received.
    QJsonObject saved() {
        const qsizetype before = collector.received("email.save").size();
        // An earlier save may have left the same notice, which would end the wait before this save
        // was answered.
        find<QLabel>(form.get(), "smtpNotice")->clear();
        save()->click();
        EXPECT_TRUE(waitUntil([&] { return notice() == "SMTP settings saved"; }));
        const QList<QJsonObject> all = collector.received("email.save");
        // The count tells a new request from an old one; if nothing was sent the result is empty,
        // and the caller's comparisons fail on it.
        return all.size() > before ? all.last() : QJsonObject();
    }
    // Loads other SMTP values by way of the form's own reload button. The wait covers the request
    // reaching the collector, and draining the events afterwards lets the reply reach the form.
    void reloadWith(const QJsonObject& smtp) {
        QJsonObject settings = storedSettings();
        settings.insert("smtp", smtp);
        collector.answer("email.get", settings);
        const qsizetype before = collector.received("email.get").size();
        find<QPushButton>(form.get(), "smtpReload")->click();
        ASSERT_TRUE(waitUntil([&] { return collector.received("email.get").size() > before; }));
        drainEvents();
    }

    // Members of a derived class are destroyed before those of its base, so the form goes while
    // the client it was given still exists.
    std::unique_ptr<orv::SmtpSettings> form;
};

// The port can change in two ways: a choice by the user sets the usual port for it, while a reply
// brings its own port, which the security value filled in with it must not replace.
TEST_F(SmtpFormTest, SecurityChoiceSetsThePortAndRepliesKeepTheirs) {
    // 2000 belongs to neither choice, so the 465 and 587 seen below can only come from changing
    // the security.
    port()->setValue(2000);
    security()->setCurrentIndex(1);
    EXPECT_EQ(security()->currentText(), "TLS from connection start");
    EXPECT_EQ(port()->value(), 465);
    port()->setValue(2000);
    security()->setCurrentIndex(0);
    EXPECT_EQ(port()->value(), 587);
    EXPECT_EQ(notice(), "Unsaved SMTP changes");

    // 2465 is not the usual port for TLS; it would turn into 465 if filling the form counted as a
    // choice.
    reloadWith({{"host", "mail.example.test"}, {"port", 2465}, {"security", "tls"}});
    EXPECT_EQ(port()->value(), 2465);
    EXPECT_EQ(security()->currentData().toString(), "tls");
    // The value is matched with its case, so "TLS" is unknown and falls back to starttls, yet the
    // port from the reply stays.
    reloadWith({{"host", "mail.example.test"}, {"port", 2465}, {"security", "TLS"}});
    EXPECT_EQ(security()->currentData().toString(), "starttls");
    EXPECT_EQ(port()->value(), 2465);
    // A port given as a string is not read as a number: the form shows 587, not 25.
    reloadWith({{"host", "mail.example.test"}, {"port", "25"}});
    EXPECT_EQ(port()->value(), 587);
    // A fill is no change: the form is clean, so another client's save reloads it.
    const qsizetype before = collector.received("email.get").size();
    collector.broadcast("email.changed");
    // A form with unsaved edits would ignore the broadcast, so the extra request is the proof that
    // it is clean.
    EXPECT_TRUE(waitUntil([&] { return collector.received("email.get").size() > before; }));
}

// Follows the three password actions through successive saves. Each reply resets the password
// controls, so every step starts from an empty field.
TEST_F(SmtpFormTest, SavesSendExactlyTheFormAndThePasswordAction) {
    const std::pair<const char*, const char*> names[] = {
        {"smtpHost", "Server"},
        {"smtpPort", "Port"},
        {"smtpSecurity", "Security"},
        {"smtpUsername", "Username (optional)"},
        {"smtpPassword", "Password / app password"},
        {"smtpSenderName", "Sender name"},
        {"smtpSenderEmail", "Sender email"},
    };
    for (const auto& [field, name] : names) {
        EXPECT_EQ(find<QWidget>(form.get(), field)->accessibleName(), name);
    }
    collector.answer("email.save", storedSettings());

    // Empty field: preserve.
    find<QLineEdit>(form.get(), "smtpSenderName")->setText("Fleet desk");
    QJsonObject params = saved();
    EXPECT_EQ(keys(params), (QStringList{"config", "generation", "password", "passwordAction"}));
    EXPECT_EQ(params.value("generation"), 7);
    EXPECT_EQ(params.value("passwordAction"), "preserve");
    // The key is sent even when there is nothing in it; the action alone decides what becomes of
    // the stored password.
    EXPECT_EQ(params.value("password"), "");
    QJsonObject expected = storedSettings();
    expected.insert("smtp", QJsonObject{{"host", "mail.example.test"},
                                        {"port", 587},
                                        {"security", "starttls"},
                                        {"username", "mailer"},
                                        {"senderName", "Fleet desk"},
                                        {"senderEmail", "alerts@example.test"}});
    // The config is the whole settings object with smtp replaced, not the SMTP part alone.
    EXPECT_EQ(params.value("config").toObject(), expected);

    // A typed password: replace with it; the field is emptied by the reply.
    password()->setText("app pass");
    params = saved();
    EXPECT_EQ(params.value("passwordAction"), "replace");
    EXPECT_EQ(params.value("password"), "app pass");
    EXPECT_EQ(password()->text(), "");

    // Clear: the field is emptied and disabled.
    password()->setText("typed");
    auto* clear = find<QCheckBox>(form.get(), "smtpClearPassword");
    clear->setChecked(true);
    EXPECT_EQ(password()->text(), "");
    EXPECT_FALSE(password()->isEnabled());
    // This reply carries generation 8; the save it answers still sends 7, and only the one after
    // that sends 8.
    QJsonObject cleared = storedSettings(8);
    cleared.insert("passwordStatus", "unavailable");
    collector.answer("email.save", cleared);
    params = saved();
    EXPECT_EQ(params.value("passwordAction"), "clear");
    EXPECT_EQ(params.value("password"), "");
    // The reply takes the tick away, so a later save does not clear the password again.
    EXPECT_FALSE(clear->isChecked());
    EXPECT_TRUE(password()->isEnabled());
    EXPECT_EQ(find<QLabel>(form.get(), "smtpPasswordStatus")->text(),
              "No password available; enter one if your server requires authentication");
    // The next save sends the generation of that reply.
    EXPECT_EQ(saved().value("generation"), 8);
}

// Two refusals are compared: one made in the form, where nothing leaves it, and one from the
// collector. The edits survive both, but the password survives only the first.
TEST_F(SmtpFormTest, RefusalsKeepTheEdits) {
    collector.answer("email.save", QJsonObject());  // any reply would do; none is sent
    auto* sender = find<QLineEdit>(form.get(), "smtpSenderEmail");
    sender->setText("not an address");
    password()->setText("secret");
    save()->click();
    // No wait is needed, because the check runs inside the click.
    EXPECT_EQ(notice(), "Check email addresses, events and SMTP settings");
    EXPECT_TRUE(collector.received("email.save").isEmpty());
    EXPECT_EQ(password()->text(), "secret");

    sender->setText("alerts@example.test");
    // The notice shows the message of the error and not its code.
    collector.answer("email.save", [](const QJsonObject&) -> orv::Result<QJsonObject> {
        return orv::Error{"stale-generation", "Email settings changed; reload before saving"};
    });
    save()->click();
    ASSERT_TRUE(
        waitUntil([&] { return notice() == "Email settings changed; reload before saving"; }));
    EXPECT_EQ(password()->text(), "");  // typed again after any reply
    EXPECT_EQ(sender->text(), "alerts@example.test");
    // Still dirty: an "email.changed" does not overwrite the edits.
    collector.broadcast("email.changed");
    drainEvents();
    // A condition that is never true makes this a 200 ms pause with events running, the only way
    // to see that something does not happen.
    waitUntil([] { return false; }, 200);
    // The one request is the load made when the form opened.
    EXPECT_EQ(collector.received("email.get").size(), 1);
}

// First holds a save open to look at the form in between, then breaks the connection under unsaved
// edits.
TEST_F(SmtpFormTest, BusyAndDisconnectedForms) {
    collector.answer("email.save", storedSettings(8));
    // The collector still records a held request but keeps the reply back until releaseHeld(), so
    // the busy state can be inspected at leisure.
    collector.hold("email.save");
    save()->click();
    ASSERT_TRUE(waitUntil([&] { return collector.received("email.save").size() == 1; }));
    EXPECT_FALSE(save()->isEnabled());
    EXPECT_FALSE(find<QPushButton>(form.get(), "smtpReload")->isEnabled());
    EXPECT_FALSE(port()->isEnabled());
    EXPECT_FALSE(password()->isEnabled());
    collector.broadcast("email.changed");
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(collector.received("email.get").size(), 1);  // no reload while a save is out
    collector.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return notice() == "SMTP settings saved"; }));
    // The reply gives the fields back, not just the buttons.
    EXPECT_TRUE(port()->isEnabled());

    // Unsaved edits at a disconnection: the reload on the next connection is not applied.
    find<QLineEdit>(form.get(), "smtpHost")->setText("edited.example.test");
    collector.client.close();
    // Closing from this side takes effect at once, so the form is checked without a wait.
    EXPECT_FALSE(save()->isEnabled());
    // Unlike during a save, the fields stay open for editing while disconnected.
    EXPECT_TRUE(port()->isEnabled());
    ASSERT_TRUE(collector.connect());
    // The total of two is the first load and this one; the broadcast during the save has added
    // none, then or later.
    ASSERT_TRUE(waitUntil([&] { return collector.received("email.get").size() == 2; }));
    drainEvents();
    // The form kept its edits in place of the fresh reply, and saving stays off until the user
    // reloads.
    EXPECT_FALSE(save()->isEnabled());
    EXPECT_EQ(find<QLineEdit>(form.get(), "smtpHost")->text(), "edited.example.test");
    // An explicit reload discards the edits, which is what makes the form savable again.
    find<QPushButton>(form.get(), "smtpReload")->click();
    ASSERT_TRUE(waitUntil([&] { return save()->isEnabled(); }));
    EXPECT_EQ(find<QLineEdit>(form.get(), "smtpHost")->text(), "mail.example.test");
}

// Builds the Email page on the same scripted replies, including the empty history. As with the
// SMTP form, an enabled save button marks the end of the first load.
class EmailPageScriptedTest : public ScriptedFormTest {
protected:
    void SetUp() override {
        ScriptedFormTest::SetUp();
        page = std::make_unique<orv::EmailNotifications>(collector.client);
        page->resize(1000, 800);
        page->show();
        ASSERT_TRUE(waitUntil([&] { return button("emailSave")->isEnabled(); }));
    }
    QPushButton* button(const char* name) { return find<QPushButton>(page.get(), name); }
    QString notice() { return find<QLabel>(page.get(), "emailNotice")->text(); }
    QTableWidget* table() { return find<QTableWidget>(page.get(), "emailHistory"); }
    QString cell(int row, int column) {
        const QTableWidgetItem* item = table()->item(row, column);
        return item != nullptr ? item->text() : QString("<none>");
    }
    // A collector whose email.preview.read answers the chunks in turn, by offset.
    void scriptPreview(const QList<QJsonObject>& chunks) {
        collector.answer(
            "email.preview",
            QJsonObject{{"previewId", "7b0c4c59-0a8e-4bb4-9d8f-1f6a1bb1a001"}, {"bytes", 0}});
        // The counter is shared because the handler outlives this function and may be copied. Each
        // call makes a new one, so every script starts at its first chunk.
        auto index = std::make_shared<int>(0);
        collector.answer("email.preview.read",
                         [chunks, index](const QJsonObject&) -> orv::Result<QJsonObject> {
                             // The handler goes by the count of reads and ignores the requested
                             // offset, so chunks must be listed in reading order; one read too
                             // many gets an error.
                             if (*index >= chunks.size()) return orv::Error{"x", "too many reads"};
                             return chunks.at((*index)++);
                         });
    }
    // Runs the preview to its end: the dialog, or null with the notice showing why.
    QDialog* preview() {
        button("emailPreview")->click();
        EXPECT_FALSE(button("emailPreview")->isEnabled());
        // The button comes back on success and on failure alike, so it marks the end of the run
        // without saying how it went.
        EXPECT_TRUE(waitUntil([&] { return button("emailPreview")->isEnabled(); }));
        drainEvents();
        return page->findChild<QDialog*>();
    }

    std::unique_ptr<orv::EmailNotifications> page;
};

// Encodes a one-colour image of the given size in memory, so the test needs no image file.
QByteArray png(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds one reply of email.preview.read. nextOffset is where the following chunk begins: 10 bytes
// at offset 0 give 10, and a nextDelta of 1 turns that into a wrong 11.
QJsonObject chunk(const QByteArray& bytes, qint64 offset, bool eof, qint64 nextDelta = 0) {
    return {{"data", QString::fromLatin1(bytes.toBase64())},
            {"nextOffset", offset + bytes.size() + nextDelta},
            {"eof", eof}};
}

// Every faulty script must end without a dialog and with the same notice; the valid image at the
// end shows that the checks do not refuse everything.
TEST_F(EmailPageScriptedTest, PreviewTakesOnlyExactChunks) {
    const QByteArray image = png({1000, 754});
    ASSERT_GT(image.size(), 20);
    const QByteArray head = image.left(10);
    const QByteArray tail = image.mid(10);

    // Base64 decoders commonly skip a line break, so the decoded bytes alone would look right; the
    // text itself has to be checked.
    QJsonObject lineBreak = chunk(tail, 10, true);
    const QString encoded = lineBreak.value("data").toString();
    lineBreak.insert("data", encoded.left(8) + "\n" + encoded.mid(8));
    QJsonObject loose = chunk(QByteArray("ab"), 0, true);
    loose.insert("data", "YWJ=");  // "ab" with stray bits: not what encoding "ab" gives
    QJsonObject numberData = chunk(tail, 10, true);
    numberData.insert("data", 12);
    // Each script holds a single fault and is otherwise consistent. In the short chunk, for
    // instance, 10 bytes arrive but the next offset says 15, and the following chunk does start at
    // 15.
    const struct {
        const char* name;
        QList<QJsonObject> chunks;
    } faults[] = {
        {"next offset one too far", {chunk(head, 0, false, 1), chunk(tail, 11, true)}},
        {"short chunk", {chunk(head, 0, false, 5), chunk(tail.mid(5), 15, true)}},
        {"line break in the data", {chunk(head, 0, false), lineBreak}},
        {"non-canonical padding", {loose}},
        {"data not a string", {chunk(head, 0, false), numberData}},
        {"empty chunk before the end", {chunk(head, 0, false), chunk({}, 10, false)}},
        {"chunk over 65,536 bytes", {chunk(QByteArray(65537, 'x'), 0, true)}},
        {"past 2,097,152 bytes",
         [] {
             QList<QJsonObject> many;
             // The loop makes 33 chunks, as it includes the limit itself: 32 times 65,536 is
             // exactly 2,097,152 bytes, and the last chunk goes past it.
             for (qint64 offset = 0; offset <= 2097152; offset += 65536) {
                 many.append(chunk(QByteArray(65536, 'x'), offset, false));
             }
             return many;
         }()},
        {"not a PNG", {chunk(QByteArray("plain text"), 0, true)}},
    };
    for (const auto& fault : faults) {
        scriptPreview(fault.chunks);
        // All the faults give the same text, so without clearing it a run that set no notice would
        // pass on the previous one's.
        find<QLabel>(page.get(), "emailNotice")->clear();
        EXPECT_EQ(preview(), nullptr) << fault.name;
        EXPECT_EQ(notice(), "Preview image is invalid") << fault.name;
    }

    // The same image in two exact chunks.
    scriptPreview({chunk(head, 0, false), chunk(tail, 10, true)});
    QDialog* dialog = preview();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Sample email preview");
    EXPECT_EQ(dialog->size(), QSize(860, 680));
    EXPECT_FALSE(dialog->isModal());
    auto* card = dialog->findChild<QLabel*>("emailPreviewImage");
    ASSERT_NE(card, nullptr);
    // The image is scaled to a width of 800 with its proportions kept: 754 * 800 / 1000 is 603.2,
    // so the height is 603.
    EXPECT_EQ(card->pixmap().size(), QSize(800, 603));
    EXPECT_EQ(card->width(), 800);
    const QList<QJsonObject> reads = collector.received("email.preview.read");
    // The requests of all the earlier scripts are still in this list, so the last entry is looked
    // at: the second read, which begins after the 10 bytes of head.
    EXPECT_EQ(reads.at(reads.size() - 1).value("offset"), 10);
    dialog->close();
}

TEST_F(EmailPageScriptedTest, HistoryCells) {
    // The rows differ where the page has to cope: an id as number or string, a printer name
    // present or null, a creation time of 0, and an attempt count left out.
    const QJsonArray rows{
        QJsonObject{{"row", 41},
                    {"id", 12},
                    {"printerName", "Front desk"},
                    {"printerId", "front"},
                    {"conditions", QJsonArray{QJsonObject{{"message", "Printer is unreachable"}},
                                              QJsonObject{{"message", "Low toner"}}}},
                    {"recipient", "ops@example.test"},
                    {"createdAt", 0},
                    {"state", "failed"},
                    {"attempt", 2},
                    {"nextAt", 1700000060},
                    {"error", "recipient"}},
        QJsonObject{{"row", 40},
                    {"id", "d-13"},
                    {"printerName", QJsonValue::Null},
                    {"printerId", "back"},
                    {"conditions", QJsonArray()},
                    {"recipient", "second@example.test"},
                    {"createdAt", 1700000000},
                    {"state", "retry-scheduled"},
                    {"nextAt", 1700000060},
                    {"error", "connection"}},
    };
    collector.answer("email.history",
                     QJsonObject{{"rows", rows}, {"nextCursor", 0}, {"overflowCount", 3}});
    // The page asks for its history again on this broadcast, so the new reply has to be in place
    // before it.
    collector.broadcast("email.changed");
    ASSERT_TRUE(waitUntil([&] { return table()->rowCount() == 2; }));
    // A creation time of 0 shows as blank, not as 1970. The next attempt is blank too although
    // nextAt is given, since a failed mail has none ahead.
    const QStringList first{"Front desk\nPrinter is unreachable; Low toner",
                            "ops@example.test",
                            "",
                            "Failed",
                            "2",
                            "",
                            "recipient"};
    // Without a name the printer's id stands in, no conditions leave the second line empty, and a
    // missing attempt reads as 0. 1700000000 is 22:13:20 UTC, and nextAt is 60 seconds later.
    const QStringList second{
        "back\n", "second@example.test", "2023-11-14 22:13:20", "Retry scheduled",
        "0",      "2023-11-14 22:14:20", "connection"};
    for (int column = 0; column < 7; ++column) {
        EXPECT_EQ(cell(0, column), first.at(column)) << column;
        EXPECT_EQ(cell(1, column), second.at(column)) << column;
        EXPECT_EQ(table()->item(0, column)->toolTip(), first.at(column)) << column;
    }
    EXPECT_EQ(find<QLabel>(page.get(), "emailOverflow")->text(),
              "Queue limit reached: 3 incidents were dropped. Monitoring continued.");
    // A cursor of 0 means there are no further rows.
    EXPECT_FALSE(button("emailHistoryNext")->isEnabled());

    // A failed row retries without a question; another state is refused here.
    collector.answer("email.retry", QJsonObject{{"queued", true}});
    table()->selectRow(0);
    button("emailRetry")->click();
    ASSERT_TRUE(waitUntil([&] { return notice() == "Notification queued for retry"; }));
    // The numeric id 12 is sent as a string. Comparing the whole list also shows that one click
    // made one request.
    EXPECT_EQ(collector.received("email.retry"),
              (QList<QJsonObject>{{{"id", "12"}, {"acknowledgeDuplicate", false}}}));
    table()->selectRow(1);
    button("emailRetry")->click();
    // The refusal is made in the page, so the notice is there at once and the request count below
    // stays at one.
    EXPECT_EQ(notice(), "Select a failed or unconfirmed notification to retry.");
    EXPECT_EQ(collector.received("email.retry").size(), 1);

    // The cursor is the row number of the last row listed, 40, and the Next button must send it
    // back as afterRow.
    collector.answer(
        "email.history",
        QJsonObject{{"rows", QJsonArray{rows.at(1)}}, {"nextCursor", 40}, {"overflowCount", 0}});
    collector.broadcast("email.changed");
    ASSERT_TRUE(waitUntil([&] { return table()->rowCount() == 1; }));
    EXPECT_EQ(find<QLabel>(page.get(), "emailOverflow")->text(), "");
    ASSERT_TRUE(button("emailHistoryNext")->isEnabled());
    button("emailHistoryNext")->click();
    // Broadcasts have caused history requests before, so only the latest one is compared.
    ASSERT_TRUE(waitUntil([&] {
        return collector.received("email.history").last() ==
               QJsonObject{{"afterRow", 40}, {"limit", 50}};
    }));
}

// Follows a change of recipients and events from the edit to the request, then the notices that
// later replies bring.
TEST_F(EmailPageScriptedTest, SaveSendsTheSplitRecipientsAndPreservesThePassword) {
    EXPECT_EQ(find<QLabel>(page.get(), "emailThreshold")->text(),
              "Low toner: 15% or below. Change this threshold in Settings.");
    EXPECT_TRUE(button("emailTest")->isEnabled());
    auto* recipients = find<QPlainTextEdit>(page.get(), "emailRecipients");
    // Semicolon, comma and newline all separate addresses, and the empty pieces between the comma
    // and the newlines are dropped, which leaves three.
    recipients->setPlainText("ops@example.test; second@example.test,\n\nthird@example.test");
    find<QCheckBox>(page.get(), "emailEventLowToner")->setChecked(true);
    EXPECT_EQ(notice(), "Unsaved changes — save before sending a test email");
    // The test button goes off with the first edit and was on before it.
    EXPECT_FALSE(button("emailTest")->isEnabled());
    QJsonObject reply = storedSettings(9);
    reply.insert("delivery", QJsonObject{{"error", ""}, {"testState", "accepted"}});
    collector.answer("email.save", reply);
    button("emailSave")->click();
    ASSERT_TRUE(waitUntil([&] { return notice() == "Notification settings saved"; }));
    // value(0) gives an empty object when nothing was received, so a missing request fails the
    // checks instead of reading out of range.
    const QJsonObject params = collector.received("email.save").value(0);
    // The password key is left out entirely here, while the SMTP form sends it empty.
    EXPECT_EQ(keys(params), (QStringList{"config", "generation", "passwordAction"}));
    EXPECT_EQ(params.value("generation"), 7);
    EXPECT_EQ(params.value("passwordAction"), "preserve");
    // Everything outside the preferences, SMTP settings included, must go back as it was loaded.
    QJsonObject expected = storedSettings();
    expected.insert("preferences",
                    QJsonObject{{"enabled", true},
                                {"recipients", QJsonArray{"ops@example.test", "second@example.test",
                                                          "third@example.test"}},
                                {"events", QJsonArray{"unreachable", "low-toner"}}});
    EXPECT_EQ(params.value("config").toObject(), expected);

    // The stored delivery state shows once the page reloads.
    collector.answer("email.get", reply);
    // The save reply already carried this delivery state, but the page kept its own notice until
    // now.
    collector.broadcast("email.changed");
    ASSERT_TRUE(waitUntil([&] { return notice() == "Test email: Accepted by SMTP"; }));
    reply.insert("delivery", QJsonObject{{"error", "Notification renderer unavailable"},
                                         {"testState", "accepted"}});
    collector.answer("email.get", reply);
    // The test state is still "accepted", so the error takes precedence. This other broadcast
    // makes the page reload as well.
    collector.broadcast("settings.changed");
    ASSERT_TRUE(waitUntil([&] { return notice() == "Notification renderer unavailable"; }));

    // A line of blanks is refused as a bad address, unlike the empty line above, which was simply
    // dropped.
    recipients->setPlainText("ops@example.test\n   \nthird@example.test");
    button("emailSave")->click();
    EXPECT_EQ(notice(), "Check email addresses, events and SMTP settings");
    EXPECT_EQ(collector.received("email.save").size(), 1);
}

// One queued test and one refused by the collector; both must give the button back.
TEST_F(EmailPageScriptedTest, TestMailAnswers) {
    collector.answer("email.test", QJsonObject{{"status", "queued"}, {"recipients", 1}});
    button("emailTest")->click();
    // The button is off while the request is out, so a second click cannot queue another test.
    EXPECT_FALSE(button("emailTest")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return notice() == "Test queued. See the result below."; }));
    EXPECT_TRUE(button("emailTest")->isEnabled());
    collector.answer("email.test", [](const QJsonObject&) -> orv::Result<QJsonObject> {
        return orv::Error{"authentication-required",
                          "Monitoring access is required to send a test email"};
    });
    button("emailTest")->click();
    ASSERT_TRUE(waitUntil(
        [&] { return notice() == "Monitoring access is required to send a test email"; }));
    // Two requests, each with empty params: the page sends no recipients, though the first reply
    // counts them.
    EXPECT_EQ(collector.received("email.test"), (QList<QJsonObject>{{}, {}}));
}

// Matching heeds case: "accepted" has wording of its own, while "Accepted" is unknown and passes
// through as it is. An empty state has no first letter to capitalise and stays empty.
TEST(DeliveryStateLabel, KnownStatesInWordsOthersCapitalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"accepted", "Accepted by SMTP"},
        {"retry-scheduled", "Retry scheduled"},
        {"unconfirmed", "Unconfirmed"},
        {"failed", "Failed"},
        {"queued", "Queued"},
        {"Accepted", "Accepted"},
        {"", ""},
    };
    for (const auto& [state, text] : cases) EXPECT_EQ(orv::deliveryStateLabel(state), text);
}

}  // namespace
