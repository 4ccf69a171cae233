// The cloud page's printer selection, enrolment, pending setups, upload schedule and sync status
// in process, against a real collector and the fake cloud service; and the status texts as one
// function of the state.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QJsonDocument>
#include <QListWidget>
#include <QScrollArea>
#include <QTimeEdit>
#include <QTimeZone>

#include "settings-ui/cloud_saved_selection.h"
#include "settings-ui/cloud_status_text.h"
#include "settings-ui/printer_editor.h"
#include "settings-ui/tests/cloud_page_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::CloudPageTest;
using test::SchemePortal;
using test::waitLong;

// The fake service records a body as text. Text that is not a JSON object gives an empty object,
// so a bad body fails at the expectation on its fields and not here.
QJsonObject parse(const QJsonValue& body) {
    return QJsonDocument::fromJson(body.toString().toUtf8()).object();
}

TEST(CloudStatusTexts, OneFunctionOfTheState) {
    // The test's zone is UTC (TZ=UTC): an empty or missing zone shows UTC times.
    struct Case {
        const char* name;
        QJsonObject state;
        // The initialisers below are positional: status, next sync, last upload, last attempt,
        // queue, schedule managed, save button. A field inserted into the struct shifts them.
        CloudStatusTexts texts;
    };
    // Berlin is one hour ahead of UTC on this date, before summer time, so 09:15Z reads as 10:15
    // AM CET and 11:45Z as 12:45 PM CET.
    const QString at = "2026-03-02T09:15:00.000Z";
    const QString later = "2026-03-02T11:45:00.000Z";
    const QJsonObject berlin{{"start", "08:00"}, {"end", "16:00"}, {"timezone", "Europe/Berlin"}};
    // A missing key and a null one read alike: no status is "Not registered" and missing counts
    // are 0. The second case fixes the order of the status lines: sync state, credential notice,
    // pending setup, error. In the third, the retry at 11:45Z is shown although the next sync at
    // 09:15Z is earlier.
    const Case cases[] = {
        {"nothing stored",
         {{"status", QJsonValue::Null}, {"schedule", QJsonValue::Null}},
         {"Cloud sync off · Not registered", "Not scheduled", "Awaiting first upload",
          "Not yet attempted", "0 pending uploads  ·  0 quarantined  ·  0 dropped", false,
          "Save sync settings"}},
        {"four lines",
         {{"enabled", true},
          {"status", "active"},
          {"syncing", true},
          {"credentialMode", "session"},
          {"pendingSetup", true},
          {"error", "Cloud server unavailable"},
          {"pending", 3},
          {"quarantined", 1},
          {"dropped", 2}},
         {"Cloud sync enabled · active · Syncing…\nCredentials last only for this collector "
          "session. Sign in again after restart.\nSetup is pending. Sign in to its server, then "
          "resume or cancel.\nCloud server unavailable",
          "Not scheduled", "Awaiting first upload", "Not yet attempted",
          "3 pending uploads  ·  1 quarantined  ·  2 dropped", false, "Save sync settings"}},
        {"retry first, in the schedule's zone",
         {{"enabled", false},
          {"status", "active"},
          {"schedule", berlin},
          {"retryAt", later},
          {"nextSync", at},
          {"lastUpload", at},
          {"lastAttempt", later},
          {"customerScheduleManaged", true}},
         {"Cloud sync off · active", "2 Mar, 12:45 PM CET", "2 Mar, 10:15 AM CET",
          "2 Mar, 12:45 PM CET", "0 pending uploads  ·  0 quarantined  ·  0 dropped", true,
          "Managed on customer page in cloud"}},
        {"next sync, empty zone",
         {{"schedule", QJsonObject{{"start", "08:00"}, {"end", "16:00"}, {"timezone", ""}}},
          {"retryAt", QJsonValue::Null},
          {"nextSync", at},
          {"error", QJsonValue::Null},
          {"customerScheduleManaged", false}},
         {"Cloud sync off · Not registered", "2 Mar, 9:15 AM UTC", "Awaiting first upload",
          "Not yet attempted", "0 pending uploads  ·  0 quarantined  ·  0 dropped", false,
          "Save sync settings"}},
        {"no schedule",
         {{"lastUpload", at}},
         {"Cloud sync off · Not registered", "Not scheduled", "2 Mar, 9:15 AM UTC",
          "Not yet attempted", "0 pending uploads  ·  0 quarantined  ·  0 dropped", false,
          "Save sync settings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The texts depend on the state object alone, so no page or collector is needed to check
        // them.
        const CloudStatusTexts texts = cloudStatusTexts(c.state);
        EXPECT_EQ(texts.status, c.texts.status);
        EXPECT_EQ(texts.nextSync, c.texts.nextSync);
        EXPECT_EQ(texts.lastUpload, c.texts.lastUpload);
        EXPECT_EQ(texts.lastAttempt, c.texts.lastAttempt);
        EXPECT_EQ(texts.queue, c.texts.queue);
        EXPECT_EQ(texts.scheduleManaged, c.texts.scheduleManaged);
        EXPECT_EQ(texts.saveSchedule, c.texts.saveSchedule);
    }
}

TEST(CloudSavedSelection, SummaryAndNames) {
    // The third binding has no identity. Its line keeps the separator with nothing after it, "c ·
    // ".
    const QJsonArray bindings{QJsonObject{{"localPrinterId", "a"}, {"identity", "10.0.0.1:161:2c"}},
                              QJsonObject{{"localPrinterId", "b"}, {"identity", "10.0.0.2:161:2c"}},
                              QJsonObject{{"localPrinterId", "c"}}};
    // "b" is listed twice, the second time with a null name. The expected "Stored B" shows that
    // the null does not replace the name already found.
    const QJsonArray printers{QJsonObject{{"localPrinterId", "a"}, {"name", "Stored A"}},
                              QJsonObject{{"localPrinterId", "b"}, {"name", "Stored B"}},
                              QJsonObject{{"localPrinterId", "b"}, {"name", QJsonValue::Null}}};
    const QString at = "2026-03-02T09:15:00.000Z";
    struct Case {
        const char* name;
        QJsonObject state;
        QString boxName;
        QString summary;
        QStringList printers;
    };
    // Pairs of printer id and name, as the page's table shows them. "a" also has a stored name, so
    // the table's name must win; "z" is not bound, so it must not be listed.
    const QList<QPair<QString, QString>> rows{{"a", "Table A"}, {"z", "Table Z"}};
    // The customer is named by the stored name, else by the box's text, else by the id. The time
    // 09:15Z becomes 10:15 CET with Berlin's zone and 17:15 +08 with a null schedule, while a zone
    // that does not exist falls back to the system's, UTC here.
    const Case cases[] = {
        {"nothing stored",
         {{"customerId", QJsonValue::Null}},
         "",
         "No Cloud selection saved yet.",
         {}},
        {"names from the table, then the stored printers, then the id",
         {{"customerId", "c1"},
          {"selectionCustomerName", "Acme"},
          {"selectionUsername", "u"},
          {"selectionSavedAt", at},
          {"bindings", bindings},
          {"selectionPrinters", printers},
          {"schedule", QJsonObject{{"timezone", "Europe/Berlin"}}}},
         "Other",
         "Saved: Acme · 3 printers\nAccount: u\nLast saved: 2026-03-02 10:15:00 CET",
         {"Table A · 10.0.0.1:161:2c", "Stored B · 10.0.0.2:161:2c", "c · "}},
        {"the box's name, no zone, no user, one printer",
         {{"customerId", "c1"},
          {"selectionUsername", QJsonValue::Null},
          {"selectionSavedAt", at},
          {"bindings", QJsonArray{bindings.at(1)}},
          {"schedule", QJsonValue::Null}},
         "Acme from the box",
         "Saved: Acme from the box · 1 printer\nAccount: Existing Cloud connection\nLast saved: "
         "2026-03-02 17:15:00 +08",
         {"b · 10.0.0.2:161:2c"}},
        {"the id, an unknown zone, no time",
         {{"customerId", "c1"},
          {"selectionUsername", "u"},
          {"bindings", QJsonArray()},
          {"schedule", QJsonObject{{"timezone", "Mars/Base"}}}},
         "",
         "Saved: c1 · 0 printers\nAccount: u\nLast saved: Not recorded by the previous version",
         {}},
        {"an unknown zone shows the system's",
         {{"customerId", "c1"},
          {"selectionUsername", "u"},
          {"selectionSavedAt", at},
          {"schedule", QJsonObject{{"timezone", "Mars/Base"}}}},
         "",
         "Saved: c1 · 0 printers\nAccount: u\nLast saved: 2026-03-02 09:15:00 UTC",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SavedSelection saved = savedSelection(c.state, c.boxName, rows);
        EXPECT_EQ(saved.summary, c.summary);
        EXPECT_EQ(saved.printers, c.printers);
    }
}

// Signed in with Acme and Nine Corp offered, and two local printers: "Zeta printer" saved first,
// "Alpha printer" second, whose ids sort the other way.
class CloudSelectionTest : public CloudPageTest {
protected:
    // A skip or a fatal failure in the base set-up returns only from that function, so it has to
    // be checked here before its session is used.
    void SetUp() override {
        CloudPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(savePrinter("ff-zeta", "Zeta printer", "127.0.0.2"));
        ASSERT_TRUE(savePrinter("00-alpha", "Alpha printer", "127.0.0.1"));
        // Scripted before signing in, as the customers offered on the page come from this login
        // answer.
        cloud.script("POST /api/login",
                     {{"customers", QJsonArray{QJsonObject{{"id", "c1"}, {"name", "Acme"}},
                                               QJsonObject{{"id", "c9"}, {"name", "Nine Corp"}}}}},
                     1);
        signIn();
        // The tests start from a filled table; `check` would find no row before this.
        ASSERT_TRUE(waitLong([&] { return bindings()->rowCount() == 2; }));
    }
    // Nothing answers there: the page needs no readings.
    bool savePrinter(const QString& id, const QString& name, const QString& host) {
        return session.savePrinter(id, name, host, 1162, "public", false);
    }
    // Searches by the name in the first column and returns null when no row has it. The table owns
    // the item and refills itself after reloads, so look a printer up again instead of keeping the
    // pointer.
    QTableWidgetItem* printer(const QString& name) const {
        for (int row = 0; row < bindings()->rowCount(); ++row) {
            if (bindings()->item(row, 0)->text() == name) return bindings()->item(row, 0);
        }
        return nullptr;
    }
    // Sets the state on the item, which the table signals to the page as it does for a user's
    // click. A missing printer is a fatal failure, but it ends only this helper and the calling
    // test runs on.
    void check(const QString& name, bool checked) {
        QTableWidgetItem* item = printer(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
    // The label is recognised by the end of its text. An empty string means that no label shows a
    // count.
    QString pageCount() const {
        for (QLabel* label : page->findChildren<QLabel*>()) {
            if (label->text().endsWith(" on this page")) return label->text();
        }
        return {};
    }
    QPushButton* save() const { return find<QPushButton>("enrollCloud"); }
    // The sign-in button is disabled while the page or the collector is working, so it stands for
    // the whole page being ready.
    bool idle() const { return find("cloudLogin")->isEnabled(); }
    // Asks the collector itself, so a test can compare what is stored with what the page shows.
    // The request must succeed, as its value is taken unchecked.
    QJsonObject state() { return session.request("cloud.state").value(); }
    // Both printers checked and saved for Acme; answers once the page shows the stored selection.
    void enrol() {
        check("Zeta printer", true);
        check("Alpha printer", true);
        ASSERT_TRUE(save()->isEnabled());
        save()->click();
        ASSERT_TRUE(waitLong(
            [&] { return text("cloudSavedSelection").startsWith("Saved: Acme") && idle(); },
            15000));
        // The summary can show the new selection before the table has been read again. Waiting for
        // the rows and the button as well lets a caller use the boxes at once.
        ASSERT_TRUE(
            waitLong([&] { return bindings()->rowCount() == 2 && save()->text() == "Saved"; }));
    }
    // Keeps the order of the list widget, so a comparison with the result checks the sorting too.
    QStringList savedPrinters() const {
        QStringList entries;
        auto* list = find<QListWidget>("cloudSavedPrinters");
        for (int row = 0; row < list->count(); ++row) entries << list->item(row)->text();
        return entries;
    }
};

// One long walk in which each step starts from what the one before it stored: first enrolment, an
// edit taken back, another customer, an empty selection, and last an edit of the server address.
TEST_F(CloudSelectionTest, ChoosingAndSavingTheSelection) {
    EXPECT_EQ(pageCount(), "2 local printers on this page");
    EXPECT_EQ(text("cloudSavedSelection"), "No Cloud selection saved yet.");
    EXPECT_FALSE(find("cloudSavedPrinters")->isVisible());
    EXPECT_EQ(text("cloudSelectionFeedback"),
              "Registration required: choose a customer, select printers, then Save and enable "
              "Cloud sync.");
    EXPECT_FALSE(save()->isEnabled());
    EXPECT_EQ(save()->text(), "Save and enable Cloud sync");
    EXPECT_FALSE(find("syncNow")->isEnabled());
    EXPECT_EQ(find("syncNow")->toolTip(),
              "Enable Cloud sync and register your printer selection first");

    // The check-in that follows the enrolment brings the customer's schedule.
    cloud.script(
        "POST /api/collectors/check",
        {{"json",
          QJsonObject{{"status", "active"},
                      {"configuration",
                       QJsonObject{{"schedule", QJsonObject{{"start", "08:00"},
                                                            {"end", "16:00"},
                                                            {"timezone", "Europe/Berlin"}}}}}}}});
    check("Zeta printer", true);
    check("Alpha printer", true);
    ASSERT_TRUE(save()->isEnabled());
    save()->click();
    // Checked straight after the click, before any wait lets events run. After a wait the
    // enrolment could be finished and the text gone.
    EXPECT_EQ(save()->text(), "Saving…");
    EXPECT_FALSE(save()->isEnabled());
    ASSERT_TRUE(waitLong(
        [&] { return text("cloudSavedSelection").startsWith("Saved: Acme") && idle(); }, 15000));
    const QJsonArray enrolments = cloud.requests("POST /api/collectors/enroll");
    // Exactly one request: a click must not enrol twice.
    ASSERT_EQ(enrolments.size(), 1);
    const QJsonObject body = parse(enrolments.at(0)["body"]);
    EXPECT_EQ(body.value("customerId"), "c1");
    EXPECT_EQ(body.value("selectLocal"), true);
    const QJsonArray machines = body.value("machines").toArray();
    ASSERT_EQ(machines.size(), 2);
    // The machines are expected in the order of their ids, although "ff-zeta" was both saved and
    // checked first. Each sends its local id as the unique id too and asks to be created.
    for (int i = 0; i < 2; ++i) {
        const QString id = i == 0 ? "00-alpha" : "ff-zeta";
        EXPECT_EQ(machines.at(i)["localPrinterId"], id);
        EXPECT_EQ(machines.at(i)["uniqueId"], id);
        EXPECT_EQ(machines.at(i)["create"], true);
    }

    const QJsonObject stored = state();
    // The moment of saving is not known in advance, so the expected text is built from the stored
    // one. It uses the schedule's zone, or Kuala Lumpur's while the stored state has no schedule
    // zone, the same +08 default as in the summary cases above.
    const QString savedAt =
        QDateTime::fromString(stored.value("selectionSavedAt").toString(), Qt::ISODateWithMs)
            .toTimeZone(QTimeZone(
                stored.value("schedule").toObject().value("timezone").isString()
                    ? stored.value("schedule").toObject().value("timezone").toString().toUtf8()
                    : QByteArray("Asia/Kuala_Lumpur")))
            .toString("yyyy-MM-dd HH:mm:ss t");
    EXPECT_EQ(text("cloudSavedSelection"),
              "Saved: Acme · 2 printers\nAccount: u\nLast saved: " + savedAt);
    // The list is awaited on its own, as it may be filled later than the summary text.
    ASSERT_TRUE(waitLong([&] { return savedPrinters().size() == 2; }));
    EXPECT_EQ(savedPrinters(), (QStringList{"Alpha printer · 127.0.0.1:1162:2c",
                                            "Zeta printer · 127.0.0.2:1162:2c"}));
    EXPECT_TRUE(find("cloudSavedPrinters")->isVisible());
    ASSERT_TRUE(waitLong([&] { return save()->text() == "Saved"; }));
    EXPECT_EQ(text("cloudSelectionFeedback"), "Your current selection is saved.");
    EXPECT_EQ(find("syncNow")->toolTip(),
              "Upload queued readings now within the customer upload window");

    // The page compares the boxes with the stored selection and does not just remember that
    // something was touched. Unchecking Zeta leaves 1 selected and unsaved; checking it again
    // gives back the stored pair and "Saved".
    check("Zeta printer", false);
    EXPECT_EQ(text("cloudSelectionFeedback"),
              "Unsaved changes · 1 selected. Save to apply; local printers and existing history "
              "are kept.");
    EXPECT_EQ(save()->text(), "Save and enable Cloud sync");
    check("Zeta printer", true);
    EXPECT_EQ(save()->text(), "Saved");
    EXPECT_FALSE(save()->isEnabled());

    auto* tabs = find<QTabWidget>("cloudSections");
    // Both tabs are captured in the light and the dark scheme. The portal is set back to 0 each
    // time, so the next capture and the steps below start from the light one.
    for (int tab : {0, 1}) {
        tabs->setCurrentIndex(tab);
        const QString name = tab == 0 ? "cloud-enrolled-schedule" : "cloud-enrolled-printers";
        screenshot(name + "-light");
        SchemePortal::instance().set(1);
        screenshot(name + "-dark");
        SchemePortal::instance().set(0);
    }
    tabs->setCurrentIndex(1);
    // The whole tab, below what the window shows.
    screenshot("cloud-enrolled-printers-whole",
               qobject_cast<QScrollArea*>(tabs->currentWidget())->widget());

    // Another customer with nothing checked cannot be saved, not even directly.
    check("Zeta printer", false);
    check("Alpha printer", false);
    customers()->setCurrentIndex(1);
    ASSERT_TRUE(waitLong([&] { return idle() && bindings()->rowCount() == 2; }));
    EXPECT_FALSE(save()->isEnabled());
    // `click()` does nothing on a disabled button, so the signal is emitted directly to reach the
    // handler and its own check of the selection.
    emit save()->clicked();
    EXPECT_EQ(takeDialog("Cloud selection"),
              "Select at least one local printer for a new customer.");
    // Still the one enrolment from above: the empty selection was refused before anything was
    // sent.
    EXPECT_EQ(cloud.requests("POST /api/collectors/enroll").size(), 1);

    // The stored customer with every box unchecked is saved without printers.
    customers()->setCurrentIndex(0);
    // Save is enabled with nothing checked because the customer is the stored one and its stored
    // selection still holds two printers.
    ASSERT_TRUE(waitLong([&] { return idle() && save()->isEnabled(); }));
    save()->click();
    ASSERT_TRUE(
        waitLong([&] { return cloud.requests("POST /api/collectors/enroll").size() == 2; }));
    // The list must be present and empty. A missing key would give an undefined value, which does
    // not equal an empty array.
    EXPECT_EQ(parse(cloud.requests("POST /api/collectors/enroll").at(1)["body"]).value("machines"),
              QJsonArray());

    // Any edit of the server field drops the session view, its customers and printers.
    ASSERT_TRUE(waitLong(
        [&] { return idle() && customers()->count() == 2 && bindings()->rowCount() == 2; }));
    check("Alpha printer", true);
    // One trailing space is enough to count as an edit. The expectations follow without a wait, so
    // the view has to be cleared within the change itself.
    serverField()->setText(serverField()->text() + " ");
    EXPECT_EQ(customers()->count(), 0);
    EXPECT_EQ(bindings()->rowCount(), 0);
    EXPECT_EQ(find<QPushButton>("cloudLogin")->text(), "Sign in");
    // Alpha was checked just before, yet no "Unsaved changes" text remains: the pending edit goes
    // with the session.
    EXPECT_EQ(text("cloudSelectionFeedback"), "Sign in to edit your Cloud selection.");
}

// With the two printers from the set-up there are 120, enough for two pages of 50 and a rest of
// 20.
TEST_F(CloudSelectionTest, PagesOfLocalPrinters) {
    for (int i = 0; i < 118; ++i) {
        ASSERT_TRUE(savePrinter(QString("p%1").arg(i, 3, 10, QChar('0')), QString("P %1").arg(i),
                                QString("127.0.1.%1").arg(i + 1)));
    }
    auto* more = button("Load more local printers");
    ASSERT_NE(more, nullptr);
    // Waits for the button too, since the saves above make the page reload and a click during a
    // reload might be lost.
    ASSERT_TRUE(waitLong([&] { return bindings()->rowCount() == 50 && more->isEnabled(); }, 15000));
    EXPECT_EQ(pageCount(), "50 local printers on this page");
    more->click();
    ASSERT_TRUE(waitLong([&] { return bindings()->rowCount() == 100; }));
    EXPECT_EQ(pageCount(), "100 local printers on this page");
    // 100 of the 120 are shown, so there is still a page to load.
    EXPECT_TRUE(more->isEnabled());
    // A printer's change reloads the first page only.
    ASSERT_TRUE(savePrinter("p000", "P renamed", "127.0.1.1"));
    // "p000" already exists, so the save changed that printer and the total is still 120. The
    // count drops from 100 to 50 because the second page is not fetched again.
    ASSERT_TRUE(waitLong([&] { return bindings()->rowCount() == 50; }));
    EXPECT_EQ(pageCount(), "50 local printers on this page");
}

TEST_F(CloudSelectionTest, APendingSetupIsResumedOrCancelled) {
    // The failure is scripted for one request, so the enrolment sent by resuming gets the fake
    // service's normal answer.
    cloud.script("POST /api/collectors/enroll", {{"status", 503}}, 1);
    check("Zeta printer", true);
    save()->click();
    const QString failure = takeDialog("Cloud operation failed");
    EXPECT_FALSE(failure.isEmpty());
    // The message stays on the page after the dialog is closed.
    EXPECT_EQ(text("cloudError"), failure);
    ASSERT_TRUE(waitLong([&] { return find("resumeSetup")->isEnabled(); }));
    EXPECT_TRUE(text("cloudStatus")
                    .endsWith("\nSetup is pending. Sign in to its server, then resume or cancel."));
    EXPECT_TRUE(find("cancelSetup")->isEnabled());
    EXPECT_FALSE(find("recoverRegistration")->isEnabled());
    // Until the setup is resumed or cancelled, the page allows no second save, no recovery of the
    // registration and no new local printer.
    EXPECT_FALSE(save()->isEnabled());
    EXPECT_FALSE(find("addLocalPrinter")->isEnabled());

    find<QPushButton>("resumeSetup")->click();
    // The line break in the expected start also rules out the plural "1 printers".
    ASSERT_TRUE(waitLong(
        [&] { return text("cloudSavedSelection").startsWith("Saved: Acme · 1 printer\n"); },
        15000));
    EXPECT_EQ(state().value("pendingSetup"), false);
    ASSERT_TRUE(waitLong([&] { return idle() && find("recoverRegistration")->isEnabled(); }));
    EXPECT_FALSE(find("resumeSetup")->isEnabled());
    EXPECT_TRUE(find("addLocalPrinter")->isEnabled());
    // The failed request and the resumed one: resuming sends the enrolment again.
    EXPECT_EQ(cloud.requests("POST /api/collectors/enroll").size(), 2);

    // Pending again, then cancelled.
    cloud.script("POST /api/collectors/enroll", {{"status", 503}}, 1);
    // The table is refilled after the resumed setup, and `check` needs the row to be there.
    ASSERT_TRUE(waitLong([&] { return printer("Alpha printer") != nullptr; }));
    // Only Zeta is stored by now, so adding Alpha makes the selection differ and enables saving.
    check("Alpha printer", true);
    ASSERT_TRUE(save()->isEnabled());
    save()->click();
    EXPECT_FALSE(takeDialog("Cloud operation failed").isEmpty());
    ASSERT_TRUE(waitLong([&] { return find("cancelSetup")->isEnabled(); }));
    // The cancel address contains the id of the request it cancels, so the id is read from the
    // enrolment that has just failed, the last one recorded.
    const QString requestId =
        parse(cloud.requests("POST /api/collectors/enroll").last()["body"])["requestId"].toString();
    find<QPushButton>("cancelSetup")->click();
    ASSERT_TRUE(waitLong([&] {
        return !cloud.requests("POST /api/collectors/operations/" + requestId + "/cancel")
                    .isEmpty();
    }));
    // The service sees the cancel request before the page has taken in the result, so the page is
    // awaited separately.
    ASSERT_TRUE(waitLong([&] { return idle() && !find("cancelSetup")->isEnabled(); }));
    EXPECT_EQ(state().value("pendingSetup"), false);
    EXPECT_FALSE(text("cloudStatus").contains("Setup is pending"));
}

TEST_F(CloudSelectionTest, ScheduleAndSyncNow) {
    enrol();
    // The two time fields are found by their order in the page, start before end. `value` gives
    // null for a missing index, and a second field implies a first, so checking `end` covers both.
    auto* start = page->findChildren<QTimeEdit*>().value(0);
    auto* end = page->findChildren<QTimeEdit*>().value(1);
    ASSERT_NE(end, nullptr);
    auto* zone = find<QLineEdit>("cloudTimezone");
    EXPECT_TRUE(find<QCheckBox>("cloudEnabled")->isChecked());

    // Another client's window with weekdays shows here.
    const QJsonObject weekdays{{"start", "08:00"},
                               {"end", "16:00"},
                               {"timezone", "Europe/Berlin"},
                               {"weekdays", QJsonArray{1, 2, 3, 4, 5}}};
    // Sent past the page's own controls, so the fields below can change only through the
    // collector's state.
    ASSERT_TRUE(session
                    .request("cloud.configure", {{"generation", state().value("generation")},
                                                 {"enabled", true},
                                                 {"schedule", weekdays}})
                    .ok());
    ASSERT_TRUE(waitLong([&] { return zone->text() == "Europe/Berlin"; }));
    EXPECT_EQ(start->time(), QTime(8, 0));
    EXPECT_EQ(end->time(), QTime(16, 0));

    start->setTime(QTime(9, 0));
    zone->setText("Europe/Paris");
    find<QPushButton>("saveCloudSchedule")->click();
    ASSERT_TRUE(waitLong(
        [&] { return state().value("schedule").toObject().value("timezone") == "Europe/Paris"; }));
    // The whole object is compared, so the weekdays must be gone: saving from the page replaces
    // the schedule with the start, end and timezone it edits.
    EXPECT_EQ(state().value("schedule"),
              (QJsonObject{{"start", "09:00"}, {"end", "16:00"}, {"timezone", "Europe/Paris"}}));
    ASSERT_TRUE(waitLong([&] { return idle(); }));
    // An exact match, so neither an error nor a pending setup may be left as a further line.
    EXPECT_EQ(text("cloudStatus"), "Cloud sync enabled · active");

    zone->setText("Mars/Base");
    find<QPushButton>("saveCloudSchedule")->click();
    EXPECT_EQ(takeDialog("Cloud operation failed"), "Choose a valid timezone");
    EXPECT_EQ(text("cloudError"), "Choose a valid timezone");
    // A refused zone leaves the stored schedule untouched, although the field still holds what was
    // typed.
    EXPECT_EQ(state().value("schedule").toObject().value("timezone"), "Europe/Paris");

    // "Sync now": the check-in brings the customer's schedule, which locks the editor.
    const QJsonObject customers{{"start", "07:00"}, {"end", "15:00"}, {"timezone", "Asia/Tokyo"}};
    // The delay holds the check-in open long enough for the page to show the running sync, which
    // the expectations below rely on.
    cloud.script("POST /api/collectors/check",
                 {{"delay", 2},
                  {"json", QJsonObject{{"status", "active"},
                                       {"configuration", QJsonObject{{"schedule", customers}}}}}},
                 1);
    // The enrolment and the changes above may already have caused check-ins, so the wait below
    // looks for more than this number and not for the first one.
    const qsizetype checks = cloud.requests("POST /api/collectors/check").size();
    ASSERT_TRUE(find("syncNow")->isEnabled());
    find<QPushButton>("syncNow")->click();
    ASSERT_TRUE(waitLong(
        [&] { return cloud.requests("POST /api/collectors/check").size() > checks; }, 10000));
    // The collector announces the running sync; the page disables what changes.
    ASSERT_TRUE(waitLong([&] { return text("cloudStatus").endsWith(" · Syncing…"); }));
    // A running sync blocks what would start another operation or change the stored selection or
    // schedule.
    for (const char* control : {"syncNow", "saveCloudSchedule", "enrollCloud", "cloudLogin"}) {
        EXPECT_FALSE(find(control)->isEnabled()) << control;
    }
    // Tokyo's zone in the field shows that the answer has arrived and been stored; only then do
    // the times and the locked controls mean anything.
    ASSERT_TRUE(waitLong([&] { return zone->text() == "Asia/Tokyo"; }, 15000));
    ASSERT_TRUE(waitLong([&] { return idle(); }));
    EXPECT_EQ(start->time(), QTime(7, 0));
    EXPECT_EQ(end->time(), QTime(15, 0));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(zone->isEnabled());
    EXPECT_EQ(find<QPushButton>("saveCloudSchedule")->text(), "Managed on customer page in cloud");
    EXPECT_FALSE(find("saveCloudSchedule")->isEnabled());
    // The customer's schedule locks the times and the zone, but whether this collector syncs is
    // still decided here.
    EXPECT_TRUE(find("cloudEnabled")->isEnabled());
}

TEST_F(CloudSelectionTest, AddingALocalPrinter) {
    const QString host = test::peerValue("setup-printer", "SETUP_HOST");
    // Detection needs a device that answers. Without the peer the test is skipped, not failed.
    if (host.isEmpty()) GTEST_SKIP() << "the setup printer peer is not running";
    find<QPushButton>("addLocalPrinter")->click();
    // The editor is found by its type among the page's children, which is also how its removal is
    // noticed at the end.
    auto* editor = page->findChild<PrinterEditor*>();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(waitLong([&] { return editor->isVisible(); }));
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    // The button stays disabled while the editor is open, so a second editor cannot be opened
    // beside it.
    EXPECT_FALSE(find("addLocalPrinter")->isEnabled());
    editor->findChild<QLineEdit*>("printerHost")->setText(host);
    editor->findChild<QLineEdit*>("printerReferenceId")->setText("MFP-CLOUD");
    editor->findChild<QPushButton*>("detectPrinter")->click();
    auto* add = editor->findChild<QPushButton*>("addDetectedPrinter");
    // The printer can be added only once the detection has found it, which may take far longer
    // than the page's own requests.
    ASSERT_TRUE(waitLong([&] { return add->isEnabled(); }, 30000));
    add->click();
    // The editor must be deleted and not just hidden. From here on `editor` and `add` point to
    // destroyed widgets and must not be used.
    ASSERT_TRUE(waitLong([&] { return page->findChild<PrinterEditor*>() == nullptr; }));
    // The two printers from the set-up and the new one; the table picks it up without a reload
    // asked for by the test.
    ASSERT_TRUE(waitLong([&] { return bindings()->rowCount() == 3; }));
    EXPECT_TRUE(find("addLocalPrinter")->isEnabled());
}

}  // namespace
}  // namespace orv
