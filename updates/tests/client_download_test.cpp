// The artifact download of an approved release against the fake update server: what it sends,
// what it keeps, and every answer it must refuse.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include "core/tests/json_helpers.h"
#include "tests/support/wait.h"
#include "updates/tests/server_client_fixture.h"

namespace {

using namespace orv::updates;
using orv::test::patched;
using orv::test::UpdateServer;

// The 1 in the query matches the number ClientFixture::config() gives to trustOf(), so a client
// built from that config asks for exactly this path.
const QString kTransitions = "/api/updates/v1/transitions?after=1";
const QString kCatalog = "/api/updates/v1/catalog/stable";
// Large enough that the cuts at 100000 and 65536 bytes and the hold at 16384 all fall inside the
// transfer.
constexpr qint64 kArtifactSize = 300000;
// Free space the client wants on top of the artifact. With 300000 bytes to fetch, 67408864 free is
// enough and 67408863 is not, as the space test below checks.
constexpr qint64 kHeadroom = 67108864;

// Fixture whose catalogue lists one release that matches an artifact on the fake server. Tests
// script the answer for artifact_.path, let a client approve the release, wait with settles(), and
// then compare the status, operation.json and the staging directory.
class UpdateDownloadTest : public orv::test::ServerClientFixture {
protected:
    // The base SetUp() may skip or fail, and that ends only its own body, so the check has to come
    // before server_ is used. The order after it matters too: the release needs the artifact's
    // digest and size, and the catalogue needs the release.
    void SetUp() override {
        ServerClientFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        artifact_ = server_->addArtifact(kArtifactSize, 11);
        release_ = orv::test::peerRelease({{"sha256", artifact_.sha256}, {"size", artifact_.size}});
        serveMetadata();
    }

    // Signs the catalogue from release_ as it is at the time of the call. Call it again after
    // server_->reset() or after release_ has been replaced.
    void serveMetadata() {
        serve(kTransitions, R"({"transitions":[]})");
        serve(kCatalog, catalog({{"releases", QJsonArray{release_}}}));
    }

    // A negative freeSpace leaves the config's own setting in place, while 0 and above replace it
    // with a fixed answer, so a full disk can be expressed as well.
    Config config(qint64 freeSpace = -1) const {
        // The qualified call is needed because the new variable named config already hides the
        // functions of that name in its own initializer.
        Config config = ClientFixture::config();
        if (freeSpace >= 0) config.freeSpace = [freeSpace](const QString&) { return freeSpace; };
        return config;
    }

    // A checked client whose approval has been made; the download is under way or done.
    std::unique_ptr<Client> approvedClient(Config config, const QString& requestId = "q1") {
        // Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a
        // function that returns a value. The client is returned even then.
        auto client = makeClient(std::move(config), transport_);
        const auto checked = checkNow(*client);
        EXPECT_TRUE(checked.ok());
        const auto approved =
            approveNow(*client, release_.value("id").toString(), artifact_.sha256, requestId);
        EXPECT_TRUE(approved.ok()) << (approved.ok() ? "" : approved.error().code.toStdString());
        return client;
    }

    // Without an operation in the status this gives an empty string, which settles() counts as
    // settled. Wait for the approval or the resume to answer before relying on it.
    static QString phaseOf(const Client& client) {
        return client.status().value("operation").toObject().value("phase").toString();
    }

    // Waits until the operation leaves the download.
    static bool settles(const Client& client) {
        // These three phases are the ones that count as still working. Another phase, failed
        // included, ends the wait with true, so callers must still check the phase or the error
        // code.
        return orv::test::waitUntil(
            [&] {
                const QString phase = phaseOf(client);
                return phase != "approved" && phase != "downloading" && phase != "verifying";
            },
            20000);
    }

    QString staged(const QString& name) const { return path("staging/" + name); }
    // A missing file and an empty one both give an empty array, so tests that need the file to be
    // gone ask QFile::exists() instead.
    QByteArray stagedBytes() const {
        QFile file(staged("artifact.part"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Leaves out the metadata requests and keeps the server's order, so that a resumed download is
    // found at index 1. It compares with the current artifact_, so replace that before calling
    // this.
    QJsonArray artifactRequests() const {
        QJsonArray found;
        for (const QJsonValue& request : server_->requests()) {
            if (request.toObject().value("path") == artifact_.path) found.append(request);
        }
        return found;
    }

    UpdateServer::Artifact artifact_;
};

TEST_F(UpdateDownloadTest, AnApprovedReleaseIsStreamedVerifiedAndReady) {
    // Built step by step instead of through approvedClient(), because the signal has to be
    // connected before the approval starts the download.
    auto client = makeClient(config(), transport_);
    ASSERT_TRUE(checkNow(*client).ok());
    QList<qint64> received;
    QObject::connect(client.get(), &Client::statusChanged, [&] {
        // A status without progress reads as 0, so notices from before the first byte do not
        // disturb the ascending order checked below.
        received.append(
            client->status().value("progress").toObject().value("received").toInteger());
    });
    ASSERT_TRUE(approveNow(*client, "r-1", artifact_.sha256, "q1").ok());
    ASSERT_TRUE(settles(*client));
    EXPECT_EQ(phaseOf(*client), "ready");

    const QJsonArray requests = artifactRequests();
    ASSERT_EQ(requests.size(), 1);
    // The listed size and digest are those of the plain bytes, so the server must not be invited
    // to compress them.
    EXPECT_EQ(UpdateServer::header(requests[0].toObject(), "accept-encoding"), "identity");
    // Nothing is staged yet, so a fresh download must not ask for a range.
    EXPECT_TRUE(UpdateServer::header(requests[0].toObject(), "range").isNull());
    // More than four notices show that progress is reported while the body arrives, not just once
    // at the end.
    EXPECT_GT(received.size(), 4);
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(client->status().value("progress"),
              (QJsonObject{{"received", kArtifactSize}, {"total", kArtifactSize}}));
    EXPECT_EQ(client->status().value("errorCode"), "");

    // The file is read back and hashed here, independently of the client's own verification.
    const QByteArray bytes = stagedBytes();
    EXPECT_EQ(bytes.size(), kArtifactSize);
    EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(),
              artifact_.sha256.toLatin1());
    EXPECT_FALSE(QFile::exists(staged("reservation")));
    const QJsonObject operation = readFile("operation.json");
    EXPECT_EQ(operation.value("phase"), "ready");
    EXPECT_EQ(operation.value("etag"), QString::fromLatin1(artifact_.etag));
    // The two views differ on success: the status carries an empty errorCode, while the stored
    // record has no such key.
    EXPECT_FALSE(operation.contains("errorCode"));
}

TEST_F(UpdateDownloadTest, RefusedAnswersFailTheOperationAndRemoveTheArtifact) {
    const QString etag = QString::fromLatin1(artifact_.etag);
    struct Case {
        const char* name;
        QJsonObject fault;  // a script for the artifact path
    };
    // Each entry spoils one aspect of the answer. The 206 entry announces bytes 0-299999/300000,
    // which is the whole artifact, and is still refused because the request had no range. The last
    // entry promises 4 bytes and sends the 3 of "abc".
    const Case cases[] = {
        {"other bytes of the listed size", {{"otherBytes", true}}},
        {"more bytes than the size", {{"extraBytes", 10}}},
        {"an entity tag without quotes", {{"etag", artifact_.sha256}}},
        {"an entity tag in upper case", {{"etag", "\"" + artifact_.sha256.toUpper() + "\""}}},
        {"a content encoding", {{"headers", QJsonObject{{"Content-Encoding", "gzip"}}}}},
        {"206 to a fresh request",
         {{"status", 206},
          {"headers",
           QJsonObject{{"ETag", etag},
                       {"Content-Range",
                        QString("bytes 0-%1/%2").arg(kArtifactSize - 1).arg(kArtifactSize)}}},
          {"body", "x"}}},
        {"a wrong length",
         {{"status", 200},
          {"headers", QJsonObject{{"ETag", etag}}},
          {"body", "abc"},
          {"contentLength", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        // The arguments repeat those in SetUp(), because neither release_ nor the entity tags in
        // the cases are rebuilt here and they must still match the artifact.
        artifact_ = server_->addArtifact(kArtifactSize, 11);
        serveMetadata();
        server_->script(artifact_.path, c.fault);
        // Clears the failed operation of the previous round, so that the approval under the same
        // request id starts from an empty state. The previous client is already destroyed, since
        // it lives inside the loop body.
        QDir(directory_).removeRecursively();
        auto client = approvedClient(config());
        ASSERT_TRUE(settles(*client));
        EXPECT_EQ(phaseOf(*client), "failed");
        EXPECT_EQ(client->status().value("errorCode"), "verification-failed");
        // The reason must also be in the stored record, where a later client can find it.
        EXPECT_EQ(readFile("operation.json").value("errorCode"), "verification-failed");
        EXPECT_FALSE(QFile::exists(staged("artifact.part")));
        EXPECT_FALSE(QFile::exists(staged("reservation")));
    }
}

TEST_F(UpdateDownloadTest, AnAnswerWithoutALengthIsTaken) {
    const QByteArray bytes(100000, 'z');
    server_->reset();
    artifact_ = server_->addArtifact(bytes);
    // The new bytes have another digest and size, so the release has to be rebuilt before the
    // catalogue is signed again.
    release_ = orv::test::peerRelease({{"sha256", artifact_.sha256}, {"size", artifact_.size}});
    serveMetadata();
    // The script stands in for the server's own artifact answer, so it supplies the entity tag
    // itself. The null contentLength leaves the length out, and the body travels as base64 because
    // JSON strings cannot carry raw bytes.
    server_->script(artifact_.path, {{"status", 200},
                                     {"headers", QJsonObject{{"ETag", QString(artifact_.etag)}}},
                                     {"bodyBase64", QString(bytes.toBase64())},
                                     {"contentLength", QJsonValue::Null}});
    auto client = approvedClient(config());
    ASSERT_TRUE(settles(*client));
    EXPECT_EQ(phaseOf(*client), "ready");
    EXPECT_EQ(stagedBytes(), bytes);
}

TEST_F(UpdateDownloadTest, AnInterruptedTransferResumesWhereItStopped) {
    // Cut once: the partial file and its entity tag stay for the next attempt.
    server_->script(artifact_.path, {{"cutAfter", 100000}}, 1);
    {
        // The inner scope destroys this client before the test edits operation.json, so the next
        // client starts from the edited record.
        auto client = approvedClient(config());
        ASSERT_TRUE(settles(*client));
        EXPECT_EQ(phaseOf(*client), "failed");
        EXPECT_EQ(client->status().value("errorCode"), "download-failed");
        EXPECT_FALSE(QFile::exists(staged("reservation")));
    }
    // What reached the client before the cut; the transport may hold back a last piece.
    const qint64 kept = stagedBytes().size();
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 100000);
    // The tag has to survive the failure, because the resumed request sends it as If-Range.
    EXPECT_EQ(readFile("operation.json").value("etag"), QString::fromLatin1(artifact_.etag));

    // As if the collector had stopped during the download.
    writeFile("operation.json", patched(readFile("operation.json"), {{"phase", "downloading"}}));
    auto client = makeClient(config(), transport_);
    // The new client neither checks nor approves: resume() continues from operation.json and the
    // partial file alone.
    const auto resumed = run([&](ClientCompletion done) { client->resume(std::move(done)); });
    ASSERT_TRUE(resumed.ok()) << resumed.error().code.toStdString();
    ASSERT_TRUE(settles(*client));
    EXPECT_EQ(phaseOf(*client), "ready");
    const QJsonArray requests = artifactRequests();
    ASSERT_EQ(requests.size(), 2);
    // The range starts at the first missing byte. If 98304 bytes were kept, the header reads
    // bytes=98304-.
    EXPECT_EQ(UpdateServer::header(requests[1].toObject(), "range"),
              QString("bytes=%1-").arg(kept));
    // If-Range asks for the rest only while the entity is unchanged. Without it, bytes of a
    // replaced artifact could be appended to the old part.
    EXPECT_EQ(UpdateServer::header(requests[1].toObject(), "if-range"),
              QString::fromLatin1(artifact_.etag));
    // The digest covers the joined file, so a gap or an overlap at the seam would show here.
    EXPECT_EQ(QCryptographicHash::hash(stagedBytes(), QCryptographicHash::Sha256).toHex(),
              artifact_.sha256.toLatin1());
}

TEST_F(UpdateDownloadTest, AResumeMustBeAnsweredWithTheRestOfTheSameEntity) {
    const QString etag = QString::fromLatin1(artifact_.etag);
    struct Case {
        const char* name;
        QJsonObject reply;
    };
    // Both answers carry the right entity tag, so the tag alone must not be enough. The first
    // would send the artifact from its beginning, and the second names a range from byte 0
    // although the request started at the end of the partial file.
    const Case cases[] = {
        {"200 with the whole artifact",
         {{"status", 200}, {"headers", QJsonObject{{"ETag", etag}}}, {"body", "x"}}},
        {"a range that starts elsewhere",
         {{"status", 206},
          {"headers",
           QJsonObject{{"ETag", etag},
                       {"Content-Range",
                        QString("bytes 0-%1/%2").arg(kArtifactSize - 1).arg(kArtifactSize)}}},
          {"body", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(directory_).removeRecursively();
        server_->reset();
        artifact_ = server_->addArtifact(kArtifactSize, 11);
        serveMetadata();
        // The count of 1 limits the cut to the first request, which leaves a partial file to
        // resume from.
        server_->script(artifact_.path, {{"cutAfter", 65536}}, 1);
        {
            auto client = approvedClient(config());
            ASSERT_TRUE(settles(*client));
        }
        writeFile("operation.json",
                  patched(readFile("operation.json"), {{"phase", "downloading"}}));
        // Set only after the first client has settled, so that the reply meets the resumed
        // request.
        server_->script(artifact_.path, c.reply);
        auto client = makeClient(config(), transport_);
        ASSERT_TRUE(run([&](ClientCompletion done) { client->resume(std::move(done)); }).ok());
        ASSERT_TRUE(settles(*client));
        EXPECT_EQ(client->status().value("errorCode"), "verification-failed");
        // Unlike after a cut connection, the partial file is dropped here, so a later attempt
        // cannot build on it.
        EXPECT_FALSE(QFile::exists(staged("artifact.part")));
    }
}

TEST_F(UpdateDownloadTest, AFullPartialFileIsFetchedAgainFromTheStart) {
    {
        auto client = approvedClient(config());
        ASSERT_TRUE(settles(*client));
        ASSERT_EQ(phaseOf(*client), "ready");
    }
    // The record now says downloading although all 300000 bytes are staged. A range from byte
    // 300000 would ask for nothing, so the client has to begin again without one.
    writeFile("operation.json", patched(readFile("operation.json"), {{"phase", "downloading"}}));
    auto client = makeClient(config(), transport_);
    ASSERT_TRUE(run([&](ClientCompletion done) { client->resume(std::move(done)); }).ok());
    ASSERT_TRUE(settles(*client));
    EXPECT_EQ(phaseOf(*client), "ready");
    const QJsonArray requests = artifactRequests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(UpdateServer::header(requests[1].toObject(), "range").isNull());
}

TEST_F(UpdateDownloadTest, TheSpaceForTheWholeArtifactIsHeldBeforeTheFirstByte) {
    {
        // One byte short of the artifact plus the headroom. The failure must come before the
        // artifact is requested.
        auto client = approvedClient(config(kArtifactSize + kHeadroom - 1));
        ASSERT_TRUE(settles(*client));
        EXPECT_EQ(client->status().value("errorCode"), "download-failed");
        EXPECT_TRUE(artifactRequests().isEmpty());
        EXPECT_FALSE(QFile::exists(staged("reservation")));
    }
    // Takes the operation id from operation.json, so it also works for a client that did not make
    // the approval itself.
    const auto cancelled = [&](Client& client) {
        return run([&](ClientCompletion done) {
            client.cancel(readFile("operation.json").value("id").toString(), std::move(done));
        });
    };
    {
        // The failed operation is still stored, so it is cancelled before the release is approved
        // again under another request id.
        auto client = makeClient(config(), transport_);
        ASSERT_TRUE(cancelled(*client).ok());
    }
    // Exactly the required amount, which shows that the limit itself is accepted.
    auto client = approvedClient(config(kArtifactSize + kHeadroom), "q2");
    ASSERT_TRUE(settles(*client));
    EXPECT_EQ(phaseOf(*client), "ready");
}

TEST_F(UpdateDownloadTest, LinksPlantedInTheStagingDirectoryStopTheDownload) {
    for (const char* name : {"artifact.part", "reservation"}) {
        SCOPED_TRACE(name);
        QDir(directory_).removeRecursively();
        // The staging directory is made by hand so that the link is in place before the client
        // first uses it.
        ASSERT_TRUE(QDir().mkpath(path("staging")));
        QFile::setPermissions(directory_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(path("staging"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The target lies beside the state directory, not in it, so a write through the link would
        // land outside and show in the target's size.
        const QString target = temp_.filePath(QString("elsewhere-") + name);
        // Creates the target empty, so the link does not dangle and a size of 0 afterwards proves
        // that nothing was written through it.
        QFile(target).open(QIODevice::WriteOnly);
        ASSERT_TRUE(QFile::link(target, staged(name)));
        // Gives each round its own request id; the dot is removed, so artifact.part becomes
        // q-artifactpart.
        auto client = approvedClient(config(), QString("q-") + QString(name).remove('.'));
        ASSERT_TRUE(settles(*client));
        EXPECT_EQ(client->status().value("errorCode"), "download-failed");
        // The link must be left as it was, neither replaced nor removed, and the refusal must come
        // before the artifact is requested.
        EXPECT_TRUE(QFileInfo(staged(name)).isSymLink());
        EXPECT_EQ(QFileInfo(target).size(), 0);
        EXPECT_TRUE(artifactRequests().isEmpty());
    }
}

TEST_F(UpdateDownloadTest, ARedirectedArtifactIsNotFollowed) {
    server_->script(
        artifact_.path,
        {{"status", 302},
         {"headers", QJsonObject{{"Location", server_->url("/elsewhere").toString()}}}});
    auto client = approvedClient(config());
    ASSERT_TRUE(settles(*client));
    // A redirect counts as a failed download, not as a failed verification, since no artifact
    // bytes were taken.
    EXPECT_EQ(client->status().value("errorCode"), "download-failed");
    EXPECT_FALSE(requestedPaths().contains("/elsewhere"));
}

TEST_F(UpdateDownloadTest, CancelDuringTheTransferLeavesNothingBehind) {
    // The gate stops the body after 16384 bytes, which keeps the transfer open for as long as the
    // test needs.
    server_->script(artifact_.path, {{"hold", QJsonObject{{"gate", "body"}, {"after", 16384}}}});
    auto client = approvedClient(config());
    // Waits for received bytes, so that the cancel meets a running transfer and a staged part, not
    // a request that has yet to begin.
    ASSERT_TRUE(orv::test::waitUntil([&] {
        return client->status().value("progress").toObject().value("received").toInteger() > 0;
    }));
    const QString id = readFile("operation.json").value("id").toString();
    const auto cancelled = run([&](ClientCompletion done) { client->cancel(id, std::move(done)); });
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled.value().value("phase"), "cancelled");
    // The rest of the body would arrive now if the transfer still ran.
    server_->release("body");
    // The condition is never true, so this simply runs for the full 500 ms and gives late data its
    // chance. The result is ignored on purpose.
    orv::test::waitUntil([] { return false; }, 500);
    EXPECT_EQ(phaseOf(*client), "cancelled");
    EXPECT_EQ(readFile("operation.json").value("phase"), "cancelled");
    // A cancel is not an error, so the record must not gain an errorCode from the aborted
    // transfer.
    EXPECT_FALSE(readFile("operation.json").contains("errorCode"));
    EXPECT_FALSE(QFile::exists(staged("artifact.part")));
    EXPECT_FALSE(QFile::exists(staged("reservation")));
}

}  // namespace
