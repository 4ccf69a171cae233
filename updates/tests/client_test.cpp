// The update client's construction, status, approval and cancellation over a stored catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include "core/tests/json_helpers.h"
#include "updates/cloud-follow/cloud_follow_request.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/installation/state_store.h"
#include "updates/metadata/operation_record.h"
#include "updates/metadata/operation_rules.h"
#include "updates/tests/client_fixture.h"
#include "updates/tests/scripted_transport.h"

namespace {

using namespace orv::updates;
using orv::Error;
using orv::test::failed;
using orv::test::patched;
using orv::test::peerRelease;
using orv::test::ScriptedTransport;
using orv::test::without;

// Lets a test tell a replaced file from an untouched one. EXPECT does not leave the function, so
// after a failed stat the result is 0 from the zeroed struct and the test is already marked as
// failed.
ino_t inodeOf(const QString& file) {
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
    return status.st_ino;
}

// Artifact downloads stall here: what follows an approval is tested with the downloads.
class UpdateClientTest : public orv::test::ClientFixture {
protected:
    // The default answer covers paths that a test has not served itself. Because it stalls, a
    // download started by an approval neither ends nor fails, and the tests can rely on the phase
    // staying at downloading.
    void SetUp() override {
        ClientFixture::SetUp();
        transport_.serveOthers({200, {}, {}, true});
    }

    // Serves an empty transitions answer and the catalogue.
    void serveCatalog(const QByteArray& envelope) {
        // Earlier answers are dropped first, so a test can call this again to put another
        // catalogue in place of the one already accepted.
        transport_.clear();
        transport_.serve("/api/updates/v1/transitions", {200, {}, R"({"transitions":[]})"});
        transport_.serve("/api/updates/v1/catalog/stable", {200, {}, envelope});
    }

    // A ready client that has accepted the catalogue of these releases.
    std::unique_ptr<Client> checkedClient(const QJsonArray& releases,
                                          const QJsonArray& withdrawn = {}) {
        serveCatalog(catalog({{"releases", releases}, {"withdrawn", withdrawn}}));
        auto client = makeClient(transport_);
        const auto checked = checkNow(*client);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        // After a failed check the client is still returned and the test runs on, marked as
        // failed.
        EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error().code.toStdString());
        return client;
    }

    // The digest a caller must name beside the release id to approve that release.
    QString sha(const QJsonObject& release) const { return release.value("sha256").toString(); }

    // A fixture member, so it outlives the clients, which the tests hold as locals.
    ScriptedTransport transport_;
};

TEST_F(UpdateClientTest, FreshClientShowsNothingThenFirstCheckRecordsTheChannel) {
    auto client = makeClient(transport_);
    const QJsonObject fresh = client->status();
    // The whole object is compared, so a member added to the status fails here until it is listed.
    // Without an operation, progress has no total.
    EXPECT_EQ(fresh, (QJsonObject{{"installed", installedBuild()},
                                  {"installedChannel", "stable"},
                                  {"installedHealthy", false},
                                  {"available", QJsonArray{}},
                                  {"operation", QJsonObject{}},
                                  {"errorCode", ""},
                                  {"canCancel", false},
                                  {"channel", "stable"},
                                  {"lastCheck", 0},
                                  {"checking", false},
                                  {"progress", QJsonObject{{"received", 0}}},
                                  {"trustGeneration", 1},
                                  {"reporting", "unavailable"}}));
    // Construction and status alone write no state; the first file appears with an accepted check.
    EXPECT_FALSE(fileExists("state.json"));

    serveCatalog(catalog());
    int changes = 0;
    QObject::connect(client.get(), &Client::statusChanged, [&] { ++changes; });
    // Moves the time on from construction, so that lastCheck below can only match if it is taken
    // when the check runs.
    clock_.advance(5000);
    const auto checked = checkNow(*client);
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(transport_.requested, (QStringList{origin_ + "/api/updates/v1/transitions?after=1",
                                                 origin_ + "/api/updates/v1/catalog/stable"}));
    EXPECT_EQ(checked.value(), client->status());
    EXPECT_EQ(checked.value().value("lastCheck"), nowMs());
    EXPECT_EQ(checked.value().value("checking"), false);
    EXPECT_EQ(checked.value().value("errorCode"), "");
    // An available entry is the release itself with two members added, eligible and reason; the
    // reason is empty when the release can be approved.
    EXPECT_EQ(checked.value().value("available"),
              (QJsonArray{patched(release_, {{"eligible", true}, {"reason", ""}})}));
    // One signal for the whole check. A further one, such as for the checking flag going on, would
    // make this 2.
    EXPECT_EQ(changes, 1);

    QFile file(path("state.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QJsonObject state = QJsonDocument::fromJson(bytes).object();
    // Parsing and writing again must give the same bytes, which pins the file to compact JSON with
    // no added whitespace and nothing after the object.
    EXPECT_EQ(bytes, QJsonDocument(state).toJson(QJsonDocument::Compact));
    struct stat mode {};
    ASSERT_EQ(::stat(QFile::encodeName(path("state.json")).constData(), &mode), 0);
    // Only the owner may read or write the state; the mask drops the file type bits from the mode.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    // The first check stores both the channel's progress and the trust it was verified with. The
    // sequence and time are what later checks and starts have to go on.
    EXPECT_EQ(state,
              (QJsonObject{{"channels",
                            QJsonObject{{"stable", QJsonObject{{"highestSequence", 5},
                                                               {"lastAcceptedTimeMs", nowMs()}}}}},
                           {"trust", orv::test::trustJson({keys_[0], keys_[1]}, 1, origin_)}}));
}

// Sorts stored files into three outcomes: accepted with an empty error code, verification-failed
// when trust or channel does not fit the installation, and update-state when the content breaks
// the format. In the refused cases the status keeps reporting generation 1.
TEST_F(UpdateClientTest, ConstructionTakesOnlyAConsistentState) {
    // Generation 2 is later than the installation's 1, so this stored trust is taken over and the
    // status reports 2. It holds one key where the installation has two, so a change of keys is
    // accepted as well.
    const QJsonObject trust2 = orv::test::trustJson({keys_[0]}, 2, origin_);
    const QJsonObject channels{
        {"stable", QJsonObject{{"highestSequence", 3}, {"lastAcceptedTimeMs", 1000}}}};
    struct Case {
        const char* name;
        QJsonObject state;
        QJsonObject operation;
        QString channel;
        QString errorCode;  // empty: ready
        // The trust generation the status must report, which shows whether the stored trust was
        // taken or the installation's kept.
        qint64 generation;
    };
    const Case cases[] = {
        {"no files", {}, {}, "stable", "", 1},
        {"empty channels", {{"channels", QJsonObject{}}}, {}, "stable", "", 1},
        {"stored trust of a later generation",
         {{"channels", channels}, {"trust", trust2}},
         {},
         "stable",
         "",
         2},
        {"stored trust older than the installation's",
         {{"channels", channels}, {"trust", orv::test::trustJson({keys_[0]}, 0, origin_)}},
         {},
         "stable",
         "verification-failed",
         1},
        {"stored trust of another origin",
         {{"channels", channels},
          {"trust", orv::test::trustJson({keys_[0]}, 2, "https://elsewhere.example.test")}},
         {},
         "stable",
         "verification-failed",
         1},
        {"stored trust unreadable",
         {{"channels", channels}, {"trust", QJsonObject{}}},
         {},
         "stable",
         "verification-failed",
         1},
        {"another channel configured", {}, {}, "beta", "verification-failed", 1},
        {"members without channels",
         {{"helperInstalled", QJsonObject{}}},
         {},
         "stable",
         "update-state",
         1},
        {"a third channel",
         {{"channels", patched(channels, {{"nightly", channels.value("stable")}})}},
         {},
         "stable",
         "update-state",
         1},
        {"a third member",
         {{"channels",
           QJsonObject{{"stable", patched(channels.value("stable").toObject(), {{"extra", 1}})}}}},
         {},
         "stable",
         "update-state",
         1},
        {"a fractional sequence",
         {{"channels", QJsonObject{{"stable", QJsonObject{{"highestSequence", 1.5},
                                                          {"lastAcceptedTimeMs", 0}}}}}},
         {},
         "stable",
         "update-state",
         1},
        {"a negative time",
         {{"channels", QJsonObject{{"preview", QJsonObject{{"highestSequence", 1},
                                                           {"lastAcceptedTimeMs", -1}}}}}},
         {},
         "stable",
         "update-state",
         1},
        {"approvals holding an invalid core",
         {{"channels", channels}, {"approvals", QJsonObject{{"r1", QJsonObject{{"id", "x"}}}}}},
         {},
         "stable",
         "update-state",
         1},
        {"an approval key outside the id letters",
         {{"channels", channels},
          {"approvals", QJsonObject{{"r 1", operationCore(storedOperation("approved"))}}}},
         {},
         "stable",
         "update-state",
         1},
        {"an operation whose target is not its release's",
         {},
         patched(storedOperation("ready"), {{"target", buildRecord(installedBuild(), true)}}),
         "stable",
         "update-state",
         1},
        {"an operation in an unknown phase",
         {},
         storedOperation("paused"),
         "stable",
         "update-state",
         1},
        {"a local operation carrying a cloud-follow record",
         {},
         patched(storedOperation("ready"), {{"cloudFollow", QJsonObject{}}}),
         "stable",
         "update-state",
         1},
    };
    // Both files are removed first, so no case sees what an earlier one left. An empty object in a
    // case means that the file is not written at all, which differs from a file whose channels are
    // empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path("state.json"));
        QFile::remove(path("operation.json"));
        if (!c.state.isEmpty()) writeFile("state.json", c.state);
        if (!c.operation.isEmpty()) writeFile("operation.json", c.operation);
        // The this-> is needed: the new local named config already hides the member function of
        // that name inside its own initializer.
        Config config = this->config();
        config.channel = c.channel;
        auto client = makeClient(std::move(config), transport_);
        const QJsonObject status = client->status();
        EXPECT_EQ(status.value("errorCode"), c.errorCode);
        EXPECT_EQ(status.value("trustGeneration"), c.generation);
        if (!c.errorCode.isEmpty()) {
            // Emptied so that the last line of the block speaks for this check alone: a client
            // that failed to start refuses without sending a request.
            transport_.requested.clear();
            const auto checked = checkNow(*client);
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), failed(c.errorCode));
            EXPECT_TRUE(transport_.requested.isEmpty());
        }
    }
}

TEST_F(UpdateClientTest, AnotherUpdaterHoldingTheLockMakesTheClientBusy) {
    // The directory is made here because the other process must hold the lock before the first
    // client exists.
    ASSERT_TRUE(QDir().mkpath(directory_));
    QFile::setPermissions(directory_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess holder;
    holder.start(ORV_UPDATE_PROBE, {"lock", directory_});
    // The probe's first line of output reports its result. Creating the client earlier would be a
    // race for the lock.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_TRUE(holder.readLine().contains("\"result\""));
    // With an operation on disk, canCancel being false below is due to the lock and not to there
    // being nothing to cancel.
    writeFile("operation.json", storedOperation("approved"));

    auto client = makeClient(transport_);
    EXPECT_EQ(client->status().value("errorCode"), "update-busy");
    EXPECT_EQ(client->status().value("canCancel"), false);
    EXPECT_EQ(checkNow(*client).error(), failed("update-busy"));
    // The end of its input lets the probe exit, and the wait makes sure that it is gone before the
    // test ends.
    holder.closeWriteChannel();
    EXPECT_TRUE(holder.waitForFinished(10000));
}

TEST_F(UpdateClientTest, StoredOperationMissingFromApprovalsIsRecordedOnce) {
    const QJsonObject operation = storedOperation("ready");
    writeFile("operation.json", operation);
    // There is no approvals member, as after a state write that was lost. The helperInstalled
    // member is not the client's subject here, but it must survive the rewrite.
    writeFile("state.json", {{"helperInstalled", true}, {"channels", QJsonObject{}}});
    {
        // The block destroys this client before the second one opens the same directory, since
        // only one updater at a time can hold the lock.
        auto client = makeClient(transport_);
        EXPECT_EQ(client->status().value("errorCode"), "");
        EXPECT_EQ(client->status().value("operation"), operationCore(operation));
        EXPECT_EQ(client->status().value("canCancel"), true);
        // The total comes from the size in the stored release, so it is known before a byte has
        // been received.
        EXPECT_EQ(client->status().value("progress"),
                  (QJsonObject{{"received", 0}, {"total", release_.value("size")}}));
    }
    const QJsonObject state = readFile("state.json");
    // The repaired entry is keyed by the request id, here "stored", and holds only the operation's
    // core. The other members stay as they were.
    EXPECT_EQ(state,
              (QJsonObject{{"helperInstalled", true},
                           {"channels", QJsonObject{}},
                           {"approvals", QJsonObject{{"stored", operationCore(operation)}}}}));
    const ino_t written = inodeOf(path("state.json"));  // every write renames a new file in
    auto again = makeClient(transport_);
    EXPECT_EQ(again->status().value("errorCode"), "");
    // The same inode means that the file was not written again. Equal content alone would not show
    // this, as a rewrite could produce the same bytes.
    EXPECT_EQ(inodeOf(path("state.json")), written);
    EXPECT_EQ(readFile("state.json"), state);
}

// Follows one request id through its life: approved, repeated, cancelled, repeated again and
// finally displaced by a second request. The answer to the same id changes with where the
// operation is still recorded.
TEST_F(UpdateClientTest, ApprovalIsIdempotentPerRequestAndCancelEndsIt) {
    auto client = checkedClient({release_});
    int changes = 0;
    QObject::connect(client.get(), &Client::statusChanged, [&] { ++changes; });
    const auto approved = approveNow(*client, "r-1", sha(release_), "req-1");
    ASSERT_TRUE(approved.ok()) << approved.error().code.toStdString();
    const QJsonObject core = approved.value();
    // The core is the short form given to callers and kept in the approvals; the record in
    // operation.json has twelve members.
    EXPECT_EQ(core.keys().size(), 9);
    EXPECT_EQ(core.value("phase"), "approved");
    EXPECT_EQ(core.value("actor"), "local-user");
    EXPECT_EQ(core.value("releaseId"), "r-1");
    EXPECT_EQ(core.value("current"), buildRecord(installedBuild(), true));
    EXPECT_EQ(core.value("target"), buildRecord(release_, false));
    // The round trip accepts only the plain lower-case form without braces. Text that is not a
    // UUID parses to the null UUID and so does not come back the same.
    EXPECT_TRUE(QUuid::fromString(core.value("id").toString()).toString(QUuid::WithoutBraces) ==
                core.value("id").toString());
    EXPECT_GE(changes, 2);  // the operation write and the notification

    const QJsonObject operation = readFile("operation.json");
    // QJsonObject returns its keys sorted, so this list must stay in alphabetical order when a
    // member is added.
    EXPECT_EQ(operation.keys(),
              (QStringList{"actor", "backupReference", "current", "digest", "etag", "id", "phase",
                           "release", "releaseId", "requestId", "target", "writesResumed"}));
    EXPECT_EQ(operation.value("release"), release_);
    EXPECT_EQ(operation.value("requestId"), "req-1");
    EXPECT_EQ(readFile("state.json").value("approvals"), (QJsonObject{{"req-1", core}}));
    EXPECT_TRUE(isValidStoredOperation(operation));
    // The answer shows the approval; the record has moved on to its download.
    const QJsonObject downloading = patched(core, {{"phase", "downloading"}});
    EXPECT_EQ(client->status().value("operation"), downloading);
    EXPECT_EQ(client->status().value("canCancel"), true);

    // Repeating a request with the same release and digest starts nothing new; it answers the
    // running operation in its present phase.
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "req-1").value(), downloading);
    // The same request id with another digest is a conflict, while a new request id during a
    // running operation is merely busy. The id is therefore looked up before the busy test.
    EXPECT_EQ(approveNow(*client, "r-1", QString(64, 'a'), "req-1").error(),
              failed("approval-conflict"));
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "req-2").error(), failed("update-busy"));

    // Cancelling needs the id of the current operation, so a caller holding an outdated id cannot
    // stop a newer one.
    const auto cancelOther =
        run([&](ClientCompletion done) { client->cancel("someone-else", std::move(done)); });
    EXPECT_EQ(cancelOther.error(), failed("not-cancellable"));
    const auto cancelled = run([&](ClientCompletion done) {
        client->cancel(core.value("id").toString(), std::move(done));
    });
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled.value(), patched(core, {{"phase", "cancelled"}}));
    EXPECT_EQ(readFile("operation.json"), patched(operation, {{"phase", "cancelled"}}));
    // The approvals keep the core as it was when approved; cancelling changes operation.json only.
    EXPECT_EQ(readFile("state.json").value("approvals"), (QJsonObject{{"req-1", core}}));
    EXPECT_EQ(client->status().value("canCancel"), false);

    // The cancelled record is still in operation.json, so the repeated request answers with phase
    // cancelled. Once req-2 has replaced that record, the same request gets the approved core from
    // state.json instead.
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "req-1").value(), cancelled.value());
    const auto second = approveNow(*client, "r-1", sha(release_), "req-2");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second.value().value("id"), core.value("id"));
    // A request id known only from the approvals answers the core as approved then.
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "req-1").value(), core);
}

TEST_F(UpdateClientTest, ApprovalRefusalsChangeNothing) {
    const QJsonObject other = peerRelease({{"id", "r-2"}});
    const QJsonObject withdrawn = peerRelease({{"id", "r-3"}});
    const QJsonObject preview = peerRelease({{"id", "r-4"}, {"channel", "preview"}});
    const QJsonObject foreign = peerRelease({{"id", "r-5"}, {"target", "windows-x64"}});
    // Sequence and version disagree on purpose: 9 is a higher sequence, but 1.0.5 is a lower
    // version, and the lower version alone is enough to refuse.
    const QJsonObject downgrade =
        peerRelease({{"id", "r-6"}, {"version", "1.0.5"}, {"sequence", 9}});
    const QJsonObject newerAgent = peerRelease({{"id", "r-7"}, {"minAgentVersion", "9.0.0"}});
    auto client = checkedClient(
        {release_, other, withdrawn, preview, foreign, downgrade, newerAgent}, {"r-3"});

    const QJsonArray available = client->status().value("available").toArray();
    QStringList listed;
    for (const QJsonValue& item : available) listed.append(item["id"].toString());
    // The withdrawn r-3, r-4 of the other channel and r-5 for another target are left out. r-6 and
    // r-7 stay listed although they cannot be approved, and index 2 is therefore r-6, shown with
    // its reason.
    EXPECT_EQ(listed, (QStringList{"r-1", "r-2", "r-6", "r-7"}));
    EXPECT_EQ(available[2]["eligible"], false);
    EXPECT_EQ(available[2]["reason"], "Build downgrade or replay");

    struct Case {
        const char* name;
        QString releaseId;
        QString sha256;
        QString requestId;
        Error error;
    };
    // Not being listed does not decide the error: r-3 and r-4 give invalid-approval, but r-5,
    // unlisted as well, gives incompatible with the reason. The id and the digest must belong
    // together, so a valid digest of another release is refused too.
    const Case cases[] = {
        {"an id with another release's digest", "r-1", sha(other), "q1",
         failed("invalid-approval")},
        {"an id not listed", "r-9", sha(release_), "q2", failed("invalid-approval")},
        {"a withdrawn id", "r-3", sha(withdrawn), "q3", failed("invalid-approval")},
        {"a release of the other channel", "r-4", sha(preview), "q4", failed("invalid-approval")},
        {"a malformed release id", "r 1", sha(release_), "q5", failed("invalid-approval")},
        {"a malformed request id", "r-1", sha(release_), QString(129, 'q'),
         failed("invalid-approval")},
        {"an upper-case digest", "r-1", sha(release_).toUpper(), "q6", failed("invalid-approval")},
        {"another target", "r-5", sha(foreign), "q7",
         Error{"incompatible", "Product or target mismatch"}},
        {"a higher sequence with a lower version", "r-6", sha(downgrade), "q8",
         Error{"incompatible", "Build downgrade or replay"}},
        {"a newer updater needed", "r-7", sha(newerAgent), "q9",
         Error{"bootstrap-required", "bootstrap update required"}},
    };
    // One client serves the whole table. That works only because a refusal leaves no operation
    // behind; otherwise the next case would get update-busy in place of its own error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = approveNow(*client, c.releaseId, c.sha256, c.requestId);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_FALSE(fileExists("operation.json"));
        EXPECT_FALSE(readFile("state.json").contains("approvals"));
    }
}

TEST_F(UpdateClientTest, ApprovalNeedsFreshTrustedMetadata) {
    // The same error answers three situations: no check yet, a check too long ago, and a recent
    // check of a catalogue issued too long ago.
    const Error stale{"verification-failed", "Fresh trusted metadata required"};
    {
        auto unchecked = makeClient(transport_);
        EXPECT_EQ(approveNow(*unchecked, "r-1", sha(release_), "q1").error(), stale);
    }
    auto client = checkedClient({release_});
    // The limit is 15 minutes, 900000 ms, so this is one millisecond too late.
    clock_.advance(900001);
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "q2").error(), stale);

    // A replay: accepted just now, but issued more than 15 minutes ago.
    serveCatalog(catalog({{"issuedAt", nowMs() - 900001}}));
    ASSERT_TRUE(checkNow(*client).ok());
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "q3").error(), stale);
    EXPECT_FALSE(fileExists("operation.json"));

    // The age at approval is 899000 + 999 = 899999 ms, one below the limit. Both the time of issue
    // and the time of the check are then recent enough.
    serveCatalog(catalog({{"issuedAt", nowMs() - 899000}}));
    ASSERT_TRUE(checkNow(*client).ok());
    clock_.advance(999);
    EXPECT_TRUE(approveNow(*client, "r-1", sha(release_), "q4").ok());
}

TEST_F(UpdateClientTest, FailedLocalOperationBlocksApprovalsUntilCancelled) {
    writeFile("operation.json",
              patched(storedOperation("failed"), {{"errorCode", "download-failed"}}));
    auto client = checkedClient({release_});
    // A failed operation may still be wanted, so it holds its place until someone cancels it. The
    // refused request leaves no trace, which is why the same id "fresh" succeeds at the end.
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "fresh").error(), failed("update-busy"));
    const auto cancelled =
        run([&](ClientCompletion done) { client->cancel("op-1", std::move(done)); });
    ASSERT_TRUE(cancelled.ok());
    // Cancelling changes the phase but keeps the error code, so the record still tells why the
    // operation had failed.
    EXPECT_EQ(readFile("operation.json").value("errorCode"), "download-failed");
    EXPECT_TRUE(approveNow(*client, "r-1", sha(release_), "fresh").ok());
}

// The helper settled a failed apply before it changed anything: that is an end a new approval
// replaces, though not one cancel takes back.
TEST_F(UpdateClientTest, AFailureWithTheOldPairIntactGivesWayToTheNextApproval) {
    const QJsonObject intact =
        patched(storedOperation("failed"),
                {{"helperPhase", "old-pair-intact"}, {"errorCode", "verification-failed"}});
    struct Case {
        const char* name;
        QJsonObject operation;
        bool replaced;
    };
    // The last three cases differ from the first in a single member, which is enough to keep the
    // old operation in place.
    const Case cases[] = {
        {"old pair intact", intact, true},
        {"writes resumed", patched(intact, {{"writesResumed", true}}), false},
        {"another helper phase", patched(intact, {{"helperPhase", "health-permitted"}}), false},
        {"the cloud's refusal", patched(intact, {{"cloudFollowRefused", true}}), false},
    };
    // A request id must not repeat between rounds: state.json stays, and an id found in its
    // approvals would be answered from there instead of being judged anew.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the client is created, because the client takes up the stored operation
        // at construction.
        writeFile("operation.json", c.operation);
        auto client = checkedClient({release_});
        // Expected in the replaceable case as well: giving way to a new approval and being open to
        // cancel are separate rules.
        EXPECT_EQ(client->status().value("canCancel"), false);
        const QString requestId = QString("next-%1").arg(++round);
        const auto approved = approveNow(*client, "r-1", sha(release_), requestId);
        if (c.replaced) {
            ASSERT_TRUE(approved.ok()) << approved.error().code.toStdString();
            EXPECT_NE(approved.value().value("id"), "op-1");
            EXPECT_EQ(readFile("operation.json").value("requestId"), requestId);
        } else {
            EXPECT_EQ(approved.error(), failed("update-busy"));
            EXPECT_EQ(readFile("operation.json"), c.operation);
        }
    }
}

TEST_F(UpdateClientTest, CancelRefusesWhatTheUpdateHelperOwns) {
    struct Case {
        const char* name;
        QJsonObject operation;
    };
    // The phase alone does not decide. A ready operation can be cancelled, but not once
    // applyStarted is set, and a failed one cannot be when it carries a helper phase.
    const Case cases[] = {
        {"quiescing", storedOperation("quiescing")},
        {"completed", storedOperation("completed")},
        {"helper phase", patched(storedOperation("failed"), {{"helperPhase", "old-pair-intact"}})},
        {"apply started", patched(storedOperation("ready"), {{"applyStarted", true}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("operation.json", c.operation);
        auto client = makeClient(transport_);
        // Makes sure that the refusal below comes from the operation and not from a client that
        // could not start.
        ASSERT_EQ(client->status().value("errorCode"), "");
        EXPECT_EQ(client->status().value("canCancel"), false);
        EXPECT_EQ(
            run([&](ClientCompletion done) { client->cancel("op-1", std::move(done)); }).error(),
            failed("not-cancellable"));
        EXPECT_EQ(readFile("operation.json"), c.operation);
    }
}

TEST_F(UpdateClientTest, CloudPolicyRefusesLocalApprovals) {
    auto client = checkedClient({release_});
    bool governed = true;
    // The second hook is asked again at an approval and not remembered: changing the captured
    // variable is enough to let the last approval through.
    client->setCloudFollowHooks({}, [&] { return governed; });
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "q1").error(),
              failed("cloud-policy-required"));
    // A malformed release id still gets the policy error, so the policy is tested before the
    // input.
    EXPECT_EQ(approveNow(*client, "bad id", sha(release_), "q1").error(),
              failed("cloud-policy-required"));
    EXPECT_FALSE(fileExists("operation.json"));
    governed = false;
    EXPECT_TRUE(approveNow(*client, "r-1", sha(release_), "q1").ok());
}

// Approvals are never updated, so without pruning state.json would reach its cap after some
// 1,500 of them and every later state write would fail.
TEST_F(UpdateClientTest, ApprovalsThatCanNeverActAgainMakeRoomForNewOnes) {
    auto client = checkedClient({release_});
    QJsonObject state = readFile("state.json");
    // A completed operation with target sequence 1 stands for the approvals that may be dropped.
    const QJsonObject old = operationCore(
        patched(storedOperation("completed"),
                {{"target", patched(buildRecord(release_, false), {{"sequence", 1}})}}));
    QJsonObject approvals;
    qsizetype size = QJsonDocument(state).toJson(QJsonDocument::Compact).size();
    // Adds entries until the state is within 700 bytes of its cap. The ids are padded to five
    // digits, so the entries are equally long and the last one cannot overshoot by a surprise.
    for (int i = 0; size < kMaxStateFileBytes - 700; ++i) {
        const QString id = QString("old-%1").arg(i, 5, 10, QChar('0'));
        approvals.insert(id, patched(old, {{"id", id}}));
        // An entry measured as an object of its own has two braces too many and lacks the comma
        // that joins it to the next: -2 + 1 = -1. The total still misses 14 bytes, 15 for the
        // approvals member with its comma and braces less one comma too many, which the 700 spare
        // bytes absorb.
        size += QJsonDocument(QJsonObject{{id, approvals.value(id)}})
                    .toJson(QJsonDocument::Compact)
                    .size() -
                1;
    }
    state.insert("approvals", approvals);
    const QByteArray full = QJsonDocument(state).toJson(QJsonDocument::Compact);
    // Checks the estimate against the real file: nearly full, so that another approval needs room,
    // yet still within the cap, so that the client can load it.
    ASSERT_GT(full.size(), kMaxStateFileBytes - 700);
    ASSERT_LE(full.size(), kMaxStateFileBytes);
    // The old client must be gone before the file is replaced, as it holds the lock and the next
    // client reads the state only when it is constructed.
    client.reset();
    writeRawFile("state.json", full);

    client = makeClient(transport_);
    // A new client needs a check of its own before it can approve, since the freshness of the
    // metadata does not carry over.
    serveCatalog(catalog());
    ASSERT_TRUE(checkNow(*client).ok());
    const auto approved = approveNow(*client, "r-1", sha(release_), "new-request");
    ASSERT_TRUE(approved.ok()) << approved.error().code.toStdString();
    EXPECT_EQ(client->status().value("errorCode"), "");
    // Far below the cap, so the old entries were really dropped and not just one or two to fit the
    // new approval.
    EXPECT_LT(QFileInfo(path("state.json")).size(), 4096);
    EXPECT_EQ(readFile("state.json").value("approvals"),
              (QJsonObject{{"new-request", approved.value()}}));
}

TEST_F(UpdateClientTest, FailedStateWriteLeavesTheClientUnavailable) {
    auto client = checkedClient({release_});
    // A second hard link makes state.json fail the private-file check on every write.
    ASSERT_EQ(::link(QFile::encodeName(path("state.json")).constData(),
                     QFile::encodeName(path("state.json.link")).constData()),
              0);
    const auto approved = approveNow(*client, "r-1", sha(release_), "q1");
    EXPECT_EQ(approved.error(), failed("update-state"));
    // The operation is written before the state, so it is on disk although the approval was
    // answered with an error. That order is what makes the repair at the next start possible.
    EXPECT_EQ(readFile("operation.json").value("requestId"), "q1");
    // The failure lasts for the life of this client: later checks and approvals get update-state
    // too, and the operation is not offered for cancelling.
    EXPECT_EQ(client->status().value("errorCode"), "update-state");
    EXPECT_EQ(client->status().value("canCancel"), false);
    EXPECT_EQ(checkNow(*client).error(), failed("update-state"));
    EXPECT_EQ(approveNow(*client, "r-1", sha(release_), "q2").error(), failed("update-state"));

    // The next start adds the approval that the failed write lost.
    client.reset();
    // With the extra link gone the file has a single name again and can be written.
    QFile::remove(path("state.json.link"));
    auto restarted = makeClient(transport_);
    EXPECT_EQ(restarted->status().value("errorCode"), "");
    EXPECT_TRUE(readFile("state.json").value("approvals").toObject().contains("q1"));
}

}  // namespace

namespace {

TEST_F(UpdateClientTest, ACloudDirectedRecordMustMatchItsTargetAndBinding) {
    // The four ids that the target repeats, for the installation, server, collector and key, must
    // agree with this binding.
    const QJsonObject binding{
        {"installationId", "inst-1"}, {"serverUrl", "https://cloud.example.test"},
        {"serverId", "srv-1"},        {"collectorId", "col-1"},
        {"keyId", "key-1"},           {"credentialRef", "cred-1"}};
    const QJsonObject target{{"schema", 1},
                             {"serverId", "srv-1"},
                             {"collectorId", "col-1"},
                             {"installationId", "inst-1"},
                             {"keyId", "key-1"},
                             {"version", "1.2.0"},
                             {"revision", QString(40, 'a')},
                             {"channel", "stable"},
                             {"issuedAt", kStart},
                             {"expiresAt", kStart + 120000}};
    const QString fingerprint = bindingFingerprint(binding);
    ASSERT_EQ(fingerprint.size(), 64);
    const QString requestId = cloudFollowRequestId(target, binding, release_);
    // The text is built by hand as a compact JSON array, so the expected id does not depend on the
    // function under test. Plain joining is enough because none of the values needs escaping. The
    // order of the six strings matters, as they are hashed.
    const QByteArray text = "[\"inst-1\",\"" + fingerprint.toLatin1() +
                            "\",\"1.2.0\",\"stable\",\"r-1\",\"" + sha(release_).toLatin1() + "\"]";
    EXPECT_EQ(requestId,
              "cloud-follow-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
    // The prefix has 13 characters and the SHA-256 digest 64 in hex, which makes 77.
    EXPECT_EQ(requestId.size(), 77);

    const QJsonObject record{
        {"target", target}, {"binding", binding}, {"registrationGeneration", fingerprint}};
    const QJsonObject consistent =
        patched(storedOperation("downloading", requestId),
                {{"actor", "cloud-follow-policy"}, {"cloudFollow", record}});
    // The unchanged record must pass first; otherwise the cases below could fail for a reason
    // other than the one they name.
    EXPECT_TRUE(isValidStoredOperation(consistent));
    struct Case {
        const char* name;
        QJsonObject operation;
    };
    // Each case changes one thing in the consistent record. The record must have exactly its three
    // members and the binding its six, the generation must be the binding's fingerprint, and the
    // request id must be the derived one.
    const Case cases[] = {
        {"no cloud-follow record", without(consistent, "cloudFollow")},
        {"a fourth member",
         patched(consistent, {{"cloudFollow", patched(record, {{"extra", 1}})}})},
        {"the generation as other text",
         patched(consistent,
                 {{"cloudFollow", patched(record, {{"registrationGeneration", "1"}})}})},
        {"a binding of five members",
         patched(consistent,
                 {{"cloudFollow", patched(record, {{"binding", without(binding, "keyId")}})}})},
        {"a target for another key",
         patched(consistent,
                 {{"cloudFollow",
                   patched(record, {{"target", patched(target, {{"keyId", "key-2"}})}})}})},
        {"another request id", patched(consistent, {{"requestId", "cloud-follow-x"}})},
        {"a release of another version",
         patched(consistent,
                 {{"cloudFollow",
                   patched(record, {{"target", patched(target, {{"version", "1.3.0"}})}})}})},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(isValidStoredOperation(c.operation)) << c.name;
    }
    writeFile("operation.json", consistent);
    auto client = makeClient(transport_);
    // The record itself is accepted at construction, so the refusal that follows concerns only
    // resuming it.
    EXPECT_EQ(client->status().value("errorCode"), "");
    // A cloud-directed operation without its context is not resumed.
    EXPECT_EQ(run([&](ClientCompletion done) { client->resume(std::move(done)); }).error(),
              failed("update-busy"));
}

}  // namespace
