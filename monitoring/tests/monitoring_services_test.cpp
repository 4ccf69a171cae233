/*
 * Checks how makeMonitoringServices joins a repository, a credential store, printer support and
 * forwarding routes into callable functions, and how LocalPrinterSupport answers by itself. Fakes
 * supply support and routes, while printers and secrets go through the stores of MonitorFixture.
 * The wired functions read their sources when called, so a test may store printers or change the
 * catalogue after the wiring. A stored printer needs its configuration and a secret under the same
 * reference, otherwise the access lookup for its host fails.
 */
#include <gtest/gtest.h>

#include <optional>

#include <QJsonDocument>
#include <QTemporaryDir>

#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/local_printer_support.h"
#include "monitoring/catalog/support_catalog.h"
#include "monitoring/forwarding_route_provider.h"
#include "monitoring/monitoring_services.h"
#include "monitoring/tests/monitor_fixture.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

// Printer support with provisioned access and a catalogue the test sets, as a joined agent has.
class ProvisionedSupport final : public PrinterSupportService {
public:
    // Empty until a test assigns it, which the matcher and resolver answer with invalid-profile.
    QJsonObject catalog() const override { return catalogue; }
    std::int64_t generation() const override { return 7; }
    void provision(const QJsonObject&, Completion completion) override { completion({}); }
    Result<QJsonArray> credentialsFor(const QString& address) const override {
        // Recorded before the failure check, so a refused request counts as asked too.
        asked.append(address);
        if (failure) return *failure;
        return entries;
    }
    void cancel(const QString&) override {}

    QJsonObject catalogue;
    QJsonArray entries;
    // While set, this takes precedence over entries.
    std::optional<Error> failure;
    // Mutable because credentialsFor is const yet has to note the address it was given.
    mutable QStringList asked;
};

class RoutedPrinters final : public ForwardingRouteProvider {
public:
    QJsonObject forwardingRoute(const QString& printerId) const override {
        // An empty object means no route; "bound" is the only id that has one.
        return printerId == "bound" ? sampleRegistration() : QJsonObject();
    }
};

// Builds one access entry, used both as provisioned input and as expected output. Comparison is
// exact, so an extra member in a looked-up entry fails the test.
QJsonObject access(int port, const QString& community, const QString& version = "2c") {
    return {{"port", port},
            {"credentials", QJsonObject{{"version", version}, {"community", community}}}};
}

class MonitoringServicesTest : public ::testing::Test, public MonitorFixture {
protected:
    // Saves the configuration under the reference "ref-" plus id and the secret under that same
    // reference, which is how the lookup joins the two. An empty secret writes nothing.
    void storePrinter(const QString& id, const QString& host, int port, const QString& version,
                      const QByteArray& secret) {
        QJsonObject config = printerConfig(id, host, port);
        config.insert("version", version);
        expectOk(repository->savePrinter(config, "ref-" + id));
        if (!secret.isEmpty()) expectOk(credentials->write("ref-" + id, SecureBytes(secret)));
    }
    // The services keep using the fixture's own support object, so later changes to it show
    // through functions that were wired earlier.
    MonitoringServices services() {
        return makeMonitoringServices(*repository, *credentials, support, routes);
    }

    ProvisionedSupport support;
    RoutedPrinters routes;
};

TEST_F(MonitoringServicesTest, StoredAccessComesFirstThenProvisionedUpToFour) {
    storePrinter("a", "printer.example", 161, "2c",
                 R"({"version":"2c","community":"alpha","note":"dropped"})");
    storePrinter("b", "other.example", 161, "2c", R"({"version":"2c","community":"other"})");
    // The host differs in case only, so it must match the same lookup as printer "a", while
    // "other.example" must not.
    storePrinter("c", "PRINTER.example", 1161, "1", R"({"version":"1","community":"gamma"})");
    // Two stored entries match, which leaves room for two of these three: 2 + 2 = 4, and p3 is cut
    // off.
    support.entries = {access(2161, "p1"), access(3161, "p2"), access(4161, "p3")};

    // Taken once from a temporary and reused below, so it must see printers saved after this line.
    const auto lookup = services().storedAccessLookup;
    EXPECT_EQ(expectOk(lookup("Printer.Example")),
              (QJsonArray{access(161, "alpha"), access(1161, "gamma", "1"), access(2161, "p1"),
                          access(3161, "p2")}));
    // The address reaches printer support as typed, without lower-casing.
    EXPECT_EQ(support.asked, QStringList{"Printer.Example"});

    // A full set of stored printers leaves no room for provisioned entries.
    storePrinter("d", "printer.example", 5161, "2c", R"({"version":"2c","community":"delta"})");
    storePrinter("e", "printer.example", 6161, "2c", R"({"version":"2c","community":"eps"})");
    storePrinter("f", "printer.example", 7161, "2c", R"({"version":"2c","community":"phi"})");
    // Five stored printers now match (a, c, d, e and f), and the limit of four applies to them as
    // well.
    EXPECT_EQ(expectOk(lookup("printer.example")).size(), 4);

    // With no stored match the three provisioned entries fit under the limit and keep their order.
    EXPECT_EQ(expectOk(lookup("unknown.example")),
              (QJsonArray{access(2161, "p1"), access(3161, "p2"), access(4161, "p3")}));
}

TEST_F(MonitoringServicesTest, StoredAccessFailuresPassThrough) {
    struct Case {
        const char* name;
        QString version;
        QByteArray secret;
        std::optional<Error> supportFailure;
        Error expected;
    };
    // The first four cases leave printer support working, so their error has to come from the
    // stored record. In the last one the stored secret is valid, yet the support error replaces
    // the whole answer instead of yielding a partial list.
    const Case cases[] = {
        {"secret not an object",
         "2c",
         "[\"public\"]",
         {},
         {"corrupt-data", "Invalid stored record"}},
        {"secret not JSON", "2c", "public", {}, {"corrupt-data", "Invalid stored record"}},
        {"no secret", "2c", {}, {}, credentialsUnavailableError()},
        {"credentials of another version",
         "2c",
         R"({"version":"1","community":"public"})",
         {},
         {"invalid-input", "Invalid settings or credentials"}},
        {"printer support fails",
         "2c",
         R"({"version":"2c","community":"public"})",
         Error{"invalid-response", "Printer access settings could not be verified"},
         {"invalid-response", "Printer access settings could not be verified"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh stores per case keep the secret of one case from reaching the next.
        MonitorFixture store;
        ProvisionedSupport provisioned;
        provisioned.failure = c.supportFailure;
        QJsonObject config = printerConfig("a", "printer.example", 161);
        config.insert("version", c.version);
        expectOk(store.repository->savePrinter(config, "ref-a"));
        if (!c.secret.isEmpty()) {
            expectOk(store.credentials->write("ref-a", SecureBytes(c.secret)));
        }
        const auto lookup =
            makeMonitoringServices(*store.repository, *store.credentials, provisioned, routes)
                .storedAccessLookup;
        const auto result = lookup("printer.example");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST_F(MonitoringServicesTest, CatalogueInForceIsReadOnEveryCall) {
    // Wired once, before a catalogue is set; the calls below must follow the change without new
    // wiring.
    const MonitoringServices wired = services();
    const QJsonObject query{{"model", "RICOH IM C5500"}, {"objectId", ""}};
    const QJsonObject automatic{{"id", "p1"},
                                {"name", "Front desk"},
                                {"host", "192.0.2.10"},
                                {"port", 161},
                                {"version", "2c"},
                                {"automaticSetup", true},
                                {"detectedModel", "RICOH IM C5500"},
                                {"detectedObjectId", ""}};

    EXPECT_EQ(wired.profileMatcher(query).error().code, "invalid-profile");
    EXPECT_EQ(wired.profileResolver(automatic).error().code, "invalid-profile");

    // From here the same two functions succeed, which they could not do with a catalogue copied at
    // wiring time.
    support.catalogue = loadBundledProfiles();
    EXPECT_EQ(expectOk(wired.profileMatcher(query)).value("id"), "ricoh-im-c5500");
    const QJsonObject resolved = expectOk(wired.profileResolver(automatic));
    EXPECT_EQ(resolved.value("profileId"), "ricoh-im-c5500");
    EXPECT_EQ(resolved.value("profileRevision"), support.catalogue.value("revision"));

    EXPECT_EQ(wired.forwardingProvider("bound"), sampleRegistration());
    EXPECT_EQ(wired.forwardingProvider("local"), QJsonObject());
}

TEST(LocalPrinterSupportTest, AgentWithoutCloud) {
    LocalPrinterSupport support;
    EXPECT_TRUE(validateSupportCatalog(support.catalog(), supportCompatibilityVersion()).ok());
    EXPECT_EQ(support.catalog(), loadBundledProfiles());

    // Kept to show that neither provisioning nor cancelling moves the generation.
    const std::int64_t generation = support.generation();
    std::optional<Result<QJsonObject>> provisioned;
    support.provision({{"endpoint", "192.0.2.10"}, {"operationId", "op-1"}},
                      [&](Result<QJsonObject> result) { provisioned = std::move(result); });
    // The completion has to run before provision returns, since nothing here waits for it.
    ASSERT_TRUE(provisioned.has_value());
    EXPECT_EQ(expectOk(*provisioned), (QJsonObject{{"cached", true}}));
    support.cancel("op-1");
    EXPECT_EQ(support.generation(), generation);

    // Surrounding blanks and capitals are accepted, and having no provisioned access is an empty
    // success. An empty address is an error instead.
    EXPECT_EQ(expectOk(support.credentialsFor(" Printer.Example ")), QJsonArray());
    EXPECT_FALSE(support.credentialsFor("").ok());
    EXPECT_EQ(NoForwardingRoute().forwardingRoute("p1"), QJsonObject());
}

}  // namespace
}  // namespace orv::test
