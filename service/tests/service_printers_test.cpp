// The printer, settings, discovery and access methods of a collector with its standard parts,
// through a real IPC client, against snmpsim printers and a real printers database.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>

#include "core/secret_backend.h"
#include "service/tests/service_fixture.h"
#include "tests/support/peer_env.h"

namespace orv::test {
namespace {

class ServicePrintersTest : public ::testing::Test, public ServiceFixture {
protected:
    // The service is initialised but not started: tests that need readings start it, and the
    // others work on saved data with no poll under way.
    void SetUp() override {
        agentHost = peerValue("snmpsim", "SNMPSIM_HOST");
        agentPort = peerValue("snmpsim", "SNMPSIM_PORT").toInt();
        ASSERT_GT(agentPort, 0) << "snmpsim peer not running";
        service = makeService();
        expectOk(service->initialize());
    }
    // These five fields are what printers.get gives back for a printer entered by hand, so the
    // same helper serves as input and as expected value.
    static QJsonObject config(const QString& id, const QString& host, int port) {
        return {{"id", id},
                {"name", "Printer " + id},
                {"host", host},
                {"port", port},
                {"version", "2c"}};
    }
    static QJsonObject community(const QString& name) {
        return {{"version", "2c"}, {"community", name}};
    }
    Result<QJsonObject> save(const QJsonObject& config, const QJsonValue& credentials = {}) {
        QJsonObject params{{"generation", 0}, {"config", config}};
        if (!credentials.isUndefined()) params.insert("credentials", credentials);
        return call("printers.save", params);
    }
    // Saves the printer, polls it and waits for its reading.
    void savePolled(const QString& id, const QString& communityName) {
        ASSERT_EQ(expectOk(save(config(id, agentHost, agentPort), community(communityName))),
                  (QJsonObject{{"credentialMode", "persistent"}, {"id", id}}));
        // start opens a round of its own and the refresh asks for the printer once more, so more
        // than one reading may be stored. That is why the caller counts events with a lower bound.
        service->start();
        EXPECT_EQ(expectOk(call("printers.refresh", {{"id", id}})),
                  (QJsonObject{{"queued", true}}));
        // The repository is asked and not the client, so the wait ends once the reading is stored.
        // Before that, latest has no reachable value and the comparison is false.
        ASSERT_TRUE(waitUntil(
            [&] { return expectOk(repository->latest(id)).value("reachable") == QJsonValue(true); },
            30000));
    }
    QString reference(const QString& id) { return expectOk(repository->credentialReference(id)); }
    // Entries are counted as files in the credentials directory, so one that no printer refers to
    // shows up as well.
    int storedSecrets() {
        return int(QDir(path("credentials")).entryList({"*.dpapi"}, QDir::Files).size());
    }
    Error failure(const QString& method, const QJsonObject& params) {
        const auto result = call(method, params);
        return result.ok() ? Error{"no-error", ""} : result.error();
    }

    QString agentHost;
    int agentPort = 0;
    std::unique_ptr<CollectorService> service;
};

TEST_F(ServicePrintersTest, SavedPrinterIsPolledShownRenamedAndRemoved) {
    savePolled("p1", "public");
    const QJsonObject shown = expectOk(call("printers.get", {{"id", "p1"}}));
    EXPECT_EQ(shown.value("config").toObject(), config("p1", agentHost, agentPort));
    EXPECT_EQ(shown.value("snapshot").toObject().value("serial").toObject().value("value"),
              "PHBQB12345");
    EXPECT_EQ(shown.value("credentialMode"), "persistent");
    EXPECT_EQ(shown.value("canPoll"), true);
    EXPECT_EQ(shown.value("pollingReason"), "");

    // The printer's three error bits are its fault events, newest first, two to a page.
    const QJsonObject first = expectOk(call("printers.history", {{"id", "p1"}, {"limit", 2}}));
    const QJsonArray rows = first.value("rows").toArray();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_GT(rows[0].toObject().value("id").toInteger(),
              rows[1].toObject().value("id").toInteger());
    // The cursor is the id of the last row shown, and the next page goes on below it: with ids 3,
    // 2 and 1 and two to a page, the first page ends at 2 and the second holds 1.
    EXPECT_EQ(first.value("nextCursor"), rows[1].toObject().value("id"));
    const QJsonObject second = expectOk(call(
        "printers.history", {{"id", "p1"}, {"limit", 2}, {"cursor", first.value("nextCursor")}}));
    ASSERT_EQ(second.value("rows").toArray().size(), 1);
    QStringList messages;
    for (const QJsonArray& page : {rows, second.value("rows").toArray()})
        for (const QJsonValue& row : page)
            messages.append(row.toObject().value("message").toString());
    // Sorted because the order in which one reading's bits become events is not part of what is
    // tested.
    messages.sort();
    EXPECT_EQ(messages, (QStringList{"No paper", "Offline", "Output tray missing"}));

    // Stopped, the monitor adds no events of its own.
    service->stop();
    // Announcements still on their way have to arrive before the count is taken, or they would be
    // mistaken for those of the rename and the removal.
    drainEvents();
    const qsizetype announced = events("printer.changed").size();
    EXPECT_GE(announced, 2);
    // Read before the removal, because afterwards the printer is gone and could no longer give the
    // reference whose entry is checked.
    const QString kept = reference("p1");
    EXPECT_EQ(expectOk(call("printers.rename",
                            {{"generation", 0}, {"id", "p1"}, {"name", "Front desk"}})),
              (QJsonObject{{"credentialMode", "unchanged"}, {"id", "p1"}}));
    EXPECT_EQ(expectOk(repository->printer("p1")).value("name"), "Front desk");
    EXPECT_EQ(reference("p1"), kept);

    EXPECT_EQ(expectOk(call("printers.remove", {{"generation", 0}, {"id", "p1"}})),
              (QJsonObject{{"removed", true}, {"credentialCleanupPending", false}}));
    EXPECT_EQ(failure("printers.get", {{"id", "p1"}}), (Error{"not-found", "Printer was removed"}));
    EXPECT_EQ(credentials->mode(kept), "unavailable");
    // Rename and remove each announce the printer, as the save and its reading did.
    ASSERT_TRUE(waitUntil([&] { return events("printer.changed").size() == announced + 2; }));
    for (const QJsonObject& event : events("printer.changed"))
        EXPECT_EQ(event, (QJsonObject{{"id", "p1"}}));
}

TEST_F(ServicePrintersTest, ListPagesByRowAndCutsTheSummary) {
    // snmpsim picks the recorded device by community name, so the same host and port answers here
    // as a printer with 12 supplies.
    savePolled("p1", "many-supplies");
    // Stopped so that p1's reading stays as it is and p2 is not polled: its summary below is that
    // of a printer without a reading.
    service->stop();
    ASSERT_TRUE(save(config("p2", "127.0.0.2", 161), community("public")).ok());
    // Restored from a backup: no credentials at all.
    expectOk(repository->savePrinter(config("p3", "127.0.0.3", 161), ""));

    const QJsonObject page = expectOk(call("printers.list", {{"limit", 2}}));
    const QJsonArray items = page.value("items").toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(page.value("hasMore"), true);
    EXPECT_EQ(page.value("cursor"), items[1].toObject().value("rowId"));

    const QJsonObject polled = items[0].toObject();
    EXPECT_EQ(polled.value("id"), "p1");
    EXPECT_EQ(polled.value("credentialMode"), "persistent");
    EXPECT_EQ(polled.value("canPoll"), true);
    EXPECT_EQ(polled.value("pollingReason"), "");
    const QJsonObject summary = polled.value("snapshot").toObject();
    EXPECT_EQ(summary.value("reachable"), true);
    EXPECT_TRUE(summary.contains("attemptedAt"));
    EXPECT_EQ(summary.value("serial").toObject().value("value"), "SUPPLY12345");
    // The first 8 of the 12 supplies, descriptions cut to 256 characters; printers.get keeps the
    // whole reading.
    const QJsonArray all = expectOk(call("printers.get", {{"id", "p1"}}))
                               .value("snapshot")
                               .toObject()
                               .value("supplies")
                               .toObject()
                               .value("value")
                               .toArray();
    ASSERT_EQ(all.size(), 12);
    QJsonArray expected;
    for (qsizetype i = 0; i < 8; ++i) {
        QJsonObject supply = all[i].toObject();
        supply.insert("description", supply.value("description").toString().left(256));
        expected.append(supply);
    }
    EXPECT_EQ(summary.value("supplies").toObject().value("value").toArray(), expected);
    // Checks the printer's data: a 300-character description is what makes the cut to 256 visible.
    // A shorter one would pass with no cut at all.
    EXPECT_EQ(all[0].toObject().value("description").toString().size(), 300);

    // A printer without a reading still has the three objects in its snapshot, empty, so a client
    // can look into them without a check of its own.
    EXPECT_EQ(
        items[1].toObject().value("snapshot").toObject(),
        (QJsonObject{
            {"model", QJsonObject()}, {"status", QJsonObject()}, {"supplies", QJsonObject()}}));

    const QJsonObject next = expectOk(call("printers.list", {{"cursor", page.value("cursor")}}));
    const QJsonArray rest = next.value("items").toArray();
    ASSERT_EQ(rest.size(), 1);
    EXPECT_EQ(rest[0].toObject().value("credentialMode"), "unavailable");
    EXPECT_EQ(next.value("hasMore"), false);
    // Asked past the end, the list gives the same cursor back, so a client can keep it and ask
    // again after a printer is added.
    const QJsonObject empty = expectOk(call("printers.list", {{"cursor", next.value("cursor")}}));
    EXPECT_EQ(empty,
              (QJsonObject{
                  {"items", QJsonArray()}, {"cursor", next.value("cursor")}, {"hasMore", false}}));
    EXPECT_EQ(failure("printers.list", {{"limit", 0}}),
              (Error{"invalid-input", "Invalid page size"}));

    // Its reference falls back to its id, under which nothing is stored: nothing is left over.
    EXPECT_EQ(expectOk(call("printers.remove", {{"generation", 0}, {"id", "p3"}})),
              (QJsonObject{{"removed", true}, {"credentialCleanupPending", false}}));
}

TEST_F(ServicePrintersTest, SavesKeepExactlyOneCredentialEntryPerPrinter) {
    ASSERT_TRUE(save(config("p1", "127.0.0.2", 161), community("first")).ok());
    EXPECT_EQ(storedSecrets(), 1);
    const QString firstReference = reference("p1");
    // The reference is printer_ and 32 hex digits, not the printer's id, so a new entry can be
    // written beside the old one before the switch.
    EXPECT_TRUE(firstReference.contains(QRegularExpression("^printer_[0-9a-f]{32}$")));

    // p2 takes the host and port of p1 and is refused. Its credentials must not stay behind, which
    // the count of one entry further down covers.
    EXPECT_EQ(failure("printers.save", {{"generation", 0},
                                        {"config", config("p2", "127.0.0.2", 161)},
                                        {"credentials", community("public")}}),
              (Error{"duplicate-printer", "A printer already uses this host and port"}));
    const Error required{"credentials-required", "Enter credentials for the selected SNMP version"};
    EXPECT_EQ(
        failure("printers.save", {{"generation", 0}, {"config", config("p2", "127.0.0.4", 161)}}),
        required);
    // The stored entry is for version 2c, so moving p1 to version 1 needs new credentials just as
    // a new printer does.
    QJsonObject versionOne = config("p1", "127.0.0.2", 161);
    versionOne.insert("version", "1");
    EXPECT_EQ(failure("printers.save", {{"generation", 0}, {"config", versionOne}}), required);

    // New credentials replace the entry.
    ASSERT_TRUE(save(config("p1", "127.0.0.2", 161), community("second")).ok());
    EXPECT_NE(reference("p1"), firstReference);
    EXPECT_EQ(credentials->mode(firstReference), "unavailable");
    EXPECT_EQ(storedSecrets(), 1);

    // A save the database refuses leaves no new entry and keeps the stored one.
    const QString kept = reference("p1");
    // Both inserts and updates are refused, so the save fails whichever of the two it uses. The
    // credentials sent with it are valid, which leaves the database as the one reason to fail.
    shell("printers.sqlite",
          "CREATE TRIGGER refuse_update BEFORE UPDATE ON printers BEGIN SELECT RAISE(ABORT,'no'); "
          "END; CREATE TRIGGER refuse_insert BEFORE INSERT ON printers BEGIN SELECT "
          "RAISE(ABORT,'no'); END;");
    EXPECT_FALSE(save(config("p1", "127.0.0.2", 161), community("third")).ok());
    EXPECT_EQ(reference("p1"), kept);
    EXPECT_EQ(credentials->mode(kept), "persistent");
    EXPECT_EQ(storedSecrets(), 1);
}

TEST_F(ServicePrintersTest, NewNamesMustBePlainText) {
    const Error invalidName{"invalid-input", "Invalid printer name or host"};
    // The names hold, in turn, a null, a tab, a delete, a control character above the ASCII range,
    // and the two halves of a surrogate pair, each without its other half. The null is added as a
    // QChar because it would end a string literal early.
    for (const QString& name :
         {QString("Front") + QChar(0) + "desk", QString("Front\tdesk"), QString("Front\x7f"),
          QString("Front\u0085desk"), QString(QChar(0xd800)) + "desk",
          "Front" + QString(QChar(0xdc00))}) {
        QJsonObject named = config("p1", "127.0.0.2", 161);
        named.insert("name", name);
        EXPECT_EQ(
            failure("printers.save",
                    {{"generation", 0}, {"config", named}, {"credentials", community("public")}}),
            invalidName)
            << name.toStdString();
    }
    EXPECT_EQ(shell("printers.sqlite", "SELECT COUNT(*) FROM printers"), "0");
    // A refused name leaves neither a row nor a credential entry, although credentials came with
    // each of the saves.
    EXPECT_EQ(storedSecrets(), 0);

    // The character in this name lies above U+FFFF and takes a surrogate pair in UTF-16, so the
    // rule refuses lone halves and accepts complete pairs.
    QJsonObject paired = config("p1", "127.0.0.2", 161);
    paired.insert("name", "Front desk \U0001F5A8");
    ASSERT_TRUE(save(paired, community("public")).ok());
    EXPECT_EQ(
        failure("printers.rename", {{"generation", 0}, {"id", "p1"}, {"name", "Front\ndesk"}}),
        invalidName);
    EXPECT_EQ(expectOk(repository->printer("p1")).value("name"), "Front desk \U0001F5A8");

    // A name stored before, as a backup brings it, stays when the printer is saved again.
    QJsonObject restored = config("p2", "127.0.0.3", 161);
    // The repository takes a name the method would refuse. The rename passes because the name is
    // the stored one, so such a printer can still get a new referenceId.
    restored.insert("name", "Old\tname");
    expectOk(repository->savePrinter(restored, ""));
    EXPECT_TRUE(
        call("printers.rename",
             {{"generation", 0}, {"id", "p2"}, {"name", "Old\tname"}, {"referenceId", "R-2"}})
            .ok());
    EXPECT_EQ(expectOk(repository->printer("p2")).value("referenceId"), "R-2");
}

TEST_F(ServicePrintersTest, AutomaticSetupNeedsCredentialsThatLast) {
    auto backend = std::make_shared<SessionOnlyBackend>();
    // The service from SetUp was built on the old credential store, so it goes before that store
    // is replaced, and another is built on the new store.
    service.reset();
    credentials = std::make_unique<CredentialStore>(path("session-only"), backend);
    service = makeService();

    QJsonObject detected = config("p1", "127.0.0.2", 161);
    detected.insert("automaticSetup", true);
    detected.insert("profileId", "generic");
    detected.insert("profileRevision", 1);
    detected.insert("detectedModel", "Office Laser");
    EXPECT_EQ(
        failure("printers.save",
                {{"generation", 0}, {"config", detected}, {"credentials", community("public")}}),
        (Error{"credentials-unavailable",
               "Printer settings could not be saved securely. Try again after unlocking "
               "your computer's protected storage."}));
    // The credentials were written once, found not to last and taken away again, so the entry's
    // mode is unavailable. The empty object below means that no p1 was stored.
    ASSERT_EQ(backend->written.size(), 1);
    EXPECT_EQ(credentials->mode(backend->written[0]), "unavailable");
    EXPECT_EQ(expectOk(repository->printer("p1")), QJsonObject());

    // A printer typed in by hand may live with session credentials.
    EXPECT_EQ(expectOk(save(config("p1", "127.0.0.2", 161), community("public"))),
              (QJsonObject{{"credentialMode", "session"}, {"id", "p1"}}));
}

TEST_F(ServicePrintersTest, SettingsAndDiscoveryOfTheRunningCollector) {
    service->start();
    EXPECT_EQ(expectOk(call("settings.save", {{"generation", 0},
                                              {"settings", QJsonObject{{"intervalSeconds", 120},
                                                                       {"lowTonerPercent", 10}}}})),
              (QJsonObject{{"intervalSeconds", 120}, {"lowTonerPercent", 10}}));
    const QJsonObject info = expectOk(call("runtime.info"));
    // The one round is from start, which opens it even with no printers. Saving the settings opens
    // no second.
    EXPECT_EQ(info.value("monitor").toObject().value("rounds"), 1);
    EXPECT_EQ(info.value("storageError"), "");

    // Only private subnets of /24 to /32 are scanned; nothing else is ever probed.
    EXPECT_EQ(failure("discovery.start", {{"generation", 0}, {"cidr", "8.8.8.0/24"}}),
              (Error{"invalid-subnet", "Discovery supports private networks only"}));
    // This network is private but one bit too wide: a /23 has 512 addresses, twice the 256 of the
    // largest subnet allowed.
    EXPECT_EQ(failure("discovery.start", {{"generation", 0}, {"cidr", "192.168.1.0/23"}}),
              (Error{"invalid-subnet", "Use a private IPv4 subnet /24 through /32"}));
    EXPECT_EQ(expectOk(call("discovery.state")).value("running"), false);
    // Cancelling with no scan running is answered like the cancel of a running one, with an empty
    // object and no error.
    EXPECT_EQ(expectOk(call("discovery.cancel")), QJsonObject());

    EXPECT_EQ(expectOk(call("access.state")), (QJsonObject{{"managedMonitoring", false},
                                                           {"canMonitor", true},
                                                           {"cloudUploadsAllowed", false},
                                                           {"setupRequired", false},
                                                           {"cloudAuthenticated", false},
                                                           {"canConfigure", true}}));
}

}  // namespace
}  // namespace orv::test
