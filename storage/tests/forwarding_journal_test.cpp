// RAND_set_rand_method is OpenSSL's own hook for a failing random source.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <QJsonDocument>
#include <QProcess>

#include "core/sealed_envelope.h"
#include "core/sqlite.h"
#include "storage/cloud_store.h"
#include "storage/tests/repository_fixture.h"
#include "tests/support/peer_env.h"

namespace orv::test {
namespace {

// The Python script spells out the same 32 bytes of 0x5a, so a change here must be made there too.
const SecureBytes kKey(QByteArray(32, '\x5a'));

// Opens an envelope with Python's AES-GCM, building the associated data itself.
QJsonObject openWithPython(const QJsonObject& envelope) {
    // AESGCM expects the tag at the end of the ciphertext, hence the joined data. The associated
    // data must match byte for byte, including the field order and the separators without spaces.
    // With any difference decrypt raises, and the script exits with a nonzero code.
    const char* script = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
e = json.load(sys.stdin)
aad = json.dumps([1, e["serverId"], e["customerId"], e["collectorId"], e["keyId"], e["batchId"]],
                 separators=(",", ":")).encode()
data = base64.b64decode(e["ciphertext"]) + base64.b64decode(e["tag"])
sys.stdout.write(AESGCM(bytes([0x5a]) * 32).decrypt(base64.b64decode(e["nonce"]), data, aad).decode())
)";
    QProcess python;
    python.start("/usr/bin/python3", {"-c", script});
    python.write(QJsonDocument(envelope).toJson(QJsonDocument::Compact));
    // json.load reads up to the end of input, so the script would wait for more if the channel
    // stayed open.
    python.closeWriteChannel();
    python.waitForFinished(20000);
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

// While it lives, every draw of OpenSSL's random source fails, as an exhausted or broken source
// would.
class FailingRandomSource {
public:
    // The method in force is saved before the body replaces it, so the destructor can put it back.
    FailingRandomSource() : previous_(RAND_get_rand_method()) {
        // OpenSSL keeps this pointer for the whole process, so failing_ has to outlive its use.
        // That is why it is a member and why the object can't be copied.
        EXPECT_EQ(RAND_set_rand_method(&failing_), 1);
    }
    ~FailingRandomSource() { RAND_set_rand_method(previous_); }
    FailingRandomSource(const FailingRandomSource&) = delete;
    FailingRandomSource& operator=(const FailingRandomSource&) = delete;

private:
    // A return of 0 tells OpenSSL that no random bytes were produced.
    static int fail(unsigned char*, int) { return 0; }
    static int ready() { return 0; }
    const RAND_METHOD* previous_;
    // The entries are seed, bytes, cleanup, add, pseudorand and status, in that order. Both ways
    // of drawing bytes fail, and the status reports a source that isn't ready.
    RAND_METHOD failing_{nullptr, fail, nullptr, nullptr, fail, ready};
};

// Gives each test a journal in the main database, an outbox in a separate cloud.sqlite and one
// saved printer. Tests fill the journal through record() and move rows across with
// forwardPending().
class ForwardingJournal : public RepositoryTest {
protected:
    void SetUp() override {
        repository.emplace(dbPath());
        cloud.emplace(dir.filePath("cloud.sqlite"));
        expectOk(repository->savePrinter(printerConfig("p1", "192.0.2.10", 161), {}));
    }
    // Records a snapshot and returns the batch id of the row it added, found as the one with the
    // highest rowid.
    QString record(const QString& at) {
        expectOk(repository->recordSnapshot(sampleSnapshot("p1", at), sampleRegistration()));
        return shell("SELECT batchId FROM forwarding_journal ORDER BY rowid DESC LIMIT 1");
    }
    QString queueId() const { return sampleRegistration()["queueId"].toString(); }
    std::optional<Repository> repository;
    std::optional<CloudStore> cloud;
};

TEST_F(ForwardingJournal, MovesOneRowIntoTheOutboxAndResumesAfterACrash) {
    // An empty journal is a success with an empty object, not an error.
    EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId())), QJsonObject());
    const QString batchId = record("2026-05-01T10:00:00.000Z");
    // Looking at the next row doesn't take it out. The entry is kept because the row is gone once
    // it has been forwarded.
    const QJsonObject entry = expectOk(repository->nextForwarding());
    EXPECT_EQ(entry["batchId"], batchId);
    EXPECT_EQ(entry["identity"].toObject()["batchId"], batchId);
    // quote() turns each column into an SQL literal, so the joined text can go straight into the
    // VALUES list of an INSERT later.
    const QString savedRow = shell(
        "SELECT quote(batchId)||','||quote(queueId)||','||quote(created)||','||quote(identity)||"
        "','||quote(payload) FROM forwarding_journal");

    EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId())),
              (QJsonObject{{"status", "queued"}, {"batchId", batchId}}));
    EXPECT_EQ(shell("SELECT count(*) FROM forwarding_journal"), "0");
    const QJsonObject queued = expectOk(cloud->queued(batchId));
    // The decrypted content must equal the journal payload, which shows that sealing changed
    // nothing on the way.
    EXPECT_EQ(openWithPython(queued), entry["payload"].toObject());

    // The process died between enqueueing and deleting: the row is back and must not queue twice.
    shell("INSERT INTO forwarding_journal(batchId,queueId,created,identity,payload) VALUES(" +
          savedRow + ")");
    // The repeated pass reports success for a batch that is already in the outbox. The outbox
    // still counts 1, and the journal row is removed as after a first pass.
    EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId()))["status"], "queued");
    EXPECT_EQ(expectOk(cloud->outboxStats())["pending"], 1);
    EXPECT_EQ(shell("SELECT count(*) FROM forwarding_journal"), "0");
}

TEST_F(ForwardingJournal, OtherQueueIsQuarantinedAndTheNextRowMoves) {
    const QString first = record("2026-05-01T10:00:00.000Z");
    const QString second = record("2026-05-01T10:05:00.000Z");
    // The first row now names a queue other than the one passed to forwardPending().
    shell("UPDATE forwarding_journal SET queueId='old-queue' WHERE batchId='" + first + "'");
    EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId())),
              (QJsonObject{{"status", "quarantined"}, {"batchId", first}}));
    // The quarantined row no longer stands at the head, so the next pass reaches the second row.
    EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId()))["batchId"], second);
    const QJsonObject stats = expectOk(repository->forwardingStats());
    EXPECT_EQ(stats["pending"], 0);
    EXPECT_EQ(stats["quarantined"], 1);
}

// Each case spoils the older of two rows, in the journal or by putting a conflicting envelope in
// the outbox. The first pass must set that row aside, and the second must queue the newer one.
TEST_F(ForwardingJournal, PoisonedRowDoesNotHoldBackLaterRows) {
    struct Case {
        const char* name;
        std::function<void(const QString& batchId)> poison;
    };
    const std::vector<Case> cases = {
        {"queued payload differs",
         [&](const QString& batchId) {
             // The poisoned row was recorded first, so nextForwarding() returns it. Reusing its
             // identity gives the conflicting envelope the same batch id.
             QJsonObject identity = expectOk(repository->nextForwarding())["identity"].toObject();
             const QJsonObject other =
                 expectOk(sealEnvelope(kKey, identity, QJsonObject{{"readings", QJsonArray{}}}));
             expectOk(cloud->enqueue(other, "2026-05-01T10:00:00.000Z", queueId()));
             (void)batchId;
         }},
        {"queued under another key",
         [&](const QString&) {
             QJsonObject identity = expectOk(repository->nextForwarding())["identity"].toObject();
             // AES-GCM can't open this envelope with kKey, so its content can't be confirmed as
             // that of the row.
             const QJsonObject other = expectOk(sealEnvelope(
                 SecureBytes(QByteArray(32, '\x01')), identity, QJsonObject{{"readings", 1}}));
             expectOk(cloud->enqueue(other, "2026-05-01T10:00:00.000Z", queueId()));
         }},
        {"identity that no seal accepts",
         [&](const QString& batchId) {
             // An empty keyId makes the stored identity itself unusable, so this row fails at the
             // seal, before the outbox matters.
             shell(
                 "UPDATE forwarding_journal SET identity=json_set(identity,'$.keyId','') "
                 "WHERE batchId='" +
                 batchId + "'");
         }},
        {"queued registration differs",
         [&](const QString& batchId) {
             QJsonObject identity = expectOk(repository->nextForwarding())["identity"].toObject();
             // The batch id stays the same while the key id changes, so the envelope in the outbox
             // carries another identity than the row.
             identity["keyId"] = "rotated";
             expectOk(cloud->enqueue(expectOk(sealEnvelope(kKey, identity, {{"readings", 2}})),
                                     "2026-05-01T10:00:00.000Z", queueId()));
             (void)batchId;
         }},
    };
    for (const Case& c : cases) {
        // The journal starts empty for each case, while the outbox keeps what earlier cases
        // queued.
        shell("DELETE FROM forwarding_journal");
        const QString poisoned = record("2026-05-01T10:00:00.000Z");
        const QString next = record("2026-05-01T10:05:00.000Z");
        c.poison(poisoned);
        // One pass deals with one row: it reports the quarantine and leaves the next row for
        // another call.
        EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId())),
                  (QJsonObject{{"status", "quarantined"}, {"batchId", poisoned}}))
            << c.name;
        EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId())),
                  (QJsonObject{{"status", "queued"}, {"batchId", next}}))
            << c.name;
    }
}

TEST_F(ForwardingJournal, InputAndTransientErrorsKeepTheRowPending) {
    const QString batchId = record("2026-05-01T10:00:00.000Z");
    // One byte short of the 32 that kKey has. A bad key is the caller's mistake, so it must come
    // back as an error and not quarantine the row.
    const SecureBytes shortKey(QByteArray(31, '\x5a'));
    EXPECT_EQ(repository->forwardPending(*cloud, shortKey, queueId()).error().code,
              "invalid-envelope");
    {
        // Another writer holds cloud.sqlite: the enqueue times out as a database error.
        auto writer = openDatabase(dir.filePath("cloud.sqlite"), false);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without any change being made, so the
        // enqueue can't get it.
        executeSql(writer.get(), "BEGIN IMMEDIATE");
        EXPECT_EQ(repository->forwardPending(*cloud, kKey, queueId()).error().code, "database");
        executeSql(writer.get(), "ROLLBACK");
    }
    // Neither failure removed or quarantined the row, and the next line moves it with the right
    // key and a free database.
    EXPECT_EQ(expectOk(repository->forwardingStats())["pending"], 1);
    EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId()))["batchId"], batchId);
}

// A seal can fail without any fault of the row: such a row stays pending and moves once the
// random source works again, behind nothing and ahead of the rows after it.
TEST_F(ForwardingJournal, AFailedSealLeavesTheRowForTheNextPass) {
    const QString first = record("2026-05-01T10:00:00.000Z");
    const QString second = record("2026-05-01T10:05:00.000Z");
    {
        // The scope matters: its end restores the random source before the passes that must
        // succeed.
        const FailingRandomSource failing;
        // The second pass shows that the first failure left no mark that would change the outcome.
        for (int pass = 0; pass < 2; ++pass) {
            const Result<QJsonObject> moved = repository->forwardPending(*cloud, kKey, queueId());
            // Stops the test if a row moved after all, since there would be no error to compare
            // below.
            ASSERT_FALSE(moved.ok()) << QJsonDocument(moved.value()).toJson().constData();
            EXPECT_EQ(moved.error(), invalidEnvelopeError());
        }
    }
    const QJsonObject stats = expectOk(repository->forwardingStats());
    EXPECT_EQ(stats["pending"], 2);
    EXPECT_EQ(stats["quarantined"], 0);
    // No half-made envelope reached the outbox during the failed passes.
    EXPECT_EQ(expectOk(cloud->outboxStats())["pending"], 0);
    for (const QString& batchId : {first, second}) {
        // The payload is read before the pass because forwarding deletes the row. The loop also
        // checks the order: first, then second.
        const QJsonObject payload = expectOk(repository->nextForwarding())["payload"].toObject();
        EXPECT_EQ(expectOk(repository->forwardPending(*cloud, kKey, queueId())),
                  (QJsonObject{{"status", "queued"}, {"batchId", batchId}}));
        EXPECT_EQ(openWithPython(expectOk(cloud->queued(batchId))), payload);
    }
}

TEST_F(ForwardingJournal, RetentionAgeThenBudgetNewestKept) {
    EXPECT_EQ(expectOk(repository->forwardingStats()),
              (QJsonObject{{"pending", 0}, {"quarantined", 0}, {"bytes", 0}, {"dropped", 0}}));
    // With now at 2026-05-01T00:00, seven days back is 2026-04-24T00:00. This row is one
    // millisecond older and is dropped, while the next one lies exactly on the limit and stays.
    record("2026-04-23T23:59:59.999Z");
    record("2026-04-24T00:00:00.000Z");
    record("2026-04-30T00:00:00.000Z");
    const QString now = "2026-05-01T00:00:00.000Z";
    // The size of all three rows serves as the budget, so the first trim can drop by age alone.
    const qint64 all = expectOk(repository->forwardingStats())["bytes"].toInteger();
    EXPECT_EQ(expectOk(repository->trimForwarding(now, all)), (QJsonObject{{"dropped", 1}}));
    const qint64 left = expectOk(repository->forwardingStats())["bytes"].toInteger();
    // A budget equal to the stored size is enough. One byte less, as in the next call, costs the
    // oldest remaining row, and the one of 30 April stays.
    EXPECT_EQ(expectOk(repository->trimForwarding(now, left)), (QJsonObject{{"dropped", 0}}));
    EXPECT_EQ(expectOk(repository->trimForwarding(now, left - 1)), (QJsonObject{{"dropped", 1}}));
    EXPECT_EQ(expectOk(repository->nextForwarding())["created"], "2026-04-30T00:00:00.000Z");
    // The dropped count adds up over the calls: 1 + 0 + 1.
    EXPECT_EQ(expectOk(repository->forwardingStats())["dropped"], 2);
    // A date without a time, text that is no time and a negative budget are refused with the same
    // error.
    for (const auto& [time, budget] : std::vector<std::pair<QString, qint64>>{
             {"2026-05-01", 10}, {"not a time", 10}, {now, -1}}) {
        EXPECT_EQ(repository->trimForwarding(time, budget).error(),
                  (Error{"invalid-input", "Invalid retention options"}));
    }
}

// The combined budget the collector applies: the outbox first, the journal gets what is left.
TEST_F(ForwardingJournal, CombinedBudgetGivesTheOutboxPrecedence) {
    // This row moves to the outbox in the next step. The one recorded after it stays in the
    // journal, so both stores hold one row.
    record("2026-04-30T00:00:00.000Z");
    expectOk(repository->forwardPending(*cloud, kKey, queueId()));
    record("2026-04-30T01:00:00.000Z");
    const QString now = "2026-05-01T00:00:00.000Z";
    const qint64 outbox = expectOk(cloud->outboxStats())["bytes"].toInteger();
    const qint64 budget = outbox + 10;  // room for the outbox, not for the journal row
    expectOk(cloud->trimOutbox(now, budget));
    const qint64 kept = expectOk(cloud->outboxStats())["bytes"].toInteger();
    // The clamp is needed because trimForwarding() refuses a negative budget, which would arise if
    // the outbox kept more than the whole budget. Here the outbox keeps all its bytes, so 10 are
    // left and the journal row doesn't fit.
    expectOk(repository->trimForwarding(now, std::max<qint64>(0, budget - kept)));
    EXPECT_EQ(expectOk(cloud->outboxStats())["pending"], 1);
    EXPECT_EQ(expectOk(repository->forwardingStats())["pending"], 0);
    EXPECT_EQ(expectOk(repository->forwardingStats())["dropped"], 1);
}

}  // namespace
}  // namespace orv::test
