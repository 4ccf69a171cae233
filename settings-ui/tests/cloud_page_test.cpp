// The cloud page's account group in process: the address rules, the first state, sign-in and
// sign-out, the customers, the request plumbing and a lost collector, against a real collector
// and the fake cloud service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QWheelEvent>

#include "settings-ui/cloud_domain.h"
#include "settings-ui/cloud_server_address.h"
#include "settings-ui/tests/cloud_page_fixture.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::CloudPageTest;
using test::SchemePortal;
using test::waitLong;

// Each row goes through a fresh widget: the text is typed, normalized, and then compared as field
// text, as URL and by the visibility of the two labels. The rows are built from the configured
// domain, so they do not depend on its exact name.
TEST(CloudServerAddress, NamesAndAddresses) {
    const QString domain = cloudDomain();
    ASSERT_FALSE(domain.isEmpty());
    ASSERT_TRUE(domain.endsWith(".example")) << domain.toStdString();
    struct Case {
        QString typed;
        QString field;  // after normalizeInput
        // Empty when the input is refused; the typed text then stays in the field.
        QString url;
        // True while the prefix and suffix labels frame a server name, false once the field holds
        // a full address. It follows the form of the text and not its validity: "de_mo" keeps the
        // labels although it yields no URL.
        bool labels;
    };
    // An address under the domain shrinks to its name: the fifth row loses its blanks, the
    // capital, the default port 443 and the slash, and becomes "demo". Port 8443 cannot be
    // expressed by a name alone, so that address stays whole and the labels go. The rows of 63 and
    // 64 letters sit on either side of the DNS limit for one label.
    const Case cases[] = {
        {"demo", "demo", "https://demo." + domain, true},
        {"DEMO", "DEMO", "https://demo." + domain, true},
        {"https://demo." + domain, "demo", "https://demo." + domain, true},
        {"https://demo." + domain + "/", "demo", "https://demo." + domain, true},
        {"  https://Demo." + domain + ":443/ ", "demo", "https://demo." + domain, true},
        {"https://demo." + domain + ":8443", "https://demo." + domain + ":8443",
         "https://demo." + domain + ":8443", false},
        {"https://localhost:9443/", "https://localhost:9443/", "https://localhost:9443", false},
        {"https://[::1]:9443", "https://[::1]:9443", "https://[::1]:9443", false},
        {"http://demo." + domain, "http://demo." + domain, "", false},
        {"https://user@demo." + domain, "https://user@demo." + domain, "", false},
        {"https://demo." + domain + "/api", "https://demo." + domain + "/api", "", false},
        {"https://demo." + domain + "?a=1", "https://demo." + domain + "?a=1", "", false},
        {"https://demo." + domain + "#top", "https://demo." + domain + "#top", "", false},
        {"de_mo", "de_mo", "", true},
        {"-demo", "-demo", "", true},
        {QString(63, 'a'), QString(63, 'a'), "https://" + QString(63, 'a') + "." + domain, true},
        {QString(64, 'a'), QString(64, 'a'), "", true},
        {"", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        CloudServerAddress address;
        int changes = 0;
        // Connected before the text is set, so that the typing itself is the one change allowed
        // for.
        QObject::connect(address.field(), &QLineEdit::textChanged, [&] { ++changes; });
        address.field()->setText(c.typed);
        address.normalizeInput();
        EXPECT_EQ(address.field()->text(), c.field);
        EXPECT_EQ(address.url(), c.url);
        // The widget is never shown, so isVisible() would be false in every row; isHidden() tells
        // whether the label itself was hidden.
        EXPECT_EQ(!address.findChild<QLabel*>("serverUrlPrefix")->isHidden(), c.labels);
        EXPECT_EQ(!address.findChild<QLabel*>("serverUrlSuffix")->isHidden(), c.labels);
        // At most one and not exactly one, because setting "" on an empty field emits no
        // textChanged.
        EXPECT_LE(changes, 1);  // the page's own rewrite reports no second change
    }
    // A host outside the domain is accepted too and comes back in lower case; a scheme other than
    // https gives an empty string.
    EXPECT_EQ(normalizeServerUrl("https://EXAMPLE.org"), "https://example.org");
    EXPECT_EQ(normalizeServerUrl("ftp://example.org"), "");
    // A server name is a single DNS label: a hyphen may stand inside it but not at its end, and a
    // dot would make it two labels.
    EXPECT_TRUE(isValidServerName("a"));
    EXPECT_TRUE(isValidServerName("a-1"));
    EXPECT_FALSE(isValidServerName("a-"));
    EXPECT_FALSE(isValidServerName("a.b"));
}

// The expected identities come from the collector itself, asked over the session's own request, so
// the test compares the page with its source and not with fixed values.
TEST_F(CloudPageTest, FirstStateAndTheFormRows) {
    const QJsonObject state = session.request("cloud.state").value();
    auto* tabs = find<QTabWidget>("cloudSections");
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(text("collectorInstallation"), state.value("installationId").toString());
    EXPECT_FALSE(text("collectorInstallation").isEmpty());
    EXPECT_EQ(text("collectorAccessIdentity"), state.value("installationPublicKey").toString());
    EXPECT_FALSE(text("collectorAccessIdentity").isEmpty());
    EXPECT_EQ(text("cloudAccountStatus"), "Not signed in or session expired");
    // Each field is named by its row's label.
    auto* form = qobject_cast<QFormLayout*>(find("cloudUsername")->parentWidget()->layout());
    ASSERT_NE(form, nullptr);
    for (const auto& [label, field] :
         {std::pair{"Server URL", "serverAddress"}, std::pair{"Username", "cloudUsername"},
          std::pair{"Password", "cloudPassword"}}) {
        auto* name = qobject_cast<QLabel*>(form->labelForField(find(field)));
        ASSERT_NE(name, nullptr) << label;
        EXPECT_EQ(name->text(), label);
        // labelForField only proves that the two share a row; the buddy is the link that Qt's
        // accessibility uses to name the field.
        EXPECT_EQ(name->buddy(), find(field));
    }
    auto* zone = find("cloudTimezone");
    EXPECT_EQ(qobject_cast<QLabel*>(
                  qobject_cast<QFormLayout*>(zone->parentWidget()->layout())->labelForField(zone))
                  ->text(),
              "Timezone");
    screenshot("cloud-signed-out-light");
    SchemePortal::instance().set(1);
    screenshot("cloud-signed-out-dark");
    SchemePortal::instance().set(0);

    // Later replies never switch tabs.
    tabs->setCurrentIndex(0);
    // Zeroed directly before the reload, so that only a reply counted from here on can end the
    // wait.
    states = 0;
    page->reload();
    ASSERT_TRUE(waitLong([&] { return states > 0; }));
    EXPECT_EQ(tabs->currentIndex(), 0);
    page->focusSignIn();
    EXPECT_EQ(tabs->currentIndex(), 1);

    // A reply overtaken by a newer reload is dropped.
    takeStates();
    page->reload();
    page->reload();
    // Two reloads must give one applied state: the wait ends at the first, and the quiet period
    // after it would let a reply that was not dropped raise the count to 2.
    EXPECT_EQ(takeStates(1), 1);
}

// The steps build on one another. `catalogs` and `checks` hold request counts taken midway, so a
// step added after them that sends such a request shifts the expectations further down.
TEST_F(CloudPageTest, SignInCustomersAndSignOut) {
    // The slash in the second id serves the refusal below, where choosing that customer has to
    // fail without a catalog request.
    const QJsonArray offered{QJsonObject{{"id", "c1"}, {"name", "Acme"}},
                             QJsonObject{{"id", "a/b"}, {"name", "Slash Ltd"}}};
    cloud.script("POST /api/login", {{"customers", offered}}, 1);
    typeSignIn();
    // This and the next check run straight after the press with no wait between, so the page has
    // to clear the password and lock the button by itself, before the reply is handled.
    EXPECT_EQ(find<QLineEdit>("cloudPassword")->text(), "");
    EXPECT_FALSE(find("cloudLogin")->isEnabled());
    ASSERT_TRUE(
        waitLong([&] { return cloud.requests("POST /api/printer-support/catalog").size() == 1; }));
    // A request recorded by the fake does not mean that the page has its answer yet; the button
    // coming back marks the end of the operation.
    ASSERT_TRUE(waitLong([&] { return find("cloudLogin")->isEnabled(); }));
    const QJsonArray logins = cloud.requests("POST /api/login");
    ASSERT_EQ(logins.size(), 1);
    const QJsonObject body =
        QJsonDocument::fromJson(logins.at(0)["body"].toString().toUtf8()).object();
    EXPECT_EQ(body.value("username"), "u");
    EXPECT_EQ(body.value("password"), "p");
    EXPECT_EQ(cloud.requests("GET /api/printer-support/manifest").size(), 1);
    EXPECT_EQ(text("cloudAccountStatus"), "Signed in as u · " + cloud.url().toString());
    EXPECT_EQ(customerNames(), (QStringList{"Acme", "Slash Ltd"}));
    EXPECT_EQ(customers()->currentText(), "Acme");
    EXPECT_EQ(find<QPushButton>("cloudLogin")->text(), "Change account");
    EXPECT_TRUE(find("logoutCloud")->isVisible());
    // isVisible() is also false for anything under a hidden parent, so the visible account status
    // checked after the loop shows that these rows were hidden on their own.
    for (const char* row : {"serverAddress", "cloudUsername", "cloudPassword",
                            "collectorInstallation", "collectorAccessIdentity"}) {
        EXPECT_FALSE(find(row)->isVisible()) << row;
    }
    EXPECT_TRUE(find("cloudAccountStatus")->isVisible());
    EXPECT_EQ(text("cloudError"), "");
    screenshot("cloud-signed-in-light");
    SchemePortal::instance().set(1);
    screenshot("cloud-signed-in-dark");
    SchemePortal::instance().set(0);

    // The wheel over the closed box goes on to the page and keeps the customer.
    QWheelEvent wheel(QPointF(5, 5), customers()->mapToGlobal(QPointF(5, 5)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // A delta of -120 is one notch down, which a plain combo box takes as a step from Acme to
    // Slash Ltd.
    QApplication::sendEvent(customers(), &wheel);
    EXPECT_FALSE(wheel.isAccepted());
    EXPECT_EQ(customers()->currentText(), "Acme");

    // A customer the collector refuses to prepare.
    customers()->setCurrentIndex(1);
    const QString refused = takeDialog("Cloud operation failed");
    EXPECT_FALSE(refused.isEmpty());
    EXPECT_EQ(text("cloudError"), refused);
    // Still the one from the sign-in: the refusal came before anything was sent to the server.
    EXPECT_EQ(cloud.requests("POST /api/printer-support/catalog").size(), 1);

    // Refreshed lists: a new customer; then one without the current customer, twice.
    customers()->setCurrentIndex(0);
    // Going back to Acme starts work of its own, and click() on a disabled button does nothing, so
    // the refresh has to wait until its button is enabled.
    ASSERT_TRUE(waitLong([&] { return find("refreshCustomers")->isEnabled(); }));
    const QJsonObject acme{{"id", "c1"}, {"name", "Acme"}};
    const QJsonObject nine{{"id", "c9"}, {"name", "Nine Corp"}};
    cloud.script("GET /api/collector-session", {{"customers", QJsonArray{acme, nine}}}, 1);
    find<QPushButton>("refreshCustomers")->click();
    ASSERT_TRUE(waitLong([&] { return customerNames().contains("Nine Corp"); }));
    EXPECT_EQ(customerNames(), (QStringList{"Acme", "Nine Corp"}));
    EXPECT_EQ(customers()->currentText(), "Acme");
    EXPECT_EQ(text("cloudError"), "");
    // Scripted without a count, because two refreshes in a row need this same list; unscript()
    // below ends it.
    cloud.script("GET /api/collector-session", {{"customers", QJsonArray{nine}}});
    ASSERT_TRUE(waitLong([&] { return find("refreshCustomers")->isEnabled(); }));
    // Taken once the page is idle again, so that any later growth would come from the customer's
    // disappearance.
    const qsizetype catalogs = cloud.requests("POST /api/printer-support/catalog").size();
    // The periodic refresh is called by hand, so the test need not wait for one to fall due.
    page->customerRefreshTick();
    ASSERT_TRUE(waitLong([&] { return customerNames() == QStringList{"Nine Corp"}; }));
    // Acme is gone from the list, and the page must choose nobody instead of moving on to Nine
    // Corp, which would prepare a customer the user never picked.
    EXPECT_EQ(customers()->currentIndex(), -1);
    ASSERT_TRUE(waitLong([&] { return find("refreshCustomers")->isEnabled(); }));
    const qsizetype checks = cloud.requests("GET /api/collector-session").size();
    // The second refresh starts with no customer chosen and gets the same list; it must not select
    // the only entry either.
    page->customerRefreshTick();
    ASSERT_TRUE(waitLong(
        [&] { return cloud.requests("GET /api/collector-session").size() == checks + 1; }));
    ASSERT_TRUE(waitLong([&] { return find("refreshCustomers")->isEnabled(); }));
    EXPECT_EQ(customers()->currentIndex(), -1);
    EXPECT_EQ(customerNames(), QStringList{"Nine Corp"});
    // Lets queued events run first, so that a selection signal still pending could show up in the
    // catalog count.
    test::drainEvents();
    EXPECT_EQ(cloud.requests("POST /api/printer-support/catalog").size(), catalogs);
    cloud.unscript("GET /api/collector-session");

    // "Change account" shows the sign-in rows again and stops the refresh.
    find<QPushButton>("cloudLogin")->click();
    EXPECT_EQ(find<QPushButton>("cloudLogin")->text(), "Sign in");
    EXPECT_TRUE(find("cloudUsername")->isVisible());
    // A widget has focus only in an active window, and not every display activates this one, so
    // the check passes when the window is inactive.
    EXPECT_TRUE(find("cloudUsername")->hasFocus() || !session.window->isActiveWindow());
    EXPECT_FALSE(find("refreshCustomers")->isEnabled());
    page->customerRefreshTick();
    // Nothing signals that a request was not sent, so half a second is allowed for one to appear;
    // the count must stay at the one made by the second refresh.
    waitLong([] { return false; }, 500);
    EXPECT_EQ(cloud.requests("GET /api/collector-session").size(), checks + 1);

    // Sign out ends the collector's session on the server.
    find<QPushButton>("logoutCloud")->click();
    ASSERT_TRUE(
        waitLong([&] { return !cloud.requests("POST /api/collector-session/logout").isEmpty(); }));
    ASSERT_TRUE(waitLong([&] { return find("cloudLogin")->isEnabled(); }));
    EXPECT_EQ(customers()->count(), 0);
    EXPECT_EQ(bindings()->rowCount(), 0);
    EXPECT_EQ(find<QPushButton>("cloudLogin")->text(), "Sign in");
    EXPECT_FALSE(find("logoutCloud")->isVisible());
    EXPECT_EQ(text("cloudAccountStatus"), "Not signed in or session expired");
    // The collector is asked directly as well, so the sign-out is proven beyond what the page
    // displays.
    EXPECT_EQ(session.request("cloud.state").value().value("authenticated"), false);
}

TEST_F(CloudPageTest, RefusedSignInsAndExpiredSessions) {
    // An http address: nothing is sent.
    serverField()->setText("http://localhost:" + QString::number(cloud.port()));
    find<QLineEdit>("cloudUsername")->setText("u");
    find<QPushButton>("cloudLogin")->click();
    // Checked right after the click without a wait, since the page itself rejects the address.
    EXPECT_EQ(text("cloudError"), "Enter your Cloud server name, for example demo.");
    EXPECT_TRUE(cloud.requests("POST /api/login").isEmpty());

    // A 401 only shows; the one reload after it is the one "cloud.changed" asks for.
    const QString expired = "Authentication expired or invalid. Authenticate again.";
    cloud.script("POST /api/login", {{"status", 401}}, 1);
    states = 0;
    typeSignIn();
    EXPECT_EQ(takeDialog("Cloud login failed"), expired);
    EXPECT_EQ(text("cloudError"), expired);
    EXPECT_EQ(text("cloudAccountStatus"), "Not signed in or session expired");
    EXPECT_EQ(find<QLineEdit>("cloudPassword")->text(), "");
    EXPECT_EQ(takeStates(1), 1);

    // The same code on the printer-support preparation, which announces nothing, reloads.
    cloud.script("GET /api/printer-support/manifest", {{"status", 401}}, 1);
    typeSignIn();
    EXPECT_EQ(takeDialog("Cloud operation failed"), expired);
    EXPECT_EQ(takeStates(2), 2);  // the sign-in's event and the failure's own

    // Two quick presses send one sign-in.
    cloud.reset();
    // The delayed reply keeps the first sign-in pending while the second press arrives.
    cloud.script("POST /api/login", {{"delay", 2}}, 1);
    typeSignIn();
    // The first press has already disabled the button, so this click has no effect.
    find<QPushButton>("cloudLogin")->click();
    ASSERT_TRUE(waitLong([&] { return !cloud.requests("POST /api/login").isEmpty(); }));
    ASSERT_TRUE(waitLong([&] { return find("cloudLogin")->isEnabled(); }, 10000));
    // The two logins sent earlier in this test do not count here, because reset() cleared the
    // record.
    EXPECT_EQ(cloud.requests("POST /api/login").size(), 1);
}

TEST_F(CloudPageTest, APastedPasswordIsNeverCut) {
    auto* password = find<QLineEdit>("cloudPassword");
    const auto signInWith = [&](const QString& secret) {
        serverField()->setText(cloud.url().toString());
        find<QLineEdit>("cloudUsername")->setText("u");
        password->clear();
        QGuiApplication::clipboard()->setText(secret);
        // The clipboard may belong to the window system, so the paste waits until it hands back
        // the text just set.
        EXPECT_TRUE(waitLong([&] { return QGuiApplication::clipboard()->text() == secret; }));
        password->paste();
        // Read before the press, because signing in empties the field.
        const QString typed = password->text();
        find<QPushButton>("cloudLogin")->click();
        return typed;
    };
    // Past the collector's limit the field keeps more than it, and the collector refuses.
    const QString tooLong(5000, QChar('p'));
    const QString kept = signInWith(tooLong);
    // Had the field cut 5000 characters to exactly 4096, the collector would have accepted a
    // password that differs from the pasted one. The field may have a limit of its own, as long as
    // what it keeps is over 4096 and so still gets refused.
    EXPECT_GT(kept.size(), 4096);
    EXPECT_TRUE(tooLong.startsWith(kept));
    EXPECT_EQ(takeDialog("Cloud login failed"), "Enter username and password");
    EXPECT_TRUE(cloud.requests("POST /api/login").isEmpty());
    EXPECT_EQ(text("cloudAccountStatus"), "Not signed in or session expired");

    // The collector's own limit goes to the server whole.
    const QString longest(4096, QChar('p'));
    // Equality matters here: 4096 characters are the most the collector takes, and none may be
    // lost between clipboard and field.
    EXPECT_EQ(signInWith(longest), longest);
    ASSERT_TRUE(waitLong([&] { return !cloud.requests("POST /api/login").isEmpty(); }));
    EXPECT_EQ(QJsonDocument::fromJson(
                  cloud.requests("POST /api/login").at(0)["body"].toString().toUtf8())["password"],
              longest);
}

TEST_F(CloudPageTest, AStaleGenerationReloadsAndTheRetryCarriesTheNewOne) {
    // Another client's change raises the generation without a word to this page.
    QProcess sqlite;
    // Writes straight into the collector's database. The insert adds an empty object only when the
    // row is missing, so the update finds a row to set to generation 4 in either case.
    sqlite.start("sqlite3", {session.sandbox.dataDirectory() + "/cloud.sqlite",
                             "INSERT INTO cloud_state VALUES(1,'{}') ON CONFLICT(id) DO NOTHING;"
                             "UPDATE cloud_state SET value=json_set(value,'$.generation',4)"});
    ASSERT_TRUE(sqlite.waitForFinished(10000));
    ASSERT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().constData();
    // The collector now reports 4 while the page still holds the generation it read earlier; that
    // gap is what the sign-in below runs into.
    ASSERT_EQ(session.request("cloud.state").value().value("generation"), 4);
    qint64 generation = -1;
    QObject::connect(page, &CloudSettings::stateChanged, [&](const Json& state) {
        generation = state.value("generation").toInteger();
    });
    typeSignIn();
    EXPECT_EQ(takeDialog("Cloud login failed"),
              "Cloud connection changed. Refresh settings before retrying.");
    // The failed sign-in makes the page reload, and only that reply brings it generation 4;
    // retrying sooner could send the old number again.
    ASSERT_TRUE(waitLong([&] { return generation == 4; }));
    // The collector refuses a stale generation before it contacts the server, so the count of 1
    // after the retry belongs to the retry alone.
    EXPECT_TRUE(cloud.requests("POST /api/login").isEmpty());
    signIn();
    EXPECT_EQ(cloud.requests("POST /api/login").size(), 1);
}

// Signing in first gives the page a customer and an account to lose; on a signed-out page the
// empty list and the "Sign in" text would prove nothing.
TEST_F(CloudPageTest, ALostCollector) {
    signIn();
    session.stopCollector();
    ASSERT_TRUE(waitLong([&] { return !session.client->isReady(); }));
    EXPECT_EQ(text("cloudStatus"), "Collector disconnected. Reopen settings to reconnect.");
    EXPECT_EQ(customers()->count(), 0);
    EXPECT_EQ(bindings()->rowCount(), 0);
    EXPECT_EQ(find<QPushButton>("cloudLogin")->text(), "Sign in");
    EXPECT_FALSE(find("cloudLogin")->isEnabled());
    // This button lies outside the cloud page, so it is looked up from the window and not with
    // find().
    EXPECT_FALSE(session.window->findChild<QPushButton*>("addPrinter")->isEnabled());
}

}  // namespace
}  // namespace orv
