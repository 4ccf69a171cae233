// The admission of a cloud-directed operation at apply time and its refusal, on a test
// installation whose profile is registered with the fake cloud service and whose trust origin is
// the fake update server.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/tests/json_helpers.h"
#include "update-helper/cloud_follow_guard.h"
#include "update-helper/file_tree.h"
#include "update-helper/installer.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform_installer.h"
#include "update-helper/tests/cloud_follow_fixture.h"
#include "update-helper/tests/helper_installation_fixture.h"
#include "updates/cloud-follow/cloud_follow_request.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/state_store.h"

namespace {

using orv::Error;
using orv::Result;
using orv::test::patched;
using orv::test::ProbeRun;
using namespace orv::updates;

const Error kUnavailable{"cloud-target-unavailable", "Current Cloud authority unavailable"};
const Error kRecoveryRequired{"recovery-required", "Local update operation failed"};

Error localFailure(const char* code) { return {code, "Local update operation failed"}; }

class CloudAuthorityTest : public orv::test::HelperInstallationTest,
                           public orv::test::CloudFollowPeers {
protected:
    static void SetUpTestSuite() {
        HelperInstallationTest::SetUpTestSuite();
        startPeers();
    }
    static void TearDownTestSuite() {
        stopPeers();
        HelperInstallationTest::TearDownTestSuite();
    }

    void SetUp() override {
        // The probe trusts the system store alone, as the helper does.
        if (const QString why = orv::test::testCaUnavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        HelperInstallationTest::SetUp();
        if (HasFatalFailure()) return;
        const QString why = resetPeers();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        registerProfile(path("profile"));
        if (HasFatalFailure()) return;
        signProgram(path("app/orv-collector"));

        accepted_ = nowMs() - 60000;
        release_.insert("minAgentVersion", "1.1.0");
        const QJsonObject trust = orv::test::trustJson({keys_[0]}, 2, origin());
        record_.insert("trust", trust);
        writeJson(installationPath(), record_);
        writeJson(statePath("state.json"),
                  {{"trust", trust},
                   {"channels",
                    QJsonObject{{"stable", QJsonObject{{"highestSequence", 5},
                                                       {"lastAcceptedTimeMs", accepted_}}}}}});
        served_ = catalog(6);
        serveCatalog(served_);
        fresh_ = target();
        answerTarget(fresh_);

        stageCopy(path("profile"), path("profile.hlu-op-1-backup"), true);
        const QJsonObject approved = target({}, nowMs() - 30000);
        QJsonObject operation =
            patched(HelperInstallationTest::operation(),
                    {{"actor", "cloud-follow-policy"},
                     {"phase", "backing-up"},
                     {"helperPhase", "snapshot-ready"},
                     {"backupReference", "op-1"},
                     {"release", release_},
                     {"requestId", cloudFollowRequestId(approved, binding_, release_)},
                     {"catalogEnvelope", QJsonDocument::fromJson(catalog(5)).object()},
                     {"catalogAcceptedAtMs", accepted_},
                     {"appSeal", sealTree(path("app"), false)},
                     {"profileSeal", sealTree(path("profile.hlu-op-1-backup"), true)}});
        setOperation(patched(operation, cloudFollow(approved)));
    }

    // A catalogue signed by the trust key, listing the release.
    QByteArray catalog(qint64 sequence) const {
        return signCatalog(keys_[0], {{"sequence", sequence}, {"releases", QJsonArray{release_}}});
    }

    // orv-helper-probe installer on the wall clock, with the detached helper's environment.
    ProbeRun installerNow(const QStringList& steps) const {
        return probe(QStringList{"installer", installationPath()} + steps, {},
                     detachedEnvironment());
    }

    static QByteArray failure(const Error& error, const char* step, const QJsonArray& phases) {
        return QJsonDocument(
                   QJsonObject{{"error", error.toJson()}, {"step", step}, {"phases", phases}})
            .toJson(QJsonDocument::Compact);
    }

    // One Installer over the test installation in this process, loaded.
    struct Loaded {
        PlatformInstaller platform;
        std::unique_ptr<Installer> installer;
        QStringList phases;
        Installer::Impl& impl() { return installer->impl(); }
    };
    std::unique_ptr<Loaded> load(Installer::Guard guard, Installer::Clock clock = {}) const {
        auto loaded = std::make_unique<Loaded>();
        auto config = loadInstallerConfig(installationPath());
        EXPECT_TRUE(config.ok());
        if (!config.ok()) return loaded;
        Loaded* raw = loaded.get();
        loaded->installer = std::make_unique<Installer>(Installer::create(
            config.value(), loaded->platform,
            [raw](const QString& phase) { raw->phases.append(phase); }, std::move(clock),
            std::move(guard)));
        loaded->impl().load();
        return loaded;
    }
    Installer::Guard realGuard() const {
        return makeCloudFollowGuard(loadInstallerConfig(installationPath()).value());
    }

    qint64 accepted_ = 0;
    QByteArray served_;
    QJsonObject fresh_;
};

TEST_F(CloudAuthorityTest, AdmitsWhatTheCloudAndTheUpdateServerStillName) {
    const QJsonObject before = operation();
    const qint64 start = nowMs();
    const ProbeRun run = installerNow({"admit", "verify"});
    ASSERT_EQ(run.exitCode, 0) << run.line.constData();
    EXPECT_EQ(run.line, R"({"result":{"phases":["cloud-authorized"],"steps":[{},{}]}})");

    const QJsonObject channel =
        readJson(statePath("state.json")).value("channels").toObject().value("stable").toObject();
    const QJsonObject after = operation();
    EXPECT_EQ(channel, (QJsonObject{{"highestSequence", 6},
                                    {"lastAcceptedTimeMs", after["catalogAcceptedAtMs"]}}));
    EXPECT_EQ(after["helperPhase"], "cloud-authorized");
    EXPECT_EQ(after["catalogEnvelope"], QJsonDocument::fromJson(served_).object());
    const qint64 acceptedAt = after["catalogAcceptedAtMs"].toInteger(-1);
    const qint64 admittedAt = after["cloudFollowAdmittedAtMs"].toInteger(-1);
    EXPECT_GE(acceptedAt, start);
    EXPECT_GE(admittedAt, acceptedAt);
    EXPECT_LE(admittedAt, nowMs());
    EXPECT_EQ(after["cloudFollow"],
              patched(before["cloudFollow"].toObject(), {{"target", fresh_}}));
    // Nothing else of the record changed.
    QJsonObject rest = after;
    for (const char* key : {"helperPhase", "catalogEnvelope", "catalogAcceptedAtMs",
                            "cloudFollowAdmittedAtMs", "cloudFollow"}) {
        rest.remove(key);
        if (before.contains(key)) rest.insert(key, before[key]);
    }
    EXPECT_EQ(rest, before);

    const QJsonArray asked = cloud_->requests(kTargetKey);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0]["headers"]["Authorization"], QString("Bearer ") + kToken);
    EXPECT_EQ(asked[0]["body"], "{}");
    EXPECT_EQ(catalogRequests(), 1);
}

TEST_F(CloudAuthorityTest, ALocallyApprovedOperationAsksNobody) {
    setOperation(patched(operation(), {{"actor", "local-user"}}));
    const QByteArray state = readAll(statePath("state.json"));
    const ProbeRun run = installerNow({"admit"});
    EXPECT_EQ(run.line, R"({"result":{"phases":[],"steps":[{}]}})");
    EXPECT_EQ(readAll(statePath("state.json")), state);
    EXPECT_TRUE(cloud_->requests().isEmpty());
    EXPECT_TRUE(server_->requests().isEmpty());
}

TEST_F(CloudAuthorityTest, AnAdmissionThatFailsLeavesNothingDurable) {
    const QJsonObject sound = operation();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Error error;
    } cases[] = {
        {"the cloud names another version",
         [&] {
             answerTarget(target({{"version", "1.2.1"}}));
         },
         localFailure("cloud-target-changed")},
        {"another registration generation",
         [&] {
             QJsonObject record = sound["cloudFollow"].toObject();
             record.insert("registrationGeneration", QString(64, 'a'));
             setOperation(patched(sound, {{"cloudFollow", record}}));
         },
         localFailure("registration-changed")},
        {"re-enrolled since the approval",
         [&] {
             saveRegistration({{"collectorId", "col-2"}});
         },
         kUnavailable},
        {"a request id of another approval",
         [&] {
             setOperation(patched(sound, {{"requestId", "cloud-follow-" + QString(64, 'f')}}));
         },
         localFailure("verification-failed")},
        {"the swap already began",
         [&] {
             setOperation(patched(sound, {{"applyStarted", true}}));
         },
         localFailure("cloud-target-unavailable")},
        {"a state of another origin",
         [&] {
             QJsonObject state = readJson(statePath("state.json"));
             state.insert("trust", orv::test::trustJson({keys_[0]}, 2));
             writeJson(statePath("state.json"), state);
         },
         localFailure("verification-failed")},
        {"a catalogue that no longer lists the release",
         [&] {
             server_->reset();
             serveCatalog(signCatalog(keys_[0], {{"sequence", 6}}));
         },
         Error{"matching-release-unavailable", "Cloud release is unavailable"}},
        {"the catalogue answers 404",
         [&] {
             server_->reset();
             serveCatalog(served_, {{"status", 404}});
         },
         Error{"verification-failed", "Update request failed"}},
    };
    const QByteArray state = readAll(statePath("state.json"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOperation(sound);
        writeJson(statePath("state.json"), QJsonDocument::fromJson(state).object());
        saveRegistration();
        answerTarget(fresh_);
        server_->reset();
        serveCatalog(served_);
        c.arrange();
        const QByteArray operationBytes = readAll(statePath("operation.json"));
        const QByteArray stateBytes = readAll(statePath("state.json"));
        const ProbeRun run = installerNow({"admit"});
        EXPECT_EQ(run.line, failure(c.error, "admit", {}));
        EXPECT_EQ(readAll(statePath("operation.json")), operationBytes);
        EXPECT_EQ(readAll(statePath("state.json")), stateBytes);
    }
}

TEST_F(CloudAuthorityTest, TheGuardsAnswerIsCheckedAgainstTheOperation) {
    const qint64 now = nowMs();
    const QJsonObject envelope = QJsonDocument::fromJson(served_).object();
    const QJsonObject sound{
        {"target", target({}, now)}, {"catalogEnvelope", envelope}, {"catalogAcceptedAtMs", now}};
    struct Case {
        const char* name;
        QJsonObject answer;
        Error error;  // empty: admitted
        qint64 windowMs;
    } cases[] = {
        {"a fresh target", sound, {}, 120000},
        {"a target expiring in 10 s",
         patched(sound, {{"target", target({}, now - 110000)}}),
         {},
         10000},
        {"a fourth key", patched(sound, {{"more", 1}}), localFailure("verification-failed"), 0},
        {"accepted at 1.5", patched(sound, {{"catalogAcceptedAtMs", 1.5}}),
         localFailure("verification-failed"), 0},
        {"accepted as text", patched(sound, {{"catalogAcceptedAtMs", QString::number(now)}}),
         localFailure("verification-failed"), 0},
        {"accepted after now", patched(sound, {{"catalogAcceptedAtMs", now + 1}}),
         localFailure("verification-failed"), 0},
        {"accepted before the channel's last",
         patched(sound, {{"catalogAcceptedAtMs", accepted_ - 1}}),
         localFailure("verification-failed"), 0},
        {"a target of another channel",
         patched(sound, {{"target", target({{"channel", "preview"}}, now)}}),
         localFailure("cloud-target-changed"), 0},
        {"an envelope changed in its signature",
         patched(
             sound,
             {{"catalogEnvelope",
               patched(envelope, {{"signatureBase64", QString(QByteArray(64, 's').toBase64())}})}}),
         Error{"verification-failed", "Invalid update protocol"}, 0},
    };
    const QJsonObject operationBefore = operation();
    const QByteArray state = readAll(statePath("state.json"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOperation(operationBefore);
        writeJson(statePath("state.json"), QJsonDocument::fromJson(state).object());
        int calls = 0;
        auto loaded = load(
            [&](const QJsonObject& asked, const Trust& trust, const CatalogState& channel) {
                ++calls;
                EXPECT_EQ(asked, operationBefore);
                EXPECT_EQ(trust.origin, origin());
                EXPECT_EQ(channel.highestSequence, 5);
                EXPECT_EQ(channel.lastAcceptedTimeMs, accepted_);
                return Result<QJsonObject>(c.answer);
            },
            [now] { return now; });
        try {
            loaded->impl().admitCloudFollow();
            EXPECT_TRUE(c.error.code.isEmpty());
            EXPECT_TRUE(loaded->impl().admissionTimer.isValid());
            EXPECT_EQ(loaded->impl().admissionWindowMs, c.windowMs);
            EXPECT_EQ(operation()["cloudFollowAdmittedAtMs"], now);
            EXPECT_EQ(loaded->phases, QStringList{"cloud-authorized"});
        } catch (const Error& error) {
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(loaded->phases.isEmpty());
            EXPECT_EQ(readAll(statePath("state.json")), state);
        }
        EXPECT_EQ(calls, 1);
    }

    // The guard's own error is the admission's; without a guard nothing is asked.
    setOperation(operationBefore);
    const Error refused{"http-503", "Cloud request failed"};
    auto failing = load([&](const QJsonObject&, const Trust&, const CatalogState&) {
        return Result<QJsonObject>(refused);
    });
    EXPECT_THROW(
        {
            try {
                failing->impl().admitCloudFollow();
            } catch (const Error& error) {
                EXPECT_EQ(error, refused);
                throw;
            }
        },
        Error);
    failing.reset();
    auto unguarded = load({});
    try {
        unguarded->impl().admitCloudFollow();
        ADD_FAILURE() << "admitted without a guard";
    } catch (const Error& error) {
        EXPECT_EQ(error, localFailure("cloud-target-unavailable"));
    }
}

TEST_F(CloudAuthorityTest, ARefusalSettlesTheOperationAndArchivesIt) {
    for (const bool reEnrolled : {false, true}) {
        SCOPED_TRACE(reEnrolled ? "registration changed" : "target changed");
        const QJsonObject sound = operation();
        QFile::remove(statePath("refusal-op-1.json"));
        if (reEnrolled) {
            QJsonObject record = sound["cloudFollow"].toObject();
            record.insert("registrationGeneration", QString(64, 'a'));
            setOperation(patched(sound, {{"cloudFollow", record}}));
        } else {
            answerTarget(target({{"version", "1.2.1"}}));
        }
        const QByteArray appSeal = sealTree(path("app"), false).toLatin1();
        auto loaded = load(realGuard());
        EXPECT_THROW(loaded->impl().admitCloudFollow(), Error);
        const QJsonObject refused = loaded->impl().recordRefusal();
        EXPECT_EQ(loaded->phases, (QStringList{"old-pair-intact", "old-pair-intact"}));
        const QJsonObject recorded = operation();
        EXPECT_EQ(refused, recorded);
        EXPECT_EQ(recorded["phase"], "failed");
        EXPECT_EQ(recorded["helperPhase"], "old-pair-intact");
        EXPECT_EQ(recorded["errorCode"], "cloud-target-unavailable");
        EXPECT_EQ(recorded["cloudFollowRefused"], true);
        EXPECT_EQ(recorded["refusalArchiveDurable"], true);
        EXPECT_EQ(readJson(statePath("refusal-op-1.json")), recorded);
        // Nothing was renamed; the pair is as it was sealed.
        EXPECT_EQ(sealTree(path("app"), false).toLatin1(), appSeal);
        EXPECT_EQ(QDir(root_).entryList({"*.hlu-*"}, QDir::Dirs),
                  QStringList{"profile.hlu-op-1-backup"});

        // The archive takes the same record again, never another one.
        StateStore& store = loaded->impl().store;
        EXPECT_EQ(store.writeRefusal(recorded).value(), QJsonObject());
        EXPECT_EQ(
            store.writeRefusal(patched(recorded, {{"errorCode", "registration-changed"}})).error(),
            (Error{"update-state", "Private update state unavailable"}));
        loaded.reset();

        // The rollback after a failed apply accepts it while the old pair stays intact, and
        // only then.
        if (!reEnrolled) {
            const ProbeRun rollback = installerNow({"rollback"});
            EXPECT_EQ(QJsonDocument::fromJson(rollback.line)["result"]["steps"][0], recorded)
                << rollback.line.constData();
            ASSERT_TRUE(QDir().rename(path("profile.hlu-op-1-backup"), path("elsewhere")));
            EXPECT_EQ(installerNow({"rollback"}).line, failure(kRecoveryRequired, "rollback", {}));
            ASSERT_TRUE(QDir().rename(path("elsewhere"), path("profile.hlu-op-1-backup")));
        }
        setOperation(sound);
        answerTarget(fresh_);
    }
}

TEST_F(CloudAuthorityTest, ARefusalNeedsTheOldPairIntact) {
    const QJsonObject sound = operation();
    // Changed between the snapshot and the refusal: nothing is settled or archived.
    writeFile("app/readme", "changed");
    auto loaded = load({});
    try {
        loaded->impl().recordRefusal();
        ADD_FAILURE() << "refused over a changed application";
    } catch (const Error& error) {
        EXPECT_EQ(error, kRecoveryRequired);
    }
    EXPECT_EQ(operation(), sound);
    EXPECT_FALSE(QFile::exists(statePath("refusal-op-1.json")));
    loaded.reset();
    writeFile("app/readme", "old build");

    // A recorded refusal is confirmed only with its pair and profile copy whole.
    loaded = load({});
    loaded->impl().recordRefusal();
    loaded.reset();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    } cases[] = {
        {"the profile copy is gone",
         [&] { QDir().rename(path("profile.hlu-op-1-backup"), path("elsewhere")); },
         [&] { QDir().rename(path("elsewhere"), path("profile.hlu-op-1-backup")); }},
        {"a file of the profile changed", [&] { writeFile("profile/sub/notes", "other"); },
         [&] { writeFile("profile/sub/notes", "notes"); }},
        {"an application backup exists", [&] { makeDirectory("app.hlu-op-1-backup"); },
         [&] { QDir(path("app.hlu-op-1-backup")).removeRecursively(); }},
        {"writes resumed",
         [&] {
             setOperation(patched(operation(), {{"writesResumed", true}}));
         },
         [&] {
             setOperation(patched(operation(), {{"writesResumed", false}}));
         }},
        {"another build installed",
         [&] {
             QJsonObject current = operation()["current"].toObject();
             current.insert("digest", QString(64, 'd'));
             setOperation(patched(operation(), {{"current", current}}));
         },
         [&] {
             QJsonObject current = operation()["current"].toObject();
             current.insert("digest", sound["current"].toObject().value("digest"));
             setOperation(patched(operation(), {{"current", current}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto confirming = load({});
        try {
            confirming->impl().confirmRefusal();
            ADD_FAILURE() << "confirmed";
        } catch (const Error& error) {
            EXPECT_EQ(error, kRecoveryRequired);
        }
        confirming.reset();
        c.undo();
        auto again = load({});
        EXPECT_NO_THROW(again->impl().confirmRefusal());
    }
}

}  // namespace
