// The cloud page against a collector scripted in this process, for the server addresses a test
// cloud cannot be reached at: the collector's own form of the typed address decides.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "core/server_url.h"
#include "settings-ui/cloud_settings.h"
#include "settings-ui/tests/scripted_collector.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::waitUntil;

// The scripted answers read and write `state`, so what the page does in one request shows in the
// collector's next "cloud.state" answer. A login fills the authenticated fields, and an enrolment
// copies them into the stored selection.
class CloudScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        collector.answer("cloud.state",
                         [this](const QJsonObject&) -> orv::Result<QJsonObject> { return state; });
        // The session and the enrolment as the collector keeps them: under its own form of the
        // address it was given.
        collector.answer("cloud.login", [this](const QJsonObject& params) {
            const auto server = orv::validateServerUrl(params["serverUrl"].toString(), false);
            if (!server.ok()) return orv::Result<QJsonObject>(server.error());
            state["authenticated"] = true;
            state["authenticatedServerUrl"] = server.value().toString();
            state["authenticatedUsername"] = params["username"];
            state["authenticatedCustomers"] = customers;
            return orv::Result<QJsonObject>(QJsonObject{{"customers", customers}});
        });
        collector.answer("cloud.printerSupport.prepare", QJsonObject{});
        collector.answer("printers.list",
                         QJsonObject{{"items", QJsonArray{QJsonObject{{"id", "p1"},
                                                                      {"name", "Front desk"},
                                                                      {"host", "192.0.2.7"}}}},
                                     {"cursor", 0},
                                     {"hasMore", false}});
        collector.answer("cloud.enroll", [this](const QJsonObject& params) {
            // The server comes from the session, not from the request, so the stored and the
            // authenticated address are the same string however the user typed it.
            state["serverUrl"] = state["authenticatedServerUrl"];
            state["customerId"] = params["customerId"];
            state["selectionUsername"] = state["authenticatedUsername"];
            QJsonArray bindings;
            for (const QJsonValue& machine : params["machines"].toArray()) {
                bindings.append(QJsonObject{{"localPrinterId", machine["localPrinterId"]}});
            }
            // The list is replaced whole, so a printer left out of the request is no longer bound.
            state["bindings"] = bindings;
            return orv::Result<QJsonObject>(QJsonObject{});
        });
        ASSERT_TRUE(collector.connect());
    }
    // Each call builds a new page on the same client while `state` stays, which is how a test
    // reopens the settings. Widget pointers taken from the former page are invalid afterwards.
    QWidget* open() {
        page = std::make_unique<orv::CloudSettings>(collector.client);
        page->show();
        page->reload();
        waitUntil([&] { return find<QPushButton>("cloudLogin")->isEnabled(); });
        return page.get();
    }
    // The name and the widget type must both match. The helpers below use the result without a
    // null check, so a widget renamed in the page has to be renamed here too.
    template <typename T = QWidget>
    T* find(const char* name) const {
        return page->findChild<T*>(QLatin1String(name));
    }
    QString feedback() const { return find<QLabel>("cloudSelectionFeedback")->text(); }
    QTableWidget* bindings() const { return find<QTableWidget>("cloudBindings"); }
    bool signIn(const QString& address) {
        find<QLineEdit>("serverUrl")->setText(address);
        find<QLineEdit>("cloudUsername")->setText("u");
        find<QLineEdit>("cloudPassword")->setText("p");
        find<QPushButton>("cloudLogin")->click();
        // The session and the printer list come from separate requests, so the button's text alone
        // does not mean the table is filled. The one row is "p1", the only printer scripted.
        return waitUntil([&] {
            return find<QPushButton>("cloudLogin")->isEnabled() &&
                   find<QPushButton>("cloudLogin")->text() == "Change account" &&
                   bindings()->rowCount() == 1;
        });
    }

    orv::test::ScriptedCollector collector;
    const QJsonArray customers{QJsonObject{{"id", "c1"}, {"name", "Acme"}}};
    QJsonObject state{{"generation", 3}, {"enabled", true}, {"serverUrl", ""}};
    // Declared last and so destroyed first, before the collector whose client it was built with.
    std::unique_ptr<orv::CloudSettings> page;
};

TEST_F(CloudScriptedTest, AnAddressWithTheDefaultPortReadsAsTheStoredOne) {
    for (const char* typed : {"https://cloud.example.org:443", "https://CLOUD.example.org:443/"}) {
        SCOPED_TRACE(typed);
        // Without this reset the second spelling would start with the selection the first one
        // stored.
        state = {{"generation", 3}, {"enabled", true}, {"serverUrl", ""}};
        open();
        ASSERT_TRUE(signIn(typed));
        bindings()->item(0, 0)->setCheckState(Qt::Checked);
        EXPECT_TRUE(feedback().startsWith("Registration required")) << feedback().toStdString();
        find<QPushButton>("enrollCloud")->click();
        ASSERT_TRUE(waitUntil([&] { return !collector.received("cloud.enroll").isEmpty(); }));
        // Only the enrolment handler writes a server address here after the reset, so this wait
        // ends with the enrolment of this pass.
        ASSERT_TRUE(waitUntil([&] { return state["serverUrl"] == "https://cloud.example.org"; }));
        EXPECT_TRUE(waitUntil([&] {
            return feedback() == "Your current selection is saved." &&
                   find<QPushButton>("enrollCloud")->text() == "Saved";
        })) << feedback().toStdString();
        EXPECT_FALSE(find<QPushButton>("enrollCloud")->isEnabled());

        // Signed in again the same way, the stored selection is this server's.
        open();
        // The page is new, so the checked box below can come only from the stored bindings,
        // matched although the typed address differs from the stored one.
        ASSERT_TRUE(signIn(typed));
        EXPECT_EQ(bindings()->item(0, 0)->checkState(), Qt::Checked);
        EXPECT_EQ(feedback(), "Your current selection is saved.");
        EXPECT_EQ(find<QPushButton>("enrollCloud")->text(), "Saved");
        // Another port is another server.
        find<QLineEdit>("serverUrl")->setText("https://cloud.example.org:8443");
        ASSERT_TRUE(signIn("https://cloud.example.org:8443"));
        // The binding for "p1" is still in `state`, but it was stored for the address without a
        // port. The box therefore starts unchecked and the count is 0.
        EXPECT_EQ(bindings()->item(0, 0)->checkState(), Qt::Unchecked);
        EXPECT_TRUE(feedback().startsWith("Unsaved changes · 0 selected."))
            << feedback().toStdString();
    }
}

}  // namespace
