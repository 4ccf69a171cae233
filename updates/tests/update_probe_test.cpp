/*
 * Runs the program named by ORV_UPDATE_PROBE as a child process and checks its exit code and its
 * line of output for catalogues, trust transitions, release checks and process identities.
 * Metadata cases start as a JSON description, which metadataPeer turns into the bytes that the
 * child then reads on standard input. Keys and the sample release are made once and shared by the
 * suite, while each test gets its own temporary directory with a fresh trust file. Refusals of
 * metadata share one fixed answer, so a row label accompanies each check to tell failures apart.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "core/build_info.h"
#include "core/tests/json_helpers.h"
#include "updates/installation/process_identity.h"
#include "updates/tests/metadata_peer.h"

namespace {

using orv::test::compact;
using orv::test::metadataPeer;
using orv::test::patched;
using orv::test::PeerKey;
using orv::test::trustJson;

// Milliseconds. It is also the default now, so a catalogue read at the very instant of its issue
// has to be accepted.
constexpr qint64 kIssued = 1'800'000'000'000;
// 7 days of 86,400,000 ms. The default catalogue uses this window in full.
constexpr qint64 kWeek = 604'800'000;
// Compared byte for byte with the trimmed output, so key order and spacing count too.
const QByteArray kRefused =
    R"({"error":{"code":"verification-failed","message":"Invalid update protocol"}})";

// The defaults stand for a child that did not start: -1 and an empty line match neither an
// accepted nor a refused run.
struct ProbeRun {
    int exitCode = -1;
    QByteArray line;
};

// Each row is one attack on the metadata, made by the peer and answered by orv-update-probe.
class UpdateProbeTest : public ::testing::Test {
public:
    // Tests pick keys by position: the first three appear in trusts, while the last one is only
    // used as a signer from outside them.
    static void SetUpTestSuite() {
        keys_ = orv::test::makeKeys({"k1", "k2", "k3", "x"});
        release_ = orv::test::peerRelease();
    }
    static void TearDownTestSuite() { keys_.clear(); }

protected:
    // A failed assertion here keeps the test body from running, so the later keys_[0] to keys_[3]
    // are within range.
    void SetUp() override {
        ASSERT_EQ(keys_.size(), 4);
        ASSERT_TRUE(directory_.isValid());
        // One key at generation 4 is the starting point of the transition cases, so the next valid
        // step is generation 5.
        trustFile_ = writeFile("trust.json", compact(trustJson({keys_[0]}, 4)));
    }

    // Returns the path even when opening fails, since a gtest ASSERT cannot be used in a function
    // that returns a value. The QFile destructor flushes and closes the file before a child reads
    // it.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = directory_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    static ProbeRun probe(const QStringList& arguments, const QByteArray& input) {
        QProcess process;
        process.start(ORV_UPDATE_PROBE, arguments);
        if (!process.waitForStarted(5000)) return {};
        process.write(input);
        // Signals end of input once the pending bytes are written; a child that reads to the end
        // would otherwise keep waiting.
        process.closeWriteChannel();
        // Waiting also moves the buffered input and output through the pipes, so large envelopes
        // need no separate write loop.
        process.waitForFinished(30000);
        return {process.exitCode(), process.readAllStandardOutput().trimmed()};
    }

    // The catalogue probe with highestSequence 5, lastAcceptedTimeMs 0 and now kIssued unless said.
    ProbeRun catalog(const QByteArray& envelope, qint64 now = kIssued, qint64 lastAccepted = 0) {
        return probe(
            {"catalog", trustFile_, "5", QString::number(lastAccepted), QString::number(now)},
            envelope);
    }

    // The given fields replace the defaults. Sequence 5 equals the highest sequence that catalog
    // passes to the child, which makes it the lowest one still accepted.
    static QJsonObject catalogRequest(const QJsonObject& fields = {}) {
        return patched(QJsonObject{{"op", "catalog"},
                                   {"signer", keys_[0].signer()},
                                   {"sequence", 5},
                                   {"issuedAt", kIssued},
                                   {"expiresAt", kIssued + kWeek},
                                   {"releases", QJsonArray{release_}}},
                       fields);
    }

    // An answer without an envelope string gives empty bytes, because the QJson accessors fall
    // back to defaults.
    static QByteArray catalogEnvelope(const QJsonObject& fields = {}) {
        return metadataPeer(catalogRequest(fields))
            .toObject()
            .value("envelope")
            .toString()
            .toUtf8();
    }

    // Pairs the new trust with the key that signs it. The signer is not checked against any trust
    // here, which lets the forged rows be built with the same helper.
    static QJsonObject transitionStep(const QList<PeerKey>& keys, qint64 generation,
                                      const PeerKey& signer,
                                      const QString& origin = orv::test::kTestOrigin) {
        return {{"trust", trustJson(keys, generation, origin)}, {"signer", signer.signer()}};
    }

    static QByteArray transitions(const QJsonArray& steps) {
        return metadataPeer(QJsonObject{{"op", "transitions"}, {"steps", steps}})
            .toObject()
            .value("response")
            .toString()
            .toUtf8();
    }

    // Trailing spaces are insignificant in JSON, so only the size changes and a refusal can be put
    // down to the byte limit. Expects size to be no smaller than the text.
    static QByteArray padded(QByteArray text, qsizetype size) {
        return text.append(QByteArray(size - text.size(), ' '));
    }

    // Shared between tests, so a test that needs a key with another id changes a copy.
    static inline QList<PeerKey> keys_;
    static inline QJsonObject release_;
    QTemporaryDir directory_;
    QString trustFile_;
};

// The exit code alone is not enough: identifying process 0 also exits with 1, but with a different
// error.
void expectRefused(const ProbeRun& run, const char* row) {
    EXPECT_EQ(run.exitCode, 1) << row;
    EXPECT_EQ(run.line, kRefused) << row;
}

// A line that is not JSON parses to an empty object, so the sequence reads as 0 and the checks
// fail without a crash. The raw line is put in the message because it carries the error of a
// refused run.
void expectCatalogue(const ProbeRun& run, qint64 sequence, const char* row,
                     const QJsonObject& release) {
    EXPECT_EQ(run.exitCode, 0) << row << ": " << run.line.toStdString();
    const QJsonObject result =
        QJsonDocument::fromJson(run.line).object().value("result").toObject();
    EXPECT_EQ(result.value("sequence").toInteger(), sequence) << row;
    EXPECT_EQ(result.value("releases").toArray(), QJsonArray{release}) << row;
}

TEST_F(UpdateProbeTest, ArbitraryMetadataIsRefused) {
    const QByteArray valid = catalogEnvelope();
    // Shows that the untouched envelope passes, so the refusal below comes from the edit.
    expectCatalogue(catalog(valid), 5, "valid", release_);
    QJsonObject changed = QJsonDocument::fromJson(valid).object();
    QByteArray payload =
        QByteArray::fromBase64(changed.value("payloadBase64").toString().toLatin1());
    // Only the payload is rewritten; the signature stays the one made for sequence 5. The new
    // sequence is higher, so the rollback rule cannot be the cause of the refusal.
    payload.replace("\"sequence\":5", "\"sequence\":9");
    changed.insert("payloadBase64", QString(payload.toBase64()));
    expectRefused(catalog(compact(changed)), "payload changed");
    PeerKey outsider = keys_[3];
    // The id is found in the trust file but belongs to another key, so the signature check has to
    // fail. The next case uses the same key under its own id, where the lookup already fails.
    outsider.id = "k1";
    expectRefused(catalog(catalogEnvelope({{"signer", outsider.signer()}})),
                  "key outside the trust");
    expectRefused(catalog(catalogEnvelope({{"signer", keys_[3].signer()}})), "unknown keyId");
}

TEST_F(UpdateProbeTest, CrossProtocolMetadataIsRefused) {
    // Signer, sequence and times keep their valid defaults in both cases; the label is all that
    // differs.
    expectRefused(catalog(catalogEnvelope({{"label", "transition"}})), "transition label");
    expectRefused(catalog(catalogEnvelope({{"label", "catalog-without-nul"}})),
                  "label without NUL");
}

TEST_F(UpdateProbeTest, RollbackAndFreeze) {
    // The child is told that 5 is the highest sequence seen, so 4 is refused, 5 may be repeated
    // and 6 moves forward.
    expectRefused(catalog(catalogEnvelope({{"sequence", 4}})), "lower sequence, fresh");
    expectCatalogue(catalog(catalogEnvelope()), 5, "same sequence again", release_);
    expectCatalogue(catalog(catalogEnvelope({{"sequence", 6}})), 6, "higher sequence", release_);
    const QByteArray week = catalogEnvelope();
    // Expiry is exclusive: at 1,800,604,800,000 the catalogue is refused, one millisecond earlier
    // it is accepted.
    expectRefused(catalog(week, kIssued + kWeek), "now = expiresAt");
    expectCatalogue(catalog(week, kIssued + kWeek - 1), 5, "now = expiresAt - 1", release_);
    // Read at its issue time, this catalogue is neither early nor expired; only the length of its
    // window is out of bounds.
    expectRefused(catalog(catalogEnvelope({{"expiresAt", kIssued + kWeek + 1}})),
                  "window of 604,800,001 ms");
    expectRefused(catalog(week, kIssued - 1), "issued in the future");
    // 10 ms after issue is well inside the window, but the clock stands 1 ms behind the last
    // accepted time.
    expectRefused(catalog(week, kIssued + 10, kIssued + 11), "now below lastAcceptedTimeMs");
}

TEST_F(UpdateProbeTest, EndlessDataIsCapped) {
    const QJsonObject full = metadataPeer(catalogRequest({{"payloadSize", 262144}})).toObject();
    const QByteArray envelope = full.value("envelope").toString().toUtf8();
    ASSERT_EQ(full.value("payload").toString().size(), 262144);
    // In Base64 262,144 bytes take 349,528 characters, which leaves room below the envelope limit
    // tried next.
    expectCatalogue(catalog(envelope), 5, "payload of 262,144 bytes", release_);
    expectCatalogue(catalog(padded(envelope, 360000)), 5, "envelope of 360,000 bytes", release_);
    expectRefused(catalog(padded(envelope, 360001)), "envelope of 360,001 bytes");
    // One more payload byte still encodes to 349,528 characters, so the envelope size stays the
    // same and the payload limit alone decides.
    expectRefused(catalog(catalogEnvelope({{"payloadSize", 262145}})), "payload of 262,145 bytes");

    QJsonArray steps;
    // Generations 5 to 21 make 17 steps. Without the last there are 16, ending at generation 20.
    for (int generation = 5; generation <= 21; ++generation) {
        steps.append(transitionStep({keys_[0]}, generation, keys_[0]));
    }
    QJsonArray sixteen = steps;
    sixteen.removeLast();
    const QByteArray chain = transitions(sixteen);
    const ProbeRun accepted = probe({"transitions", trustFile_}, padded(chain, 400000));
    EXPECT_EQ(accepted.exitCode, 0) << accepted.line.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(accepted.line)["result"]["generation"].toInteger(), 20);
    expectRefused(probe({"transitions", trustFile_}, padded(chain, 400001)),
                  "transitions of 400,001 bytes");
    expectRefused(probe({"transitions", trustFile_}, transitions(steps)), "17 transitions");
}

TEST_F(UpdateProbeTest, RotationKeepsOneKey) {
    // The second step is signed by a key that the trust file does not hold and that only the first
    // step adds. Each step must therefore be checked against the trust left by the one before it.
    const ProbeRun run = probe({"transitions", trustFile_},
                               transitions({transitionStep({keys_[0], keys_[1]}, 5, keys_[0]),
                                            transitionStep({keys_[1], keys_[2]}, 6, keys_[1])}));
    ASSERT_EQ(run.exitCode, 0) << run.line.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(run.line).object().value("result").toObject(),
              trustJson({keys_[1], keys_[2]}, 6));
}

TEST_F(UpdateProbeTest, ForgedRotationIsRefused) {
    const QJsonObject to5 = transitionStep({keys_[0], keys_[1]}, 5, keys_[0]);
    PeerKey outsider = keys_[3];
    outsider.id = "k1";
    struct Row {
        const char* name;
        QJsonArray steps;
    };
    // From generation 4 with one key, a valid step goes to exactly 5, is signed by that key and
    // keeps at least one old key. In the rows with two steps the first is valid, so they show that
    // a bad later step refuses the whole input.
    const Row rows[] = {
        {"signer outside the previous trust", {transitionStep({keys_[0], keys_[1]}, 5, outsider)}},
        {"4 to 6", {transitionStep({keys_[0]}, 6, keys_[0])}},
        {"4 to 4", {transitionStep({keys_[0]}, 4, keys_[0])}},
        {"all keys new", {transitionStep({keys_[1]}, 5, keys_[0])}},
        {"another origin",
         {transitionStep({keys_[0]}, 5, keys_[0], "https://elsewhere.example.test")}},
        {"valid step, then a forged one", {to5, transitionStep({keys_[1]}, 6, outsider)}},
        {"valid step, then a replay of it", {to5, to5}},
        {"signed as a catalogue", {patched(to5, {{"label", "catalog"}})}},
    };
    for (const Row& row : rows) {
        expectRefused(probe({"transitions", trustFile_}, transitions(row.steps)), row.name);
    }
}

TEST_F(UpdateProbeTest, MalformedEncodingsAreRefused) {
    // The URL-safe row only means something where '+' or '/' occurs, which depends on the run's
    // keys: vary the expiry until one of the two texts holds either.
    QJsonObject valid;
    QString payload, signature, urlSafePayload, urlSafeSignature;
    // Both pairs of strings start out empty and equal, so the body runs at least once. Taking at
    // most 63 ms off the expiry keeps the catalogue valid at kIssued.
    for (qint64 earlier = 0;
         earlier < 64 && urlSafePayload == payload && urlSafeSignature == signature; ++earlier) {
        valid = QJsonDocument::fromJson(catalogEnvelope({{"expiresAt", kIssued + kWeek - earlier}}))
                    .object();
        payload = valid.value("payloadBase64").toString();
        signature = valid.value("signatureBase64").toString();
        urlSafePayload = payload;
        urlSafePayload.replace('+', '-').replace('/', '_');
        urlSafeSignature = signature;
        urlSafeSignature.replace('+', '-').replace('/', '_');
    }
    ASSERT_TRUE(urlSafePayload != payload || urlSafeSignature != signature);
    // The last row below removes exactly these two padding characters.
    ASSERT_TRUE(signature.endsWith("=="));
    // Each row spells the same bytes in another way, which a lenient decoder would accept: a line
    // break, a trailing newline, the URL-safe alphabet and missing padding.
    const QJsonObject rows[] = {
        {{"payloadBase64", payload.left(76) + "\n" + payload.mid(76)}},
        {{"signatureBase64", signature + "\n"}},
        {{"payloadBase64", urlSafePayload}, {"signatureBase64", urlSafeSignature}},
        {{"signatureBase64", signature.chopped(2)}},
    };
    for (const QJsonObject& row : rows) {
        expectRefused(catalog(compact(patched(valid, row))), compact(row).constData());
    }
}

TEST_F(UpdateProbeTest, ReleasesForOtherBuildsAreRefused) {
    // Target and architecture come from this build, so the rows differ from the installed program
    // only in what they patch.
    const QString installed =
        writeFile("installed.json", compact({{"product", "collector"},
                                             {"target", orv::build_info::target},
                                             {"architecture", orv::build_info::architecture},
                                             {"sequence", 2},
                                             {"version", "1.1.0"},
                                             {"agentVersion", "1.1.0"},
                                             {"osVersion", "6.1.0"},
                                             {"runtimeMajor", 6},
                                             {"storageVersion", 2}}));
    struct Row {
        const char* name;
        QJsonObject release;
        QString reason;
    };
    const Row rows[] = {
        {"fits", patched(release_, {{"sequence", 3}}), ""},
        {"higher sequence, lower version",
         patched(release_, {{"sequence", 3}, {"version", "1.0.9"}}), "Build downgrade or replay"},
        {"higher version, same sequence", patched(release_, {{"sequence", 2}}),
         "Build downgrade or replay"},
        {"another target", patched(release_, {{"sequence", 3}, {"target", "windows-x64"}}),
         "Product or target mismatch"},
    };
    for (const Row& row : rows) {
        const ProbeRun run = probe({"release", installed}, compact(row.release));
        EXPECT_EQ(run.exitCode, 0) << row.name;
        // An unsuitable release is still a normal result with exit code 0; the reason says why,
        // and an empty one means that it fits.
        EXPECT_EQ(run.line, compact({{"result", QJsonObject{{"reason", row.reason}}}})) << row.name;
    }
}

}  // namespace

namespace {

TEST_F(UpdateProbeTest, IdentifiesProcesses) {
    // The test process identifies itself and must get the same answer from the child. It stays
    // alive throughout, so its process id cannot pass to another process in between.
    const auto self = orv::updates::identifyProcess(static_cast<quint64>(::getpid()));
    ASSERT_TRUE(self.ok());
    const ProbeRun run = probe({"identify", QString::number(::getpid())}, {});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.line, compact({{"result", orv::updates::processIdentityJson(self.value())}}));
    const ProbeRun none = probe({"identify", "0"}, {});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(
        none.line,
        R"({"error":{"code":"local-ownership","message":"Local installation ownership unavailable"}})");
}

}  // namespace
