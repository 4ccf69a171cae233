// The SMTP form and the Email page in the window over a real headless collector, which sends
// through the aiosmtpd server and the scripted fault server, trusted through the test CA.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include "settings-ui/main_window.h"
#include "settings-ui/smtp_settings.h"
#include "settings-ui/tests/mail_peers.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSession;
using orv::test::faultDialogue;
using orv::test::FaultMailServer;
using orv::test::faultStep;
using orv::test::messagesTo;
using orv::test::peerValue;
using orv::test::SchemePortal;
using orv::test::waitUntil;

QString address(const char* name) {
    return QStringLiteral("%1.%2@example.test").arg(name).arg(QCoreApplication::applicationPid());
}

int starttlsPort() { return peerValue("smtp-server", "SMTP_STARTTLS_PORT").toInt(); }

// Each test gets a fixture of its own, and with it a new collector session and window; the scheme
// portal and the mail server outlive it.
class EmailWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString unavailable = peerValue("test-ca", "TEST_CA_UNAVAILABLE");
        // The skip comes before anything is started. Like a failed ASSERT below, it ends SetUp and
        // keeps the test body from running.
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(SchemePortal::instance().ready());
        ASSERT_TRUE(session.startCollector());
        ASSERT_TRUE(session.openWindow());
    }
    // GoogleTest calls this after a skipped or failed SetUp too, hence the question to ready().
    // Setting 0 keeps a test that stopped in the dark scheme from passing it on to the next one.
    void TearDown() override {
        if (SchemePortal::instance().ready()) SchemePortal::instance().set(0);
    }
    template <typename T>
    T* find(const char* name) {
        // Searches the whole tree under the window by object name, so widgets on pages not
        // currently shown are found as well. The name and the type must both match, as callers use
        // the result directly.
        return session.window->findChild<T*>(QLatin1String(name));
    }
    QPushButton* button(const char* name) { return find<QPushButton>(name); }
    QString text(const char* label) { return find<QLabel>(label)->text(); }
    // Switches pages by a click on the navigation button, as a user would: index 2 clicks "nav2".
    void showPage(int index) { button(qPrintable(QStringLiteral("nav%1").arg(index)))->click(); }
    // Asks the collector anew on each call, so comparisons are against what was saved and not
    // against what a form displays.
    QJsonObject stored() { return session.request("email.get").value(); }
    // Stores SMTP settings through the test's own client, with the peers' password.
    void storeSmtp(int port, const QString& security, const QJsonObject& preferences) {
        // The configuration carries the server and the preferences together, so a test that
        // changes only the server passes its preferences again.
        const QJsonObject config{{"smtp", QJsonObject{{"host", "127.0.0.1"},
                                                      {"port", port},
                                                      {"security", security},
                                                      {"username", orv::test::kMailUser},
                                                      {"senderEmail", "alerts@example.test"}}},
                                 {"preferences", preferences}};
        // The generation is read just before the save, so this write is not taken for a stale one.
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        const auto saved =
            session.request("email.save", {{"generation", stored().value("generation")},
                                           {"config", config},
                                           {"passwordAction", "replace"},
                                           {"password", orv::test::mailPassword()}});
        ASSERT_TRUE(saved.ok()) << saved.error().message.toStdString();
    }
    QTableWidget* history() { return find<QTableWidget>("emailHistory"); }
    // The history row whose status reads so, or -1.
    int rowWithStatus(const QString& status) {
        // Column 3 holds the status text. The first match from the top wins, so a result of 0
        // means the top row itself has that status.
        for (int row = 0; row < history()->rowCount(); ++row) {
            if (history()->item(row, 3)->text() == status) return row;
        }
        return -1;
    }

    CollectorSession session;
};

TEST_F(EmailWindowTest, SmtpFormOnAFreshCollector) {
    // Hidden on the Fleet page, the form has read nothing yet.
    EXPECT_FALSE(button("smtpSave")->isEnabled());
    showPage(orv::MainWindow::SettingsPage);
    // The button comes on when the form has its settings from the collector; the fields are filled
    // in only after that.
    ASSERT_TRUE(waitUntil([&] { return button("smtpSave")->isEnabled(); }));
    EXPECT_EQ(text("smtpPasswordStatus"),
              "No password available; enter one if your server requires authentication");

    find<QLineEdit>("smtpHost")->setText("localhost");
    find<QSpinBox>("smtpPort")->setValue(starttlsPort());
    find<QLineEdit>("smtpUsername")->setText("mailer");
    find<QLineEdit>("smtpPassword")->setText(orv::test::mailPassword());
    find<QLineEdit>("smtpSenderName")->setText("Fleet desk");
    find<QLineEdit>("smtpSenderEmail")->setText("alerts@example.test");
    EXPECT_EQ(text("smtpNotice"), "Unsaved SMTP changes");
    button("smtpSave")->click();
    ASSERT_TRUE(waitUntil([&] { return text("smtpNotice") == "SMTP settings saved"; }))
        << text("smtpNotice").toStdString();
    EXPECT_EQ(text("smtpPasswordStatus"), "Password saved securely on this computer");
    // The box is emptied after a save, so from here on only the status label tells that a password
    // is stored.
    EXPECT_EQ(find<QLineEdit>("smtpPassword")->text(), "");
    // The whole object is compared, so a missing or additional key fails as well. The test never
    // chose a security mode, yet "starttls" must be stored with the rest.
    EXPECT_EQ(stored().value("smtp").toObject(),
              (QJsonObject{{"host", "localhost"},
                           {"port", starttlsPort()},
                           {"security", "starttls"},
                           {"username", "mailer"},
                           {"senderName", "Fleet desk"},
                           {"senderEmail", "alerts@example.test"}}));
    EXPECT_EQ(stored().value("passwordStatus"), "persistent");
    auto* form = session.window->findChild<orv::SmtpSettings*>();
    // Dark comes first and light last, which leaves the window in scheme 0 for the steps that
    // follow.
    for (const auto& [scheme, name] : {std::pair{1, "dark"}, std::pair{0, "light"}}) {
        SchemePortal::instance().set(scheme);
        orv::test::saveScreenshot(session.window.get(),
                                  QStringLiteral("settings-smtp-%1").arg(name));
        orv::test::saveScreenshot(form, QStringLiteral("smtp-form-%1").arg(name));
    }

    // Unsaved SMTP edits while the Email page saves: the form's save is refused as stale.
    find<QLineEdit>("smtpSenderName")->setText("Night desk");
    showPage(orv::MainWindow::EmailPage);
    ASSERT_TRUE(waitUntil([&] { return button("emailSave")->isEnabled(); }));
    find<QPlainTextEdit>("emailRecipients")->setPlainText("night@example.test");
    button("emailSave")->click();
    ASSERT_TRUE(waitUntil([&] { return text("emailNotice") == "Notification settings saved"; }))
        << text("emailNotice").toStdString();
    // The Email page saves only its own half: the name still being typed in the SMTP form must not
    // slip in with it, and the stored password must survive.
    EXPECT_EQ(stored().value("smtp").toObject().value("senderName"), "Fleet desk");
    EXPECT_EQ(stored().value("passwordStatus"), "persistent");
    showPage(orv::MainWindow::SettingsPage);
    // The Email page's save has changed the stored settings since the form last saw them, so
    // letting this one through would overwrite newer settings unseen.
    button("smtpSave")->click();
    ASSERT_TRUE(waitUntil(
        [&] { return text("smtpNotice") == "Email settings changed; reload before saving"; }));
    // A refusal keeps what the user typed; only the explicit reload below replaces it with the
    // stored name.
    EXPECT_EQ(find<QLineEdit>("smtpSenderName")->text(), "Night desk");
    button("smtpReload")->click();
    ASSERT_TRUE(
        waitUntil([&] { return find<QLineEdit>("smtpSenderName")->text() == "Fleet desk"; }));
}

TEST_F(EmailWindowTest, RecipientsEventsTestMailAndPreview) {
    // The server settings are complete from the start, which leaves the empty recipient list as
    // the reason why the test button stays off.
    storeSmtp(starttlsPort(), "starttls",
              {{"enabled", false}, {"recipients", QJsonArray()}, {"events", QJsonArray()}});
    // Kept for the comparison after the page's save, which must leave the SMTP half as it was.
    const QJsonObject smtp = stored().value("smtp").toObject();
    showPage(orv::MainWindow::EmailPage);
    ASSERT_TRUE(waitUntil([&] { return button("emailSave")->isEnabled(); }));
    EXPECT_FALSE(button("emailTest")->isEnabled());  // no recipient stored
    orv::test::saveScreenshot(session.window.get(),
                              "email-empty-" + QGuiApplication::platformName());

    // Addresses of this process's own: the mail server is shared with the other runs.
    const QStringList recipients{address("ops"), address("second"), address("third")};
    // Semicolon, comma and line break all separate addresses, and the empty line after the comma
    // adds none: the text "a; b,\n\nc" has to be stored as three recipients.
    find<QPlainTextEdit>("emailRecipients")
        ->setPlainText(recipients.at(0) + "; " + recipients.at(1) + ",\n\n" + recipients.at(2));
    find<QCheckBox>("emailEnabled")->setChecked(true);
    find<QCheckBox>("emailEventUnreachable")->setChecked(true);
    find<QCheckBox>("emailEventLowToner")->setChecked(true);
    EXPECT_EQ(text("emailNotice"), "Unsaved changes — save before sending a test email");
    EXPECT_FALSE(button("emailTest")->isEnabled());
    button("emailSave")->click();
    ASSERT_TRUE(waitUntil([&] { return text("emailNotice") == "Notification settings saved"; }))
        << text("emailNotice").toStdString();
    const QJsonObject saved = stored();
    // Arrays compare in order: the recipients stay as typed, and "unreachable" comes before
    // "low-toner".
    EXPECT_EQ(saved.value("preferences").toObject(),
              (QJsonObject{{"enabled", true},
                           {"recipients", QJsonArray::fromStringList(recipients)},
                           {"events", QJsonArray{"unreachable", "low-toner"}}}));
    EXPECT_EQ(saved.value("smtp").toObject(), smtp);
    EXPECT_EQ(saved.value("passwordStatus"), "persistent");

    // A line of blanks is an empty address: refused here, nothing sent.
    find<QPlainTextEdit>("emailRecipients")->setPlainText("ops@example.test\n  \n");
    button("emailSave")->click();
    // Read without a wait, because the page must refuse within the click itself, before any answer
    // from the collector could arrive.
    EXPECT_EQ(text("emailNotice"), "Check email addresses, events and SMTP settings");
    // An unchanged generation shows that no save got through.
    EXPECT_EQ(stored().value("generation"), saved.value("generation"));
    // The Email page's reload button has no object name, so it is found by its text; the test for
    // an empty name leaves out named buttons such as "smtpReload".
    for (QPushButton* each : session.window->findChildren<QPushButton*>()) {
        if (each->text() == "Reload saved settings" && each->objectName().isEmpty()) each->click();
    }
    // The test button comes back once the reload has replaced the refused text with the stored
    // recipients.
    ASSERT_TRUE(waitUntil([&] { return button("emailTest")->isEnabled(); }));

    // "Test queued…" shows until the collector's first "email.changed" (the scripted test sees it).
    button("emailTest")->click();
    ASSERT_TRUE(
        waitUntil([&] { return text("emailNotice") == "Test email: Accepted by SMTP"; }, 60000))
        << text("emailNotice").toStdString();
    // The state is that of the latest test message: the other recipients' may still be on the way.
    for (const QString& recipient : recipients) {
        // Each recipient is waited for separately, then the list is read again so that the count
        // below is exact. One mail apiece is expected, and the ASSERT on the size also guards
        // at(0).
        EXPECT_TRUE(waitUntil([&] { return !messagesTo(recipient).isEmpty(); }, 30000));
        const QList<QJsonObject> messages = messagesTo(recipient);
        ASSERT_EQ(messages.size(), 1) << recipient.toStdString();
        EXPECT_EQ(messages.at(0).value("user").toString(), "mailer");
        // The login has to come after the switch to TLS, so that the password is not sent in the
        // clear.
        EXPECT_TRUE(messages.at(0).value("tlsAtAuth").toBool());
    }

    button("emailPreview")->click();
    QDialog* preview = nullptr;
    // The condition also assigns the pointer, so the dialog that ended the wait is the one
    // examined below.
    ASSERT_TRUE(waitUntil([&] { return (preview = session.window->findChild<QDialog*>()); }, 30000))
        << text("emailNotice").toStdString();
    EXPECT_EQ(preview->windowTitle(), "Sample email preview");
    QStringList labels;
    for (const QLabel* label : preview->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("Sample data — this preview does not send email."));
    auto* card = preview->findChild<QLabel*>("emailPreviewImage");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->pixmap().size(), QSize(800, 603));
    // The label is exactly as large as its picture, so the card is neither stretched nor cut off.
    EXPECT_EQ(card->size(), QSize(800, 603));
    orv::test::drainEvents();
    // Also run on the X server: one picture per platform.
    orv::test::saveScreenshot(preview, "email-preview-" + QGuiApplication::platformName());
    preview->close();
}

TEST_F(EmailWindowTest, HistoryAndRetries) {
    const QString recipient = address("history-desk");
    const QJsonObject preferences{{"enabled", true},
                                  {"recipients", QJsonArray{recipient}},
                                  {"events", QJsonArray{"unreachable"}}};
    storeSmtp(starttlsPort(), "starttls", preferences);
    // Nothing answers SNMP on this port, so refreshing a printer there yields the "unreachable"
    // event that the preferences subscribe to.
    const int silent = peerValue("silent-udp", "SILENT_UDP_PORT").toInt();
    ASSERT_TRUE(session.savePrinter("front", "Front desk", "127.0.0.1", silent, "public", false));
    ASSERT_TRUE(session.request("printers.refresh", {{"id", "front"}}).ok());
    showPage(orv::MainWindow::EmailPage);
    // The limit is long because the SNMP query has to fail before the mail is even queued. This is
    // the first notification of a new collector, so it must be in the top row.
    ASSERT_TRUE(waitUntil([&] { return rowWithStatus("Accepted by SMTP") == 0; }, 90000));
    EXPECT_EQ(history()->item(0, 0)->text(), "Front desk\nPrinter is unreachable through SNMP");
    EXPECT_EQ(history()->item(0, 1)->text(), recipient);
    EXPECT_EQ(history()->item(0, 4)->text(), "1");
    EXPECT_EQ(history()->item(0, 5)->text(), "");
    EXPECT_FALSE(history()->item(0, 2)->text().isEmpty());
    EXPECT_EQ(messagesTo(recipient).size(), 1);

    history()->selectRow(0);
    button("emailRetry")->click();
    // An accepted mail is not retried, and the page says so within the click, without a question.
    EXPECT_EQ(text("emailNotice"), "Select a failed or unconfirmed notification to retry.");

    // A server that drops the connection after the data: the mail may have gone.
    FaultMailServer dropped(faultDialogue(faultStep("<data>", "", "close")));
    // The new server has to be stored before the refresh below; otherwise the second mail would go
    // to the working server and be accepted.
    storeSmtp(dropped.port(), "tls", preferences);
    // A second printer is needed for a second event, since the first one has already been reported
    // as unreachable.
    ASSERT_TRUE(session.savePrinter("back", "Back office", "127.0.0.2", silent, "public", false));
    ASSERT_TRUE(session.request("printers.refresh", {{"id", "back"}}).ok());
    ASSERT_TRUE(waitUntil([&] { return rowWithStatus("Unconfirmed") >= 0; }, 90000));
    const int unconfirmed = rowWithStatus("Unconfirmed");
    EXPECT_EQ(history()->item(unconfirmed, 0)->text(),
              "Back office\nPrinter is unreachable through SNMP");
    orv::test::saveScreenshot(session.window.get(), "email-light");
    SchemePortal::instance().set(1);
    orv::test::saveScreenshot(session.window.get(), "email-dark");
    SchemePortal::instance().set(0);

    // The click on retry must return while the question is still open; a box running a modal loop
    // of its own would hold the test at that line. The row is looked up on every call, as its
    // position is not fixed.
    const auto answerQuestion = [&](QMessageBox::StandardButton answer) {
        history()->selectRow(rowWithStatus("Unconfirmed"));
        button("emailRetry")->click();
        QMessageBox* question = nullptr;
        ASSERT_TRUE(
            waitUntil([&] { return (question = session.window->findChild<QMessageBox*>()); }));
        EXPECT_EQ(question->windowTitle(), "Possible duplicate email");
        EXPECT_EQ(question->text(),
                  "This email may already have been accepted. Retrying can "
                  "send a duplicate. Retry it?");
        // With No as the default, pressing Enter by habit does not send a duplicate.
        EXPECT_EQ(question->defaultButton(), question->button(QMessageBox::No));
        question->button(answer)->click();
        // Waits for the box to go, so that the next call cannot pick up the one just answered.
        EXPECT_TRUE(waitUntil([&] { return !session.window->findChild<QMessageBox*>(); }));
    };
    FaultMailServer accepting(faultDialogue(faultStep("<data>", "250 queued\r\n")));
    // The retry has to use the settings stored now, not those in force when the mail failed; the
    // RCPT line at the end proves it reached this server.
    storeSmtp(accepting.port(), "tls", preferences);
    const QString before = text("emailNotice");
    answerQuestion(QMessageBox::No);
    // The condition is never true, so this simply runs for 300 ms and gives a retry sent despite
    // the No time to show up in the notice.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(text("emailNotice"), before);
    EXPECT_GE(rowWithStatus("Unconfirmed"), 0);

    answerQuestion(QMessageBox::Yes);
    ASSERT_TRUE(waitUntil([&] { return text("emailNotice") == "Notification queued for retry"; }))
        << text("emailNotice").toStdString();
    // After the retry the row must lose its "Unconfirmed" status; no other row has it, so the
    // search comes back with -1.
    EXPECT_TRUE(waitUntil([&] { return rowWithStatus("Unconfirmed") < 0; }, 30000));
    EXPECT_TRUE(accepting.lines().contains("RCPT TO:<" + recipient + ">\r\n"));
}

TEST_F(EmailWindowTest, TabMovesOnFromTheRecipients) {
    showPage(orv::MainWindow::EmailPage);
    ASSERT_TRUE(waitUntil([&] { return button("emailSave")->isEnabled(); }));
    session.window->activateWindow();
    // Qt reports a focus widget only for the active window, so the focus checks and key presses
    // below depend on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(session.window.get()));
    auto* recipients = find<QPlainTextEdit>("emailRecipients");
    recipients->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), recipients);
    const QString recipient = address("ops");
    QTest::keyClicks(recipients, recipient);
    // Each press goes to whichever widget has the focus by then, so the presses after the first
    // move on from where the last one landed.
    for (int press = 0; press < 3; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // A QPlainTextEdit takes Tab as text unless told otherwise; the address would then end in tab
    // characters and the focus would still be in the box.
    EXPECT_EQ(recipients->toPlainText(), recipient);
    EXPECT_NE(QApplication::focusWidget(), recipients);
    // Round the window both ways from the box: through it once and back.
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
        const QList<QWidget*> passed = orv::test::tabRound(recipients, backwards);
        ASSERT_FALSE(passed.isEmpty()) << "the focus never came back";
        // Only membership is checked, so the same three expectations hold for both directions,
        // whatever the order of the widgets.
        EXPECT_TRUE(passed.contains(find<QCheckBox>("emailEnabled")));
        EXPECT_TRUE(passed.contains(find<QCheckBox>("emailEventUnreachable")));
        EXPECT_TRUE(passed.contains(button("emailSave")));
    }
    EXPECT_EQ(recipients->toPlainText(), recipient);
    button("emailSave")->click();
    ASSERT_TRUE(waitUntil([&] { return text("emailNotice") == "Notification settings saved"; }))
        << text("emailNotice").toStdString();
    EXPECT_EQ(stored().value("preferences").toObject().value("recipients"), QJsonArray{recipient});
}

TEST_F(EmailWindowTest, APastedPasswordIsNeverCut) {
    showPage(orv::MainWindow::SettingsPage);
    ASSERT_TRUE(waitUntil([&] { return button("smtpSave")->isEnabled(); }));
    find<QLineEdit>("smtpHost")->setText("localhost");
    find<QLineEdit>("smtpUsername")->setText("mailer");
    find<QLineEdit>("smtpSenderEmail")->setText("alerts@example.test");
    auto* password = find<QLineEdit>("smtpPassword");
    // Pastes through the clipboard, as a user would. The field is cleared first because paste()
    // inserts into what is there, and the wait makes sure the clipboard already offers the new
    // text.
    const auto paste = [&](const QString& secret) {
        password->clear();
        QGuiApplication::clipboard()->setText(secret);
        EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == secret; }));
        password->paste();
    };
    // Past the collector's 4,096 bytes: the field keeps more than those, and the collector's
    // refusal reaches the form; nothing is stored.
    const QString tooLong = QString(5000, QChar('s'));
    paste(tooLong);
    // The field may stop at a length of its own between 4,097 and 5,000, as long as it still
    // exceeds the limit: cut to 4,096 it would be accepted, and a password the user never chose
    // would be stored.
    EXPECT_GT(password->text().size(), 4096);
    EXPECT_TRUE(tooLong.startsWith(password->text()));
    button("smtpSave")->click();
    ASSERT_TRUE(waitUntil([&] { return text("smtpNotice") == "Password exceeds limit"; }))
        << text("smtpNotice").toStdString();
    EXPECT_EQ(stored().value("passwordStatus"), "unavailable");
    // The host was valid, but the save is refused as a whole, so it is not stored either.
    EXPECT_EQ(stored().value("smtp").toObject().value("host"), "");

    // The collector's own limit is stored whole.
    paste(QString(4096, QChar('s')));
    // An "s" is one byte in UTF-8, so 4,096 characters are exactly 4,096 bytes, the largest
    // password that passes.
    EXPECT_EQ(password->text().size(), 4096);
    button("smtpSave")->click();
    ASSERT_TRUE(waitUntil([&] { return text("smtpNotice") == "SMTP settings saved"; }))
        << text("smtpNotice").toStdString();
    EXPECT_EQ(stored().value("passwordStatus"), "persistent");
    // Visible fields keep their lengths.
    find<QLineEdit>("smtpSenderName")->setText(QString(300, QChar('n')));
    // setText() cuts at the field's maximum length: of 300 characters, 256 remain.
    EXPECT_EQ(find<QLineEdit>("smtpSenderName")->text().size(), 256);
}

}  // namespace
