/*
 * Runs orv-update-probe as a child process and judges it by its exit code and the JSON line it
 * prints. The fetch tests point it at a test server and compare its answer with what that server
 * served and recorded, covering resumption, refused statuses and addresses, a stalled reply and a
 * certificate it does not trust. The fingerprint test needs no server: it feeds a binding to the
 * probe and to Python and compares the two digests.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"

namespace {

using orv::test::UpdateServer;

// The defaults describe a probe that did not start: exit code -1 and an empty line.
struct ProbeRun {
    int exitCode = -1;
    QJsonObject line;
    QByteArray err;
};

ProbeRun probe(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(ORV_UPDATE_PROBE, arguments);
    if (!process.waitForStarted(5000)) return {};
    process.write(input);
    // The probe's fingerprint command reads standard input to its end, so it would keep waiting if
    // this channel stayed open.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    // Output that is not a JSON object becomes an empty object, which matches neither a result nor
    // failure().
    return {process.exitCode(),
            QJsonDocument::fromJson(process.readAllStandardOutput().trimmed()).object(),
            process.readAllStandardError()};
}

// The message is the same for every code, and comparing the whole line also shows that no result
// was printed.
QJsonObject failure(const char* code) {
    return {{"error", QJsonObject{{"code", code}, {"message", "Update request failed"}}}};
}

// orv-update-probe fetch is a program of its own: it trusts the system store only, so these run
// only when the fixture installed the test CA there.
class UpdateProbeFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the installed CA the pointer stays null; SetUp then skips each test before using
        // it, and deleting null does nothing.
        if (orv::test::testCaUnavailable().isEmpty()) server = new UpdateServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        const QString unavailable = orv::test::testCaUnavailable();
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(server->error().isEmpty()) << server->error().toStdString();
        // The server is shared by the suite, so requests recorded by an earlier test must not
        // count in this one.
        server->reset();
    }

    // resume is either empty or an offset followed by an ETag, since the probe takes a URL alone
    // or all three.
    static ProbeRun fetch(const QString& url, const QStringList& resume = {}) {
        return probe(QStringList{"fetch", url} + resume);
    }

    static inline UpdateServer* server = nullptr;
};

TEST_F(UpdateProbeFetchTest, FetchesAndResumesAnArtifact) {
    // 5000 + 4 = 5004 bytes, with an end that differs from the rest.
    const QByteArray bytes = QByteArray::fromStdString(std::string(5000, 'a')) + "tail";
    const UpdateServer::Artifact artifact = server->addArtifact(bytes);
    const ProbeRun whole = fetch(server->url(artifact.path).toString());
    ASSERT_EQ(whole.exitCode, 0) << QJsonDocument(whole.line).toJson().toStdString();
    const QJsonObject result = whole.line["result"].toObject();
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(result["headers"]["etag"], QString::fromLatin1(artifact.etag));
    // Header names are reported in lower case, and QJsonObject lookups are case-sensitive.
    EXPECT_FALSE(result["headers"].toObject().contains("ETag"));
    EXPECT_EQ(result["size"], bytes.size());
    EXPECT_EQ(result["sha256"], artifact.sha256);

    // Resuming at 1024 leaves bytes 1024 to 5003, which is 5004 - 1024 = 3980 bytes.
    const ProbeRun resumed =
        fetch(server->url(artifact.path).toString(), {"1024", QString::fromLatin1(artifact.etag)});
    ASSERT_EQ(resumed.exitCode, 0) << QJsonDocument(resumed.line).toJson().toStdString();
    const QJsonObject tail = resumed.line["result"].toObject();
    EXPECT_EQ(tail["status"], 206);
    EXPECT_EQ(tail["headers"]["content-range"], "bytes 1024-5003/5004");
    EXPECT_EQ(tail["size"], bytes.size() - 1024);
    // The probe hashes only what arrives in its own run, so this is the digest of the tail and not
    // of the artifact.
    EXPECT_EQ(tail["sha256"],
              QString::fromLatin1(
                  QCryptographicHash::hash(bytes.mid(1024), QCryptographicHash::Sha256).toHex()));

    const QJsonArray requests = server->requests();
    ASSERT_EQ(requests.size(), 2);
    const QJsonObject first = requests[0].toObject();
    const QJsonObject second = requests[1].toObject();
    // Asks for the body without compression, so offsets and sizes count the artifact's own bytes.
    EXPECT_EQ(UpdateServer::header(first, "Accept-Encoding"), "identity");
    EXPECT_TRUE(UpdateServer::header(first, "Range").isNull());
    EXPECT_TRUE(UpdateServer::header(first, "If-Range").isNull());
    EXPECT_EQ(UpdateServer::header(second, "Range"), "bytes=1024-");
    // If-Range ties the range to this ETag: a server whose artifact has changed sends the whole
    // new one instead of a tail that does not fit.
    EXPECT_EQ(UpdateServer::header(second, "If-Range"), QString::fromLatin1(artifact.etag));
    EXPECT_EQ(UpdateServer::header(second, "Accept-Encoding"), "identity");
}

// Only a 409 from exactly /api/updates/v1/transitions means bootstrap-required. The same status on
// another path, even with just a trailing slash added, and a 404 on that path are plain
// verification failures.
TEST_F(UpdateProbeFetchTest, StatusesOtherThanSuccessFail) {
    struct Case {
        const char* path;
        QJsonObject reply;
        const char* code;
    } cases[] = {
        {"/api/updates/v1/catalog/stable",
         {{"status", 302}, {"headers", QJsonObject{{"Location", "/moved"}}}},
         "verification-failed"},
        {"/api/updates/v1/transitions", {{"status", 409}}, "bootstrap-required"},
        {"/api/updates/v1/catalog/stable", {{"status", 409}}, "verification-failed"},
        {"/api/updates/v1/artifacts/x", {{"status", 409}}, "verification-failed"},
        {"/api/updates/v1/transitions/", {{"status", 409}}, "verification-failed"},
        {"/api/updates/v1/transitions", {{"status", 404}}, "verification-failed"},
    };
    for (const Case& c : cases) {
        // Several cases use the same path with different replies, so each starts from a reset
        // server.
        server->reset();
        server->script(c.path, c.reply);
        const ProbeRun run = fetch(server->url(c.path).toString());
        EXPECT_EQ(run.line, failure(c.code))
            << c.path << " exit " << run.exitCode << ": " << run.err.constData();
    }
    // The redirect was not followed.
    server->reset();
    server->script("/api/updates/v1/catalog/stable",
                   {{"status", 302}, {"headers", QJsonObject{{"Location", "/moved"}}}});
    (void)fetch(server->url("/api/updates/v1/catalog/stable").toString());
    // A followed redirect would show up as a second request, for /moved.
    const QJsonArray requests = server->requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["path"], "/api/updates/v1/catalog/stable");
}

TEST_F(UpdateProbeFetchTest, UnfitAddressesAreRefusedWithoutSending) {
    // Three of the addresses use the running server's port, so they are refused for their form and
    // not for want of a listener.
    const QString port = QString::number(server->origin().port());
    const QString path = "/api/updates/v1/catalog/stable";
    // In turn: plain http, user info, a fragment, and an https address without a host. They answer
    // check-failed, unlike a transfer that was tried and failed.
    for (const QString& url :
         {"http://localhost:" + port + path, "https://user@localhost:" + port + path,
          "https://localhost:" + port + path + "#part", QString("https:" + path)}) {
        EXPECT_EQ(fetch(url).line, failure("check-failed")) << url.toStdString();
    }
    EXPECT_EQ(server->requests().size(), 0);
}

TEST_F(UpdateProbeFetchTest, AStalledCatalogueFailsAfterFiveSeconds) {
    const QString path = "/api/updates/v1/catalog/stable";
    server->script(path, {{"status", 200}, {"body", "{}"}, {"delay", 20}});
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(fetch(server->url(path).toString()).line, failure("verification-failed"));
    // The window allows for timer tolerance below five seconds and for starting the process above
    // it, and closes well before the delayed reply is due.
    EXPECT_GE(elapsed.elapsed(), 4500);
    EXPECT_LT(elapsed.elapsed(), 9000);
}

TEST_F(UpdateProbeFetchTest, AnUntrustedCertificateFails) {
    UpdateServer rogue(UpdateServer::Certificate::Untrusted);
    ASSERT_TRUE(rogue.error().isEmpty()) << rogue.error().toStdString();
    // The artifact exists on this server, so a trusted certificate would have let the fetch
    // succeed.
    const UpdateServer::Artifact artifact = rogue.addArtifact(100);
    EXPECT_EQ(fetch(rogue.url(artifact.path).toString()).line, failure("verification-failed"));
}

// The collector and key ids hold quotes, a backslash, a slash, non-ASCII letters and control
// characters, because both computations must escape them alike. An entry in changes replaces the
// default of the same name.
QJsonObject binding(const QJsonObject& changes = {}) {
    QJsonObject binding{{"installationId", "3f0c2a4e-0d6b-4d1e-9a51-2f3e4d5c6b7a"},
                        {"serverUrl", "https://cloud.example.test:8443"},
                        {"serverId", "srv-1"},
                        {"collectorId", "col \"7\"/\\ é \u263a"},
                        {"keyId", "key\u0001\t1"},
                        {"credentialRef", "cloud/registration"}};
    for (auto it = changes.begin(); it != changes.end(); ++it) binding.insert(it.key(), it.value());
    return binding;
}

// A missing result also reads as an empty string, so the exit code is what tells a refused binding
// from a failed run.
QString fingerprint(const QJsonObject& binding) {
    const ProbeRun run = probe({"fingerprint"}, QJsonDocument(binding).toJson());
    EXPECT_EQ(run.exitCode, 0);
    return run.line["result"].toString();
}

// Python's standard library computes the same fingerprint from the same binding.
QString pythonFingerprint(const QJsonObject& binding) {
    QProcess python;
    // The digest covers a compact JSON array of the six values in this fixed order, not the object
    // with its sorted keys. Non-ASCII characters are hashed as UTF-8 and not as escapes.
    python.start("/usr/bin/python3",
                 {"-c",
                  "import hashlib, json, sys\n"
                  "b = json.load(sys.stdin)\n"
                  "order = ['serverUrl', 'serverId', 'collectorId', 'installationId', 'keyId',"
                  " 'credentialRef']\n"
                  "text = json.dumps([b[k] for k in order], separators=(',', ':'),"
                  " ensure_ascii=False)\n"
                  "print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n"});
    python.write(QJsonDocument(binding).toJson());
    python.closeWriteChannel();
    python.waitForFinished(10000);
    return QString::fromLatin1(python.readAllStandardOutput().trimmed());
}

TEST(UpdateProbeFingerprintTest, MatchesAnIndependentComputation) {
    const QString expected = pythonFingerprint(binding());
    // A SHA-256 digest has 64 hex digits. Without this check, a Python that failed to run would
    // give an empty string that an empty fingerprint could match.
    ASSERT_EQ(expected.size(), 64);
    EXPECT_EQ(fingerprint(binding()), expected);
    const QJsonObject other = binding({{"credentialRef", "cloud/registration-2"}});
    EXPECT_EQ(fingerprint(other), pythonFingerprint(other));
    EXPECT_NE(fingerprint(other), expected);
    // An explicit default port, a trailing slash, plain http and an upper-case host each give an
    // empty fingerprint, though the probe still exits with 0.
    for (const char* url : {"https://cloud.example.test:443", "https://cloud.example.test/",
                            "http://localhost:8443", "https://Cloud.example.test:8443"}) {
        EXPECT_EQ(fingerprint(binding({{"serverUrl", url}})), "") << url;
    }
}

}  // namespace
