/*
 * Builds a data directory with two SQLite databases and a credential store, changes one thing in
 * it and checks how verifyStorageHealth answers. The fixture's SetUp leaves a state that passes,
 * so a failure can be put down to the change made after it. SQL goes straight into the database
 * files, while secrets go through the store into an in-memory backend that the test also holds, to
 * count its reads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include "core/credential_store.h"
#include "core/sqlite.h"
#include "core/tests/json_helpers.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/storage_health.h"

namespace {

using namespace orv::updates;

const orv::Error recovery{"recovery-required", "Update recovery is required before startup"};

// The layout this build's stores write, as plain SQL, so each case can break one thing of it.
constexpr char kPrinters[] = R"(
CREATE TABLE printers(id TEXT PRIMARY KEY, config TEXT NOT NULL, latest TEXT);
CREATE TABLE native_credentials(printerId TEXT PRIMARY KEY REFERENCES printers(id),
    reference TEXT NOT NULL);
CREATE TABLE snapshots(id INTEGER PRIMARY KEY, printerId TEXT, observedAt TEXT, data TEXT);
CREATE INDEX snapshots_time ON snapshots(observedAt);
CREATE INDEX snapshots_printer_time ON snapshots(printerId, observedAt, id);
CREATE TABLE events(id INTEGER PRIMARY KEY, printerId TEXT, source TEXT, key TEXT, message TEXT,
    severity TEXT, firstSeen TEXT, lastSeen TEXT, resolvedAt TEXT);
CREATE INDEX events_printer ON events(printerId, resolvedAt);
CREATE TABLE secrets(id TEXT PRIMARY KEY, value TEXT);
CREATE TABLE alert_state(id TEXT PRIMARY KEY, value TEXT);
CREATE TABLE settings(id INTEGER PRIMARY KEY, value TEXT);
CREATE TABLE forwarding_journal(batchId TEXT PRIMARY KEY, queueId TEXT, created TEXT,
    identity TEXT, payload TEXT, status TEXT);
CREATE INDEX forwarding_status ON forwarding_journal(status, created);
CREATE TABLE native_metadata(key TEXT PRIMARY KEY, value INTEGER);
INSERT INTO native_metadata VALUES('forwardingDropped', 0);
CREATE TABLE email_settings(id INTEGER PRIMARY KEY, generation INTEGER, payload TEXT);
CREATE TABLE email_conditions(printer_id TEXT PRIMARY KEY, payload TEXT);
CREATE TABLE email_incidents(id TEXT PRIMARY KEY, printer_id TEXT, payload TEXT,
    created_at INTEGER, expires_at INTEGER);
CREATE TABLE email_deliveries(id TEXT PRIMARY KEY, incident_id TEXT, recipient TEXT,
    message_id TEXT, state TEXT, phase TEXT, attempt INTEGER, next_at INTEGER, error TEXT,
    updated_at INTEGER);
CREATE INDEX email_due ON email_deliveries(state, next_at);
CREATE INDEX email_incident_deliveries ON email_deliveries(incident_id);
CREATE TABLE email_metadata(id INTEGER PRIMARY KEY, overflow INTEGER);
INSERT INTO email_metadata VALUES(1, 0);
INSERT INTO printers VALUES('p1', '{}', NULL);
INSERT INTO native_credentials VALUES('p1', 'printer/p1');
PRAGMA user_version=2;
)";

// cloud_state stays empty here and the check still passes, so having no cloud state is no failure.
// Both metadata rows are required: SchemaRules deletes each in turn and expects recovery-required.
// The id inst-1 also forms the secret name update-report/inst-1.
constexpr char kCloud[] = R"(
CREATE TABLE cloud_state(id INTEGER PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE cloud_secret(id INTEGER PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE cloud_outbox(id TEXT PRIMARY KEY, collector TEXT NOT NULL, created TEXT NOT NULL,
    envelope BLOB NOT NULL);
CREATE TABLE cloud_metadata(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE cloud_pending(id INTEGER PRIMARY KEY, value TEXT);
CREATE INDEX cloud_queue ON cloud_outbox(collector, created);
INSERT INTO cloud_metadata VALUES('nativeDropped', '0'), ('installationId', 'inst-1');
)";

// Secrets in memory, counting reads per name.
class CountingBackend final : public orv::SecretBackend {
public:
    orv::Result<bool> write(const QString& name, const orv::SecureBytes& bytes) override {
        // This constructor copies the bytes, so the stored value does not depend on the caller's
        // SecureBytes.
        values_.insert(name, QByteArray(bytes.data(), qsizetype(bytes.size())));
        return true;
    }
    orv::Result<orv::SecureBytes> read(const QString& name) override {
        // Counted before the lookup, so a read that fails counts as well.
        ++reads[name];
        if (!values_.contains(name)) return orv::secureStoreUnavailableError();
        return orv::SecureBytes(values_.value(name));
    }
    orv::Result<bool> remove(const QString& name) override {
        values_.remove(name);
        return true;
    }
    QHash<QString, int> reads;

private:
    QHash<QString, QByteArray> values_;
};

// Runs as the unprivileged test user: the data directory and databases pass ownership checks.
class StorageHealthTest : public ::testing::Test {
protected:
    // The directory must exist before the databases are written into it, and the store before
    // secret() writes through it. Only temp_ and cases_ carry over from one call to the next.
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "ownership checks must run as the unprivileged test user";
        ASSERT_TRUE(temp_.isValid());
        // Each case of a table calls this again for a data directory of its own.
        data_ = QDir(temp_.path()).canonicalPath() + QString("/data%1").arg(cases_++);
        ASSERT_TRUE(QDir().mkdir(data_));
        // Mode 0700, set explicitly because what mkdir gives depends on the umask.
        ASSERT_TRUE(
            QFile::setPermissions(data_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        execute("printers.sqlite", kPrinters);
        execute("cloud.sqlite", kCloud);
        // A new backend and store, so secrets written for an earlier case are gone.
        backend_ = std::make_shared<CountingBackend>();
        store_ = std::make_unique<orv::CredentialStore>(data_ + "/credentials", backend_);
        secret("printer/p1");
        const QJsonObject identity = buildIdentity();
        // The expected build is read from the running build, so the two agree wherever the tests
        // are compiled. storageWriteVersion 2 matches the user_version=2 that kPrinters sets.
        context_ = {data_,
                    "",
                    "",
                    {{"version", identity.value("version")},
                     {"sourceCommit", identity.value("sourceCommit")},
                     {"sequence", identity.value("sequence")},
                     {"storageWriteVersion", 2}}};
    }

    // Creates the file on the first call for a name and changes it on later ones, which is how a
    // case alters the layout SetUp wrote.
    void execute(const QString& database, const char* sql) const {
        const orv::ConnectionOwner db = orv::openDatabase(data_ + "/" + database, false);
        orv::executeSql(db.get(), sql);
    }

    void secret(const QString& name) const {
        ASSERT_EQ(store_->write(name, orv::SecureBytes(QByteArray("value"))).value(), "persistent");
    }

    // The key callback returns keySize bytes; 32 passes and 31 is refused.
    orv::Result<QJsonObject> check(int keySize = 32) const {
        return verifyStorageHealth(context_, *store_, [keySize]() -> orv::Result<orv::SecureBytes> {
            return orv::SecureBytes(QByteArray(keySize, 'k'));
        });
    }

    QTemporaryDir temp_;
    // The framework's own SetUp makes data0; the 18 cases of SchemaRules then use data1 to data18.
    int cases_ = 0;
    QString data_;
    std::shared_ptr<CountingBackend> backend_;
    std::unique_ptr<orv::CredentialStore> store_;
    HealthContext context_;
};

// Tells tolerated differences from refused ones. An added column is fine and a missing one answers
// database. An index must have exactly the expected columns: snapshots_time on (observedAt, id) is
// refused though it still starts with observedAt. A view with the right name and columns does not
// pass for a table.
TEST_F(StorageHealthTest, SchemaRules) {
    struct Case {
        const char* name;
        const char* database;
        const char* change;
        QString code;  // empty: healthy
    };
    // Two cases switch foreign keys off so that SQLite lets the damage through: dropping printers
    // while p1's credential refers to it, and adding a credential for ghost, which has no printer.
    // The ghost row names the existing secret printer/p1, so only the missing parent is wrong. A
    // non-empty SMTP user name needs a stored secret, an empty one needs none.
    const Case cases[] = {
        {"as written", "printers.sqlite", "", ""},
        {"extra column", "printers.sqlite", "ALTER TABLE printers ADD COLUMN extra TEXT", ""},
        {"no latest column", "printers.sqlite",
         "PRAGMA foreign_keys=OFF; DROP TABLE printers;"
         "CREATE TABLE printers(id TEXT PRIMARY KEY, config TEXT)",
         "database"},
        {"snapshots_time on two columns", "printers.sqlite",
         "DROP INDEX snapshots_time; CREATE INDEX snapshots_time ON snapshots(observedAt, id)",
         "recovery-required"},
        {"index missing", "printers.sqlite", "DROP INDEX email_due", "recovery-required"},
        {"view for a table", "printers.sqlite",
         "DROP TABLE secrets; CREATE VIEW secrets AS SELECT 1 AS id, 2 AS value",
         "recovery-required"},
        {"foreign-key violation", "printers.sqlite",
         "PRAGMA foreign_keys=OFF; INSERT INTO native_credentials VALUES('ghost', 'printer/p1')",
         "recovery-required"},
        {"no forwardingDropped row", "printers.sqlite",
         "DELETE FROM native_metadata WHERE key='forwardingDropped'", "recovery-required"},
        {"no e-mail metadata row", "printers.sqlite", "DELETE FROM email_metadata",
         "recovery-required"},
        {"no nativeDropped row", "cloud.sqlite",
         "DELETE FROM cloud_metadata WHERE key='nativeDropped'", "recovery-required"},
        {"no installation id", "cloud.sqlite",
         "DELETE FROM cloud_metadata WHERE key='installationId'", "recovery-required"},
        {"no cloud_queue", "cloud.sqlite", "DROP INDEX cloud_queue", "recovery-required"},
        {"storage version 1", "printers.sqlite", "PRAGMA user_version=1", "recovery-required"},
        {"cloud state not an object", "cloud.sqlite", "INSERT INTO cloud_state VALUES(1, '[1]')",
         "corrupt-data"},
        {"e-mail settings not an object", "printers.sqlite",
         "INSERT INTO email_settings VALUES(1, 1, 'x')", "corrupt-data"},
        {"cloud token gone", "cloud.sqlite",
         R"(INSERT INTO cloud_state VALUES(1, '{"grant":{"tokenRef":"gone"}}'))",
         "credentials-unavailable"},
        {"SMTP user without a secret", "printers.sqlite",
         R"(INSERT INTO email_settings VALUES(1, 1, '{"smtp":{"username":"u"}}'))",
         "credentials-unavailable"},
        {"empty SMTP user", "printers.sqlite",
         R"(INSERT INTO email_settings VALUES(1, 1, '{"smtp":{"username":""}}'))", ""},
    };
    for (const Case& c : cases) {
        SetUp();
        execute(c.database, c.change);
        const auto result = check();
        if (c.code.isEmpty()) {
            EXPECT_TRUE(result.ok())
                << c.name << ": " << (result.ok() ? "" : qPrintable(result.error().message));
        } else {
            // An unexpectedly healthy result becomes an empty string, which differs from the
            // expected code, so the case fails under its name without error() being read.
            EXPECT_EQ(result.ok() ? QString() : result.error().code, c.code) << c.name;
        }
    }
}

TEST_F(StorageHealthTest, ReportAndItsPreconditions) {
    auto report = check();
    ASSERT_TRUE(report.ok()) << qPrintable(report.error().message);
    const QJsonObject identity = buildIdentity();
    // Compares the whole object, so an additional member would fail too. The sequence and storage
    // version from the context are not repeated in the report.
    EXPECT_EQ(report.value(), (QJsonObject{{"healthy", true},
                                           {"operationId", ""},
                                           {"nonce", ""},
                                           {"version", identity.value("version")},
                                           {"sourceCommit", identity.value("sourceCommit")}}));
    EXPECT_EQ(check(31).error(), recovery);
    // Replaces the version from SetUp and stays in context_, so it has to follow the checks that
    // need the right version.
    context_.expected.insert("version", "0.0.1");
    EXPECT_EQ(check().error(), recovery);
}

// printer/p1 is named twice, in native_credentials and in the array b, yet read once.
// smtp/collector and update-report/inst-1 are read although no reference spells them out;
// SchemaRules passes without either, so their absence alone is no failure.
TEST_F(StorageHealthTest, EachNamedSecretIsReadOnce) {
    secret("cloud/credential");
    secret("smtp/collector");
    secret("update-report/inst-1");
    // The numeric tokenRef is passed over: it is neither a reference nor a reason to call the
    // document corrupt.
    execute("cloud.sqlite",
            R"(INSERT INTO cloud_state VALUES(1, '{"credentialRef":"cloud/credential",)"
            R"("b":[{"tokenRef":"printer/p1"}],"tokenRef":5}'))");
    backend_->reads.clear();
    ASSERT_TRUE(check().ok());
    EXPECT_EQ(backend_->reads.value("printer/p1"), 1);
    EXPECT_EQ(backend_->reads.value("cloud/credential"), 1);
    EXPECT_EQ(backend_->reads.value("smtp/collector"), 1);
    EXPECT_EQ(backend_->reads.value("update-report/inst-1"), 1);

    QStringList references;
    // QJsonObject iterates in key order, not text order: credentialRef gives a, m gives b and
    // skips the empty reference, tokenRef holds an object and is searched for d, and z gives c.
    collectCredentialReferences(
        orv::test::object(R"({"z":{"tokenRef":"c"},"credentialRef":"a","m":[{"credentialRef":"b"},
            {"credentialRef":""}],"tokenRef":{"credentialRef":"d"}})"),
        references);
    EXPECT_EQ(references, (QStringList{"a", "b", "d", "c"}));
}

}  // namespace
