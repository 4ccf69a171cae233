// The update side of the collector in process: the updates.* methods over a real IPC server, the
// placeholders and cloud sync hooks of a collector without an installation record, and the
// coalesced updates.changed of an installed one.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>

#include "core/tests/json_helpers.h"
#include "service/cloud_follow_status.h"
#include "service/installation_checks.h"
#include "service/lifecycle.h"
#include "service/platform/desktop_shell.h"
#include "service/reporting_binding.h"
#include "service/tests/recording_cloud.h"
#include "service/tests/service_fixture.h"
#include "service/update_startup.h"
#include "updates/client/client.h"
#include "updates/installation/build_identity.h"
#include "updates/metadata/trust.h"

namespace orv::test {
namespace {

// The one key that install() puts into the trust configuration, under the id k1. No test here
// checks a signature against it.
constexpr char kTrustKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAtXjuvb3/hVGXCbqjo2A3RRzdcSDTaNFRdb1pBJUGzXE=\n"
    "-----END PUBLIC KEY-----\n";

// Registration passed along with each target. target() repeats its installationId, serverId,
// collectorId and keyId, so an unpatched target matches this binding and a test breaks the match
// by patching one of those members. Keep the two in step when editing either.
const QJsonObject kBinding{{"installationId", "3f0c2a4e-0d6b-4d1e-9a51-2f3e4d5c6b7a"},
                           {"serverUrl", "https://cloud.example.test"},
                           {"serverId", "srv-1"},
                           {"collectorId", "col-1"},
                           {"keyId", "key-1"},
                           {"credentialRef", "cloud_registration"}};

// Builds a target that matches kBinding and stays valid for 120000 ms after issuedAt. With
// issuedAt = now - 200000, expiresAt is now - 80000, so that target has already expired. `changes`
// replaces or adds members last, which lets a caller spoil a single field.
QJsonObject target(qint64 issuedAt, const QJsonObject& changes = {}) {
    return patched({{"schema", 1},
                    {"serverId", "srv-1"},
                    {"collectorId", "col-1"},
                    {"installationId", "3f0c2a4e-0d6b-4d1e-9a51-2f3e4d5c6b7a"},
                    {"keyId", "key-1"},
                    {"version", "1.2.0"},
                    {"revision", QString(40, 'a')},
                    {"channel", "stable"},
                    {"issuedAt", issuedAt},
                    {"expiresAt", issuedAt + 120000}},
                   changes);
}

// Gives an empty string for a success, so comparing with an expected error code fails plainly
// instead of asking an ok result for its error.
QString code(const Result<QJsonObject>& result) { return result.ok() ? "" : result.error().code; }

// Runs an UpdateSide against a real service whose cloud parts are recorded. SetUp() stops short of
// building the update side: a test calls build() alone for a collector without an installation
// record, or install() and then build() for an installed one. The members are destroyed in reverse
// order, so `side` goes before the lifecycle and service that it was given references to.
class UpdateSideTest : public ::testing::Test, public ServiceFixture {
protected:
    // The service has to be initialized, and the lifecycle attached, before build() hands both to
    // the update side. ASSERT_TRUE leaves SetUp() at once on failure, and googletest then skips
    // the test body.
    void SetUp() override {
        parts = std::make_shared<RecordingCloud>();
        service = makeService(parts);
        ASSERT_TRUE(service->initialize().ok());
        lifecycle = std::make_unique<Lifecycle>(
            *ipc, createDesktopShell(scratch.dataDirectory(), false), scratch.dataDirectory());
        service->attachLifecycle(lifecycle.get());
    }

    // Uses `installed` as it stands at this moment, so install() must come first when a test wants
    // it. If the UpdateSide constructor throws, `side` stays null and the listener below is not
    // connected.
    void build() {
        side = std::make_unique<UpdateSide>(
            UpdateSideParts{*service, service->cloudSync(), *lifecycle, *ipc, *credentials, *cloud,
                            scratch.dataDirectory(), installed, true});
        // Notes when each updates.changed reaches the IPC client, not when the server sent it. The
        // coalescing test starts `clock` right before its first signal, so the entries there are
        // delays in milliseconds from that signal.
        QObject::connect(&client(), &IpcClient::notification,
                         [this](const QString& event, const QJsonObject&) {
                             if (event == "updates.changed") changes.append(clock.elapsed());
                         });
    }

    // An installation whose update state lives in the scratch tree; nothing is on the network.
    void install() {
        const QString root = scratch.root();
        ASSERT_TRUE(QDir().mkpath(root + "/state"));
        ASSERT_TRUE(QDir().mkpath(root + "/helper"));
        // Narrows the state directory to owner read, write and search, mode 0700, whatever the
        // process umask gave it. The helper directory keeps the mode that mkpath() left.
        QFile(root + "/state")
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        updates::InstallerConfig config;
        config.appDirectory = root + "/app";
        config.profileDirectory = scratch.dataDirectory();
        config.helperDirectory = root + "/helper";
        config.stateDirectory = root + "/state";
        config.channel = "stable";
        // The origin is a loopback address, so a request to it could not leave the machine.
        config.trust = updates::parseTrust(
            {{"origin", "https://127.0.0.1:9"},
             {"generation", 1},
             {"keys", QJsonArray{QJsonObject{{"id", "k1"}, {"publicKeyPem", kTrustKey}}}}});
        // The record starts from the running build's identity but differs from it in two ways:
        // osVersion is taken out, and agentVersion becomes 1.0.0. The second lets a test tell that
        // updates.status reports the installed record and not the running program.
        QJsonObject build = updates::buildIdentity();
        build.remove("osVersion");
        build.insert("agentVersion", "1.0.0");
        installed.installedBuild = build;
        installed.installedChannel = "stable";
        installed.config = config;
    }

    // The recorded sync on which the update side sets its hooks. Tests call these hooks directly
    // to play the cloud, or check them for null to see whether they were handed back.
    RecordingSync& sync() const { return *parts->syncPart; }

    // Shared with the service, which gets its cloud parts from here, so the log and hooks seen by
    // the test are those the service and update side work on.
    std::shared_ptr<RecordingCloud> parts;
    std::unique_ptr<CollectorService> service;
    std::unique_ptr<Lifecycle> lifecycle;
    // Left default-constructed unless install() runs; that default is the collector without an
    // installation record.
    InstalledState installed;
    std::unique_ptr<UpdateSide> side;
    QElapsedTimer clock;
    QList<qint64> changes;
};

// Parameters are checked first, whether or not an installation record exists.
void expectParameterChecks(ServiceFixture& fixture) {
    // The next three values form a request that passes the checks, and the invalid approve cases
    // each depart from it in one point. The length limit is pinned from both sides: 129 characters
    // are refused here, while a releaseId of 128 gets past the checks in the bootstrap-required
    // test.
    const QString digest(64, 'a');
    const QString longest(128, 'r');
    const QJsonObject approve{{"releaseId", "r1"}, {"sha256", digest}, {"requestId", "q1"}};
    struct Case {
        const char* method;
        QJsonObject params;
    } invalid[] = {
        {"updates.status", {{"x", 1}}},
        {"updates.check", {{"x", 1}}},
        {"updates.approve", patched(approve, {{"sha256", digest.toUpper()}})},
        {"updates.approve", patched(approve, {{"sha256", QString(63, 'a')}})},
        {"updates.approve", patched(approve, {{"extra", 1}})},
        {"updates.approve", without(approve, "requestId")},
        {"updates.approve", patched(approve, {{"releaseId", longest + "r"}})},
        {"updates.approve", patched(approve, {{"releaseId", "r 1"}})},
        {"updates.approve", patched(approve, {{"requestId", ""}})},
        {"updates.approve", patched(approve, {{"requestId", 7}})},
        {"updates.cancel", {}},
        {"updates.cancel", {{"operationId", "op.1"}}},
        {"updates.cancel", {{"operationId", "op1"}, {"x", 1}}},
    };
    // ASSERT_FALSE returns from this helper alone, so after a failure the calling test still goes
    // on. It also keeps error() from being asked of a successful result in the two lines that
    // follow.
    for (const Case& c : invalid) {
        const Result<QJsonObject> result = fixture.call(c.method, c.params);
        ASSERT_FALSE(result.ok()) << c.method;
        EXPECT_EQ(result.error().code, "invalid-input") << c.method;
        EXPECT_EQ(result.error().message, "Invalid update request") << c.method;
    }
}

TEST_F(UpdateSideTest, WithoutRecordTheMethodsAnswerBootstrapRequired) {
    build();
    expectParameterChecks(*this);
    const Result<QJsonObject> status = call("updates.status");
    ASSERT_TRUE(status.ok());
    const QJsonObject identity = updates::buildIdentity();
    // Compares the whole object, so a member added to or dropped from the placeholder status fails
    // here too. Desired version null and last contact 0 stand for no target received yet.
    EXPECT_EQ(status.value(),
              (QJsonObject{{"installed", identity},
                           {"available", QJsonArray()},
                           {"operation", QJsonObject()},
                           {"errorCode", "bootstrap-required"},
                           {"reporting", "unavailable"},
                           {"cloudFollow", QJsonObject{{"currentVersion", identity["version"]},
                                                       {"desiredVersion", QJsonValue::Null},
                                                       {"lastContact", 0},
                                                       {"mode", "standalone"},
                                                       {"phase", "waiting"},
                                                       {"reason", "unsupported"}}}}));
    // The placeholder reports the running build's identity with osVersion included, unlike the
    // record that install() makes, from which that member is removed.
    EXPECT_TRUE(identity.contains("osVersion"));
    for (const auto& [method, params] : {std::pair<const char*, QJsonObject>{"updates.check", {}},
                                         {"updates.approve",
                                          {{"releaseId", QString(128, 'r')},
                                           {"sha256", QString(64, '0')},
                                           {"requestId", "a_-Z9"}}},
                                         {"updates.cancel", {{"operationId", "op-1"}}}}) {
        // These parameters are valid, some just at the limit: a 128-character releaseId, a digest
        // of 64 digits, and a requestId with underscore and hyphen. They therefore get past the
        // parameter checks and reach the bootstrap-required answer, where a malformed request
        // would have stopped at invalid-input.
        const Result<QJsonObject> result = call(method, params);
        ASSERT_FALSE(result.ok()) << method;
        EXPECT_EQ(result.error().code, "bootstrap-required") << method;
        EXPECT_EQ(result.error().message, "Install the updater bootstrap to enable updates");
    }
    // Neither reading the status nor a refused request counts as a change to announce.
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(UpdateSideTest, PlaceholderFollowsTheTargetsTheSyncRelays) {
    build();
    // The target hooks are set even without an installation record, which is how the placeholder
    // learns of a desired version it cannot install.
    ASSERT_TRUE(sync().updateTargetHandler);
    ASSERT_TRUE(sync().updateTargetResetHandler);
    // Asks over IPC on each call, so the comparisons below see what a client would see and not the
    // update side's internal state.
    const auto followed = [this] {
        return call("updates.status").value().value("cloudFollow").toObject();
    };
    const QJsonObject idle = followed();
    // Taken before the targets are delivered, so a lastContact set on delivery cannot be smaller.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    // Refused targets change nothing and tell nobody.
    for (const QJsonObject& refused :
         {target(now, {{"keyId", "key-2"}}), target(now - 200000), target(now, {{"schema", 2}})}) {
        // Three separate grounds for refusal: a keyId that differs from the binding's, a target
        // that expired 80 seconds ago, and schema 2 where 1 is expected.
        sync().updateTargetHandler(refused, kBinding);
    }
    // Gives a wrongly sent notification the chance to arrive; without this the check for no events
    // could pass merely because nothing had been delivered yet.
    drainEvents();
    EXPECT_EQ(followed(), idle);
    EXPECT_TRUE(events("updates.changed").isEmpty());

    sync().updateTargetHandler(target(now), kBinding);
    ASSERT_TRUE(waitUntil([&] { return events("updates.changed").size() == 1; }));
    // The placeholder's event carries no status, so a client has to call updates.status to learn
    // what changed.
    EXPECT_EQ(events("updates.changed").first(), QJsonObject());
    const QJsonObject announced = followed();
    EXPECT_EQ(announced["desiredVersion"], "1.2.0");
    EXPECT_GE(announced["lastContact"].toInteger(), now);
    // Setting the two changed members back to their idle values must give the idle status again.
    // This proves that the target touched nothing else: the mode stays standalone, the phase
    // waiting and the reason unsupported.
    EXPECT_EQ(patched(announced, {{"desiredVersion", QJsonValue::Null}, {"lastContact", 0}}), idle);

    // A reset forgets the last contact as well as the desired version, and is announced as a
    // second event.
    sync().updateTargetResetHandler();
    ASSERT_TRUE(waitUntil([&] { return events("updates.changed").size() == 2; }));
    EXPECT_EQ(events("updates.changed").last(), QJsonObject());
    EXPECT_EQ(followed(), idle);
}

TEST_F(UpdateSideTest, TheSyncHooksAnswerUntilTheUpdateSideGoes) {
    build();
    ASSERT_TRUE(sync().updateStatusProvider);
    // Without an installation record the report tells the running build and the idle status.
    EXPECT_EQ(sync().updateStatusProvider(),
              (QJsonObject{{"schema", 1},
                           {"installedVersion", updates::buildIdentity()["version"]},
                           {"desiredVersion", QJsonValue::Null},
                           {"phase", "waiting"},
                           {"reason", "unsupported"},
                           {"capability", 1}}));
    // An empty channel is the answer when no installation record names one.
    EXPECT_EQ(sync().installedChannelProvider(), "");
    EXPECT_NE(sync().updateStatusTransport, nullptr);
    // The service and its sync outlive the update side here. A hook left in place would call into
    // a destroyed object, so each one must be empty afterwards, the transport pointer included.
    side.reset();
    EXPECT_FALSE(sync().updateStatusProvider);
    EXPECT_FALSE(sync().installedChannelProvider);
    EXPECT_EQ(sync().updateStatusTransport, nullptr);
    EXPECT_FALSE(sync().updateTargetHandler);
    EXPECT_FALSE(sync().updateTargetResetHandler);
    // The updates methods stay reachable over IPC after the update side is gone, and answer with
    // the code stopped.
    const Result<QJsonObject> late = call("updates.status");
    EXPECT_EQ(code(late), "stopped");
}

// A start-up that fails half way leaves the sync no hook into the update side it gave up.
TEST_F(UpdateSideTest, AFailedStartHandsTheSyncHooksBack) {
    install();
    // Removes the installation id behind the service's back, after SetUp() has initialized it, so
    // that building the update side fails with an Error.
    shell("cloud.sqlite", "DELETE FROM cloud_metadata WHERE key='installationId'");
    EXPECT_THROW(build(), Error);
    // A constructor that throws does not normally get its own destructor run, so the hooks checked
    // in the previous test after side.reset() must be cleared here by the failure path itself.
    EXPECT_FALSE(sync().updateStatusProvider);
    EXPECT_FALSE(sync().installedChannelProvider);
    EXPECT_EQ(sync().updateStatusTransport, nullptr);
}

TEST_F(UpdateSideTest, InstalledCollectorCoalescesStatusChanges) {
    install();
    build();
    // This is the updater's client, owned by the update side; client() without `side` is the
    // fixture's IPC client.
    updates::Client* updateClient = side->client();
    ASSERT_NE(updateClient, nullptr);
    // The cloud update session takes the sync's target hooks while the update side lives.
    EXPECT_TRUE(sync().updateTargetHandler);
    EXPECT_TRUE(sync().updateTargetResetHandler);
    expectParameterChecks(*this);
    const Result<QJsonObject> status = call("updates.status");
    ASSERT_TRUE(status.ok()) << status.error().message.toStdString();
    EXPECT_EQ(status.value()["installed"].toObject()["agentVersion"], "1.0.0");
    EXPECT_EQ(status.value()["installedHealthy"], true);
    EXPECT_EQ(status.value()["cloudFollow"].toObject()["mode"], "standalone");
    // Empties the log, so that the count further down covers just the reports caused by the three
    // signals.
    parts->log.take();

    // Signals go out at about 0, 20 and 45 ms. The first starts the wait and the later two must
    // join it, so a single event is due about 100 ms after the first. Had the signal at 45 ms
    // restarted the wait, the event would come near 45 + 100 = 145 ms, which is why the upper
    // bound below is 145.
    clock.start();
    emit updateClient->statusChanged();
    QTimer::singleShot(20, [updateClient] { emit updateClient->statusChanged(); });
    QTimer::singleShot(45, [updateClient] { emit updateClient->statusChanged(); });
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); }));
    // The condition is never true, so this just keeps events running for the full 300 ms, long
    // enough for a second notification from the later signals to show up. The result is ignored on
    // purpose.
    waitUntil([] { return false; }, 300);
    ASSERT_EQ(changes.size(), 1);
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(changes.first(), 90);
    EXPECT_LT(changes.first(), 145) << "timer moved by the later changes";
    // For an installed collector the event carries the updater client's own status. That status
    // lacks cloudFollow, which the updates.status method adds, so a client cannot take the event
    // as a full replacement for the method's answer.
    QJsonObject expected = updateClient->status();
    EXPECT_EQ(events("updates.changed").first(), expected);
    EXPECT_FALSE(expected.contains("cloudFollow"));
    const QStringList log = parts->log.take();
    // Coalescing applies to the IPC event alone: each of the three signals leads to its own status
    // report to the sync.
    EXPECT_EQ(log.count("sync report update status"), 3) << log.join(", ").toStdString();

    // A change of the session's status takes the same step: a refused target (this installation
    // has no registration) is reported and announced.
    sync().updateTargetHandler(target(QDateTime::currentMSecsSinceEpoch()), kBinding);
    // The second entry is the announcement of the refused target, so a refusal is published here,
    // whereas the placeholder without a record stays silent about one.
    ASSERT_TRUE(waitUntil([&] { return changes.size() == 2; }));
    EXPECT_EQ(parts->log.take().count("sync report update status"), 1);
    const Result<QJsonObject> refused = call("updates.status");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.value()["cloudFollow"].toObject()["reason"], "registration-changed");

    // The reporter owns the installation's reporting directory while the update side lives.
    EXPECT_EQ(expected["reporting"], "unavailable");
    // Points at the same lock file as the reporter. tryLock(0) does not wait, so failure means
    // that the lock is held right now, and success after side.reset() means that destroying the
    // update side has already released it.
    QLockFile reporterLock(scratch.root() + "/state/reporting/updater.lock");
    EXPECT_FALSE(reporterLock.tryLock(0));
    side.reset();
    EXPECT_TRUE(reporterLock.tryLock(0));
    EXPECT_FALSE(sync().updateTargetHandler);
    EXPECT_FALSE(sync().updateTargetResetHandler);
}

// Checks how the session's status is combined with registration, the enabled setting and the
// helper's readiness. With no session the idle status is the base; with one, its own members are
// kept except where the helper holds it back.
TEST(CloudFollowStatusTest, ComposedFromTheSessionOrIdle) {
    const QJsonObject build{{"version", "1.1.0"}};
    // A session in the middle of an installation. The cases that need an earlier phase patch it to
    // downloading.
    const QJsonObject under{{"mode", "automatic"},
                            {"currentVersion", "1.1.0"},
                            {"desiredVersion", "1.2.0"},
                            {"phase", "installing"},
                            {"reason", ""},
                            {"lastContact", 5}};
    // The three flags are passed on in the order registered, enabled, helperReady. Without a
    // session, a registered collector gives upgrade-required whether or not the helper is ready.
    // With one, a missing helper turns downloading into waiting with upgrade-required, but leaves
    // installing alone, since that phase is already under way.
    struct Case {
        const char* name;
        QJsonObject session;
        bool registered, enabled, helperReady;
        QJsonObject changes;  // of the idle status, or of `session` when it is not empty
    } cases[] = {
        {"standalone", {}, false, true, false, {}},
        {"registered, old helper",
         {},
         true,
         true,
         false,
         {{"mode", "automatic"}, {"reason", "upgrade-required"}}},
        {"registered, helper ready",
         {},
         true,
         true,
         true,
         {{"mode", "automatic"}, {"reason", "upgrade-required"}}},
        {"updates disabled", {}, true, false, false, {{"mode", "unsupported"}}},
        {"installing keeps its phase", under, true, true, false, {}},
        {"downloading waits for the helper",
         patched(under, {{"phase", "downloading"}}),
         true,
         true,
         false,
         {{"phase", "waiting"}, {"reason", "upgrade-required"}}},
        {"helper ready keeps the session's",
         patched(under, {{"phase", "downloading"}}),
         true,
         true,
         true,
         {}},
    };
    // The version comes from `build`; the rest is fixed. It is the base for the cases whose
    // session is empty.
    const QJsonObject idle{
        {"mode", "standalone"}, {"currentVersion", "1.1.0"}, {"desiredVersion", QJsonValue::Null},
        {"phase", "waiting"},   {"reason", "unsupported"},   {"lastContact", 0}};
    for (const Case& c : cases) {
        const QJsonObject base = c.session.isEmpty() ? idle : c.session;
        EXPECT_EQ(
            composeCloudFollowStatus(c.session, build, c.registered, c.enabled, c.helperReady),
            patched(base, c.changes))
            << c.name;
    }
}

// Checks the translation of a follow status into the report sent to the cloud: values outside the
// known set are replaced by a known one or by null, so the report keeps the same members for odd
// input.
TEST(CloudFollowStatusTest, ReportCarriesOnlyKnownValues) {
    // Has mode and lastContact, which the expected report lacks. As whole objects are compared,
    // this also shows that both are left out.
    const QJsonObject base{{"currentVersion", "1.1.0"}, {"desiredVersion", "1.2.0"},
                           {"phase", "downloading"},    {"reason", "channel-mismatch"},
                           {"mode", "automatic"},       {"lastContact", 7}};
    // What `base` turns into: currentVersion appears as installedVersion, and schema and
    // capability are added.
    const QJsonObject report{{"schema", 1},
                             {"installedVersion", "1.1.0"},
                             {"desiredVersion", "1.2.0"},
                             {"phase", "downloading"},
                             {"reason", "channel-mismatch"},
                             {"capability", 1}};
    // `changes` applies to the expected report, not to the status. An unknown reason such as
    // check-failed becomes update-failed, while an empty or absent one becomes null. The version
    // 0.5-x and the number 12 both become null, and the unknown phase quiescing falls back to
    // waiting.
    struct Case {
        const char* name;
        QJsonObject status;
        QJsonObject changes;
    } cases[] = {
        {"as it is", base, {}},
        {"unknown reason",
         patched(base, {{"reason", "check-failed"}}),
         {{"reason", "update-failed"}}},
        {"empty reason", patched(base, {{"reason", ""}}), {{"reason", QJsonValue::Null}}},
        {"no reason", without(base, "reason"), {{"reason", QJsonValue::Null}}},
        {"no target", without(base, "desiredVersion"), {{"desiredVersion", QJsonValue::Null}}},
        {"not a version",
         patched(base, {{"currentVersion", "0.5-x"}}),
         {{"installedVersion", QJsonValue::Null}}},
        {"number version",
         patched(base, {{"desiredVersion", 12}}),
         {{"desiredVersion", QJsonValue::Null}}},
        {"unknown phase", patched(base, {{"phase", "quiescing"}}), {{"phase", "waiting"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updateStatusReport(c.status), patched(report, c.changes)) << c.name;
    }
}

// Sets the registration state in the cloud database against the credential in the credential
// store. Both carry collectorId, customerId, serverId and keyId, and a binding is given out when
// these agree.
class ReportingBindingTest : public ::testing::Test, public ServiceFixture {
protected:
    // credentialRef names the entry that store() writes; with another name here the lookup would
    // miss it.
    const QJsonObject state{{"credentialRef", "cloud_registration"},
                            {"serverUrl", "https://cloud.example.test"},
                            {"collectorId", "col-1"},
                            {"customerId", "cust-1"},
                            {"serverId", "srv-1"},
                            {"keyId", "key-1"}};
    // Agrees with `state` in the four shared ids. The token is needed for the binding; uploadKey
    // is there to show that it does not leak into the result.
    const QJsonObject credential{{"collectorId", "col-1"}, {"customerId", "cust-1"},
                                 {"serverId", "srv-1"},    {"keyId", "key-1"},
                                 {"token", "bearer-1"},    {"uploadKey", "c2VjcmV0"}};

    // Takes raw bytes, so a test can also store something that is not a credential object. A later
    // call replaces the earlier entry, which the mismatch loop relies on.
    void store(const QByteArray& bytes) {
        ASSERT_TRUE(credentials->write("cloud_registration", SecureBytes(bytes)).ok());
    }
};

TEST_F(ReportingBindingTest, OnlyTheReportingMembersOfAMatchingRegistration) {
    ASSERT_TRUE(cloud->saveState(state).ok());
    // The state is saved but no credential has been stored yet, which is reported differently from
    // a mismatch.
    EXPECT_EQ(code(loadReportingCloudBinding(*cloud, *credentials)), "credentials-unavailable");
    store(QJsonDocument(credential).toJson());
    // The result joins both sources: serverUrl comes from the state and token from the credential.
    // Exact equality proves that customerId, serverId, keyId and uploadKey are left out.
    EXPECT_EQ(loadReportingCloudBinding(*cloud, *credentials).value(),
              (QJsonObject{{"serverUrl", "https://cloud.example.test"},
                           {"collectorId", "col-1"},
                           {"token", "bearer-1"}}));
    // Spoils one id at a time with the other three still matching, so a comparison that skipped
    // any of the four would be noticed.
    for (const char* key : {"collectorId", "customerId", "serverId", "keyId"}) {
        store(QJsonDocument(patched(credential, {{key, "other"}})).toJson());
        const Result<QJsonObject> result = loadReportingCloudBinding(*cloud, *credentials);
        EXPECT_EQ(code(result), "reporting-unavailable") << key;
        // Guards error(), since the check above does not stop the test when a binding was wrongly
        // returned.
        if (!result.ok()) {
            EXPECT_EQ(result.error().message, "Registration mismatch");
        }
    }
    // Well-formed JSON, but an array and not an object, so it counts as corrupt data and not as a
    // mismatch.
    store("[1]");
    EXPECT_EQ(code(loadReportingCloudBinding(*cloud, *credentials)), "corrupt-data");
}

}  // namespace
}  // namespace orv::test
