/*
 * Checks which registration states let the manager forward a printer's work, accept a printer and
 * allow monitoring. The first test walks a table of small changes to one healthy registration and
 * compares all three gates with the expected answers, for a bound and an unbound printer. The
 * second damages the stored state behind the manager's back and shows that the route throws while
 * the other gates answer no.
 */
#include <sqlite3.h>

#include "cloud/tests/manager_fixture.h"

namespace orv::test {
namespace {

// Only p1 is bound; p2 appears in the tests as the printer with no binding.
const QJsonArray kBindings{
    QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}, {"identity", "10.0.0.1:161:2c"}}};

class GatesTest : public ManagerTest {};

TEST_F(GatesTest, ForwardOnlyWhatAHealthyRegistrationAccepts) {
    const QJsonObject route{{"queueId", "queue-1"},
                            {"serverPrinterId", "s1"},
                            {"identity", QJsonObject{{"version", 1},
                                                     {"serverId", "srv-1"},
                                                     {"customerId", "c1"},
                                                     {"collectorId", "col-1"},
                                                     {"keyId", "key-1"}}}};
    const struct {
        const char* name;
        QJsonObject changes;  // over an enabled, active registration binding p1
        bool reauthenticate;
        bool routed;
        bool boundAllowed;
        bool managed;
    } cases[] = {
        {"healthy", {}, false, true, true, true},
        {"session credential", {{"credentialMode", "session"}}, false, true, true, true},
        {"switched off", {{"enabled", false}}, false, false, true, true},
        {"credential unavailable", {{"credentialMode", "unavailable"}}, false, false, true, false},
        {"uploads off", {{"remoteUploadsEnabled", false}}, false, false, false, false},
        {"uploads not a boolean", {{"remoteUploadsEnabled", "no"}}, false, true, true, true},
        {"uploads on", {{"remoteUploadsEnabled", true}}, false, true, true, true},
        {"suspended", {{"status", "suspended"}}, false, false, false, false},
        {"status in other case", {{"status", "Active"}}, false, false, false, false},
        {"access withdrawn", {{"accessState", "reauth-required"}}, false, false, false, false},
        {"re-authentication required", {}, true, false, false, false},
        {"no collector", {{"collectorId", ""}}, false, true, true, false},
    };
    // One manager serves all cases. registerCollector builds its state from fixed values instead
    // of the stored ones, so each round starts from the healthy registration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerCollector({{"bindings", kBindings}});
        saveState(c.changes);
        // This flag is set on the manager and not through the saved state, so every round must set
        // it. Otherwise the "no collector" case would inherit true from the case before it and
        // lose its route.
        manager->setReauthenticationRequired(c.reauthenticate);
        QJsonObject expected = route;
        // An empty collector still gives a route; only collectorId inside the identity becomes
        // empty, while queue and printer stay as they were.
        if (c.changes.contains("collectorId")) {
            QJsonObject identity = expected["identity"].toObject();
            identity["collectorId"] = "";
            expected["identity"] = identity;
        }
        EXPECT_EQ(manager->forwardingRoute("p1"), c.routed ? expected : QJsonObject());
        EXPECT_EQ(manager->allowsPrinter("p1"), c.boundAllowed);
        EXPECT_EQ(manager->allowsMonitoring(), c.managed);
        // Printers that are not bound are always accepted and never forwarded.
        EXPECT_TRUE(manager->allowsPrinter("p2"));
        EXPECT_EQ(manager->forwardingRoute("p2"), QJsonObject());
    }
    manager->setReauthenticationRequired(false);
    // The state is still that of the last case, which routes. QJsonObject writes its keys in
    // sorted order, so "version" comes last, where endsWith can find it.
    const QJsonObject identity = manager->forwardingRoute("p1")["identity"].toObject();
    // An integer on the wire, not 1.0.
    EXPECT_TRUE(QJsonDocument(identity).toJson(QJsonDocument::Compact).endsWith("\"version\":1}"));
}

TEST_F(GatesTest, AnUnreadableStateIsRaisedByTheRouteAndRefusedByTheGates) {
    registerCollector({{"bindings", kBindings}});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(scratch.filePath("cloud.sqlite").toUtf8(), &db), SQLITE_OK);
    // The value is valid JSON but an array, which saveState, taking an object, could not write.
    // Without a WHERE clause it replaces every row.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE cloud_state SET value='[1]'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Proves the damage took effect before the gates are judged by it.
    ASSERT_FALSE(store->state().ok());
    const QString code = store->state().error().code;
    try {
        (void)manager->forwardingRoute("p1");
        ADD_FAILURE() << "the route answered";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, code);
    }
    EXPECT_FALSE(manager->allowsPrinter("p1"));
    // Even the unbound printer, accepted whenever the state can be read, is refused here.
    EXPECT_FALSE(manager->allowsPrinter("p2"));
    EXPECT_FALSE(manager->allowsMonitoring());
}

}  // namespace
}  // namespace orv::test
