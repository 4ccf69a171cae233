// The hand-over of a ready operation to the update helper's executor, against the fake update
// server: a fresh check first, the staged artifact's size, the quiescing record and its receipt.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/tests/json_helpers.h"
#include "tests/support/wait.h"
#include "updates/tests/server_client_fixture.h"

namespace {

using namespace orv::updates;
using orv::test::failed;
using orv::test::UpdateServer;

const QString kTransitions = "/api/updates/v1/transitions?after=1";
const QString kCatalog = "/api/updates/v1/catalog/stable";

// Fixture that brings a client to the ready phase and replaces the executor with a recorder, so
// that tests can compare what was handed over with operation.json.
class HandOverTest : public orv::test::ServerClientFixture {
protected:
    void SetUp() override {
        ServerClientFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        artifact_ = server_->addArtifact(200000, 5);
        release_ = orv::test::peerRelease({{"sha256", artifact_.sha256}, {"size", artifact_.size}});
        // The signed bytes are kept because the hand-over stores this very envelope in the
        // operation, and a test compares the two.
        envelope_ = catalog({{"releases", QJsonArray{release_}}});
        serve(kTransitions, R"({"transitions":[]})");
        serve(kCatalog, envelope_);
    }

    // A client whose local approval has been downloaded; the executor records its calls.
    std::unique_ptr<Client> readyClient() {
        Config config = this->config();
        // Stands in for the executor: it notes the call and reports success at once, so no helper
        // is started. It captures the fixture, so the client must not outlive the test.
        config.handoff = [this](const QJsonObject& operation, const QString& artifact,
                                ClientCompletion done) {
            handed_.append({operation, artifact});
            done(QJsonObject{{"started", true}});
        };
        auto client = makeClient(std::move(config), transport_);
        EXPECT_TRUE(checkNow(*client).ok());
        EXPECT_TRUE(approveNow(*client, "r-1", artifact_.sha256, "q1").ok());
        // The approval answers before the download is done, so the phase has to be polled until
        // the artifact has been verified.
        EXPECT_TRUE(orv::test::waitUntil([&] {
            return client->status().value("operation").toObject().value("phase") == "ready";
        }));
        return client;
    }

    // Counts catalogue requests as a measure of how many checks were made; each comparison that is
    // true adds 1.
    int metadataRequests() const {
        int count = 0;
        for (const QJsonValue& request : server_->requests()) {
            count += request.toObject().value("path") == kCatalog;
        }
        return count;
    }

    // A receipt entry has exactly these three keys. The refused cases below are made by changing
    // one of them or adding a fourth.
    static QJsonObject process(qint64 pid) {
        return {
            {"pid", pid}, {"executable", "/opt/harborlamp/orv-collector"}, {"creationId", "42"}};
    }

    UpdateServer::Artifact artifact_;
    QByteArray envelope_;
    QList<std::pair<QJsonObject, QString>> handed_;
};

TEST_F(HandOverTest, AReadyOperationIsRecordedQuiescingAndHandedToTheExecutor) {
    auto client = readyClient();
    const int before = metadataRequests();
    // Moves the time on from the approval's check, so the accepted times compared below can only
    // come from the check that the hand-over makes itself.
    clock_.advance(1000);
    const auto handed = run([&](ClientCompletion done) { client->handoff(std::move(done)); });
    ASSERT_TRUE(handed.ok()) << handed.error().code.toStdString();
    EXPECT_EQ(handed.value(), (QJsonObject{{"started", true}}));
    EXPECT_EQ(metadataRequests(), before + 1);

    ASSERT_EQ(handed_.size(), 1);
    EXPECT_EQ(handed_[0].second, path("staging/artifact.part"));
    const QJsonObject operation = readFile("operation.json");
    // The executor must receive the same record that is on disk, since both describe the one
    // operation.
    EXPECT_EQ(handed_[0].first, operation);
    EXPECT_EQ(operation.value("phase"), "quiescing");
    EXPECT_EQ(operation.value("catalogEnvelope"), QJsonDocument::fromJson(envelope_).object());
    EXPECT_EQ(operation.value("catalogAcceptedAtMs"), nowMs());
    EXPECT_EQ(readFile("state.json")
                  .value("channels")
                  .toObject()
                  .value("stable")
                  .toObject()
                  .value("lastAcceptedTimeMs"),
              nowMs());
    // Once the operation is quiescing it belongs to the executor, so the client no longer offers
    // to cancel it.
    EXPECT_EQ(client->status().value("canCancel"), false);

    const QJsonArray processes{process(100), process(101)};
    // Unlike the other calls, quiesce() answers directly, without a completion or a turn of the
    // event loop.
    ASSERT_TRUE(client->quiesce(operation.value("id").toString(), processes).ok());
    EXPECT_EQ(readFile("operation.json").value("quiesce"),
              (QJsonObject{{"operationId", operation.value("id")}, {"processes", processes}}));
}

TEST_F(HandOverTest, AnUnacceptableReceiptWritesNothing) {
    auto client = readyClient();
    const QString id = readFile("operation.json").value("id").toString();
    // A well-formed receipt still comes too early while the operation is ready, before the
    // hand-over has made it quiescing.
    EXPECT_EQ(client->quiesce(id, {process(100)}).error(), failed("recovery-required"));
    ASSERT_TRUE(run([&](ClientCompletion done) { client->handoff(std::move(done)); }).ok());
    const QJsonObject quiescing = readFile("operation.json");
    QJsonArray seventeen;
    // The pids start at 1 because 0 is refused by itself, and the list must fail for its length
    // alone.
    for (int i = 1; i <= 17; ++i) seventeen.append(process(i));
    struct Case {
        const char* name;
        QString id;
        QJsonArray processes;
    };
    // Each receipt is wrong in one respect, so a refusal can be traced to that rule.
    const Case cases[] = {
        {"another operation", "op-other", {process(100)}},
        {"no process", id, {}},
        {"seventeen processes", id, seventeen},
        {"an entry of four keys", id, {orv::test::patched(process(100), {{"extra", 1}})}},
        {"pid 0", id, {process(0)}},
        {"an empty creation id", id, {orv::test::patched(process(100), {{"creationId", ""}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client->quiesce(c.id, c.processes).error(), failed("recovery-required"));
        EXPECT_EQ(readFile("operation.json"), quiescing);
    }
}

TEST_F(HandOverTest, ATruncatedArtifactStaysReadyAndAttemptsComeAMinuteApart) {
    auto client = readyClient();
    QFile staged(path("staging/artifact.part"));
    // One byte less than listed, 199999 instead of 200000, makes the size check fail while the
    // file is still there.
    ASSERT_TRUE(staged.resize(artifact_.size - 1));
    const int before = metadataRequests();

    // The attempt has ended once its check's catalogue was asked for and the check is over.
    const auto attemptEnded = [&](int requests) {
        return orv::test::waitUntil([&] {
            return metadataRequests() == requests && !client->status().value("checking").toBool();
        });
    };
    client->handoffWhenReady();
    ASSERT_TRUE(attemptEnded(before + 1));
    // Lets the work that follows the check finish before the test asserts that nothing was handed
    // over.
    orv::test::drainEvents();
    EXPECT_EQ(readFile("operation.json").value("phase"), "ready");
    EXPECT_TRUE(handed_.isEmpty());
    // The direct call comes with the clock unmoved and still makes its attempt, so the minute's
    // wait does not hold it back; it also returns the reason for the refusal.
    EXPECT_EQ(run([&](ClientCompletion done) { client->handoff(std::move(done)); }).error(),
              failed("verification-failed"));
    const int afterRefusal = metadataRequests();

    // The clock has stood still since the last attempt. At 59999 ms no catalogue is requested, and
    // one millisecond later, at 60000, a new attempt starts.
    clock_.advance(59999);
    client->handoffWhenReady();
    orv::test::drainEvents();
    EXPECT_EQ(metadataRequests(), afterRefusal);
    clock_.advance(1);
    client->handoffWhenReady();
    ASSERT_TRUE(attemptEnded(afterRefusal + 1));

    // Cancelling recovers a ready operation whose artifact is damaged.
    orv::test::drainEvents();
    const QString id = readFile("operation.json").value("id").toString();
    EXPECT_TRUE(run([&](ClientCompletion done) { client->cancel(id, std::move(done)); }).ok());
    EXPECT_FALSE(QFile::exists(path("staging/artifact.part")));
}

TEST_F(HandOverTest, AReleaseListedAgainWithOtherContentIsNoLongerHandedOver) {
    auto client = readyClient();
    server_->reset();
    serve(kTransitions, R"({"transitions":[]})");
    // Sequence 6 follows the default 5, so this counts as a newer catalogue. The release keeps its
    // id and digest and only its notes differ, which shows that the whole listed release is
    // compared with the approved one.
    serve(kCatalog, catalog({{"sequence", 6},
                             {"releases", QJsonArray{orv::test::patched(
                                              release_, {{"notes", "changed after approval"}})}}}));
    EXPECT_EQ(run([&](ClientCompletion done) { client->handoff(std::move(done)); }).error(),
              failed("verification-failed"));
    // The refusal leaves the stored phase alone, so the operation is not lost and can still be
    // cancelled.
    EXPECT_EQ(readFile("operation.json").value("phase"), "ready");
    EXPECT_TRUE(handed_.isEmpty());
}

}  // namespace
