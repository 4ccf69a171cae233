// Migration mode as its own process, driven as the legacy installation's migrating program drives
// it: the key on standard input, the readiness line, the four methods over the channel.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include "core/credential_store.h"
#include "storage/tests/migrating_program.h"
#include "storage/tests/migration_fixture.h"
#include "storage/upgrade.h"
#include "tests/support/wait.h"

namespace {

using orv::Error;
using orv::test::MigratingProgram;
using orv::test::waitUntil;

// The whole answer to an accepted import; nothing of the secret is echoed.
const QJsonObject kImported{{"imported", true}};

QJsonObject errorLine(const Error& error) { return {{"error", error.toJson()}}; }

// Works the name out independently of the program: printer p-1 gives "migration_", the manifest
// id, "_" and the hex SHA-256 of "printer:p-1". A change in how the program names its credentials
// shows up as a failed lookup.
QString credentialName(const QJsonObject& manifest, const QString& kind, const QString& id) {
    return "migration_" + manifest["id"].toString() + "_" +
           QCryptographicHash::hash((kind + ":" + id).toUtf8(), QCryptographicHash::Sha256).toHex();
}

class MigrationModeTest : public ::testing::Test {
protected:
    // layout() is virtual, so the installation is built here and not in a constructor, where a
    // derived fixture's override would not be in effect yet.
    void SetUp() override { orv::test::createLegacyInstallation(scratch.legacy(), layout()); }
    virtual orv::test::LegacyLayout layout() const { return {}; }

    // Started, given its key and connected; the manifest begin returned.
    QJsonObject begin(MigratingProgram& program, const QStringList& extra = {}) {
        // The order is fixed: the program reports readiness only after it has its key, and the
        // channel can be connected only after that. The checks are EXPECTs because ASSERT can't be
        // used in a function that returns a value.
        program.start(scratch.legacy(), scratch.data(), extra);
        program.writeKeyLine();
        EXPECT_TRUE(program.readiness().has_value()) << program.standardError().toStdString();
        EXPECT_TRUE(program.connect());
        const auto manifest = program.call("migration.begin");
        EXPECT_TRUE(manifest.ok());
        // An empty object on failure lets the calling test continue to its own comparisons, which
        // then fail, without asking for the value of an error.
        return manifest.ok() ? manifest.value() : QJsonObject();
    }
    void importAll(MigratingProgram& program) {
        // Covers exactly the two printers of the default layout. A layout with more of them would
        // leave activation short of credentials.
        for (const QString id : {"p-1", "p-2"}) {
            EXPECT_EQ(program
                          .call("migration.import", {{"kind", "printer"},
                                                     {"id", id},
                                                     {"secret", orv::test::printerSecret(id)}})
                          .value(),
                      kImported);
        }
        EXPECT_EQ(program
                      .call("migration.import",
                            {{"kind", "cloud"}, {"id", "1"}, {"secret", orv::test::cloudSecret()}})
                      .value(),
                  kImported);
    }
    // The single line migration mode wrote on standard error.
    QJsonObject errorOutput(MigratingProgram& program) {
        // Counts line breaks first, since a second message after the expected one would otherwise
        // only show up as an object that failed to parse.
        const QByteArray text = program.standardError();
        EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
        return QJsonDocument::fromJson(text).object();
    }
    QString data(const QString& path) const { return scratch.data() + "/" + path; }

    orv::test::MigrationScratch scratch;
};

class WalLegacy : public MigrationModeTest {
protected:
    // Names just the one field; the others keep their defaults, so the cloud registration that
    // importAll needs is there.
    orv::test::LegacyLayout layout() const override { return {.walFrames = true}; }
};

TEST_F(WalLegacy, ImportsActivatesAndLeavesTheLegacyFilesAsTheyWere) {
    // Has to be taken before the program starts, as it is the reference for the comparison near
    // the end.
    const auto before = orv::test::directoryHashes(scratch.legacy());
    ASSERT_TRUE(before.contains("printers.sqlite-wal") && before.contains("printers.sqlite-shm"));
    MigratingProgram program;
    // Goes through the steps one by one instead of calling begin(), because the readiness line
    // itself is checked here.
    program.start(scratch.legacy(), scratch.data());
    program.writeKeyLine();
    const auto ready = program.readiness();
    ASSERT_TRUE(ready.has_value()) << program.standardError().toStdString();
    // Compares the complete output, so an additional line or a log message on standard output
    // would fail too. The channel directory lies under upgrade/channel in the data directory.
    EXPECT_EQ(program.standardOutput(), "{\"directory\":\"" + data("upgrade/channel").toUtf8() +
                                            "\",\"migrationReady\":true}\n");
    ASSERT_TRUE(program.connect());
    const QJsonObject manifest = program.call("migration.begin").value();
    EXPECT_EQ(manifest["phase"], "importing");
    EXPECT_EQ(manifest["nativeDir"], scratch.data());
    importAll(program);

    const auto activated = program.call("migration.activate");
    ASSERT_TRUE(activated.ok()) << activated.error().message.toStdString();
    EXPECT_EQ(activated.value()["phase"], "active");
    // After a successful activation the program ends by itself; the test neither disconnects nor
    // asks it to stop.
    EXPECT_EQ(program.waitForExit(), 0) << program.standardError().toStdString();
    EXPECT_EQ(program.standardError(), "");

    for (const char* file : {"printers.sqlite", "cloud.sqlite"}) {
        EXPECT_EQ(orv::test::permissionBits(data(file)), 0600);
    }
    // The startup check answers with the id of this migration, which ties the activated data to
    // the manifest that begin returned.
    EXPECT_EQ(orv::Upgrade::checkStartup(scratch.data()).value(),
              (QJsonObject{{"migrationId", manifest["id"]}}));
    // The -wal and -shm are part of the comparison, so even opening the legacy database in a way
    // that checkpoints it or touches its shared memory file would be noticed.
    EXPECT_EQ(orv::test::directoryHashes(scratch.legacy()), before);
    // The collector's own store finds the secrets under the names the references carry.
    const auto store = scratch.store();
    const QString printer = credentialName(manifest, "printer", "p-1");
    EXPECT_EQ(QJsonDocument::fromJson(store->read(printer).value().toByteArray()).object(),
              orv::test::printerSecret("p-1"));
    // The name has to agree in three places: the one computed here, the credential store's entry
    // and the reference kept in the database.
    EXPECT_EQ(orv::test::sqlite(data("printers.sqlite"),
                                "SELECT reference FROM native_credentials WHERE printerId='p-1';"),
              printer);
    EXPECT_EQ(store->mode(credentialName(manifest, "cloud", "1")), "persistent");
}

TEST_F(MigrationModeTest, WritingLegacyCollectorEndsTheModeBeforeReadiness) {
    QProcess writer;
    writer.start("/usr/bin/sqlite3", {scratch.legacy() + "/printers.sqlite"});
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first change. The SELECT
    // prints only after that has happened, so seeing its output proves that the lock is held
    // before the program starts.
    writer.write("BEGIN IMMEDIATE;\nSELECT 'holding';\n");
    ASSERT_TRUE(waitUntil([&] { return writer.readAllStandardOutput().contains("holding"); }));
    const auto before = orv::test::directoryHashes(scratch.legacy());

    MigratingProgram program;
    program.start(scratch.legacy(), scratch.data());
    program.writeKeyLine();
    EXPECT_EQ(program.waitForExit(), 1);
    // No readiness line may appear, as a migrating program would take it as leave to connect.
    EXPECT_EQ(program.standardOutput(), "");
    EXPECT_EQ(errorOutput(program),
              errorLine({"legacy-busy", "Close the legacy collector before migrating"}));
    // End of input makes sqlite3 quit, which drops the open transaction. It had written nothing,
    // so the hashes still have to match.
    writer.closeWriteChannel();
    writer.waitForFinished();
    EXPECT_EQ(orv::test::directoryHashes(scratch.legacy()), before);
}

TEST_F(MigrationModeTest, TakesTheKeyOnlyAsOneCanonicalLineFromAPipe) {
    const Error invalid{"migration-bootstrap", "Invalid migration bootstrap"};
    // 32 bytes give 44 Base64 characters, the last of them a single '='. The cases below are built
    // by altering that form.
    const QByteArray key = QByteArray(32, '\x07').toBase64();
    struct Case {
        QByteArray input;
        Error expected;
    };
    // In turn: a carriage return before the line feed, the final '=' missing, non-zero spare bits,
    // and the URL alphabet. In the third, 'B' stands for the bits 000001, but only the first four
    // belong to the last byte; a lenient decoder would drop the other two and accept the line. In
    // the fourth, bytes of 0xff encode to '_' where the standard alphabet has '/'.
    const std::vector<Case> cases = {
        {key + "\r\n", invalid},
        {key.left(43) + "\n", invalid},  // the writer then goes away
        {key.left(42) + "B=\n", invalid},
        {QByteArray(32, '\xff').toBase64(QByteArray::Base64UrlEncoding) + "\n", invalid},
    };
    for (const Case& c : cases) {
        MigratingProgram program;
        program.start(scratch.legacy(), scratch.data());
        program.writeInput(c.input);
        program.closeInput();
        EXPECT_EQ(program.waitForExit(), 1) << c.input.toStdString();
        EXPECT_EQ(errorOutput(program), errorLine(c.expected)) << c.input.toStdString();
        // A refused key must leave no manifest behind, so that the next attempt starts from
        // nothing.
        EXPECT_FALSE(QFile::exists(data("upgrade.json")));
    }

    // The line in this file would be valid on a pipe. The different message shows that the kind of
    // input is refused and not its content.
    QFile file(scratch.root() + "/key.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(key + "\n");
    file.close();
    MigratingProgram fromFile;
    fromFile.startWithInputFile(scratch.legacy(), scratch.data(), file.fileName());
    EXPECT_EQ(fromFile.waitForExit(), 1);
    EXPECT_EQ(errorOutput(fromFile),
              errorLine({"migration-bootstrap", "Use the legacy migration helper"}));
}

TEST_F(MigrationModeTest, SessionBelongsToThePeerThatBegan) {
    MigratingProgram program;
    program.start(scratch.legacy(), scratch.data());
    program.writeKeyLine();
    ASSERT_TRUE(program.readiness().has_value());
    ASSERT_TRUE(program.connect());
    // A second connection to the same program, used to show that the session is bound to a
    // connection and not to the program as a whole.
    const auto other = program.connectAnother();
    ASSERT_TRUE(other);
    const Error unavailable{"migration-session", "Migration session is unavailable"};
    const Error invalid{"invalid-input", "Invalid migration request"};
    const Error chunk{"size-limit", "Migration credential chunk must be at most 64 KiB"};
    const QJsonObject secret = orv::test::printerSecret("p-1");

    // Importing before begin is refused, even on the connection that opens the session a moment
    // later.
    EXPECT_EQ(
        program.call("migration.import", {{"kind", "printer"}, {"id", "p-1"}, {"secret", secret}})
            .error(),
        unavailable);
    // Unexpected parameters are refused without using up the session: the plain begin that follows
    // still succeeds.
    EXPECT_EQ(program.call("migration.begin", {{"again", true}}).error(), invalid);
    ASSERT_TRUE(program.call("migration.begin").ok());
    // A second begin fails for the owner as well as for the other peer, and with the same error,
    // so the other one doesn't learn whether a session exists.
    EXPECT_EQ(program.call("migration.begin").error(), unavailable);
    EXPECT_EQ(MigratingProgram::call(*other, "migration.begin").error(), unavailable);
    EXPECT_EQ(MigratingProgram::call(*other, "migration.activate").error(), unavailable);
    EXPECT_EQ(program.call("migration.activate", {{"now", true}}).error(), invalid);

    // Padding inside the secret brings the compact params to the size given.
    const auto padded = [&](qsizetype size) {
        QJsonObject params{{"kind", "printer"}, {"id", "p-1"}};
        QJsonObject inner = secret;
        inner["padding"] = "";
        params["secret"] = inner;
        // Measured with an empty padding field already in place, so its name and quotes are
        // counted. Each 'x' then adds exactly one byte, and the compact params come out at the
        // size asked for.
        const qsizetype base = QJsonDocument(params).toJson(QJsonDocument::Compact).size();
        inner["padding"] = QString(size - base, 'x');
        params["secret"] = inner;
        return params;
    };
    struct Shape {
        QJsonObject params;
        std::optional<Error> expected;
    };
    // A missing secret, an additional key, a secret that is no object, a kind that is no string
    // and one byte above 64 KiB all share a single error. The last entry, with exactly 65536
    // bytes, really imports p-1, padding included.
    for (const Shape& s : std::vector<Shape>{
             {{{"kind", "printer"}, {"id", "p-1"}}, chunk},
             {{{"kind", "printer"}, {"id", "p-1"}, {"secret", secret}, {"extra", 1}}, chunk},
             {{{"kind", "printer"}, {"id", "p-1"}, {"secret", "{}"}}, chunk},
             {{{"kind", 1}, {"id", "p-1"}, {"secret", secret}}, chunk},
             {padded(65537), chunk},
             {padded(65536), std::nullopt},
         }) {
        const auto result = program.call("migration.import", s.params);
        EXPECT_EQ(result.ok() ? std::nullopt : std::optional<Error>(result.error()), s.expected)
            << QJsonDocument(s.params).toJson(QJsonDocument::Compact).left(80).toStdString();
    }

    // A failed activation keeps the session open for the missing import.
    EXPECT_EQ(program.call("migration.activate").error(),
              (Error{"credentials-unavailable",
                     "Recover or reenter every printer credential before completing migration"}));
    // Imports p-1 a second time, which is accepted, and adds p-2 and the cloud secret that the
    // failed activation was lacking.
    importAll(program);
    ASSERT_TRUE(program.call("migration.activate").ok());
    EXPECT_EQ(program.waitForExit(), 0);
}

TEST_F(MigrationModeTest, AnInterruptedActivationIsCompletedAndCanBeRolledBack) {
    QJsonObject manifest;
    {
        MigratingProgram program;
        manifest = begin(program);
        importAll(program);
        // Keeps cloud.sqlite from moving, then kills the process in that state.
        QFile obstacle(data("cloud.sqlite"));
        // An empty file under the target name is enough, because activation refuses to replace
        // something that is already there.
        ASSERT_TRUE(obstacle.open(QIODevice::WriteOnly));
        obstacle.close();
        EXPECT_EQ(program.call("migration.activate").error(),
                  (Error{"migration-verify", "Migration activation files conflict"}));
        // The printers database has already moved when the cloud one is refused, which leaves the
        // half-finished state this test is about.
        EXPECT_TRUE(QFile::exists(data("printers.sqlite")));
        // Ends the process while its session is still open, so the next one has only the files on
        // disk to go by. The obstacle is then removed, as it would stop the completion in the same
        // way.
        program.kill();
        QFile::remove(data("cloud.sqlite"));
    }
    MigratingProgram program;
    // The interrupted activation is finished by the time begin answers: the manifest is already
    // active and keeps its id, so this is the same migration and not a new one.
    const QJsonObject resumed = begin(program);
    EXPECT_EQ(resumed["phase"], "active");
    EXPECT_EQ(resumed["id"], manifest["id"]);
    EXPECT_TRUE(orv::Upgrade::checkStartup(scratch.data()).ok());
    // Secrets can be imported only during the importing phase; once active, the request is refused
    // although the session itself is valid.
    EXPECT_EQ(
        program
            .call("migration.import",
                  {{"kind", "printer"}, {"id", "p-1"}, {"secret", orv::test::printerSecret("p-1")}})
            .error(),
        (Error{"migration-session", "Secret import is not armed"}));
    // Rolling back is still possible after activation and ends the program, just as activating
    // does.
    EXPECT_EQ(program.call("migration.rollback").value()["phase"], "rolled-back");
    EXPECT_EQ(program.waitForExit(), 0);
    // After the rollback the data directory no longer passes the startup check that it passed
    // above.
    EXPECT_EQ(orv::Upgrade::checkStartup(scratch.data()).error().code,
              QString("migration-incomplete"));
}

TEST_F(MigrationModeTest, SessionEndsWithItsPeerOrItsTime) {
    {
        MigratingProgram program;
        begin(program);
        const auto other = program.connectAnother();
        other->close();
        // The request is malformed on purpose. Getting the size-limit error shows that the program
        // still handles requests after the other peer has left.
        EXPECT_TRUE(program.call("migration.import", {{"kind", "x"}}).error().code ==
                    "size-limit");  // still served
        program.disconnect();
        EXPECT_EQ(program.waitForExit(), 0);
    }
    {
        // No request at all within the idle time.
        MigratingProgram program;
        // Nobody connects here, so the idle time also limits how long the program waits for its
        // first peer.
        program.start(scratch.legacy(), scratch.data(), {"--idle-ms", "300"});
        program.writeKeyLine();
        ASSERT_TRUE(program.readiness().has_value());
        EXPECT_EQ(program.waitForExit(), 0);
    }
    {
        // Requests keep the idle timer from firing, but not the lifetime one.
        MigratingProgram program;
        begin(program, {"--idle-ms", "400", "--lifetime-ms", "1200"});
        QElapsedTimer clock;
        // Starts only after begin, when part of the 1200 ms lifetime is already used up. That is
        // why the bound at the end is 700 ms and not 1200, yet still well above the idle time of
        // 400 ms.
        clock.start();
        // The 5 seconds keep the loop from running forever if neither timer fires.
        while (program.running() && clock.elapsed() < 5000) {
            // A refused request counts as activity too: one about every 100 ms keeps resetting the
            // idle time of 400 ms.
            EXPECT_FALSE(program.call("migration.import", {{"kind", "x"}}).ok());
            waitUntil([] { return false; }, 100);
        }
        EXPECT_FALSE(program.running());
        EXPECT_EQ(program.waitForExit(), 0);
        // Well past the idle time: the lifetime ended it.
        EXPECT_GE(clock.elapsed(), 700);
    }
}

}  // namespace
