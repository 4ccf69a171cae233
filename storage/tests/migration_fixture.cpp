/*
 * Builds legacy installations on disk by piping SQL text into the sqlite3 program, and gives tests
 * the means to compare files before and after a migration. createLegacyInstallation assembles one
 * script per database from the schema constants, the generated rows and the layout's options, then
 * runs it through sqlite. The secrets returned here agree with those rows: the printer versions
 * and the cloud ids have to be changed in both places together. MigrationScratch redirects two
 * process-wide environment variables for its lifetime, so it must exist before a child program is
 * started.
 */
#include "storage/tests/migration_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include "core/platform/protected_file_backend.h"

namespace orv::test {
namespace {

const char* const kPrintersSchema = R"(
PRAGMA user_version=1;
CREATE TABLE printers(id TEXT PRIMARY KEY, config TEXT NOT NULL, latest TEXT);
CREATE TABLE snapshots(id INTEGER PRIMARY KEY, printerId TEXT REFERENCES printers(id),
                       observedAt TEXT NOT NULL, data TEXT NOT NULL);
CREATE INDEX legacy_snapshots ON snapshots(printerId);
CREATE TABLE events(id INTEGER PRIMARY KEY, printerId TEXT REFERENCES printers(id),
                    source TEXT NOT NULL, key TEXT NOT NULL, message TEXT NOT NULL,
                    severity TEXT NOT NULL, firstSeen TEXT NOT NULL, lastSeen TEXT NOT NULL,
                    resolvedAt TEXT);
CREATE TABLE secrets(id TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE alert_state(id TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE settings(id INTEGER PRIMARY KEY, value TEXT NOT NULL);
)";

// Leaves user_version at SQLite's default of 0, unlike the printers schema; the inventory tests
// expect 1 to be refused here. cloud_state gets no row yet, because its content depends on the
// layout and is appended by createLegacyInstallation.
const char* const kCloudSchema = R"(
CREATE TABLE cloud_state(id INTEGER PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE cloud_secret(id INTEGER PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE cloud_outbox(id TEXT PRIMARY KEY, collector TEXT NOT NULL, created TEXT NOT NULL,
                          envelope TEXT NOT NULL);
CREATE TABLE cloud_metadata(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE cloud_pending(id INTEGER PRIMARY KEY, value TEXT);
INSERT INTO cloud_metadata VALUES('installationId','legacy-installation-1');
INSERT INTO cloud_secret VALUES(1,'{"sealed":"legacy"}');
INSERT INTO cloud_outbox VALUES('b-1','q-1','2024-03-01T10:00:00.000Z','{"batchId":"b-1"}');
)";

QString printersRows(const LegacyLayout& layout) {
    // Configurations built by SQLite itself, so a thousand printers cost one statement.
    return QString(R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1)
INSERT INTO printers SELECT 'p-'||i,
    json_object('id','p-'||i,'name','Printer '||i,'host','10.1.'||(i/200)||'.'||(i%200+1),
                'port',161,'version',CASE WHEN i=1 THEN '2c' ELSE '3' END),
    NULL FROM n;
INSERT INTO snapshots VALUES(1,'p-1','2024-03-01T10:00:00.000Z','{"reachable":true}');
INSERT INTO snapshots VALUES(2,'p-1','2024-03-01T11:00:00.000Z','{"reachable":false}');
INSERT INTO events VALUES(1,'p-1','bits','lowToner','Toner low','warning',
                          '2024-03-01T10:00:00.000Z','2024-03-01T11:00:00.000Z',NULL);
INSERT INTO secrets VALUES('p-1','{"community":"legacy-sealed"}');
INSERT INTO alert_state VALUES('p-1','["offline"]');
)")
        .arg(layout.printers);
}

}  // namespace

QString sqlite(const QString& path, const QString& script) {
    QProcess process;
    // With -bail the first failing statement stops the script; otherwise sqlite3 would carry on
    // and leave a half-built database behind.
    process.start("/usr/bin/sqlite3", {"-bail", path});
    // Test files need no durability; without it building a legacy installation costs no fsync.
    process.write("PRAGMA synchronous=OFF;\n" + script.toUtf8());
    // sqlite3 reads its script until end of input, so without this it would wait for more and the
    // call below would run into its 60 seconds.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    const QByteArray errors = process.readAllStandardError();
    // Anything on standard error counts as a failure, even with exit code 0. Being an EXPECT, it
    // marks the test as failed but still lets the output be returned.
    EXPECT_TRUE(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
                errors.isEmpty())
        << errors.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void createLegacyInstallation(const QString& directory, const LegacyLayout& layout) {
    QDir().mkpath(directory);
    // Mode 0700, set explicitly because mkpath leaves the mode to the umask.
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString printers = directory + "/printers.sqlite";
    QString script = kPrintersSchema + printersRows(layout);
    // The text is pasted between single quotes, so a layout's settings must not contain one. An
    // empty string leaves the settings table without a row.
    if (!layout.settings.isEmpty()) {
        script += "INSERT INTO settings VALUES(1,'" + layout.settings + "');";
    }
    sqlite(printers, script);
    // Snapshot 3 ends up in the -wal alone: a reader of the main file sees two snapshots, one that
    // honours the -wal sees three. The no_ckpt_on_close switch belongs to a connection, so both
    // sessions set it; otherwise the last close would fold the -wal into the main file and delete
    // it.
    if (layout.walFrames) {
        // Closed without a checkpoint, the new rows stay in the -wal; a second session then
        // settles the -shm as any later reader leaves it.
        sqlite(printers,
               ".dbconfig no_ckpt_on_close on\nPRAGMA journal_mode=WAL;\n"
               "INSERT INTO snapshots VALUES(3,'p-1','2024-03-01T12:00:00.000Z','{\"wal\":1}');\n");
        sqlite(printers, ".dbconfig no_ckpt_on_close on\nSELECT count(*) FROM snapshots;\n");
    }
    if (!layout.cloud) return;
    QString cloud = kCloudSchema;
    // The ids of the registered variant are the ones cloudSecret() carries. The unregistered
    // variant has no collectorId at all, rather than an empty one.
    const QJsonObject state =
        layout.registered
            ? QJsonObject{{"enabled", true},      {"serverUrl", "https://cloud.example"},
                          {"collectorId", "c-1"}, {"customerId", "cu-1"},
                          {"serverId", "s-1"},    {"keyId", "k-1"}}
            : QJsonObject{{"enabled", false}};
    cloud += "INSERT INTO cloud_state VALUES(1,'" +
             QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact)) + "');";
    sqlite(directory + "/cloud.sqlite", cloud);
}

// Follows the versions written by printersRows: 2c for p-1 and 3 for the others.
QJsonObject printerSecret(const QString& printerId) {
    if (printerId == QLatin1String("p-1")) return {{"version", "2c"}, {"community", "public"}};
    return {{"version", "3"},           {"username", "monitor"},  {"securityLevel", "authPriv"},
            {"authProtocol", "sha256"}, {"authKey", "auth-pass"}, {"privProtocol", "aes"},
            {"privKey", "priv-pass"}};
}

QJsonObject cloudSecret() {
    return {{"collectorId", "c-1"},
            {"customerId", "cu-1"},
            {"serverId", "s-1"},
            {"keyId", "k-1"},
            {"key", QString::fromLatin1(QByteArray(32, '\x5a').toBase64())},
            {"token", "cloud-token"}};
}

SecureBytes secretBytes(const QJsonObject& secret) {
    return SecureBytes(QJsonDocument(secret).toJson(QJsonDocument::Compact));
}

// Feeds the open file to the hash as a device, so large databases are not loaded whole. An
// unreadable file gives an empty array, which differs from the 64 hex digits of an empty file.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Hidden files and SQLite's -wal and -shm companions are included, subdirectories are not.
// Comparing two of these maps therefore also reveals a file that was added or removed.
QMap<QString, QByteArray> directoryHashes(const QString& directory) {
    QMap<QString, QByteArray> hashes;
    for (const QString& name : QDir(directory).entryList(QDir::Files | QDir::Hidden)) {
        hashes.insert(name, fileHash(directory + "/" + name));
    }
    return hashes;
}

// lstat describes a symbolic link itself instead of its target. The mask keeps the setuid, setgid
// and sticky bits, so comparing with 0600 fails on those too; -1 means the path could not be
// examined.
int permissionBits(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
}

// The old variables are read in the initializer list, before the body overwrites them. root_ is
// built from dir_, so dir_ has to stay declared first. The path is canonical because a temporary
// directory may be reached through a link, while tests compare full paths with what the program
// reports.
MigrationScratch::MigrationScratch()
    : root_(QDir(dir_.path()).canonicalPath()),
      savedConfig_(qgetenv("XDG_CONFIG_HOME")),
      savedRuntime_(qgetenv("XDG_RUNTIME_DIR")) {
    QDir().mkdir(root_ + "/run");
    QFile::setPermissions(root_ + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root_ + "/config"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root_ + "/run"));
}

MigrationScratch::~MigrationScratch() {
    for (const auto& [name, saved] : {std::pair{"XDG_CONFIG_HOME", savedConfig_},
                                      std::pair{"XDG_RUNTIME_DIR", savedRuntime_}}) {
        // Null stands for a variable that was not set at all; it is removed again, since putting
        // back an empty value would leave it defined.
        if (saved.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, saved);
        }
    }
}

// Opens the credentials directory inside the data directory, so a test can read there what a child
// program stored under the same environment.
std::unique_ptr<CredentialStore> MigrationScratch::store() const {
    const QString root = data() + "/credentials";
    return std::make_unique<CredentialStore>(root, makeProtectedFileBackend(root));
}

}  // namespace orv::test
