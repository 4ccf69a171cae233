/*
 * Gives tests an open Store together with ready-made settings and printer snapshots. enable() and
 * claim() go through the Store, while execute() and field() reach the tables by SQL.
 */
#include "email/tests/store_fixture.h"

#include "storage/tests/repository_fixture.h"

namespace orv::email::test {

Settings enabledSettings(const QStringList& recipients, const QList<EventKind>& events) {
    Settings settings;
    settings.host = "mail.example.com";
    settings.senderEmail = "alerts@example.com";
    settings.enabled = true;
    settings.recipients = recipients;
    settings.events = events;
    return settings;
}

QJsonObject printerSnapshot(const QString& id, const QDateTime& time, bool reachable) {
    // Converted to UTC first, so the text ends in Z and does not depend on the zone of the time
    // passed in.
    QJsonObject snapshot = orv::test::sampleSnapshot(id, time.toUTC().toString(Qt::ISODateWithMs));
    snapshot.insert("reachable", reachable);
    snapshot.insert("name", "Printer " + id);
    snapshot.insert("host", "192.0.2.1");
    return snapshot;
}

StoreTest::StoreTest() { store = Store::open(path()); }

void StoreTest::enable(const QStringList& recipients, const QList<EventKind>& events) {
    // The generation just read goes back with the write, so enable() also works after earlier
    // changes to the settings.
    const Settings current = expectOk(store->loadSettings());
    ASSERT_TRUE(expectOk(
        store->writeSettings(enabledSettings(recipients, events), current.generation, true)));
}

void StoreTest::execute(const QString& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
    // The Store has the same database open, so a lock is waited for up to 5 seconds instead of
    // failing at once.
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const int result = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "");
    // message stays null on success, which sqlite3_free accepts.
    sqlite3_free(message);
    sqlite3_close(db);
}

std::optional<Delivery> StoreTest::claim(const QDateTime& now, const Store::AccessCheck& check) {
    return expectOk(store->claimNext(now, check));
}

QString StoreTest::field(const QString& deliveryId, const QString& column) const {
    // Trimming drops the line end after the value, so tests can compare it with plain text.
    return shell(QString("SELECT %1 FROM email_deliveries WHERE id='%2';").arg(column, deliveryId))
        .trimmed();
}

}  // namespace orv::email::test
