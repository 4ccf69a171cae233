// Cloud-directed approval against the fake update server: the cloud's target names the release,
// a changed or lapsed target stops or cancels its work, and failed transfers back off.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>

#include "core/tests/json_helpers.h"
#include "tests/support/wait.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/tests/server_client_fixture.h"

namespace {

using namespace orv::updates;
using orv::test::failed;
using orv::test::patched;
using orv::test::UpdateServer;

// Here the query belongs to the scripted path, so these answers fit a client whose trust is at
// generation 1.
const QString kTransitions = "/api/updates/v1/transitions?after=1";
const QString kCatalog = "/api/updates/v1/catalog/stable";
// Well above the 65,536 bytes at which the tests hold or cut a transfer, so a stopped download is
// clearly partial.
constexpr qint64 kSize = 300000;

// Both releases stay in one catalogue throughout. What changes between steps is the cloud's
// target, so a switch of version comes from the target and not from new metadata.
class CloudFollowTest : public orv::test::ServerClientFixture {
protected:
    void SetUp() override {
        ServerClientFixture::SetUp();
        // A skip or fatal failure in the base SetUp ends only that function. Without this check
        // the lines below would go on to use a server that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        first_ = server_->addArtifact(kSize, 1);
        second_ = server_->addArtifact(kSize, 2);
        releases_ = {cloudRelease("r-120", "1.2.0", first_),
                     cloudRelease("r-130", "1.3.0", second_)};
        serve(kTransitions, R"({"transitions":[]})");
        serve(kCatalog, catalog({{"releases", releases_}}));
    }

    // The minimum agent version equals the one that `config` reports as installed, so that
    // requirement is just met.
    static QJsonObject cloudRelease(const QString& id, const QString& version,
                                    const UpdateServer::Artifact& artifact) {
        return orv::test::peerRelease({{"id", id},
                                       {"version", version},
                                       {"sha256", artifact.sha256},
                                       {"size", artifact.size},
                                       {"minAgentVersion", "1.1.0"}});
    }

    // Installed is 1.1.0, below both releases, which makes 1.2.0 and 1.3.0 upgrades. The base
    // version is called by its qualified name because this one hides it.
    Config config() const {
        Config config = ClientFixture::config();
        config.installed.insert("agentVersion", "1.1.0");
        config.random = [] { return 0xFFFFFFFFu; };  // the largest jitter: 10,000 ms
        return config;
    }

    // Both hooks answer true, so a refusal comes from the client's own rules and not from a hook.
    std::unique_ptr<Client> followingClient() {
        auto client = makeClient(config(), transport_);
        client->setCloudFollowHooks([](const QJsonObject&, const QJsonObject&) { return true; },
                                    [] { return true; });
        return client;
    }

    // A negative `issuedAt` means now. Passing `kStart` rebuilds the target of an earlier moment
    // exactly, for comparing it with stored data or for offering one that has since expired. A
    // target lives for 120 seconds.
    QJsonObject target(const QString& version, qint64 issuedAt = -1) const {
        const qint64 issued = issuedAt < 0 ? nowMs() : issuedAt;
        return {{"schema", 1},
                {"serverId", "srv-1"},
                {"collectorId", "col-1"},
                {"installationId", "inst-1"},
                {"keyId", "key-1"},
                {"version", version},
                {"revision", QString(40, 'a')},
                {"channel", "stable"},
                {"issuedAt", issued},
                {"expiresAt", issued + 120000}};
    }

    static QJsonObject binding() {
        return {{"installationId", "inst-1"}, {"serverUrl", "https://cloud.example.test"},
                {"serverId", "srv-1"},        {"collectorId", "col-1"},
                {"keyId", "key-1"},           {"credentialRef", "cred-1"}};
    }

    // The context has to be set first: an approval is compared with the current context and
    // refused as stale if the two do not agree.
    static orv::Result<QJsonObject> follow(Client& client, const QJsonObject& target,
                                           const QJsonObject& binding) {
        client.setCloudFollowContext(target, binding);
        return run([&](ClientCompletion done) {
            client.approveCloudFollow(target, binding, std::move(done));
        });
    }

    static QString phaseOf(const Client& client) {
        return client.status().value("operation").toObject().value("phase").toString();
    }
    // Takes several phases so that a test can also stop waiting on "failed" instead of using up
    // the 20 seconds.
    static bool reaches(const Client& client, const QStringList& phases) {
        return orv::test::waitUntil([&] { return phases.contains(phaseOf(client)); }, 20000);
    }
    // The comparison adds 1 or 0 per request. Counting by artifact path shows whether a download
    // was started again.
    int requestsOf(const UpdateServer::Artifact& artifact) const {
        int count = 0;
        for (const QJsonValue& request : server_->requests()) {
            count += request.toObject().value("path") == artifact.path;
        }
        return count;
    }
    // A missing file counts as size 0, so this can be polled before the download has created it.
    qint64 stagedSize() const { return QFileInfo(path("staging/artifact.part")).size(); }

    UpdateServer::Artifact first_;
    UpdateServer::Artifact second_;
    QJsonArray releases_;
};

TEST_F(CloudFollowTest, TheSameTargetAsksForOneOperation) {
    auto client = followingClient();
    const auto approved = follow(*client, target("1.2.0"), binding());
    ASSERT_TRUE(approved.ok()) << approved.error().code.toStdString();
    EXPECT_EQ(approved.value().value("actor"), "cloud-follow-policy");
    EXPECT_EQ(approved.value().value("releaseId"), "r-120");
    ASSERT_TRUE(reaches(*client, {"ready"}));
    const QJsonObject operation = readFile("operation.json");
    EXPECT_TRUE(operation.value("requestId").toString().startsWith("cloud-follow-"));
    // 13 characters of prefix and 64 that follow.
    EXPECT_EQ(operation.value("requestId").toString().size(), 77);
    // The clock has not moved since the approval, so the target issued at `kStart` is the one that
    // was stored.
    EXPECT_EQ(operation.value("cloudFollow"),
              (QJsonObject{{"target", target("1.2.0", kStart)},
                           {"binding", binding()},
                           {"registrationGeneration", bindingFingerprint(binding())}}));

    // Observed again a little later, with new times: the same request, nothing new.
    clock_.advance(5000);
    // This target is issued 5000 ms later than the first. The same operation comes back, so the
    // times are no part of what identifies a request.
    const auto again = follow(*client, target("1.2.0"), binding());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().value("id"), approved.value().value("id"));
    EXPECT_EQ(readFile("operation.json").value("requestId"), operation.value("requestId"));
    EXPECT_EQ(requestsOf(first_), 1);
    // While the cloud directs updates, no local approval is taken.
    EXPECT_EQ(approveNow(*client, "r-130", second_.sha256, "local").error(),
              failed("cloud-policy-required"));
}

TEST_F(CloudFollowTest, TargetsTheClientMayNotFollowAreRefusedBeforeAnyRequest) {
    auto client = followingClient();
    struct Case {
        const char* name;
        QJsonObject target;
        QJsonObject binding;
        orv::Error error;
    };
    // The versions are judged against the installed 1.1.0. "1.1.0+b2" ranks equal to it but is not
    // the same text, so it is neither current nor an upgrade. The last row names cred-2 while the
    // context holds cred-1.
    const Case cases[] = {
        {"the installed version", target("1.1.0"), binding(), failed("current")},
        {"other build metadata only", target("1.1.0+b2"), binding(), failed("version-mismatch")},
        {"an older version", target("1.0.0"), binding(), failed("cloud-version-behind")},
        {"another credential", target("1.2.0"), patched(binding(), {{"credentialRef", "cred-2"}}),
         failed("stale-cloud-follow-target")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The context gets the plain binding and the approval gets the row's own, which is why
        // `follow`, which passes one binding to both, is not used here.
        client->setCloudFollowContext(c.target, binding());
        const auto answer = run([&](ClientCompletion done) {
            client->approveCloudFollow(c.target, c.binding, std::move(done));
        });
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.error);
    }
    // An empty context means that no target is in force, so even a well-formed approval is stale.
    client->setCloudFollowContext({}, {});
    EXPECT_EQ(run([&](ClientCompletion done) {
                  client->approveCloudFollow(target("1.2.0"), binding(), std::move(done));
              }).error(),
              failed("stale-cloud-follow-target"));
    // The refusals came before any network use, and no operation was stored.
    EXPECT_TRUE(server_->requests().isEmpty());
    EXPECT_FALSE(fileExists("operation.json"));
}

TEST_F(CloudFollowTest, ANewVersionCancelsTheDownloadOfTheOldOne) {
    // The old download waits part of the way; only the new version ends it.
    server_->script(first_.path, {{"hold", QJsonObject{{"gate", "old"}, {"after", 65536}}}});
    auto client = followingClient();
    const auto old = follow(*client, target("1.2.0"), binding());
    ASSERT_TRUE(old.ok());
    // Bytes on disk prove that the old transfer is under way when the new version arrives.
    ASSERT_TRUE(orv::test::waitUntil([&] { return stagedSize() > 0; }));

    // Nothing cancels the first operation explicitly and its gate is never released, so reaching
    // "ready" below depends on the new approval ending it.
    const auto newer = follow(*client, target("1.3.0"), binding());
    ASSERT_TRUE(newer.ok()) << newer.error().code.toStdString();
    EXPECT_NE(newer.value().value("id"), old.value().value("id"));
    EXPECT_EQ(newer.value().value("releaseId"), "r-130");
    // The approval of the cancelled version stays on record beside the new one.
    const QJsonObject approvals = readFile("state.json").value("approvals").toObject();
    ASSERT_EQ(approvals.size(), 2);
    ASSERT_TRUE(reaches(*client, {"ready"}));
    // Both artifacts have the same size. Bytes left over from the old download would make the file
    // longer than 300,000.
    EXPECT_EQ(stagedSize(), kSize);
    EXPECT_EQ(readFile("operation.json").value("releaseId"), "r-130");
}

TEST_F(CloudFollowTest, ALapsedTargetStopsTheTransferAndItsReturnResumesIt) {
    server_->script(first_.path, {{"hold", QJsonObject{{"gate", "body"}, {"after", 65536}}}}, 1);
    auto client = followingClient();
    ASSERT_TRUE(follow(*client, target("1.2.0"), binding()).ok());
    // Makes sure there is a part worth resuming before the target lapses.
    ASSERT_TRUE(orv::test::waitUntil([&] { return stagedSize() >= 32768; }));

    // Moves the clock exactly to the target's `expiresAt`, which already counts as expired.
    clock_.advance(120000);
    client->setCloudFollowContext(target("1.2.0", kStart), binding());  // expired by now
    const qint64 kept = stagedSize();
    // The rest of the body would arrive now if the transfer still ran.
    server_->release("body");
    // The condition is never true, so this just lets 600 ms pass in which late bytes could still
    // be written.
    orv::test::waitUntil([] { return false; }, 600);
    EXPECT_EQ(stagedSize(), kept);
    // A lapsed target pauses the operation and does not fail it: the phase and the partial file
    // stay, while the reservation is given up.
    EXPECT_EQ(phaseOf(*client), "downloading");
    EXPECT_EQ(client->status().value("checking"), false);
    EXPECT_FALSE(QFile::exists(path("staging/reservation")));

    const auto resumed = follow(*client, target("1.2.0"), binding());
    ASSERT_TRUE(resumed.ok()) << resumed.error().code.toStdString();
    // "failed" is included so that a broken resume ends the wait at once; the next line then shows
    // the phase.
    ASSERT_TRUE(reaches(*client, {"ready", "failed"}));
    EXPECT_EQ(phaseOf(*client), "ready");
    const QJsonArray requests = server_->requests();
    QJsonObject last;
    for (const QJsonValue& request : requests) {
        // Later matches overwrite earlier ones, which leaves the newest request for this artifact.
        if (request.toObject().value("path") == first_.path) last = request.toObject();
    }
    // The resumed request starts at the first missing byte: with 65,536 bytes kept it asks for
    // "bytes=65536-".
    EXPECT_EQ(UpdateServer::header(last, "range"), QString("bytes=%1-").arg(kept));
}

TEST_F(CloudFollowTest, FailedTransfersWaitLongerEachTime) {
    // Each transfer breaks off after 65,536 of 300,000 bytes.
    server_->script(first_.path, {{"cutAfter", 65536}});
    {
        auto client = followingClient();
        ASSERT_TRUE(follow(*client, target("1.2.0"), binding()).ok());
        ASSERT_TRUE(reaches(*client, {"failed"}));
        const QJsonObject operation = readFile("operation.json");
        EXPECT_EQ(operation.value("errorCode"), "download-failed");
        EXPECT_EQ(operation.value("cloudTransferFailures"), 1);
        // 60,000 ms for the first failure plus the largest jitter, 10,000. The test clock moves
        // only when advanced, so `nowMs()` still equals the time of the failure.
        EXPECT_EQ(operation.value("cloudTransferRetryAt"), nowMs() + 70000);

        // Before the retry time the failed operation is only answered.
        clock_.advance(69999);
        // One millisecond short of the retry time. The target is newly issued, so the delay is
        // what holds the transfer back, not a lapse.
        ASSERT_TRUE(follow(*client, target("1.2.0"), binding()).ok());
        EXPECT_EQ(phaseOf(*client), "failed");
    }
    // The first client is gone by now, so the file can be changed without it writing over the
    // result. Six failures with a retry due now let the next attempt become the seventh.
    writeFile("operation.json",
              patched(readFile("operation.json"),
                      {{"cloudTransferFailures", 6}, {"cloudTransferRetryAt", nowMs()}}));
    auto client = followingClient();
    ASSERT_TRUE(follow(*client, target("1.2.0"), binding()).ok());
    // Waits for the counter and not the phase, which is "failed" from the start and would end the
    // wait too early.
    ASSERT_TRUE(orv::test::waitUntil(
        [&] { return readFile("operation.json").value("cloudTransferFailures") == 7; }, 20000));
    EXPECT_EQ(phaseOf(*client), "failed");
    // The seventh delay would be 60,000 x 64 = 3,840,000. It is cut to one hour, and the jitter
    // does not go past that cap.
    EXPECT_EQ(readFile("operation.json").value("cloudTransferRetryAt"), nowMs() + 3600000);
}

TEST_F(CloudFollowTest, NoApprovalWithinAMinuteOfAHandOverAttempt) {
    int handed = 0;
    Config config = this->config();
    // Counts the attempt and reports a failure at once, in place of a real updater.
    config.handoff = [&](const QJsonObject&, const QString&, ClientCompletion done) {
        ++handed;
        done(orv::Error{"recovery-required", "Updater could not start; reopen to recover"});
    };
    auto client = makeClient(std::move(config), transport_);
    // Fetches the catalogue first, since the local approval below names a release from it.
    ASSERT_TRUE(checkNow(*client).ok());
    ASSERT_TRUE(approveNow(*client, "r-120", first_.sha256, "local").ok());
    ASSERT_TRUE(reaches(*client, {"ready"}));
    client->handoffWhenReady();
    ASSERT_TRUE(orv::test::waitUntil([&] { return handed == 1; }));

    // Set only now, because a local approval is refused while the cloud directs updates.
    client->setCloudFollowHooks([](const QJsonObject&, const QJsonObject&) { return true; }, {});
    clock_.advance(59999);
    // One millisecond less than a minute after the attempt. Even a different, newer release has to
    // wait.
    EXPECT_EQ(follow(*client, target("1.3.0"), binding()).error(), failed("check-failed"));
}

}  // namespace
